// tsrx sync and mbsync side by side on one tsrx-refserver account of
// 20,000 small messages: the first synchronisation (every message listable
// afterwards), and the next one after 100 changes by another session. Then
// tsrx's synchronisation of 100 changes in a folder of 10,000 and of 100,000
// messages, whose cost should follow the changes, not the folder. Each
// program runs as a user runs it, start-up and logon included; the last
// benchmark prints the ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "platform/Socket.h"
#include "refserver/lib/Server.h"

using namespace tsrx;
using namespace tsrx::refserver;
namespace fs = std::filesystem;

namespace {

constexpr int kChanges = 100;

// One temporary root for every program's configuration, data and state.
const std::string& Root()
{
    // Runs once, on the first call: mkdtemp fills in the XXXXXX of the pattern in place, which is
    // why the writable buffer is passed. The variables are set before any child program starts, so
    // every std::system call inherits them and keeps its configuration, data and temporary files
    // under this one directory.
    static const std::string root = [] {
        std::string pattern = (fs::temp_directory_path() / "tsrx-bench-XXXXXX").string();
        std::string dir = ::mkdtemp(pattern.data());
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        ::setenv("TSRXP_SYSTEM_CONFIG", (dir + "/etc").c_str(), 1);
        ::setenv("TMPDIR", dir.c_str(), 1);
        ::setenv("HOME", dir.c_str(), 1);
        return dir;
    }();
    // Registered once root stands, so it runs before root is destroyed.
    static const int cleanup = std::atexit([] {
        std::error_code ignored;
        // Root() here returns the static that was already built, so the exit handler removes the
        // same directory and does not make a new one.
        fs::remove_all(Root(), ignored);
    });
    (void)cleanup;
    return root;
}

// Runs a shell command; its wall-clock seconds, or a negative number when
// it failed.
double Timed(const std::string& command)
{
    // The clock starts before std::system, so the measured time includes the shell, the program's
    // start-up and its logon.
    auto start = std::chrono::steady_clock::now();
    const std::string log = Root() + "/last-command.log";
    // Each call overwrites the log, so after a failure it holds only that command's output.
    int status = std::system((command + " >" + log + " 2>&1").c_str());
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (status != 0) {
        // The start of its output tells why.
        char output[2001] = {};
        // At most 2000 bytes are read, leaving the last byte of the zeroed buffer as the string's
        // terminator.
        if (std::FILE* text = std::fopen(log.c_str(), "r")) {
            (void)std::fread(output, 1, sizeof output - 1, text);
            std::fclose(text);
        }
        std::fprintf(stderr, "failed (%d): %s\n%s\n", status, command.c_str(), output);
    }
    // A failure returns -1 and not a time; every caller tests for a negative result.
    return status == 0 ? took.count() : -1;
}

// A session of another client that changes the mailbox.
class Changer {
public:
    // The UIDs are counted as if the initial messages held 1..messages, so the first APPEND is
    // taken to get messages + 1.
    Changer(uint16_t port, uint32_t messages) : nextUid_(messages + 1), lastUid_(messages)
    {
        bool resolved = false;
        uint32_t error = 0;
        (void)socket_.Connect("127.0.0.1", port, 5000, resolved, error);
        // Both commands go out in one send, and the wait ends only at the tagged reply to SELECT,
        // "b".
        Run("a LOGIN bench bench-password\r\nb SELECT INBOX\r\n", "b");
    }

