#pragma once
// One client connection of the server: plain or TLS, with a buffered line
// reader that bounds line length and waits no longer than the idle limit.
#include <memory>
#include <string>

#include "core/HResult.h"
#include "platform/Socket.h"
#include "platform/Tls.h"

namespace tsrx::refserver {

class CConnection {
public:
    explicit CConnection(platform::CSocket socket) : socket_(std::move(socket)) {}

    // S_OK with a line (without CR LF); S_FALSE when the client closed or
    // stayed silent past timeoutMs; E_OUTOFMEMORY when the line is too long,
    // which is then left unread (see SkipLine).
    HRESULT ReadLine(std::string& line, size_t maxLength, uint32_t timeoutMs);
    HRESULT ReadExact(size_t size, std::string& data, uint32_t timeoutMs);
    HRESULT Write(const std::string& data);
    // True when bytes wait (buffered or on the wire) within the time-out.
    bool WaitReadable(uint32_t timeoutMs);
    HRESULT StartTls(const platform::CTlsServerContext& context, uint32_t timeoutMs);
    // Drops the rest of a line that ReadLine found too long, through its line
    // end, reading at most limit more bytes.
    HRESULT SkipLine(size_t limit, uint32_t timeoutMs);
    bool IsTls() const { return tls_ != nullptr; }
    void Close();
    // Wakes a reader blocked in this connection from another thread.
    void Interrupt() { socket_.ShutdownBoth(); }
    std::string Peer() const { return socket_.PeerAddress(); }

private:
    HRESULT Fill(uint32_t timeoutMs);

    platform::CSocket socket_;
    std::unique_ptr<platform::CTlsSession> tls_;
    std::string buffer_;
    size_t start_ = 0;
};

}  // namespace tsrx::refserver
