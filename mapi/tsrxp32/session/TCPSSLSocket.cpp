/*
 * Provides a TCP connection with one receive buffer that ReadLine and Read both draw from, fed
 * through the virtual Receive. The TLS subclass overrides Receive, Send and HasInput to pass
 * through a TLS session over the same socket, so after a handshake the buffer holds decrypted
 * text. Every failure is recorded as a code plus a message formatted from a text id, which is also
 * set as the current error text. Close discards buffered bytes and TLS state, and Handshake
 * requires an empty buffer.
 */
#include "mapi/tsrxp32/session/TCPSSLSocket.h"

#include <cstdarg>
#include <cstring>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/Text.h"

namespace tsrx {

namespace {

constexpr HRESULT kClosed = platform::kConnectionClosed;

// The text is cut to fit 1024 bytes, so longer messages are truncated.
std::string FormatV(const std::string& format, va_list args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char text[1024];
    std::vsnprintf(text, sizeof text, format.c_str(), args);
#pragma GCC diagnostic pop
    return text;
}

}  // namespace

CTCPSocket::~CTCPSocket() { Close(); }

// The text loaded for messageId is the format string, so the variadic arguments must match its
// conversions.
HRESULT CTCPSocket::Record(HRESULT code, uint32_t messageId, ...)
{
    va_list args;
    va_start(args, messageId);
    lastText_ = FormatV(LoadText(messageId), args);
    va_end(args);
    lastError_ = code;
    SetErrorText(lastText_);
    return code;
}

HRESULT CTCPSocket::Connect(const char* host, uint16_t port)
{
    // Closing first discards any earlier connection and its buffered bytes.
    Close();
    host_ = host ? host : "";
    bool resolved = false;
    uint32_t error = 0;
    HRESULT hr = socket_.Connect(host_, port, timeoutMs_, resolved, error);
    if (SUCCEEDED(hr)) {
        socket_.SetTimeouts(timeoutMs_);
        TSRX_LOG(LOG_PROTOCOL, "connected to %s:%u", host_.c_str(), port);
        return S_OK;
    }
    Close();
    // If resolution failed, only the host is reported. Otherwise the message also names the port.
    if (!resolved) return Record(hr, 10018, host_.c_str(), static_cast<unsigned>(hr));
    return Record(hr, 10020, host_.c_str(), static_cast<long>(port), static_cast<unsigned>(hr));
}

HRESULT CTCPSocket::PlainReceive(void* buffer, ULONG size, ULONG& count)
{
    count = 0;
    size_t got = 0;
    HRESULT hr = socket_.Receive(buffer, size, got);
    if (TSRX_FAILED(hr)) return RecordTransfer(hr, 10016);
    // A receive of zero bytes means the peer closed the connection and is reported as closed.
    if (got == 0) return Record(kClosed, 10016, static_cast<unsigned>(kClosed));
    count = static_cast<ULONG>(got);
    return S_OK;
}

HRESULT CTCPSocket::PlainSend(const void* buffer, ULONG size, ULONG& count)
{
    count = 0;
    size_t sent = 0;
    HRESULT hr = socket_.Send(buffer, size, sent);
    if (TSRX_FAILED(hr)) return RecordTransfer(hr, 10001);
    // A send of zero bytes counts as closed only when there was something to send. An empty send
    // succeeds.
    if (sent == 0 && size > 0) return Record(kClosed, 10001, static_cast<unsigned>(kClosed));
    count = static_cast<ULONG>(sent);
    return S_OK;
}

HRESULT CTCPSocket::RecordTransfer(HRESULT code, uint32_t messageId)
{
    // A timeout is reported in whole seconds rounded up: for example, 1500 ms shows as 2.
    if (code == platform::kTimedOut)
        return Record(code, IDS_SERVER_SILENT, static_cast<unsigned>((timeoutMs_ + 999) / 1000));
    return Record(code, messageId, static_cast<unsigned>(code));
}

platform::WaitResult CTCPSocket::WaitInput(const platform::CWakeup& wake) const
{
    // Bytes that are already buffered mean the socket is readable without waiting. Otherwise the
    // wait has no time limit and ends on input or on the wakeup.
    if (HasInput()) return platform::WaitResult::Readable;
    return socket_.WaitReadable(0xFFFFFFFFu, wake);
}

HRESULT CTCPSocket::Receive(void* buffer, ULONG size, ULONG& count)
{
    return PlainReceive(buffer, size, count);
}

HRESULT CTCPSocket::Send(const void* buffer, ULONG size, ULONG& count)
{
    return PlainSend(buffer, size, count);
}

HRESULT CTCPSocket::SendAll(const void* buffer, LONG length)
{
    // A negative length means the buffer is NUL-terminated text.
    ULONG size = length < 0 ? static_cast<ULONG>(std::strlen(static_cast<const char*>(buffer)))
                            : static_cast<ULONG>(length);
    ULONG sent = 0;
    HRESULT hr = Send(buffer, size, sent);
    if (TSRX_FAILED(hr)) {
        // A failed send closes the connection. A short send is recorded as an error but leaves the
        // connection open.
        Close();
        return hr;
    }
    if (sent < size) return Record(E_FAIL, 10001, static_cast<unsigned>(E_FAIL));
    return S_OK;
}

HRESULT CTCPSocket::ReadLine(char* out, ULONG size)
{
    for (;;) {
        // A terminator is looked at only once a byte follows it, so that a CR
        // LF split over two receives is one line end.
        for (; scanned_ + 1 < buffered_ || (scanned_ < buffered_ && buffer_[scanned_] == '\n');
             ++scanned_) {
            // scanned_ keeps its place across receives, so bytes already checked are not scanned
            // again. Example: with "AB\r" buffered, the scan stops at the CR. A later "\n" makes a
            // two-byte terminator.
            char c = buffer_[scanned_];
            if (c != '\r' && c != '\n') continue;
            ULONG length = scanned_;
            ULONG terminator = c == '\r' && buffer_[scanned_ + 1] == '\n' ? 2 : 1;
            // A line too long for out fails without consuming anything, so the line stays
            // buffered.
            if (length + 1 > size) return Record(E_OUTOFMEMORY, 10000);
            std::memcpy(out, buffer_, length);
            out[length] = '\0';
            buffered_ -= length + terminator;
            std::memmove(buffer_, buffer_ + length + terminator, buffered_);
            scanned_ = 0;
            return S_OK;
        }
        // A full buffer with no line end means the line cannot fit.
        if (buffered_ >= kBufferSize) return Record(E_OUTOFMEMORY, 10000);
        if (!IsAlive() && buffered_ == 0)
            return Record(kClosed, 10016, static_cast<unsigned>(kClosed));
        ULONG got = 0;
        HRESULT hr = Receive(buffer_ + buffered_, kBufferSize - buffered_, got);
        if (TSRX_FAILED(hr)) {
            Close();
            return hr;
        }
        buffered_ += got;
    }
}

// Buffered bytes are returned first, and a receive happens only when the buffer is empty. A call
// may return fewer bytes than asked.
HRESULT CTCPSocket::Read(void* out, ULONG size, ULONG& count)
{
    count = 0;
    if (buffered_ == 0) {
        ULONG got = 0;
        HRESULT hr = Receive(buffer_, kBufferSize, got);
        if (TSRX_FAILED(hr)) {
            Close();
            return hr;
        }
        buffered_ = got;
    }
    ULONG take = std::min(size, buffered_);
    std::memcpy(out, buffer_, take);
    buffered_ -= take;
    std::memmove(buffer_, buffer_ + take, buffered_);
    // The buffer was shifted, so the line scan must restart from its start.
    scanned_ = 0;
    count = take;
    return S_OK;
}

BOOL CTCPSocket::IsAlive()
{
    if (!socket_.IsOpen()) return 0;
    if (socket_.IsAlive()) return 1;
    // A dead socket is closed, so later calls see it as not open.
    Close();
    return 0;
}

void CTCPSocket::Close()
{
    socket_.ShutdownBoth();
    socket_.Close();
    // The counts are reset so bytes from this connection are never read on the next.
    buffered_ = 0;
    scanned_ = 0;
}

HRESULT CTCPSocket::GetLastError(char* text, ULONG size) const
{
    if (!text || size == 0) return TSRX_FAIL(E_FAIL, "No buffer for the socket's error text");
    // The text is cut to size - 1 bytes. The call returns the stored error code, not a success
    // code.
    size_t length = std::min<size_t>(lastText_.size(), size - 1);
    std::memcpy(text, lastText_.data(), length);
    text[length] = '\0';
    return lastError_;
}

CTCPSSLSocket::~CTCPSSLSocket()
{
    Shutdown();
    Close();
}

void CTCPSSLSocket::SetTlsOptions(std::string extraCaFile, std::string pinnedSha256)
{
    extraCaFile_ = std::move(extraCaFile);
    pinnedSha256_ = std::move(pinnedSha256);
}

HRESULT CTCPSSLSocket::Connect(const char* host, uint16_t port, bool secure)
{
    // TLS state is dropped before connecting. With secure false, the connection stays plain.
    tls_.reset();
    HRESULT hr = CTCPSocket::Connect(host, port);
    if (TSRX_FAILED(hr) || !secure) return hr;
    hr = Handshake();
    // A failed handshake closes the socket, so no plain connection is left open in its place.
    if (TSRX_FAILED(hr)) Close();
    return hr;
}

HRESULT CTCPSSLSocket::Handshake()
{
    // Anything read before the handshake was plain text; TLS starts clean.
    if (Buffered() != 0)
        return Record(platform::SEC_E_ILLEGAL_MESSAGE, 10025,
                      static_cast<unsigned>(platform::SEC_E_ILLEGAL_MESSAGE));
    platform::TlsClientOptions options{host_, extraCaFile_, pinnedSha256_};
    HRESULT hr = platform::CTlsSession::Client(socket_, options, tls_);
    if (hr == platform::kTimedOut) {
        tls_.reset();
        return RecordTransfer(hr, 10025);
    }
    if (SUCCEEDED(hr)) {
        TSRX_LOG(LOG_PROTOCOL, "TLS established with %s (%s)", host_.c_str(),
                 tls_->ProtocolName().c_str());
        return S_OK;
    }
    // The reason is read from the error text before the session is reset.
    std::string reason = ErrorText();
    tls_.reset();
    // When a pin is set, an unknown certificate is reported as a pin mismatch.
    if (hr == platform::SEC_E_CERT_UNKNOWN && !pinnedSha256_.empty())
        return Record(hr, IDS_CERTIFICATE_NOT_PINNED, static_cast<unsigned>(hr));
    if (hr == platform::SEC_E_UNTRUSTED_ROOT || hr == platform::SEC_E_WRONG_PRINCIPAL ||
        hr == platform::SEC_E_CERT_EXPIRED) {
        const std::string prefix = "the server certificate was refused: ";
        // The prefix is stripped so the refusal message does not repeat it.
        if (reason.rfind(prefix, 0) == 0) reason = reason.substr(prefix.size());
        return Record(hr, IDS_CERTIFICATE_REFUSED, reason.c_str(), static_cast<unsigned>(hr));
    }
    return Record(hr, 10025, static_cast<unsigned>(hr));
}

HRESULT CTCPSSLSocket::Receive(void* buffer, ULONG size, ULONG& count)
{
    if (!tls_) return PlainReceive(buffer, size, count);
    count = 0;
    size_t got = 0;
    HRESULT hr = tls_->Read(buffer, size, got);
    if (TSRX_FAILED(hr)) return RecordTransfer(hr, 10026);
    // A TLS read of zero bytes ends the session and is reported as an expired context.
    if (got == 0) {
        Shutdown();
        return Record(platform::SEC_E_CONTEXT_EXPIRED, 10027,
                      static_cast<unsigned>(platform::SEC_E_CONTEXT_EXPIRED));
    }
    count = static_cast<ULONG>(got);
    return S_OK;
}

HRESULT CTCPSSLSocket::Send(const void* buffer, ULONG size, ULONG& count)
{
    if (!tls_) return PlainSend(buffer, size, count);
    count = 0;
    HRESULT hr = tls_->WriteAll(buffer, size);
    if (TSRX_FAILED(hr)) return RecordTransfer(hr, 10029);
    // WriteAll either sends everything or fails, so the whole size is counted.
    count = size;
    return S_OK;
}

void CTCPSSLSocket::Shutdown() { tls_.reset(); }

void CTCPSSLSocket::Close()
{
    // The TLS state belongs to this connection: kept, it would later read
    // from whatever descriptor reuses the number.
    tls_.reset();
    CTCPSocket::Close();
}

bool CTCPSSLSocket::HasInput() const
{
    // The TLS layer may hold decrypted bytes that are not yet in the buffer, so waiting on the
    // socket alone could block.
    return CTCPSocket::HasInput() || (tls_ && tls_->Pending() > 0);
}

}  // namespace tsrx
