/*
 * Adds TLS on top of CSocket descriptors with OpenSSL, reporting failures as SEC_E HRESULTs with
 * OpenSSL's error text attached. Each client builds its own context per connection. It either
 * verifies the chain and host name or, when a SHA-256 fingerprint is pinned, skips verification
 * and compares the peer certificate's digest after the handshake. Servers share one
 * CTlsServerContext loaded with a certificate chain and key. Client, Server, Read and each
 * WriteAll step clear the error queue first, so the text attached to a failure belongs to that
 * call.
 */
#include "platform/Tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cctype>
#include <cstdio>

#include "core/ErrorText.h"
#include "platform/Signals.h"

namespace tsrx::platform {

namespace {

std::string OpenSslErrors()
{
    std::string text;
    // Each ERR_get_error removes the entry it returns, so this loop also empties the thread's
    // error queue.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "no further detail" : text;
}

std::string NormalizeFingerprint(const std::string& text)
{
    std::string out;
    // Keeps only hex digits, lowercased: "AB:CD:01" becomes "abcd01", the same form Sha256Hex
    // produces.
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Sha256Hex(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(certificate, EVP_sha256(), digest, &length)) return {};
    std::string hex;
    char pair[3];
    // Two lowercase hex digits per byte, so a 32-byte SHA-256 digest gives 64 characters. Empty
    // when the digest fails.
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

HRESULT VerifyFailure(long result)
{
    std::string reason = X509_verify_cert_error_string(result);
    HRESULT hr = SEC_E_UNTRUSTED_ROOT;
    // Anything other than a name mismatch or a validity-period error is reported as an untrusted
    // root.
    switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: hr = SEC_E_WRONG_PRINCIPAL; break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: hr = SEC_E_CERT_EXPIRED; break;
    default: break;
    }
    return Fail(hr, "the server certificate was refused: " + reason);
}

// Drives a non-finished handshake step, waiting on the socket as OpenSSL asks.
bool WaitForHandshake(SSL* ssl, int rc, int fd, uint32_t timeoutMs)
{
    int error = SSL_get_error(ssl, rc);
    // Only a request to read or to write can be waited for; any other error ends the handshake.
    short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                   : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                   : 0;
    if (!events) return false;
    pollfd p{fd, events, 0};
    // The cast turns INFINITE into -1, which poll takes as no limit. Each handshake step gets the
    // full time-out again.
    return ::poll(&p, 1, static_cast<int>(timeoutMs)) > 0;
}

// A blocking socket with a time limit makes OpenSSL ask to be called again.
bool TimedOut(SSL* ssl, int rc)
{
    int error = SSL_get_error(ssl, rc);
    // When an SO_RCVTIMEO or SO_SNDTIMEO limit expires, the socket call fails with EAGAIN, which
    // OpenSSL reports as wanting to read or write.
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

CTlsServerContext::CTlsServerContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // A null context is kept as it is and reported later by Load. TLS 1.2 is the lowest version
    // accepted.
    if (ctx) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    ctx_ = ctx;
}

CTlsServerContext::~CTlsServerContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

HRESULT CTlsServerContext::Load(const std::string& certificateChainFile,
                                const std::string& privateKeyFile)
{
    auto* ctx = static_cast<SSL_CTX*>(ctx_);
    if (!ctx) return Fail(SEC_E_INTERNAL_ERROR, "TLS is not available: " + OpenSslErrors());
    // The file holds the server certificate followed by its chain. The key must match that
    // certificate, which SSL_CTX_check_private_key confirms.
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateChainFile.c_str()) != 1)
        return Fail(SEC_E_CERT_UNKNOWN,
                    "cannot load certificate " + certificateChainFile + ": " + OpenSslErrors());
    if (SSL_CTX_use_PrivateKey_file(ctx, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        return Fail(SEC_E_CERT_UNKNOWN,
                    "cannot load private key " + privateKeyFile + ": " + OpenSslErrors());
    return S_OK;
}

CTlsSession::~CTlsSession() { SSL_free(static_cast<SSL*>(ssl_)); }

HRESULT CTlsSession::Client(CSocket& socket, const TlsClientOptions& options,
                            std::unique_ptr<CTlsSession>& session)
{
    // OpenSSL writes with write(): a vanished peer must give an error, not SIGPIPE.
    IgnoreBrokenPipes();
    ERR_clear_error();
    // SSL_new takes its own reference to the context, so freeing ctx on return leaves the session
    // intact.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    if (!ctx) return Fail(SEC_E_INTERNAL_ERROR, "TLS is not available: " + OpenSslErrors());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    const bool pinned = !options.pinnedSha256.empty();
    // With a pin, neither the chain nor the host name is checked; the fingerprint comparison after
    // the handshake is the only test.
    if (!pinned) {
        SSL_CTX_set_default_verify_paths(ctx.get());
        if (!options.extraCaFile.empty() &&
            SSL_CTX_load_verify_locations(ctx.get(), options.extraCaFile.c_str(), nullptr) != 1)
            return Fail(SEC_E_UNTRUSTED_ROOT,
                        "cannot load the CA file " + options.extraCaFile + ": " + OpenSslErrors());
        // SSL_VERIFY_PEER makes a failed verification abort the handshake; SSL_get_verify_result
        // then names the cause.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    }
    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) return Fail(SEC_E_INTERNAL_ERROR, "TLS is not available: " + OpenSslErrors());
    // From here on, result owns ssl, so every early return frees it. session is assigned only on
    // success.
    std::unique_ptr<CTlsSession> result(new CTlsSession(ssl));
    SSL_set_fd(ssl, socket.Handle());
    if (!options.serverName.empty()) {
        // An address is checked against the certificate's IP entries and
        // never sent as a server name.
        unsigned char address[16];
        bool isAddress = inet_pton(AF_INET, options.serverName.c_str(), address) == 1 ||
                         inet_pton(AF_INET6, options.serverName.c_str(), address) == 1;
        if (isAddress) {
            if (!pinned)
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.serverName.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, options.serverName.c_str());
            if (!pinned) SSL_set1_host(ssl, options.serverName.c_str());
        }
    }
    int rc = SSL_connect(ssl);
    if (rc != 1) {
        // The time-out is checked first, since a half-done handshake gives no meaningful verify
        // result.
        if (TimedOut(ssl, rc))
            return Fail(kTimedOut, "the server did not answer the TLS negotiation in time");
        long verify = SSL_get_verify_result(ssl);
        if (!pinned && verify != X509_V_OK) return VerifyFailure(verify);
        return Fail(SEC_E_ILLEGAL_MESSAGE, "TLS negotiation failed: " + OpenSslErrors());
    }
    if (pinned) {
        // get1 adds a reference that X509_free drops. A missing certificate counts as a mismatch.
        X509* peer = SSL_get1_peer_certificate(ssl);
        std::string actual = peer ? Sha256Hex(peer) : std::string();
        X509_free(peer);
        if (actual.empty() || actual != NormalizeFingerprint(options.pinnedSha256))
            return Fail(SEC_E_CERT_UNKNOWN,
                        "the server certificate was refused: its SHA-256 fingerprint " +
                            (actual.empty() ? std::string("is missing") : actual) +
                            " is not the pinned one");
    }
    session = std::move(result);
    return S_OK;
}

HRESULT CTlsSession::Server(CSocket& socket, const CTlsServerContext& context, uint32_t timeoutMs,
                            std::unique_ptr<CTlsSession>& session)
{
    // OpenSSL writes with write(): a vanished peer must give an error, not SIGPIPE.
    IgnoreBrokenPipes();
    ERR_clear_error();
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context.Native()));
    if (!ssl) return Fail(SEC_E_INTERNAL_ERROR, "TLS is not available: " + OpenSslErrors());
    std::unique_ptr<CTlsSession> result(new CTlsSession(ssl));
    SSL_set_fd(ssl, socket.Handle());
    // Repeats SSL_accept until it completes, waiting up to timeoutMs on each step for the
    // direction OpenSSL asks for.
    for (;;) {
        int rc = SSL_accept(ssl);
        if (rc == 1) break;
        // A client that never finishes its hello must not hold the thread.
        if (!WaitForHandshake(ssl, rc, socket.Handle(), timeoutMs))
            return Fail(SEC_E_ILLEGAL_MESSAGE, "TLS negotiation failed: " + OpenSslErrors());
    }
    session = std::move(result);
    return S_OK;
}

