// The initial SYNC of a 20,000-message mailbox over loopback: headers and
// attributes of every message, in as many [MORE] rounds as the server cuts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Socket.h"
#include "platform/System.h"
#include "refserver/lib/Server.h"

using namespace tsrx;
using namespace tsrx::refserver;

namespace {

constexpr int kMessages = 20000;

// Holds one store filled directly and one server that serves it. It is built once and shared by
// every iteration. The destructor stops the server before removing the directory.
struct Fixture {
    std::string dir;
    CServerStore store;
    std::unique_ptr<CServer> server;
    uint16_t port = 0;

    Fixture()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tsrx-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        (void)store.Open(dir + "/bench.db");
        Account account;
        (void)store.CreateAccount("bench", "bench-password", "Bench", account);
        // Dereferences the INBOX lookup directly, so the account created just above must have an
        // INBOX.
        Mailbox inbox = *store.FindMailbox(account.id, "INBOX");
        // Messages are appended through the store rather than over the protocol, so filling the
        // mailbox is not part of the measured SYNC. There are 97 senders, two of every three
        // messages are \Seen, and the internal dates rise by one second per message.
        for (int i = 0; i < kMessages; ++i) {
            std::string body =
                "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) +
                "@example.org>\r\nTo: bench@tsrx.test\r\nSubject: Message number " +
                std::to_string(i) + "\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m" +
                std::to_string(i) + "@example.org>\r\n\r\n" + std::string(600, 'x') + "\r\n";
            uint32_t uid = 0;
            (void)store.AppendMessage(inbox, body, i % 3 ? "\\Seen" : "", 1796000000 + i,
                                      {{"MAPI-0E070003", std::to_string(i % 4)}}, 0, uid);
        }
        // The server is created only after the mailbox is full.
        server = std::make_unique<CServer>(store, ServerConfig{});
        (void)server->Listen("127.0.0.1", 0, false, port);
        server->Start();
    }
    ~Fixture()
    {
        server->Stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Reads up to the tagged line; counts lines starting with prefix.
size_t ReadUntil(platform::CSocket& socket, std::string& buffer, const std::string& tag,
                 const std::string& prefix, std::string& last)
{
    // The buffer belongs to the caller and lasts across calls, so bytes read after the tagged line
    // stay there for the next command's reply.
    size_t count = 0;
    for (;;) {
        size_t end;
        while ((end = buffer.find("\r\n")) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            if (line.rfind(prefix, 0) == 0) ++count;
            if (line.rfind("* SYNC KEY", 0) == 0) last = line;
            if (line.rfind(tag + " ", 0) == 0) return count;
        }
        char chunk[65536];
        size_t got = 0;
        // If the socket fails or closes before the tagged line arrives, the lines counted so far
        // are returned.
        if (FAILED(socket.Receive(chunk, sizeof chunk, got)) || got == 0) return count;
        buffer.append(chunk, got);
    }
}

void BM_InitialSync20000(benchmark::State& state)
{
    // A function-local static, built on the first call and before the loop, so filling 20,000
    // messages is never timed.
    static Fixture fixture;
    size_t synced = 0;
    for (auto _ : state) {
        platform::CSocket socket;
        bool resolved;
        uint32_t error;
        (void)socket.Connect("127.0.0.1", fixture.port, 5000, resolved, error);
        std::string buffer, key;
        std::string send = "a LOGIN bench bench-password\r\nb SELECT INBOX\r\n";
        (void)socket.SendAll(send.data(), send.size());
        // An empty prefix matches every line; the counts for LOGIN and SELECT are not used.
        ReadUntil(socket, buffer, "a", "", key);
        ReadUntil(socket, buffer, "b", "", key);
        std::string syncKey;
        int round = 0;
        size_t news = 0;
        for (;;) {
            std::string tag = "s" + std::to_string(round++);
            // The first round sends an empty key, which asks for a sync from scratch. Later rounds
            // send the key the previous reply carried.
            std::string command = tag + " SYNC \"" + syncKey + "\" (MESSAGES 5)\r\n";
            (void)socket.SendAll(command.data(), command.size());
            std::string keyLine;
            news += ReadUntil(socket, buffer, tag, "* SYNC NEW ", keyLine);
            bool more = keyLine.find("[MORE] ") != std::string::npos;
            // "* SYNC KEY " has 11 characters, and with "[MORE] " after it the prefix has 18, so
            // the key is what follows the prefix in either case.
            syncKey = keyLine.substr(more ? 18 : 11);
            if (!more || keyLine.empty()) break;
        }
        // Only the count from the last iteration is reported, because every iteration syncs the
        // same mailbox.
        synced = news;
        socket.Close();
    }
    // Items are the messages that came back as SYNC NEW lines, for each iteration.
    state.SetItemsProcessed(static_cast<int64_t>(synced) * state.iterations());
    state.counters["messages"] = static_cast<double>(synced);
    state.counters["peak_rss_MiB"] =
        static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
}
// Three iterations with real time, because the work runs on the server's threads as well as this
// one.
BENCHMARK(BM_InitialSync20000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
