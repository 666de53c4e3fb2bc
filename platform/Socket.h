#pragma once
// TCP sockets in place of Winsock. Failures come back as the HRESULTs a
// Windows build would see: 0x8007xxxx with the Winsock error number.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/HResult.h"

namespace tsrx::platform {

// Winsock error numbers that the mapping produces.
constexpr uint32_t WSAEINTR = 10004;
constexpr uint32_t WSAEACCES = 10013;
constexpr uint32_t WSAEINVAL = 10022;
constexpr uint32_t WSAEWOULDBLOCK = 10035;
constexpr uint32_t WSAEADDRINUSE = 10048;
constexpr uint32_t WSAEADDRNOTAVAIL = 10049;
constexpr uint32_t WSAENETDOWN = 10050;
constexpr uint32_t WSAENETUNREACH = 10051;
constexpr uint32_t WSAECONNABORTED = 10053;
constexpr uint32_t WSAECONNRESET = 10054;
constexpr uint32_t WSAENOTCONN = 10057;
constexpr uint32_t WSAETIMEDOUT = 10060;
constexpr uint32_t WSAECONNREFUSED = 10061;
constexpr uint32_t WSAEHOSTUNREACH = 10065;
constexpr uint32_t WSAHOST_NOT_FOUND = 11001;
constexpr uint32_t WSATRY_AGAIN = 11002;
constexpr uint32_t WSANO_DATA = 11004;

// The peer closed the connection: WSAENOTCONN as an HRESULT.
constexpr HRESULT kConnectionClosed = MakeHResult(0x80072749);
// Nothing arrived (or could be sent) within the time limit: WSAETIMEDOUT.
constexpr HRESULT kTimedOut = MakeHResult(0x8007274C);

// The Winsock number for the current errno.
uint32_t WinsockErrorFromErrno(int error);

// Wakes a thread that waits for a socket to become readable; any thread may
// signal it.
class CWakeup {
public:
    CWakeup();
    ~CWakeup();
    CWakeup(const CWakeup&) = delete;
    CWakeup& operator=(const CWakeup&) = delete;
    void Signal();
    // Forgets earlier signals.
    void Clear();
    int Handle() const { return fd_; }

private:
    int fd_ = -1;
};

enum class WaitResult { Readable, Woken, TimedOut };

class CSocket {
public:
    CSocket() = default;
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    CSocket(CSocket&& other) noexcept;
    CSocket& operator=(CSocket&& other) noexcept;

    // Tries every address the name resolves to, in order, until one accepts.
    // On failure lastError holds the Winsock number of the last attempt;
    // resolved is false when the name did not resolve at all.
    HRESULT Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, bool& resolved,
                    uint32_t& lastError);
    // Listens on a numeric address; port 0 picks a free one (see LocalPort).
    HRESULT Listen(const std::string& address, uint16_t port, int backlog = 64);
    uint16_t LocalPort() const;
    // S_FALSE when nothing arrived within the time-out.
    HRESULT Accept(CSocket& client, uint32_t timeoutMs);

    // One send or receive call; received is 0 only when the peer closed.
    HRESULT Send(const void* data, size_t size, size_t& sent);
    HRESULT Receive(void* buffer, size_t size, size_t& received);
    // Sends everything or fails.
    HRESULT SendAll(const void* data, size_t size);
    // True when data (or the peer's close) is waiting, within the time-out.
    bool WaitReadable(uint32_t timeoutMs) const;
    // Readable, or woken through wake, or neither within the time-out.
    WaitResult WaitReadable(uint32_t timeoutMs, const CWakeup& wake) const;
    // Limits every later blocking receive and send (0: no limit); a call
    // that runs out fails with kTimedOut.
    void SetTimeouts(uint32_t milliseconds);
    // False once the peer has closed or the socket failed.
    bool IsAlive() const;
    bool IsOpen() const { return fd_.load() >= 0; }
    // Stops both directions; a thread blocked in Receive returns at once.
    void ShutdownBoth();
    // Tells the peer that nothing more will be sent; receiving goes on.
    void ShutdownSend();
    void Close();
    std::string PeerAddress() const;

    // For the TLS layer only.
    int Handle() const { return fd_.load(); }

private:
    explicit CSocket(int fd) : fd_(fd) {}
    // Atomic: one thread may close while another checks or shuts down.
    std::atomic<int> fd_{-1};
};

}  // namespace tsrx::platform
