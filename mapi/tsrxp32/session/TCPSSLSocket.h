#pragma once
// The byte pipe of a protocol session: a blocking TCP client socket with a
// 32,768-byte line buffer (CTCPSocket), and TLS over it (CTCPSSLSocket).
// Every failure leaves a numbered, formatted error text in the object.
#include <memory>
#include <string>

#include "mapi/boundary/MapiTypes.h"
#include "platform/Socket.h"
#include "platform/Tls.h"

namespace tsrx {

class CTCPSocket {
public:
    static constexpr ULONG kBufferSize = 32768;
    static constexpr uint32_t kDefaultTimeoutMs = 60000;

    CTCPSocket() = default;
    virtual ~CTCPSocket();
    CTCPSocket(const CTCPSocket&) = delete;
    CTCPSocket& operator=(const CTCPSocket&) = delete;

    // The time limit of the connect and of every later receive and send.
    void SetTimeout(uint32_t milliseconds) { timeoutMs_ = milliseconds ? milliseconds : 1; }
    uint32_t Timeout() const { return timeoutMs_; }
    HRESULT Connect(const char* host, uint16_t port);
    // One receive or send of at most size bytes.
    virtual HRESULT Receive(void* buffer, ULONG size, ULONG& count);
    virtual HRESULT Send(const void* buffer, ULONG size, ULONG& count);
    // length < 0: the NUL-terminated length. Fails unless everything went out.
    HRESULT SendAll(const void* buffer, LONG length);
    // The next line without its terminator, NUL-terminated.
    HRESULT ReadLine(char* buffer, ULONG size);
    // Up to size bytes, buffered ones first.
    HRESULT Read(void* buffer, ULONG size, ULONG& count);
    BOOL IsAlive();
    // As IsAlive, but leaves a dead socket for its owner to close; safe to
    // call from a thread that does not hold the session's lock.
    bool IsConnected() const { return socket_.IsOpen() && socket_.IsAlive(); }
    bool IsOpen() const { return socket_.IsOpen(); }
    virtual void Close();
    // Received bytes that a read returns without touching the socket.
    virtual bool HasInput() const { return buffered_ > 0; }
    // Waits without a time limit until input arrives or wake is signalled.
    platform::WaitResult WaitInput(const platform::CWakeup& wake) const;
    // Ends both directions; a thread blocked in a receive returns at once.
    // Safe from any thread, unlike Close.
    void Interrupt() { socket_.ShutdownBoth(); }
    HRESULT GetLastError(char* text, ULONG size) const;
    HRESULT LastErrorCode() const { return lastError_; }
    const std::string& LastErrorText() const { return lastText_; }
    ULONG Buffered() const { return buffered_; }

protected:
    // Records code and the formatted string with that id; returns code.
    HRESULT Record(HRESULT code, uint32_t messageId, ...);
    HRESULT PlainReceive(void* buffer, ULONG size, ULONG& count);
    HRESULT PlainSend(const void* buffer, ULONG size, ULONG& count);
    // The text for a failed transfer: a time-out, or messageId.
    HRESULT RecordTransfer(HRESULT code, uint32_t messageId);

    platform::CSocket socket_;
    std::string host_;

private:
    uint32_t timeoutMs_ = kDefaultTimeoutMs;
    HRESULT lastError_ = S_OK;
    std::string lastText_;
    ULONG buffered_ = 0;
    ULONG scanned_ = 0;
    char buffer_[kBufferSize];
};

class CTCPSSLSocket : public CTCPSocket {
public:
    ~CTCPSSLSocket() override;

    // An extra trusted CA file and a pinned certificate fingerprint, from
    // the profile; both optional.
    void SetTlsOptions(std::string extraCaFile, std::string pinnedSha256);
    // secure: TLS from the first byte.
    HRESULT Connect(const char* host, uint16_t port, bool secure);
    // The TLS client handshake on the connected socket (also after STARTTLS).
    HRESULT Handshake();
    HRESULT Receive(void* buffer, ULONG size, ULONG& count) override;
    HRESULT Send(const void* buffer, ULONG size, ULONG& count) override;
    void Close() override;
    bool HasInput() const override;
    void Shutdown();
    bool TlsActive() const { return tls_ != nullptr; }

private:
    std::unique_ptr<platform::CTlsSession> tls_;
    std::string extraCaFile_, pinnedSha256_;
};

// Ids of the texts for a refused server certificate.
constexpr uint32_t IDS_CERTIFICATE_REFUSED = 10100;
constexpr uint32_t IDS_CERTIFICATE_NOT_PINNED = 10101;
// Id of the text for a server that stopped answering.
constexpr uint32_t IDS_SERVER_SILENT = 10102;

}  // namespace tsrx
