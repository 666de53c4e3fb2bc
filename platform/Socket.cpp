/*
 * Wraps POSIX TCP sockets so that callers see Winsock error numbers and HRESULTs; most failures
 * pass errno through WinsockErrorFromErrno and Fail. Connect tries each resolved address through
 * ConnectOne, which connects within a time limit and then makes the descriptor blocking again.
 * Later Send and Receive calls therefore block until the SetTimeouts limits turn EAGAIN into
 * kTimedOut. The descriptor sits in an atomic that Close swaps to -1, so one thread can shut down
 * or close while another waits. CWakeup's eventfd gives WaitReadable a second descriptor to poll,
 * so another thread can end a wait early.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ErrorText.h"

namespace tsrx::platform {

// Any errno not listed here becomes WSAEINVAL. EPIPE joins ECONNRESET because both mean the peer
// is gone.
uint32_t WinsockErrorFromErrno(int error)
{
    switch (error) {
    case EINTR: return WSAEINTR;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOTCONN: return WSAENOTCONN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

namespace {

// The HRESULT carries the mapped Winsock number and the message carries the strerror text, e.g.
// "send failed: Connection reset by peer".
HRESULT SocketFailure(const std::string& what, int error)
{
    return Fail(HRESULT_FROM_WIN32(WinsockErrorFromErrno(error)),
                what + ": " + std::strerror(error));
}

// True only when poll reports an event; a time-out or a poll error gives false. 0xFFFFFFFF waits
// with no limit, and an interrupted poll starts over with the full time-out.
bool WaitFor(int fd, short events, uint32_t timeoutMs)
{
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Connects with a time-out: non-blocking connect, wait, then back to blocking.
int ConnectOne(const addrinfo* ai, uint32_t timeoutMs, int& error)
{
    // On every failure path, error receives the errno to report and the descriptor is closed, so
    // the caller can move on to the next address.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect. Writability then means the
    // attempt ended, and SO_ERROR, read straight into error, tells whether it succeeded.
    if (rc != 0 && errno == EINPROGRESS) {
        if (!WaitFor(fd, POLLOUT, timeoutMs)) {
            error = ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        rc = error ? -1 : 0;
    } else if (rc != 0) {
        error = errno;
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    // TCP_NODELAY sends small writes at once instead of holding them to combine. Accept sets the
    // same option on accepted sockets.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

// Non-blocking, so Clear returns at once when nothing was signalled. If eventfd fails, fd_ stays
// -1 and Signal and Clear do nothing.
CWakeup::CWakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeup::~CWakeup()
{
    if (fd_ >= 0) ::close(fd_);
}

void CWakeup::Signal()
{
    // Each write adds one to the eventfd counter. The descriptor stays readable to poll until
    // Clear, so a signal sent before a wait starts is not lost.
    uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

void CWakeup::Clear()
{
    // One read returns the whole counter and sets it to zero, so any number of earlier signals is
    // dropped at once.
    uint64_t count = 0;
    if (fd_ >= 0) (void)!::read(fd_, &count, sizeof count);
}

CSocket::~CSocket() { Close(); }

// The source is left at -1, so its destructor closes nothing.
CSocket::CSocket(CSocket&& other) noexcept : fd_(other.fd_.exchange(-1)) {}

CSocket& CSocket::operator=(CSocket&& other) noexcept
{
    // Without the self check, Close would close the descriptor that is about to be taken over.
    if (this != &other) {
        Close();
        fd_ = other.fd_.exchange(-1);
    }
    return *this;
}

HRESULT CSocket::Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, bool& resolved,
                         uint32_t& lastError)
{
    // Any earlier connection is closed first, so after a failure fd_ stays -1.
    Close();
    resolved = false;
    lastError = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // A resolution failure never reaches the connect loop. resolved stays false to tell it
        // apart from a refused or unreachable host.
        lastError = rc == EAI_AGAIN    ? WSATRY_AGAIN
                    : rc == EAI_NODATA ? WSANO_DATA
                                       : WSAHOST_NOT_FOUND;
        return Fail(HRESULT_FROM_WIN32(lastError),
                    "Host not found: " + host + " (" + ::gai_strerror(rc) + ")");
    }
    resolved = true;
    // Starts as ECONNREFUSED in case no attempt runs. Each failed attempt overwrites it, so the
    // report describes the last address tried.
    int error = ECONNREFUSED;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd = ConnectOne(ai, timeoutMs, error);
        if (fd >= 0) {
            fd_ = fd;
            break;
        }
    }
    ::freeaddrinfo(list);
    if (fd_ >= 0) return S_OK;
    lastError = WinsockErrorFromErrno(error);
    return SocketFailure("cannot connect to " + host + ":" + service, error);
}

HRESULT CSocket::Listen(const std::string& address, uint16_t port, int backlog)
{
    Close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST rejects host names without a lookup, and AI_PASSIVE asks for an address meant
    // for bind.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &list);
    if (rc != 0 || !list)
        return Fail(HRESULT_FROM_WIN32(WSAEADDRNOTAVAIL), "not a numeric address: " + address);
    // Only the first resolved address is used. errno is saved at once because the later calls may
    // change it.
    int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = errno;
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    if (fd < 0) return SocketFailure("cannot listen on " + address + ":" + service, error);
    fd_ = fd;
    return S_OK;
}

uint16_t CSocket::LocalPort() const
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Returns 0 when the socket is unbound or is neither IPv4 nor IPv6. After Listen with port 0,
    // this reads the port the kernel chose.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

HRESULT CSocket::Accept(CSocket& client, uint32_t timeoutMs)
{
    int listening = fd_.load();
    // A closed listener and a time-out both give S_FALSE; only real accept errors count as
    // failures.
    if (listening < 0 || !WaitFor(listening, POLLIN, timeoutMs)) return S_FALSE;
    int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // These mean there is no connection to hand over right now, e.g. a client that gave up
        // before accept, so the caller just waits again.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return S_FALSE;
        return SocketFailure("accept failed", errno);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Built through the private constructor. The move assignment closes whatever client held
    // before.
    client = CSocket(fd);
    return S_OK;
}

HRESULT CSocket::Send(const void* data, size_t size, size_t& sent)
{
    sent = 0;
    int fd = fd_.load();
    if (fd < 0) return Fail(kConnectionClosed, "the connection is closed");
    for (;;) {
        // MSG_NOSIGNAL makes a send to a vanished peer fail with EPIPE, reported as WSAECONNRESET,
        // instead of raising SIGPIPE. One call may take fewer than size bytes.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // On this blocking socket, EAGAIN comes only from an expired SO_SNDTIMEO limit.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Fail(kTimedOut, "the peer took nothing within the time limit");
        if (n < 0) return SocketFailure("send failed", errno);
        sent = static_cast<size_t>(n);
        return S_OK;
    }
}

HRESULT CSocket::SendAll(const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    // Each Send may take only part of the data; the pointer and count advance by what it took
    // until nothing is left or a call fails.
    while (size > 0) {
        size_t sent = 0;
        HRESULT hr = Send(p, size, sent);
        if (FAILED(hr)) return hr;
        p += sent;
        size -= sent;
    }
    return S_OK;
}

HRESULT CSocket::Receive(void* buffer, size_t size, size_t& received)
{
    received = 0;
    int fd = fd_.load();
    if (fd < 0) return Fail(kConnectionClosed, "the connection is closed");
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Fail(kTimedOut, "nothing arrived within the time limit");
        if (n < 0) return SocketFailure("receive failed", errno);
        // A count of 0 means the peer closed its side. The result is still S_OK, so callers tell
        // the close apart by the count.
        received = static_cast<size_t>(n);
        return S_OK;
    }
}

bool CSocket::WaitReadable(uint32_t timeoutMs) const
{
    int fd = fd_.load();
    return fd >= 0 && WaitFor(fd, POLLIN, timeoutMs);
}

WaitResult CSocket::WaitReadable(uint32_t timeoutMs, const CWakeup& wake) const
{
    int fd = fd_.load();
    if (fd < 0) return WaitResult::Readable;  // the next read reports the close
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.Handle(), POLLIN, 0}};
    for (;;) {
        int n = ::poll(p, 2, timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs));
        if (n < 0 && errno == EINTR) continue;
        // A failed poll also reports Readable, so the following read surfaces the error.
        if (n < 0) return WaitResult::Readable;
        if (n == 0) return WaitResult::TimedOut;
        // When both are ready, Woken wins. The wakeup is not cleared here, so until the caller
        // calls Clear every later wait returns Woken at once.
        return p[1].revents ? WaitResult::Woken : WaitResult::Readable;
    }
}

void CSocket::SetTimeouts(uint32_t milliseconds)
{
    int fd = fd_.load();
    if (fd < 0) return;
    // For example, 2500 ms becomes 2 s and 500000 µs. 0 gives a zero timeval, which the kernel
    // takes as no limit.
    timeval limit{static_cast<time_t>(milliseconds / 1000),
                  static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool CSocket::IsAlive() const
{
    int fd = fd_.load();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Nothing pending means nothing has gone wrong yet, so the socket counts as alive.
    if (::poll(&p, 1, 0) <= 0) return true;
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    char byte;
    // The peek leaves any data for the next Receive. A waiting byte means alive, 0 means the peer
    // closed, and EAGAIN or EINTR says nothing yet.
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

void CSocket::ShutdownBoth()
{
    // Shutdown leaves the descriptor open, so its number cannot be reused by another open while a
    // thread still blocks on it.
    if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void CSocket::ShutdownSend()
{
    if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_WR);
}

void CSocket::Close()
{
    // The exchange ensures that only one of two racing callers closes the descriptor.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

std::string CSocket::PeerAddress() const
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = fd_.load();
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    return std::string(host) + ":" + service;
}

}  // namespace tsrx::platform
