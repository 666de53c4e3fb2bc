#pragma once
// A loopback TCP proxy between a client and a server that injects one fault
// at a time: it closes the connection once a direction has carried N bytes,
// stalls it for T ms there, or cuts it a few bytes into the next literal the
// server sends. It passes TLS through untouched (a cut then lands inside a
// TLS record).
#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "platform/Thread.h"

namespace tsrx::test {

struct Fault {
    enum Kind { None, CloseUp, CloseDown, StallUp, StallDown, CutInLiteral } kind = None;
    uint64_t at = 0;       // bytes of that direction after arming
    uint32_t stallMs = 0;  // for the stalls
};

inline const char* FaultName(Fault::Kind kind)
{
    switch (kind) {
    case Fault::CloseUp: return "close to server";
    case Fault::CloseDown: return "close to client";
    case Fault::StallUp: return "stall to server";
    case Fault::StallDown: return "stall to client";
    case Fault::CutInLiteral: return "cut in literal";
    default: return "none";
    }
}

class FaultProxy {
public:
    explicit FaultProxy(uint16_t upstream) : upstream_(upstream)
    {
        listener_.Listen("127.0.0.1", 0);
        port_ = listener_.LocalPort();
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~FaultProxy()
    {
        stop_ = true;
        listener_.ShutdownBoth();
        acceptor_.join();
        std::lock_guard<std::mutex> hold(lock_);
        for (std::thread& pump : pumps_)
            pump.join();
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    uint16_t Port() const { return port_; }
    void SetUpstream(uint16_t port) { upstream_ = port; }
    // The fault applies to the bytes that pass from now on, on the live
    // connection or the next one.
    void Arm(const Fault& fault)
    {
        std::lock_guard<std::mutex> hold(lock_);
        fault_ = fault;
        up_ = down_ = 0;
        literalCut_ = UINT64_MAX;
        scanned_.clear();
        fired_ = false;
    }
    bool Fired()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return fired_;
    }

private:
    void Accept()
    {
        while (!stop_) {
            platform::CSocket client;
            if (listener_.Accept(client, 100) != S_OK) continue;
            auto server = std::make_shared<platform::CSocket>();
            bool resolved = false;
            uint32_t error = 0;
            if (FAILED(server->Connect("127.0.0.1", upstream_, 2000, resolved, error))) continue;
            auto shared = std::make_shared<platform::CSocket>(std::move(client));
            std::lock_guard<std::mutex> hold(lock_);
            pumps_.emplace_back([this, shared, server] { Pump(*shared, *server); });
        }
    }

    // What may pass of a chunk before the fault fires; sets cut or stall.
    size_t Allowed(bool upward, const char* data, size_t size, bool& cut, uint32_t& stall)
    {
        std::lock_guard<std::mutex> hold(lock_);
        cut = false;
        stall = 0;
        uint64_t& count = upward ? up_ : down_;
        size_t allowed = size;
        if (!fired_ && fault_.kind != Fault::None) {
            bool mine = (fault_.kind == Fault::CloseUp || fault_.kind == Fault::StallUp) == upward;
            if (fault_.kind == Fault::CutInLiteral) mine = !upward;
            uint64_t at = fault_.at;
            if (fault_.kind == Fault::CutInLiteral && mine) {
                // A few bytes after the first "}\r\n" that passes from now on.
                if (literalCut_ == UINT64_MAX) {
                    scanned_.append(data, size);
                    size_t end = scanned_.find("}\r\n");
                    if (end != std::string::npos)
                        literalCut_ = count + (end + 3 - (scanned_.size() - size)) + fault_.at;
                    if (scanned_.size() > 4) scanned_.erase(0, scanned_.size() - 4);
                }
                at = literalCut_;
            }
            if (mine && at != UINT64_MAX && count + size >= at) {
                allowed = static_cast<size_t>(at - count);
                fired_ = true;
                if (fault_.kind == Fault::StallUp || fault_.kind == Fault::StallDown)
                    stall = fault_.stallMs;
                else
                    cut = true;
            }
        }
        count += allowed;
        return allowed;
    }

    void Pump(platform::CSocket& client, platform::CSocket& server)
    {
        char buffer[16384];
        bool open = true;
        while (open && !stop_) {
            pollfd p[2] = {{client.Handle(), POLLIN, 0}, {server.Handle(), POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int side = 0; side < 2 && open; ++side) {
                if (!p[side].revents) continue;
                bool upward = side == 0;
                platform::CSocket& from = upward ? client : server;
                platform::CSocket& to = upward ? server : client;
                size_t got = 0;
                if (FAILED(from.Receive(buffer, sizeof buffer, got)) || got == 0) {
                    open = false;
                    break;
                }
                bool cut = false;
                uint32_t stall = 0;
                size_t allowed = Allowed(upward, buffer, got, cut, stall);
                if (allowed > 0 && FAILED(to.SendAll(buffer, allowed))) open = false;
                if (cut) open = false;
                if (stall) {
                    platform::Sleep(stall);
                    if (allowed < got && FAILED(to.SendAll(buffer + allowed, got - allowed)))
                        open = false;
                }
            }
        }
        client.ShutdownBoth();
        server.ShutdownBoth();
        client.Close();
        server.Close();
    }

    std::atomic<uint16_t> upstream_;
    platform::CSocket listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> pumps_;
    Fault fault_;
    uint64_t up_ = 0, down_ = 0, literalCut_ = UINT64_MAX;
    std::string scanned_;
    bool fired_ = false;
};

}  // namespace tsrx::test