    // 40 flag changes, 30 new messages and 30 erased ones, sent in one go.
    void Change()
    {
        std::string batch;
        int tag = 0;
        auto add = [&](const std::string& command) {
            batch += "c" + std::to_string(++tag) + " " + command + "\r\n";
        };
        for (int i = 0; i < 40; ++i) {
            // The UID is chosen from the range not yet erased, (erasedUpTo_, lastUid_], using the
            // bounds from before this call's appends. For example, on the first call with 20,000
            // messages and i = 1, this gives 1 + 104729 % 20000 = 4730.
            uint32_t uid =
                erasedUpTo_ + 1 + (step_ * 7919u + i * 104729u) % (lastUid_ - erasedUpTo_);
            // Even calls set the flag and odd calls clear it, so repeated rounds do not leave
            // every message flagged.
            add("UID STORE " + std::to_string(uid) + (step_ % 2 ? " -" : " +") +
                "FLAGS (\\Flagged)");
        }
        for (int i = 0; i < 30; ++i) {
            std::string mail = "From: Later <later@example.org>\r\nSubject: Change " +
                               std::to_string(step_) + "." + std::to_string(i) +
                               "\r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello\r\n";
            // The {n+} literal does not wait for a continuation from the server, so the message
            // travels in the same batch as the commands around it.
            add("APPEND INBOX () {" + std::to_string(mail.size()) + "+}\r\n" + mail);
            // lastUid_ follows the UID this append is expected to get, so the next call's flag
            // changes can reach the new messages.
            lastUid_ = nextUid_++;
        }
        for (int i = 0; i < 30; ++i)
            add("UID ERASE " + std::to_string(++erasedUpTo_));
        ++step_;
        // After 40 + 30 + 30 commands, tag is 100, so the call waits for the tagged reply to c100,
        // the last command in the batch.
        Run(batch, "c" + std::to_string(tag));
    }

private:
    // Reads until a line that begins with lastTag and a space. Earlier lines, such as untagged
    // data and other tags' replies, are dropped; any bytes after that line stay in buffer_ for the
    // next call.
    void Run(const std::string& commands, const std::string& lastTag)
    {
        (void)socket_.SendAll(commands.data(), commands.size());
        for (;;) {
            size_t end;
            while ((end = buffer_.find("\r\n")) != std::string::npos) {
                // An rfind at position 0 tests whether the line starts with the tag.
                bool last = buffer_.rfind(lastTag + " ", 0) == 0;
                buffer_.erase(0, end + 2);
                if (last) return;
            }
            char chunk[65536];
            size_t got = 0;
            // If the receive fails or the peer closes, the wait ends instead of blocking.
            if (FAILED(socket_.Receive(chunk, sizeof chunk, got)) || got == 0) return;
            buffer_.append(chunk, got);
        }
    }

    platform::CSocket socket_;
    std::string buffer_;
    // Every UID up to erasedUpTo_ has been erased; lastUid_ is the highest UID taken to exist, and
    // nextUid_ is the one the next APPEND should get.
    uint32_t nextUid_, lastUid_, erasedUpTo_ = 0;
    int step_ = 0;
};

// A server whose account "bench" has messages small messages in its Inbox,
// with a tsrx profile and an mbsync configuration for it.
class Account {
public:
    explicit Account(int messages)
        : name_("bench" + std::to_string(messages)), dir_(Root() + "/" + name_)
    {
        // Each account has its own directory, named after its message count, which holds the
        // server's database, the mbsync configuration and the Maildir.
        fs::create_directories(dir_);
        (void)store_.Open(dir_ + "/server.db");
        refserver::Account account;
        (void)store_.CreateAccount("bench", "bench-password", "Bench", account);
        // The folders every mail account has, as the store expects them.
        for (const char* name : {"Sent Items", "Drafts", "Deleted Items"}) {
            Mailbox made;
            (void)store_.CreateMailbox(account.id, name, "", made);
        }
        Mailbox inbox = *store_.FindMailbox(account.id, "INBOX");
        for (int i = 0; i < messages; ++i) {
            // Each body is about 600 bytes of x's. The senders repeat every 97 messages, and i % 3
            // makes two messages in three \Seen.
            std::string body =
                "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) +
                "@example.org>\r\nTo: bench@tsrx.test\r\nSubject: Message number " +
                std::to_string(i) + "\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m" +
                std::to_string(i) + "@example.org>\r\n\r\n" + std::string(600, 'x') + "\r\n";
            uint32_t uid = 0;
            (void)store_.AppendMessage(inbox, body, i % 3 ? "\\Seen" : "", 1796000000 + i,
                                       {{"MAPI-10900003", std::to_string(i % 3)}}, 0, uid);
        }
        // The server is asked for port 0 and the port it listens on is read back into port_. The
        // session, the tsrx profile and mbsyncrc all use that port, so they are built only after
        // it is known.
        server_ = std::make_unique<CServer>(store_, ServerConfig{});
        (void)server_->Listen("127.0.0.1", 0, false, port_);
        server_->Start();
        changer_ = std::make_unique<Changer>(port_, static_cast<uint32_t>(messages));

        // The password reaches tsrx through stdin, not its arguments. A failure here only prints
        // through Timed; the sync that runs later is the one that reports it.
        Timed("printf 'bench-password\\n' | " + Tsrx() + " profile create " + name_ +
              " --server 127.0.0.1 --port " + std::to_string(port_) +
              " --account bench --password-stdin");
        // Sync Pull makes mbsync copy from the server into a Maildir under dir_/Mail only, the
        // same one-way direction that tsrx sync is measured on.
        std::ofstream(dir_ + "/mbsyncrc")
            << "IMAPAccount bench\nHost 127.0.0.1\nPort " << port_
            << "\nUser bench\nPass bench-password\nSSLType None\nAuthMechs LOGIN\n\n"
            << "IMAPStore remote\nAccount bench\n\n"
            << "MaildirStore local\nPath " << dir_ << "/Mail/\nInbox " << dir_
            << "/Mail/INBOX\nSubFolders Verbatim\n\n"
            << "Channel sync\nFar :remote:\nNear :local:\nPatterns *\nCreate Near\n"
            << "Sync Pull\nSyncState *\n";
    }
    ~Account()
    {
        // The changing session is closed before the server stops, while its connection still has a
        // server to talk to.
        changer_.reset();
        server_->Stop();
    }

