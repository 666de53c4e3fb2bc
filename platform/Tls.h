#pragma once
// TLS over a connected CSocket, in place of Schannel: TLS 1.2 or newer, the
// server's chain and host name verified against the system trust store (plus
// an optional extra CA file), or, for a server with its own certificate, a
// pinned SHA-256 fingerprint of its certificate. Failures carry the SSPI
// status codes a Windows build would report.
#include <cstddef>
#include <memory>
#include <string>

#include "core/HResult.h"
#include "platform/Socket.h"

namespace tsrx::platform {

constexpr HRESULT SEC_E_CONTEXT_EXPIRED = MakeHResult(0x80090317);
constexpr HRESULT SEC_E_WRONG_PRINCIPAL = MakeHResult(0x80090322);
constexpr HRESULT SEC_E_UNTRUSTED_ROOT = MakeHResult(0x80090325);
constexpr HRESULT SEC_E_ILLEGAL_MESSAGE = MakeHResult(0x80090326);
constexpr HRESULT SEC_E_CERT_UNKNOWN = MakeHResult(0x80090327);
constexpr HRESULT SEC_E_CERT_EXPIRED = MakeHResult(0x80090328);
constexpr HRESULT SEC_E_DECRYPT_FAILURE = MakeHResult(0x80090330);
constexpr HRESULT SEC_E_INTERNAL_ERROR = MakeHResult(0x80090304);

struct TlsClientOptions {
    std::string serverName;    // checked against the certificate, sent as SNI
    std::string extraCaFile;   // PEM, trusted besides the system store
    std::string pinnedSha256;  // hex, colons allowed; when set, replaces chain checks
};

class CTlsServerContext {
public:
    CTlsServerContext();
    ~CTlsServerContext();
    CTlsServerContext(const CTlsServerContext&) = delete;
    CTlsServerContext& operator=(const CTlsServerContext&) = delete;
    HRESULT Load(const std::string& certificateChainFile, const std::string& privateKeyFile);
    void* Native() const { return ctx_; }

private:
    void* ctx_ = nullptr;
};

class CTlsSession {
public:
    ~CTlsSession();
    CTlsSession(const CTlsSession&) = delete;
    CTlsSession& operator=(const CTlsSession&) = delete;

    // Runs the handshake on socket, which must outlive the session.
    static HRESULT Client(CSocket& socket, const TlsClientOptions& options,
                          std::unique_ptr<CTlsSession>& session);
    static HRESULT Server(CSocket& socket, const CTlsServerContext& context, uint32_t timeoutMs,
                          std::unique_ptr<CTlsSession>& session);

    // received is 0 only when the peer closed the TLS session or connection.
    HRESULT Read(void* buffer, size_t size, size_t& received);
    HRESULT WriteAll(const void* data, size_t size);
    // Decrypted bytes already held, readable without touching the socket.
    size_t Pending() const;
    void Shutdown();
    // "TLSv1.3" and the like.
    std::string ProtocolName() const;

private:
    explicit CTlsSession(void* ssl) : ssl_(ssl) {}
    void* ssl_;
};

// Lower-case hex SHA-256 of a PEM certificate file's first certificate.
HRESULT CertificateFingerprint(const std::string& pemFile, std::string& sha256);

}  // namespace tsrx::platform
