/*
 * Serves one client's byte stream from a plain socket or a TLS session through a single buffer:
 * buffer_ holds received bytes and start_ marks the first not yet consumed. Fill appends one chunk
 * from whichever source is active. ReadLine, SkipLine and ReadExact consume from the buffer and
 * call Fill when it runs short. StartTls switches the source mid-connection, and Write sends to
 * the same active source.
 */
#include "refserver/lib/Connection.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/ErrorText.h"

namespace tsrx::refserver {

HRESULT CConnection::Fill(uint32_t timeoutMs)
{
    // The buffer is emptied only once everything is consumed, which avoids moving bytes that are
    // still unread.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    // TLS may already hold decrypted bytes that the socket does not show as readable, so waiting
    // on the socket then could stall. A time-out gives S_FALSE.
    if (!(tls_ && tls_->Pending()) && !socket_.WaitReadable(timeoutMs)) return S_FALSE;
    char chunk[16384];
    size_t got = 0;
    HRESULT hr =
        tls_ ? tls_->Read(chunk, sizeof chunk, got) : socket_.Receive(chunk, sizeof chunk, got);
    if (FAILED(hr)) return hr;
    // A read of zero bytes means the peer closed, reported as S_FALSE like a time-out.
    if (got == 0) return S_FALSE;
    buffer_.append(chunk, got);
    return S_OK;
}

HRESULT CConnection::ReadLine(std::string& line, size_t maxLength, uint32_t timeoutMs)
{
    for (;;) {
        size_t end = buffer_.find('\n', start_);
        if (end != std::string::npos) {
            // Only a CR directly before the LF is stripped: "A1 NOOP\r\n" gives "A1 NOOP". A bare
            // LF also ends a line.
            size_t stop = end > start_ && buffer_[end - 1] == '\r' ? end - 1 : end;
            // start_ stays put, so the over-long line is left unread for SkipLine.
            if (stop - start_ > maxLength) return Fail(E_OUTOFMEMORY, "line too long");
            line.assign(buffer_, start_, stop - start_);
            start_ = end + 1;
            return S_OK;
        }
        if (buffer_.size() - start_ > maxLength) return Fail(E_OUTOFMEMORY, "line too long");
        HRESULT hr = Fill(timeoutMs);
        if (hr != S_OK) return hr;
    }
}

HRESULT CConnection::SkipLine(size_t limit, uint32_t timeoutMs)
{
    size_t skipped = 0;
    for (;;) {
        size_t end = buffer_.find('\n', start_);
        if (end != std::string::npos) {
            start_ = end + 1;
            return S_OK;
        }
        // Bytes are dropped as they are scanned, so memory stays near one chunk while limit counts
        // across fills.
        skipped += buffer_.size() - start_;
        start_ = buffer_.size();
        if (skipped > limit) return Fail(E_OUTOFMEMORY, "line far too long");
        HRESULT hr = Fill(timeoutMs);
        if (hr != S_OK) return hr;
    }
}

HRESULT CConnection::ReadExact(size_t size, std::string& data, uint32_t timeoutMs)
{
    data.clear();
    while (data.size() < size) {
        if (start_ == buffer_.size()) {
            HRESULT hr = Fill(timeoutMs);
            if (hr != S_OK) return hr;
        }
        // Buffered bytes are used first: with size 100 and 30 buffered, 30 are taken and the next
        // pass calls Fill.
        size_t take = std::min(size - data.size(), buffer_.size() - start_);
        data.append(buffer_, start_, take);
        start_ += take;
    }
    return S_OK;
}

HRESULT CConnection::Write(const std::string& data)
{
    return tls_ ? tls_->WriteAll(data.data(), data.size())
                : socket_.SendAll(data.data(), data.size());
}

bool CConnection::WaitReadable(uint32_t timeoutMs)
{
    if (start_ < buffer_.size() || (tls_ && tls_->Pending())) return true;
    return socket_.WaitReadable(timeoutMs);
}

HRESULT CConnection::StartTls(const platform::CTlsServerContext& context, uint32_t timeoutMs)
{
    // Bytes sent before the handshake would be plain text smuggled into TLS.
    buffer_.clear();
    start_ = 0;
    // The handshake's reads may block past any single wait; a watchdog ends
    // the whole handshake at the time limit by shutting the socket down.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        // wait_for returns false only when the time-out passed with done still false. Shutting the
        // socket down then makes the blocked handshake read fail.
        if (!finished.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return done; }))
            socket_.ShutdownBoth();
    });
    HRESULT hr = platform::CTlsSession::Server(socket_, context, timeoutMs, tls_);
    {
        std::lock_guard<std::mutex> hold(lock);
        // done is set under the lock, so the watchdog either sees it or is woken by the notify.
        done = true;
    }
    finished.notify_one();
    // The join must come before returning, because the watchdog captures these locals by
    // reference.
    watchdog.join();
    return hr;
}

void CConnection::Close()
{
    // The TLS session is shut down while the socket is still open.
    if (tls_) tls_->Shutdown();
    socket_.Close();
}

}  // namespace tsrx::refserver