HRESULT CTlsSession::Read(void* buffer, size_t size, size_t& received)
{
    received = 0;
    auto* ssl = static_cast<SSL*>(ssl_);
    ERR_clear_error();
    size_t n = 0;
    // received stays 0 with S_OK for all three ways a peer can close: close_notify, an end of
    // stream with an empty error queue, and OpenSSL's unexpected-EOF reason.
    if (SSL_read_ex(ssl, buffer, size, &n) == 1) {
        received = n;
        return S_OK;
    }
    // Passing 0 as the return value matches what a failed SSL_read_ex returned.
    if (TimedOut(ssl, 0)) return Fail(kTimedOut, "nothing arrived within the time limit");
    int error = SSL_get_error(ssl, 0);
    if (error == SSL_ERROR_ZERO_RETURN) return S_OK;                       // close_notify
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return S_OK;  // connection closed
    if (error == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return S_OK;
    return Fail(SEC_E_DECRYPT_FAILURE, "TLS receive failed: " + OpenSslErrors());
}

HRESULT CTlsSession::WriteAll(const void* data, size_t size)
{
    auto* ssl = static_cast<SSL*>(ssl_);
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ERR_clear_error();
        size_t n = 0;
        if (SSL_write_ex(ssl, p, size, &n) != 1) {
            if (TimedOut(ssl, 0))
                return Fail(kTimedOut, "the peer took nothing within the time limit");
            int error = SSL_get_error(ssl, 0);
            // With SIGPIPE ignored, a write to a vanished peer shows up as a system-call error, so
            // it is reported as a closed connection.
            if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL)
                return Fail(kConnectionClosed, "the connection was closed during a TLS send");
            return Fail(SEC_E_INTERNAL_ERROR, "TLS send failed: " + OpenSslErrors());
        }
        // Advances past the bytes already written and tries again with the rest.
        p += n;
        size -= n;
    }
    return S_OK;
}

size_t CTlsSession::Pending() const
{
    // Decrypted bytes already buffered inside OpenSSL. Polling the socket does not see them, so a
    // caller should read these before waiting.
    return static_cast<size_t>(SSL_pending(static_cast<SSL*>(ssl_)));
}

// Sends close_notify once, without waiting for the peer's reply.
void CTlsSession::Shutdown() { SSL_shutdown(static_cast<SSL*>(ssl_)); }

// A name such as "TLSv1.3".
std::string CTlsSession::ProtocolName() const { return SSL_get_version(static_cast<SSL*>(ssl_)); }

HRESULT CertificateFingerprint(const std::string& pemFile, std::string& sha256)
{
    FILE* file = std::fopen(pemFile.c_str(), "r");
    if (!file) return Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "cannot open " + pemFile);
    // Only the first certificate in the file is read. The result has the same form as a pin, so it
    // can be given as pinnedSha256.
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate) return Fail(SEC_E_CERT_UNKNOWN, "no certificate in " + pemFile);
    sha256 = Sha256Hex(certificate);
    X509_free(certificate);
    return S_OK;
}

}  // namespace tsrx::platform
