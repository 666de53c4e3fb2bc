/*
 * Runs the listening sockets and one thread per client session. The expected order is Listen for
 * each address, then Start, then Stop, which the destructor also calls. AcceptLoop reads
 * listeners_ without the lock, so no listener may be added after Start. lock_ guards sessions_ and
 * stopping_, which the accept thread, the store's change listener, SessionCount and Stop all
 * share.
 */
#include "refserver/lib/Server.h"

#include "core/ErrorText.h"

namespace tsrx::refserver {

CServer::CServer(CServerStore& store, ServerConfig config)
    : store_(store), config_(std::move(config))
{
    // Each store change reaches every live session while lock_ is held.
    store_.SetListener([this](int64_t mailboxId) {
        std::lock_guard<std::mutex> hold(lock_);
        for (Live& live : sessions_)
            live.session->MailboxChanged(mailboxId);
    });
}

CServer::~CServer()
{
    Stop();
    // Cleared after Stop, so the store keeps no callback into this object once it is gone.
    store_.SetListener(nullptr);
}

HRESULT CServer::Listen(const std::string& address, uint16_t port, bool implicitTls,
                        uint16_t& boundPort)
{
    if (implicitTls && !config_.tls)
        return Fail(E_INVALIDARG, "a TLS listener needs a certificate and key");
    auto listener = std::make_unique<Listener>();
    listener->implicitTls = implicitTls;
    HRESULT hr = listener->socket.Listen(address, port);
    if (FAILED(hr)) return hr;
    boundPort = listener->socket.LocalPort();
    listeners_.push_back(std::move(listener));
    return S_OK;
}

void CServer::Start()
{
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

void CServer::AcceptLoop()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) return;
        }
        for (auto& listener : listeners_) {
            platform::CSocket client;
            // Each listener waits up to 50 for a client before the next is tried, so the loop
            // regularly returns to check stopping_ and reap.
            if (listener->socket.Accept(client, 50) == S_OK)
                Serve(std::move(client), listener->implicitTls);
        }
        Reap();
    }
}

void CServer::Serve(platform::CSocket socket, bool implicitTls)
{
    auto connection = std::make_unique<CConnection>(std::move(socket));
    auto session = std::make_shared<CSession>(store_, std::move(connection), config_);
    std::lock_guard<std::mutex> hold(lock_);
    // A connection accepted while stopping is dropped along with its session.
    if (stopping_) return;
    // The handshake runs on the session's thread: a client that stays silent
    // holds up no other connection.
    sessions_.push_back({session, std::thread([session, implicitTls] {
                             // The thread's own copy of session keeps the session alive while the
                             // thread runs.
                             if (!implicitTls || session->StartImplicitTls()) session->Run();
                         })});
}

void CServer::Reap()
{
    std::list<Live> done;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->session->Finished())
                done.splice(done.end(), sessions_, it++);
            else
                ++it;
        }
    }
    for (Live& live : done)
        live.thread.join();
}

void CServer::Stop()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A repeated Stop returns here once everything has already been stopped.
        if (stopping_ && !acceptor_.joinable() && sessions_.empty()) return;
        stopping_ = true;
        for (Live& live : sessions_)
            live.session->Stop();
    }
    // The acceptor is joined outside lock_ because AcceptLoop takes lock_ itself.
    if (acceptor_.joinable()) acceptor_.join();
    std::list<Live> all;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Sessions are swapped out and joined without the lock, as in Reap.
        all.swap(sessions_);
    }
    for (Live& live : all)
        live.thread.join();
    for (auto& listener : listeners_)
        listener->socket.Close();
}

size_t CServer::SessionCount()
{
    // Reaps first so that finished sessions are not counted.
    Reap();
    std::lock_guard<std::mutex> hold(lock_);
    return sessions_.size();
}

}  // namespace tsrx::refserver
