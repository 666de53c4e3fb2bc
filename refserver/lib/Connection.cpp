#include "refserver/lib/Connection.h"

#include "core/ErrorText.h"

namespace tsrx::refserver {

HRESULT CConnection::Fill(uint32_t timeoutMs)
{
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    if (!(tls_ && tls_->Pending()) && !socket_.WaitReadable(timeoutMs)) return S_FALSE;
    char chunk[16384];
    size_t got = 0;
    HRESULT hr =
        tls_ ? tls_->Read(chunk, sizeof chunk, got) : socket_.Receive(chunk, sizeof chunk, got);
    if (FAILED(hr)) return hr;
    if (got == 0) return S_FALSE;
    buffer_.append(chunk, got);
    return S_OK;
}

HRESULT CConnection::ReadLine(std::string& line, size_t maxLength, uint32_t timeoutMs)
{
    for (;;) {
        size_t end = buffer_.find('\n', start_);
        if (end != std::string::npos) {
            size_t stop = end > start_ && buffer_[end - 1] == '\r' ? end - 1 : end;
            line.assign(buffer_, start_, stop - start_);
            start_ = end + 1;
            return line.size() > maxLength ? Fail(E_OUTOFMEMORY, "line too long") : S_OK;
        }
        if (buffer_.size() - start_ > maxLength) return Fail(E_OUTOFMEMORY, "line too long");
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

HRESULT CConnection::StartTls(const platform::CTlsServerContext& context)
{
    // Bytes sent before the handshake would be plain text smuggled into TLS.
    buffer_.clear();
    start_ = 0;
    return platform::CTlsSession::Server(socket_, context, 10000, tls_);
}

void CConnection::Close()
{
    if (tls_) tls_->Shutdown();
    socket_.Close();
}

}  // namespace tsrx::refserver
