// How the reference server's cost per message grows with the mailbox: a
// mailbox filled by APPEND, a bulk flag change, the NOOP that reports it to a
// second session, and a SYNC from scratch, at 10,000 and 100,000 messages.
// Each counter is microseconds per message, wall-clock (`_us`) and processor
// time of the whole process, server and client threads (`_cpu_us`, less
// disturbed by other load on the machine); linear cost keeps them level.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/Socket.h"
#include "refserver/lib/Server.h"

using namespace tsrx;
using namespace tsrx::refserver;

namespace {

// Commands sent before reading their answers, to keep round trips out of
// the server's own cost.
constexpr int kPipelined = 200;

class Client {
public:
    explicit Client(uint16_t port)
    {
        bool resolved = false;
        uint32_t error = 0;
        (void)socket_.Connect("127.0.0.1", port, 5000, resolved, error);
        std::string greeting;
        ReadLine(greeting);
    }

    void Send(const std::string& text) { (void)socket_.SendAll(text.data(), text.size()); }

    // Reads through the tagged line; counts the lines that start with prefix
    // and keeps the last SYNC KEY line.
    size_t ReadUntil(const std::string& tag, const std::string& prefix = "*")
    {
        size_t count = 0;
        for (std::string line; ReadLine(line);) {
            if (line.rfind(prefix, 0) == 0) ++count;
            if (line.rfind("* SYNC KEY", 0) == 0) keyLine = line;
            if (line.rfind(tag + " ", 0) == 0) break;
        }
        return count;
    }

    std::string keyLine;

private:
    bool ReadLine(std::string& line)
    {
        for (;;) {
            size_t end = buffer_.find("\r\n", start_);
            if (end != std::string::npos) {
                line.assign(buffer_, start_, end - start_);
                start_ = end + 2;
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[65536];
            size_t got = 0;
            if (FAILED(socket_.Receive(chunk, sizeof chunk, got)) || got == 0) return false;
            buffer_.append(chunk, got);
        }
    }

    platform::CSocket socket_;
    std::string buffer_;
    size_t start_ = 0;
};

// Wall-clock and processor time of one step.
class Step {
public:
    Step() : wall_(std::chrono::steady_clock::now()), cpu_(std::clock()) {}
    void Report(benchmark::State& state, const std::string& name, int messages) const
    {
        std::chrono::duration<double, std::micro> wall = std::chrono::steady_clock::now() - wall_;
        double cpu = 1e6 * static_cast<double>(std::clock() - cpu_) / CLOCKS_PER_SEC;
        state.counters[name + "_us"] = wall.count() / messages;
        state.counters[name + "_cpu_us"] = cpu / messages;
    }

private:
    std::chrono::steady_clock::time_point wall_;
    std::clock_t cpu_;
};

void BM_CostPerMessage(benchmark::State& state)
{
    const int messages = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tsrx-bench-XXXXXX").string();
        std::string dir = ::mkdtemp(pattern.data());
        {
            CServerStore store;
            (void)store.Open(dir + "/bench.db");
            Account account;
            (void)store.CreateAccount("bench", "bench-password", "Bench", account);
            // A quota makes every APPEND check the account's size.
            (void)store.SetAccountField(account.id, "quotaKb", "100000000");
            CServer server(store, ServerConfig{});
            uint16_t port = 0;
            (void)server.Listen("127.0.0.1", 0, false, port);
            server.Start();

            Client writer(port), watcher(port), syncer(port);
            for (Client* c : {&writer, &watcher, &syncer}) {
                c->Send("l LOGIN bench bench-password\r\ns SELECT INBOX\r\n");
                c->ReadUntil("s");
            }
            Step append;
            for (int i = 0; i < messages; i += kPipelined) {
                std::string batch;
                int last = std::min(messages, i + kPipelined);
                for (int j = i; j < last; ++j) {
                    std::string body = "From: s" + std::to_string(j % 97) +
                                       "@example.org\r\nSubject: Message " + std::to_string(j) +
                                       "\r\n\r\n" + std::string(200, 'x') + "\r\n";
                    batch += "a" + std::to_string(j) + " APPEND INBOX (" + (j % 3 ? "\\Seen" : "") +
                             ") {" + std::to_string(body.size()) + "+}\r\n" + body + "\r\n";
                }
                writer.Send(batch);
                writer.ReadUntil("a" + std::to_string(last - 1));
            }
            append.Report(state, "append", messages);
            // The second session learns of the new messages now, outside the
            // measured NOOP.
            watcher.Send("n0 NOOP\r\n");
            watcher.ReadUntil("n0");

            Step storing;
            writer.Send("f STORE 1:* +FLAGS (\\Seen)\r\n");
            writer.ReadUntil("f");
            storing.Report(state, "store", messages);

            Step noop;
            watcher.Send("n1 NOOP\r\n");
            size_t reported = watcher.ReadUntil("n1", "* ");
            noop.Report(state, "noop", messages);

            Step sync;
            std::string key;
            size_t synced = 0;
            for (int round = 0;; ++round) {
                std::string tag = "y" + std::to_string(round);
                syncer.Send(tag + " SYNC \"" + key + "\" (MESSAGES 5)\r\n");
                synced += syncer.ReadUntil(tag, "* SYNC NEW ");
                bool more = syncer.keyLine.find("[MORE] ") != std::string::npos;
                key = syncer.keyLine.substr(more ? 18 : 11);
                if (!more) break;
            }
            sync.Report(state, "sync", messages);
            state.counters["noop_rows"] = static_cast<double>(reported);
            state.counters["synced"] = static_cast<double>(synced);
            server.Stop();
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}
BENCHMARK(BM_CostPerMessage)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
