// TLS of the session's socket against a loopback TLS peer with a
// certificate made at test time.
#include <gtest/gtest.h>

#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/TlsCertificate.h"
#include "support/ScriptedPeer.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

class TlsSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The same certificate file is the server's certificate and, passed as the CA file, the
        // client's trust anchor.
        cert_ = dir_.File("ca.pem");
        ASSERT_EQ(platform::CreateSelfSignedCertificate("tsrx.test", 2, cert_, dir_.File("ca.key")),
                  S_OK);
        // Loading this certificate and key into the shared server context makes every ScriptedPeer
        // present the certificate written above.
        ASSERT_EQ(context_.Load(cert_, dir_.File("ca.key")), S_OK);
        // The fingerprint comes from the same file, so a pin built from it matches the peer's
        // certificate, and a copy with one character changed does not.
        ASSERT_EQ(platform::CertificateFingerprint(cert_, fingerprint_), S_OK);
    }

    // Implicit TLS: the peer starts TLS at once and greets.
    HRESULT ConnectImplicit(const std::string& host, const std::string& ca, const std::string& pin,
                            std::string* line)
    {
        // A fresh peer per call gets its own port; its only step starts TLS at once and then
        // writes the greeting.
        ScriptedPeer peer({{PeerStep::StartTls, "* OK ready\r\n"}}, &context_);
        CTCPSSLSocket socket;
        // Empty strings mean no CA file and no pin. With both empty, the self-signed certificate
        // is refused; either one that fits lets it through.
        socket.SetTlsOptions(ca, pin);
        // The third argument makes Connect handshake at once; the STARTTLS case passes false and
        // calls Handshake itself.
        HRESULT hr = socket.Connect(host.c_str(), peer.Port(), true);
        // The text is kept on success and on failure alike, so callers can match it or print it
        // with a failed expectation.
        text_ = socket.LastErrorText();
        // The greeting is read only after a successful connect and only when the caller asks for
        // it. ReadLine hands it back without the CRLF, so a line that was never read stays empty
        // and fails the comparison.
        if (SUCCEEDED(hr) && line) {
            char buffer[256];
            if (SUCCEEDED(socket.ReadLine(buffer, sizeof buffer))) *line = buffer;
        }
        socket.Close();
        return hr;
    }

    ScopedTempDir dir_;
    std::string cert_, fingerprint_, text_;
    platform::CTlsServerContext context_;
};

TEST_F(TlsSocketTest, TrustedCertificateConnects)
{
    std::string line;
    EXPECT_EQ(ConnectImplicit("127.0.0.1", cert_, "", &line), S_OK) << text_;
    EXPECT_EQ(line, "* OK ready");
}

TEST_F(TlsSocketTest, RefusedCertificatesNameTheReason)
{
    EXPECT_EQ(ConnectImplicit("127.0.0.1", "", "", nullptr), platform::SEC_E_UNTRUSTED_ROOT);
    // rfind at position 0 works as a starts-with check.
    EXPECT_EQ(text_.rfind("The server certificate was refused (", 0), 0u) << text_;
    EXPECT_NE(text_.find("self-signed"), std::string::npos) << text_;

    // The certificate names tsrx.test and 127.0.0.1, not localhost.
    EXPECT_EQ(ConnectImplicit("localhost", cert_, "", nullptr), platform::SEC_E_WRONG_PRINCIPAL);
    EXPECT_NE(text_.find("hostname mismatch"), std::string::npos) << text_;

    std::string wrong = fingerprint_;
    // One character changes whatever its value: an 'a' becomes 'b' and anything else becomes 'a',
    // so the pin always differs from the real fingerprint.
    wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
    EXPECT_EQ(ConnectImplicit("127.0.0.1", "", wrong, nullptr), platform::SEC_E_CERT_UNKNOWN);
    EXPECT_EQ(text_,
              "The server certificate does not match the pinned SHA-256 fingerprint [0x80090327]");
}

TEST_F(TlsSocketTest, PinnedFingerprintAcceptsTheServersOwnCertificate)
{
    std::string line;
    // A matching pin alone, with no CA file, admits the self-signed certificate.
    EXPECT_EQ(ConnectImplicit("127.0.0.1", "", fingerprint_, &line), S_OK) << text_;
    EXPECT_EQ(line, "* OK ready");
}

