/*
 * Exercises the socket and TLS wrappers over loopback against EchoServer, which listens on a port
 * the system picks and runs a single Serve call as a background task. Serve accepts one connection
 * and wraps it in a server-side TLS session when a context is given. It echoes whatever one read
 * returns, then hands back a string describing the outcome through a future. Tests connect with
 * Dial, exchange data, then call Result to wait for that outcome. The TLS fixture creates a fresh
 * self-signed certificate and key for each test and loads them into the server context.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/ErrorText.h"
#include "platform/Socket.h"
#include "platform/Tls.h"
#include "platform/TlsCertificate.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::platform;

namespace {

// A one-connection server on 127.0.0.1 that echoes one line, plain or TLS.
class EchoServer {
public:
    explicit EchoServer(const CTlsServerContext* tls = nullptr) : tls_(tls)
    {
        // Port 0 lets the system choose a free port, which LocalPort then reports.
        EXPECT_EQ(listener_.Listen("127.0.0.1", 0), S_OK);
        port_ = listener_.LocalPort();
        // done_ is assigned last, so Serve starts only once listener_ and port_ are ready;
        // std::launch::async runs it on its own thread.
        done_ = std::async(std::launch::async, [this] { return Serve(); });
    }
    // The destructor body runs before any member is destroyed, and done_, declared last, is
    // destroyed first; a future from std::async waits for its task there, so ShutdownBoth always
    // runs before that wait.
    ~EchoServer() { listener_.ShutdownBoth(); }
    uint16_t Port() const { return port_; }
    // What the server saw: the echoed text, or why it stopped.
    std::string Result() { return done_.get(); }

private:
    std::string Serve()
    {
        CSocket client;
        // Each failure path returns a label instead of throwing, so the test thread learns of it
        // through Result; the timeout of 5000 bounds the wait for a client.
        if (listener_.Accept(client, 5000) != S_OK) return "no client";
        std::unique_ptr<CTlsSession> session;
        // A session is created only when a TLS context was given; otherwise session stays null and
        // the raw socket is used for both read and write below.
        if (tls_ && FAILED(CTlsSession::Server(client, *tls_, 5000, session)))
            return "handshake failed";
        char buffer[256];
        size_t got = 0;
        // Only one read is made, of at most 256 bytes, so only what that read returns is echoed.
        HRESULT hr = session ? session->Read(buffer, sizeof buffer, got)
                             : client.Receive(buffer, sizeof buffer, got);
        // Zero bytes means the peer closed before sending, and it is reported the same way as a
        // read error.
        if (FAILED(hr) || got == 0) return "no data";
        std::string text(buffer, got);
        hr = session ? session->WriteAll(text.data(), text.size())
                     : client.SendAll(text.data(), text.size());
        return SUCCEEDED(hr) ? text : "send failed";
    }

    // The context is borrowed, not owned, so it must outlive the server, as TlsTest's context_
    // does.
    const CTlsServerContext* tls_;
    CSocket listener_;
    uint16_t port_ = 0;
    std::future<std::string> done_;
};

// Only the HRESULT is returned; the resolved flag and the Winsock error are discarded.
HRESULT Dial(uint16_t port, CSocket& socket)
{
    bool resolved = false;
    uint32_t error = 0;
    return socket.Connect("127.0.0.1", port, 5000, resolved, error);
}

TEST(Socket, PlainEchoOverLoopback)
{
    EchoServer server;
    CSocket socket;
    ASSERT_EQ(Dial(server.Port(), socket), S_OK) << ErrorText();
    ASSERT_EQ(socket.SendAll("a1 NOOP\r\n", 9), S_OK);
    char buffer[32];
    size_t got = 0;
    ASSERT_EQ(socket.Receive(buffer, sizeof buffer, got), S_OK);
    EXPECT_EQ(std::string(buffer, got), "a1 NOOP\r\n");
    // Result blocks until Serve has returned, and Serve's client socket goes out of scope when it
    // does.
    EXPECT_EQ(server.Result(), "a1 NOOP\r\n");
    // The server has gone: the socket notices.
    ASSERT_EQ(socket.Receive(buffer, sizeof buffer, got), S_OK);
    // End of stream comes back as S_OK with zero bytes rather than as an error, after which
    // IsAlive reports false.
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(socket.IsAlive());
}

TEST(Socket, FailuresMapToWinsockCodes)
{
    CSocket listener;
    ASSERT_EQ(listener.Listen("127.0.0.1", 0), S_OK);
    uint16_t port = listener.LocalPort();
    listener.Close();  // nobody listens there now
    CSocket socket;
    bool resolved = false;
    uint32_t error = 0;
    // The literal address needs no lookup, so resolved is set and the refusal shows up both as the
    // Winsock code in error and as the HRESULT.
    EXPECT_EQ(socket.Connect("127.0.0.1", port, 2000, resolved, error), MakeHResult(0x8007274D));
    EXPECT_TRUE(resolved);
    EXPECT_EQ(error, WSAECONNREFUSED);
    // Names under .invalid never resolve, so resolved comes back false.
    EXPECT_TRUE(FAILED(socket.Connect("no-such-host.invalid", 143, 2000, resolved, error)));
    EXPECT_FALSE(resolved);
    char byte;
    size_t got;
    // A socket that was never connected reports kConnectionClosed from Receive.
    EXPECT_EQ(CSocket().Receive(&byte, 1, got), kConnectionClosed);
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cert_ = dir_.File("server.pem");
        key_ = dir_.File("server.key");
        // Each test gets a new self-signed certificate for "localhost" in its own temp dir, and
        // context_ loads the same two files.
        ASSERT_EQ(CreateSelfSignedCertificate("localhost", 2, cert_, key_), S_OK) << ErrorText();
        ASSERT_EQ(context_.Load(cert_, key_), S_OK) << ErrorText();
    }

    // Connects with the options; returns the client's result and the echo.
    HRESULT Exchange(const TlsClientOptions& options, std::string& echoed)
    {
        EchoServer server(&context_);
        CSocket socket;
        HRESULT hr = Dial(server.Port(), socket);
        if (FAILED(hr)) return hr;
        std::unique_ptr<CTlsSession> session;
        // The options hold the expected name, an extra CA file and a pinned fingerprint, in that
        // order, as the tests below use them.
        hr = CTlsSession::Client(socket, options, session);
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(session->WriteAll("hello", 5), S_OK);
            char buffer[16];
            size_t got = 0;
            EXPECT_EQ(session->Read(buffer, sizeof buffer, got), S_OK);
            echoed.assign(buffer, got);
            // ProtocolName must report a TLS 1.x version.
            EXPECT_NE(session->ProtocolName().find("TLSv1."), std::string::npos);
            session->Shutdown();
        }
        // Closing before Result lets a server still waiting to read see the connection end; Result
        // then waits for Serve, so no server is left running when the next Exchange starts.
        socket.Close();
        server.Result();
        return hr;
    }

    test::ScopedTempDir dir_;
    std::string cert_, key_;
    CTlsServerContext context_;
};

TEST_F(TlsTest, UnknownIssuerIsRefusedWithAReason)
{
    std::string echoed;
    // With no CA file and no pin, the self-signed issuer is unknown, and ErrorText must mention
    // the certificate.
    EXPECT_EQ(Exchange({"localhost", "", ""}, echoed), SEC_E_UNTRUSTED_ROOT);
    EXPECT_NE(ErrorText().find("certificate"), std::string::npos) << ErrorText();
}

TEST_F(TlsTest, ExtraCaFileIsTrustedAndHostNameChecked)
{
    std::string echoed;
    // The certificate file serves as its own CA, but the same file fails once the expected name
    // differs from "localhost".
    EXPECT_EQ(Exchange({"localhost", cert_, ""}, echoed), S_OK) << ErrorText();
    EXPECT_EQ(echoed, "hello");
    EXPECT_EQ(Exchange({"mail.example.org", cert_, ""}, echoed), SEC_E_WRONG_PRINCIPAL)
        << ErrorText();
}

TEST_F(TlsTest, PinnedFingerprintReplacesTheChainCheck)
{
    std::string fingerprint, echoed;
    ASSERT_EQ(CertificateFingerprint(cert_, fingerprint), S_OK);
    // The 64 characters become 32 pairs joined by 31 colons, for example "ab:cd:...", 95
    // characters in all, to check that the colon form is accepted.
    ASSERT_EQ(fingerprint.size(), 64u);
    std::string withColons;
    for (size_t i = 0; i < fingerprint.size(); i += 2)
        withColons += (i ? ":" : "") + fingerprint.substr(i, 2);
    // A matching pin is enough even for a name the certificate does not carry.
    EXPECT_EQ(Exchange({"any.name", "", withColons}, echoed), S_OK) << ErrorText();
    EXPECT_EQ(echoed, "hello");
    std::string wrong = fingerprint;
    // Swapping the first character between '0' and '1' always changes it; the bare form without
    // colons is passed here.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(Exchange({"localhost", "", wrong}, echoed), SEC_E_CERT_UNKNOWN);
    EXPECT_NE(ErrorText().find("pinned"), std::string::npos);
}

TEST_F(TlsTest, PlainClientAgainstTlsServerTimesOutOrFailsCleanly)
{
    EchoServer server(&context_);
    CSocket socket;
    ASSERT_EQ(Dial(server.Port(), socket), S_OK);
    ASSERT_EQ(socket.SendAll("a1 LOGIN x y\r\n", 14), S_OK);
    // Plain text where a handshake is expected makes Serve return "handshake failed", whether the
    // handshake errors out or times out.
    EXPECT_EQ(server.Result(), "handshake failed");
}

}  // namespace