    static std::string Tsrx() { return std::string(TSRX_BINARY_DIR) + "/tools/tsrx/tsrx"; }
    double SyncTsrx() { return Timed(Tsrx() + " sync " + name_ + " --quiet"); }
    double SyncMbsync() { return Timed("mbsync -q -c " + dir_ + "/mbsyncrc -a"); }
    // Both clients start again from nothing.
    void ForgetLocal()
    {
        std::error_code ignored;
        fs::remove_all(dir_ + "/Mail", ignored);
        // The Maildir is made again, empty, so the Path and Inbox in mbsyncrc exist for the next
        // run.
        fs::create_directories(dir_ + "/Mail");
        // Deletes every .dat file whose directory has this account's name, anywhere under the data
        // root that XDG_DATA_HOME points at.
        for (auto it = fs::recursive_directory_iterator(Root() + "/data", ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            if (it->path().extension() == ".dat" && it->path().parent_path().filename() == name_)
                fs::remove(it->path(), ignored);
    }
    void Change() { changer_->Change(); }

private:
    std::string name_, dir_;
    CServerStore store_;
    std::unique_ptr<CServer> server_;
    std::unique_ptr<Changer> changer_;
    uint16_t port_ = 0;
};

// Accounts are built on first use and kept for the rest of the run. Benchmarks with the same
// message count share one server and its state, so the order in which they run matters.
Account& AccountOf(int messages)
{
    static std::map<int, std::unique_ptr<Account>> accounts;
    std::unique_ptr<Account>& account = accounts[messages];
    if (!account) account = std::make_unique<Account>(messages);
    return *account;
}

// The mean seconds of each measurement, for the ratios.
std::map<std::string, double>& Means()
{
    static std::map<std::string, double> means;
    return means;
}

// With manual time, only the child programs' wall-clock seconds are reported, so the work between
// PauseTiming and ResumeTiming is kept out of them.
template <typename Run> void Measure(benchmark::State& state, const std::string& name, Run run)
{
    double total = 0;
    for (auto _ : state) {
        double seconds = run();
        if (seconds < 0) {
            state.SkipWithError("the program failed");
            return;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    // Stored only when every iteration succeeded; a failure returns first, so BM_Ratios finds no
    // entry under this name.
    Means()[name] = total / static_cast<double>(state.iterations());
}

void BM_FirstSync20000(benchmark::State& state)
{
    Account& account = AccountOf(20000);
    bool tsrx = state.range(0) == 0;
    // Each iteration wipes the client's local state outside the timing, so every timed run is a
    // first synchronisation.
    Measure(state, tsrx ? "first_tsrx" : "first_mbsync", [&] {
        state.PauseTiming();
        account.ForgetLocal();
        state.ResumeTiming();
        return tsrx ? account.SyncTsrx() : account.SyncMbsync();
    });
    state.SetLabel(tsrx ? "tsrx sync" : "mbsync");
}

void BM_Sync100Changes20000(benchmark::State& state)
{
    Account& account = AccountOf(20000);
    bool tsrx = state.range(0) == 0;
    // Both start in step with the server.
    if (tsrx ? account.SyncTsrx() < 0 : account.SyncMbsync() < 0) {
        state.SkipWithError("the first synchronisation failed");
        return;
    }
    Measure(state, tsrx ? "next_tsrx" : "next_mbsync", [&] {
        state.PauseTiming();
        account.Change();
        state.ResumeTiming();
        return tsrx ? account.SyncTsrx() : account.SyncMbsync();
    });
    state.SetLabel(tsrx ? "tsrx sync" : "mbsync");
}

void BM_Tsrx100ChangesIn(benchmark::State& state)
{
    // 10,000 and 100,000 messages build two separate accounts; the 100,000-message account takes a
    // long time to fill before its first run.
    const int messages = static_cast<int>(state.range(0));
    Account& account = AccountOf(messages);
    if (account.SyncTsrx() < 0) {
        state.SkipWithError("the first synchronisation failed");
        return;
    }
    Measure(state, "scale_" + std::to_string(messages), [&] {
        state.PauseTiming();
        account.Change();
        state.ResumeTiming();
        return account.SyncTsrx();
    });
}

// A synchronisation that finds nothing changed: start-up, logon and the
// folders' checks, the fixed cost every run pays.
void BM_TsrxNothingChanged(benchmark::State& state)
{
    // Uses the same accounts as BM_Tsrx100ChangesIn, which are already changed and synchronised if
    // that benchmark ran first.
    Account& account = AccountOf(static_cast<int>(state.range(0)));
    if (account.SyncTsrx() < 0) {
        state.SkipWithError("the first synchronisation failed");
        return;
    }
    Measure(state, "unchanged_" + std::to_string(state.range(0)),
            [&] { return account.SyncTsrx(); });
}

// The empty loop only satisfies the library; the work is reading the means the earlier benchmarks
// stored, which is why this benchmark is registered last.
void BM_Ratios(benchmark::State& state)
{
    for (auto _ : state) {
    }
    auto ratio = [](const char* a, const char* b) {
        auto& m = Means();
        // count is checked before operator[], so a missing name yields 0 and is not added to the
        // map.
        return m.count(a) && m.count(b) && m[b] > 0 ? m[a] / m[b] : 0.0;
    };
    state.counters["first_tsrx_over_mbsync"] = ratio("first_tsrx", "first_mbsync");
    state.counters["next_mbsync_over_tsrx"] = ratio("next_mbsync", "next_tsrx");
    state.counters["scale_100k_over_10k"] = ratio("scale_100000", "scale_10000");
    std::printf("first sync, tsrx / mbsync: %.2f (goal <= 1)\n"
                "100 changes, mbsync / tsrx: %.2f (goal >= 10)\n"
                "100 changes, tsrx at 100,000 / at 10,000 messages: %.2f (goal <= 1.5)\n",
                ratio("first_tsrx", "first_mbsync"), ratio("next_mbsync", "next_tsrx"),
                ratio("scale_100000", "scale_10000"));
}

bool MbsyncPresent()
{
    // The check runs the shell only once, but the notice is printed on each call while mbsync is
    // missing.
    static bool present = std::system("command -v mbsync >/dev/null 2>&1") == 0;
    if (!present) std::fprintf(stderr, "mbsync is not installed (scripts/bootstrap installs it)\n");
    return present;
}

void BM_FirstSyncMbsyncGuarded(benchmark::State& state)
{
    if (!MbsyncPresent()) return state.SkipWithError("mbsync is not installed");
    BM_FirstSync20000(state);
}
void BM_Sync100ChangesMbsyncGuarded(benchmark::State& state)
{
    if (!MbsyncPresent()) return state.SkipWithError("mbsync is not installed");
    BM_Sync100Changes20000(state);
}

// Calling Root() during static initialisation sets the environment before any benchmark or child
// program runs.
[[maybe_unused]] const bool kRoot = !Root().empty();

}  // namespace

// Arg 0 selects tsrx and Arg 1 selects mbsync; UseManualTime makes the times reported through
// SetIterationTime the ones that count.
BENCHMARK(BM_FirstSync20000)
    ->Name("FirstSync20000/tsrx")
    ->Arg(0)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSyncMbsyncGuarded)
    ->Name("FirstSync20000/mbsync")
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sync100Changes20000)
    ->Name("Sync100Changes20000/tsrx")
    ->Arg(0)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sync100ChangesMbsyncGuarded)
    ->Name("Sync100Changes20000/mbsync")
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The changes are measured at two folder sizes; BM_Ratios divides the two means to show how the
// cost grows with the folder.
BENCHMARK(BM_Tsrx100ChangesIn)
    ->Name("Tsrx100ChangesIn")
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TsrxNothingChanged)
    ->Name("TsrxNothingChanged")
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Runs once; registering it last lets it read the means stored by every benchmark above it.
BENCHMARK(BM_Ratios)->Iterations(1);