TEST_F(TlsSocketTest, StartTlsKeepsDataSentWithTheLastHandshakeMessage)
{
    // The peer greets in the clear, accepts STARTTLS, and writes its next
    // line right behind the handshake.
    ScriptedPeer peer({Send("* OK plain greeting\r\n"),
                       ReadLine(),
                       Send("00000001 OK Begin TLS negotiation now\r\n"),
                       {PeerStep::StartTls, "* OK secured\r\n"},
                       ReadLine(),
                       Send("00000002 OK done\r\n")},
                      &context_);
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    session.Socket().SetTlsOptions(cert_, "");
    ASSERT_EQ(session.Socket().Connect("127.0.0.1", peer.Port(), false), S_OK);
    ULONG code, count;
    LPSPropValue props;
    // The greeting parses as one row, and its properties go back through FreeRow with their count.
    ASSERT_EQ(session.ParseLine(code, count, props, nullptr), 1);
    session.FreeRow(props, count);
    ASSERT_EQ(session.SendCommand("STARTTLS"), S_OK);
    ASSERT_EQ(session.ReadReply(nullptr, 0, nullptr), S_OK);
    // The handshake starts only after the tagged OK to STARTTLS has been read, because the peer
    // begins TLS right after sending that OK.
    ASSERT_EQ(session.Socket().Handshake(), S_OK) << session.Socket().LastErrorText();
    EXPECT_TRUE(session.Socket().TlsActive());
    char line[64];
    // This line reached the client together with the last handshake message. Reading it shows
    // those bytes were kept and not dropped with the handshake data.
    ASSERT_EQ(session.Socket().ReadLine(line, sizeof line), S_OK);
    EXPECT_STREQ(line, "* OK secured");
    ASSERT_EQ(session.SendCommand("NOOP"), S_OK);
    EXPECT_EQ(session.ReadReply(nullptr, 0, nullptr), S_OK);
}

TEST_F(TlsSocketTest, ServerClosingTlsIsReported)
{
    // The peer sends one line over TLS and then closes, so the second read has nothing left and
    // must fail.
    ScriptedPeer peer({{PeerStep::StartTls, "* BYE\r\n"}, CloseConnection()}, &context_);
    CTCPSSLSocket socket;
    socket.SetTlsOptions(cert_, "");
    ASSERT_EQ(socket.Connect("127.0.0.1", peer.Port(), true), S_OK);
    char line[64];
    ASSERT_EQ(socket.ReadLine(line, sizeof line), S_OK);
    EXPECT_TRUE(FAILED(socket.ReadLine(line, sizeof line)));
}

}  // namespace

namespace {

TEST_F(TlsSocketTest, CloseEndsTheTlsStateWithTheConnection)
{
    CTCPSSLSocket socket;
    socket.SetTlsOptions(cert_, "");
    {
        // The TLS peer lives only in this block, so it is gone before the plain peer starts.
        ScriptedPeer secure({{PeerStep::StartTls, "* OK ready\r\n"}}, &context_);
        ASSERT_EQ(socket.Connect("127.0.0.1", secure.Port(), true), S_OK) << socket.LastErrorText();
        ASSERT_TRUE(socket.TlsActive());
        socket.Close();
        // Close drops the TLS state as well as the connection.
        EXPECT_FALSE(socket.TlsActive());
    }
    // The same object on a plain connection speaks plain text, not TLS
    // records of the closed session.
    ScriptedPeer plain({Send("* OK plain\r\n"), ReadLine()});
    // Calling the base class Connect opens a plain connection with no TLS step.
    ASSERT_EQ(socket.CTCPSocket::Connect("127.0.0.1", plain.Port()), S_OK);
    char line[64];
    ASSERT_EQ(socket.ReadLine(line, sizeof line), S_OK) << socket.LastErrorText();
    EXPECT_STREQ(line, "* OK plain");
    ASSERT_EQ(socket.SendAll("a NOOP\r\n", -1), S_OK);
    socket.Close();
    // The peer got the command as plain text, so the reused object sent no TLS record.
    EXPECT_EQ(plain.Received(), "a NOOP\r\n");
}

}  // namespace
