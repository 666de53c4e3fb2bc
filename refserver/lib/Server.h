#pragma once
// The listeners and the live sessions of the reference server. Each
// connection runs on its own thread; a change to a mailbox is passed to every
// session so that idling ones can push it.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "refserver/lib/ServerStore.h"
#include "refserver/lib/Session.h"

namespace tsrx::refserver {

class CServer {
public:
    CServer(CServerStore& store, ServerConfig config);
    ~CServer();
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    // Adds a listener; implicitTls listeners start TLS at once.
    HRESULT Listen(const std::string& address, uint16_t port, bool implicitTls,
                   uint16_t& boundPort);
    // Accepts on a background thread until Stop.
    void Start();
    void Stop();
    size_t SessionCount();

private:
    struct Listener {
        platform::CSocket socket;
        bool implicitTls;
    };
    struct Live {
        std::shared_ptr<CSession> session;
        std::thread thread;
    };
    void AcceptLoop();
    void Serve(platform::CSocket socket, bool implicitTls);
    void Reap();

    CServerStore& store_;
    ServerConfig config_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::thread acceptor_;
    std::mutex lock_;
    std::list<Live> sessions_;
    bool stopping_ = false;
};

}  // namespace tsrx::refserver
