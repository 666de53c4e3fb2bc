/*
 * Plays a fixed script against a single client: the constructor starts listening on a free port
 * and runs the script on an async task, which accepts one connection, performs each step in order
 * and returns every byte it read. Received blocks on that task's result, and the destructor shuts
 * the listener so an Accept still waiting gives up.
 */
#pragma once
// A scripted server on 127.0.0.1 for engine tests: sends chunks, with
// pauses between them so that they arrive as separate reads, and records
// what the client sent.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "platform/Thread.h"
#include "platform/Tls.h"

namespace tsrx::test {

struct PeerStep {
    enum Kind { Send, Pause, ReadLine, StartTls, Close } kind;
    std::string data;
};

class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<PeerStep> script,
                          const platform::CTlsServerContext* tls = nullptr)
        : script_(std::move(script)), tls_(tls)
    {
        listener_.Listen("127.0.0.1", 0);
        port_ = listener_.LocalPort();
        done_ = std::async(std::launch::async, [this] { return Run(); });
    }
    ~ScriptedPeer()
    {
        listener_.ShutdownBoth();
        if (done_.valid()) done_.wait();
    }
    uint16_t Port() const { return port_; }
    // Everything the client sent, once the script has finished.
    std::string Received() { return done_.get(); }

private:
    std::string Run()
    {
        platform::CSocket client;
        // Only one client is accepted, with a 5 s wait; failure shows up as the text <no client>.
        if (listener_.Accept(client, 5000) != S_OK) return "<no client>";
        std::unique_ptr<platform::CTlsSession> session;
        std::string received, pending;
        // After StartTls every read goes through the TLS session instead of the raw socket.
        auto read = [&](char* buffer, size_t size, size_t& got) {
            return session ? session->Read(buffer, size, got) : client.Receive(buffer, size, got);
        };
        for (const PeerStep& step : script_) {
            switch (step.kind) {
            case PeerStep::Send:
                if (session)
                    session->WriteAll(step.data.data(), step.data.size());
                else
                    client.SendAll(step.data.data(), step.data.size());
                break;
            case PeerStep::Pause: platform::Sleep(50); break;
            case PeerStep::ReadLine:
                while (pending.find('\n') == std::string::npos) {
                    char buffer[4096];
                    size_t got = 0;
                    // TLS may hold decrypted bytes while the socket itself has nothing to read, so
                    // Pending also lets the loop go on.
                    if (!client.WaitReadable(5000) && !(session && session->Pending()))
                        return received + "<timeout>";
                    if (FAILED(read(buffer, sizeof buffer, got)) || got == 0)
                        return received + "<closed>";
                    pending.append(buffer, got);
                    received.append(buffer, got);
                }
                // Only the first line is consumed; anything read past it stays in pending for the
                // next ReadLine.
                pending.erase(0, pending.find('\n') + 1);
                break;
            case PeerStep::StartTls:
                // Needs the context passed to the constructor; the step's data is then sent
                // encrypted.
                if (FAILED(platform::CTlsSession::Server(client, *tls_, 5000, session)))
                    return received + "<tls failed>";
                if (!step.data.empty()) session->WriteAll(step.data.data(), step.data.size());
                break;
            case PeerStep::Close: client.Close(); return received;
            }
        }
        // Keep the connection until the client has read everything.
        char buffer[4096];
        size_t got = 0;
        // Draining stops after a second with nothing to read or when the client closes.
        while (client.WaitReadable(1000) && SUCCEEDED(read(buffer, sizeof buffer, got)) && got > 0)
            received.append(buffer, got);
        return received;
    }

    std::vector<PeerStep> script_;
    const platform::CTlsServerContext* tls_;
    platform::CSocket listener_;
    uint16_t port_ = 0;
    std::future<std::string> done_;
};

// Builders for script steps; Send carries the bytes, the others none.
inline PeerStep Send(std::string data) { return {PeerStep::Send, std::move(data)}; }
inline PeerStep Pause() { return {PeerStep::Pause, {}}; }
inline PeerStep ReadLine() { return {PeerStep::ReadLine, {}}; }
inline PeerStep CloseConnection() { return {PeerStep::Close, {}}; }

}  // namespace tsrx::test
