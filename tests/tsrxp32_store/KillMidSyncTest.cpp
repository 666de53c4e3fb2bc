// tsrx sync killed at random points while another session changes the
// mailbox: every interrupted cache still checks clean, and the next complete
// run brings it to the server's state.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DemoProfileTest.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/StoreCache.h"
#include "refserver/RawClient.h"

// Passed to posix_spawn so that the child runs with the test's environment.
extern char** environ;

namespace tsrx::test {
namespace {

// The folder "Bulk" that SyncChild synchronises is this mailbox.
constexpr const char* kMailbox = "~alice/Bulk";
// 300 messages are filled first. The loop needs 50 kills that hit a running child and gives up
// after 4 × 50 = 200 rounds.
constexpr int kMessages = 300;
constexpr int kKills = 50;
// Attributes the server keeps as they are; the flag status and icon index
// follow the server's flags instead.
constexpr ULONG kLastVerb = 0x10810003, kFollowUpIcon = 0x10950003;

// What the test compares of one message on both sides.
struct MessageState {
    // flags holds IMAP_FLAG_* bits; attributes holds only kLastVerb and kFollowUpIcon, and only
    // when present. The defaulted == compares both members.
    ULONG flags = 0;
    std::map<ULONG, ULONG> attributes;
    bool operator==(const MessageState&) const = default;
};

// Tags print in hex and values in decimal; std::dec restores the base after each tag.
std::ostream& operator<<(std::ostream& out, const MessageState& m)
{
    out << "flags " << m.flags << " attributes";
    for (const auto& [tag, value] : m.attributes)
        out << " " << std::hex << tag << std::dec << "=" << value;
    return out;
}

// Matches by substring; for example, "FLAGS (\Seen \Draft" gives IMAP_FLAG_SEEN | IMAP_FLAG_DRAFT.
ULONG FlagBits(const std::string& list)
{
    ULONG bits = 0;
    for (auto [name, bit] :
         {std::pair{"\\Seen", IMAP_FLAG_SEEN}, std::pair{"\\Answered", IMAP_FLAG_ANSWERED},
          std::pair{"\\Flagged", IMAP_FLAG_FLAGGED}, std::pair{"\\Deleted", IMAP_FLAG_DELETED},
          std::pair{"\\Draft", IMAP_FLAG_DRAFT}})
        if (list.find(name) != std::string::npos) bits |= bit;
    return bits;
}

// The other session: random appends, flag and attribute changes and
// erasures, with the UIDs it knows to be live.
class Changer {
public:
    // The seed makes the run repeatable. The mailbox is selected because the UID STORE and UID
    // ERASE commands act on it.
    Changer(uint16_t port, uint32_t seed) : random_(seed)
    {
        EXPECT_TRUE(client_.Connect(port));
        client_.ReadLine();
        Ok("LOGIN alice tsrx-demo-password");
        Ok(std::string("CREATE \"") + kMailbox + "\"");
        Ok(std::string("SELECT \"") + kMailbox + "\"");
    }

    // Every append is sent before any reply is read; the replies come back tag by tag, and each
    // APPENDUID is added to live_.
    void Fill(int count)
    {
        // Sent in one go (non-synchronising literals), answered in order.
        std::string batch;
        std::vector<std::string> tags;
        for (int i = 0; i < count; ++i) {
            tags.push_back(NextTag());
            batch += tags.back() + " " + AppendCommand() + "\r\n";
        }
        client_.SendRaw(batch);
        for (const std::string& tag : tags)
            Appended(client_.ReadUntilTag(tag));
    }

    void RandomChange()
    {
        // Kinds 0-2 append (30%), 3-7 change a flag (50%) and 8-9 erase (20%). With no live
        // message it always appends, so AnyLive never sees an empty set.
        int kind = static_cast<int>(random_() % 10);
        if (kind < 3 || live_.empty()) {
            Appended(Ok(AppendCommand()));
        } else if (kind < 8) {
            static const char* const flags[] = {"\\Seen", "\\Flagged", "\\Answered", "\\Deleted",
                                                "\\Draft"};
            // Adds or removes one flag on a live message at random.
            std::string command = "UID STORE " + std::to_string(AnyLive()) +
                                  (random_() % 2 ? " +" : " -") + "FLAGS (" + flags[random_() % 5] +
                                  ")";
            // Half of the changes also set the two attributes kFollowUpIcon and kLastVerb, to 0..6
            // and 102..104, without an untagged reply.
            if (random_() % 2)
                command += " XATTR.SILENT ((MAPI-10950003 " + std::to_string(random_() % 7) +
                           ") (MAPI-10810003 " + std::to_string(102 + random_() % 3) + "))";
            Ok(command);
        } else {
            // The erased UID leaves live_, so it is never picked again.
            uint32_t uid = AnyLive();
            Ok("UID ERASE " + std::to_string(uid));
            live_.erase(uid);
        }
    }

    // Every message of the mailbox as the server has it.
    std::map<ULONG, MessageState> ServerState()
    {
        // Only untagged lines holding "UID n" count, so the tagged OK line is skipped.
        std::map<ULONG, MessageState> state;
        for (const std::string& line : Ok("UID FETCH 1:* (UID FLAGS XATTR *)")) {
            unsigned uid = 0;
            size_t at = line.find("UID ");
            if (line.rfind("* ", 0) != 0 || at == std::string::npos ||
                std::sscanf(line.c_str() + at, "UID %u", &uid) != 1)
                continue;
            MessageState& m = state[uid];
            // The flag list runs from "FLAGS (" up to the next ')'.
            size_t flags = line.find("FLAGS (");
            if (flags != std::string::npos)
                m.flags = FlagBits(line.substr(flags, line.find(')', flags) - flags));
            for (ULONG tag : {kLastVerb, kFollowUpIcon}) {
                char name[32];
                // Looks for the attribute in the same "(MAPI-%08X " form the changer sends. An
                // attribute that is not found stays out of the map, just as CachedState leaves out
                // missing properties.
                std::snprintf(name, sizeof name, "(MAPI-%08X ", tag);
                size_t value = line.find(name);
                if (value != std::string::npos)
                    m.attributes[tag] = std::stoul(line.substr(value + std::strlen(name)));
            }
        }
        return state;
    }

private:
    // Tags t1, t2 and so on, unique for the session.
    std::string NextTag() { return "t" + std::to_string(++tags_); }

    // Expects the last line to be this tag's OK and returns every line for parsing.
    std::vector<std::string> Ok(const std::string& command)
    {
        std::string tag = NextTag();
        std::vector<std::string> lines = client_.Command(tag, command);
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            EXPECT_EQ(lines.back().rfind(tag + " OK", 0), 0u) << lines.back();
        }
        return lines;
    }

    // Random sender, numbered subject, and \Seen on half of the mails; the "+" literal lets the
    // command be sent whole.
    std::string AppendCommand()
    {
        std::string mail = "From: Sender " + std::to_string(random_() % 50) +
                           " <s@example.org>\r\nSubject: Message " + std::to_string(++appended_) +
                           "\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\n\r\nBody\r\n";
        return std::string("APPEND \"") + kMailbox + "\" (" + (random_() % 2 ? "\\Seen" : "") +
               ") {" + std::to_string(mail.size()) + "+}\r\n" + mail;
    }

    // The ASSERTs return only from this helper, not from the test, while still recording the
    // failure.
    void Appended(const std::vector<std::string>& lines)
    {
        unsigned validity = 0, uid = 0;
        ASSERT_FALSE(lines.empty());
        size_t at = lines.back().find("[APPENDUID ");
        ASSERT_NE(at, std::string::npos) << lines.back();
        ASSERT_EQ(std::sscanf(lines.back().c_str() + at, "[APPENDUID %u %u]", &validity, &uid), 2);
        live_.insert(uid);
    }

    // Picks uniformly by advancing a set iterator; the caller makes sure live_ is not empty.
    uint32_t AnyLive()
    {
        auto it = live_.begin();
        std::advance(it, random_() % live_.size());
        return *it;
    }

    RawClient client_;
    std::mt19937 random_;
    std::set<uint32_t> live_;
    int tags_ = 0, appended_ = 0;
};

// tsrx sync of the mailbox's folder as a child, its JSON lines on a pipe.
class SyncChild {
public:
    // The child's stdout is the pipe's write end and its stderr is /dev/null; the child closes the
    // read end. The parent closes the write end, so a read gets end of file once the child is
    // gone.
    SyncChild()
    {
        int out[2];
        if (::pipe(out) != 0) return;
        std::string program = BuildPath(kTool);
        std::vector<std::string> args = {program, "sync", "demo", "Bulk", "--json"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // On failure pid_ stays -1, so Kill does nothing.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~SyncChild()
    {
        Kill();
        if (out_ >= 0) ::close(out_);
    }

    // Waits until the child has applied count batches (or ended, or 5 s).
    void WaitForBatches(int count)
    {
        // Counts occurrences of "progress" in each chunk read. It returns early after 5 s without
        // data, on end of file, or on a read error.
        int seen = 0;
        while (seen < count) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            char chunk[4096];
            ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) return;
            for (std::string_view text(chunk, static_cast<size_t>(got));;) {
                size_t at = text.find("\"progress\"");
                if (at == std::string_view::npos) break;
                ++seen;
                // Skipping one character past the match means the same occurrence is not counted
                // twice.
                text.remove_prefix(at + 1);
            }
        }
    }

    // True when the signal ended a running child.
    bool Kill()
    {
        // Calling it twice is harmless, which the destructor relies on. It returns false for a
        // child that never started or had already exited on its own, so such a round adds no kill.
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

class KillMidSyncTest : public DemoProfileTest {
protected:
    // Passes --sync-batch 8 to the reference server, so a sync of 300 messages takes many batches.
    std::vector<std::string> ServerArguments() const override { return {"--sync-batch", "8"}; }

    // The first .dat file under the home whose name does not start with '~'; empty while no cache
    // exists yet.
    std::string CacheFile() const
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.Path()))
            if (entry.path().extension() == ".dat" &&
                entry.path().filename().string().front() != '~')
                return entry.path().string();
        return {};
    }

    // What `tsrx cache check` does, in the test's process.
    static void ExpectCleanCache(const std::string& path, int round)
    {
        // Opens the existing file only. Each problem the check finds is reported with its round.
        CSharedStreamDatabase db;
        ASSERT_EQ(db.Init(path, CStreamDatabase::kOpenExisting), S_OK) << "round " << round;
        StreamCheckReport report;
        ASSERT_EQ(CheckStreamDatabase(db, WalkStoreStreams, report), S_OK);
        for (const std::string& problem : report.problems)
            ADD_FAILURE() << "round " << round << ": " << problem;
    }

    // The folder's messages as the cache has them; duplicates of one UID
    // are a failure of their own.
    static std::map<ULONG, MessageState> CachedState(const std::string& path, ULONG& count)
    {
        // Walks the folder tree depth-first from the root until PR_IMAP_MAILBOX matches, then
        // reads every message of that folder by its UID.
        std::map<ULONG, MessageState> state;
        CStoreCache cache;
        bool isNew = false;
        EXPECT_EQ(cache.Open(path, false, isNew), S_OK);
        std::vector<uint64_t> pending = {cache.Header().rootFolder}, ids;
        uint64_t folder = 0;
        while (!pending.empty() && !folder) {
            uint64_t id = pending.back();
            pending.pop_back();
            PropArray props;
            EXPECT_EQ(cache.ReadProps(id, props), S_OK);
            const SPropValue* mailbox = props.Find(PR_IMAP_MAILBOX);
            if (mailbox && mailbox->Value.lpszA && std::string(mailbox->Value.lpszA) == kMailbox)
                folder = id;
            EXPECT_EQ(cache.Children(id, kFolderRecordType, ids), S_OK);
            pending.insert(pending.end(), ids.begin(), ids.end());
        }
        EXPECT_NE(folder, 0u) << "no folder for " << kMailbox;
        EXPECT_EQ(cache.Children(folder, kMessageRecordType, ids), S_OK);
        for (uint64_t id : ids) {
            PropArray props;
            EXPECT_EQ(cache.ReadProps(id, props), S_OK);
            const SPropValue* uid = props.Find(PR_IMAP_UID);
            if (!uid) {
                ADD_FAILURE() << "a cached message without UID";
                continue;
            }
            // Two records with one UID count as a failure, even though the map keeps only one of
            // them.
            EXPECT_EQ(state.count(uid->Value.ul), 0u) << "UID " << uid->Value.ul << " twice";
            MessageState& m = state[uid->Value.ul];
            if (const SPropValue* flags = props.Find(PR_IMAP_FLAGS)) m.flags = flags->Value.ul;
            for (ULONG tag : {kLastVerb, kFollowUpIcon})
                if (const SPropValue* v = props.Find(tag)) m.attributes[tag] = v->Value.ul;
        }
        PropArray folderProps;
        EXPECT_EQ(cache.ReadProps(folder, folderProps), S_OK);
        const SPropValue* contentCount = folderProps.Find(PR_CONTENT_COUNT);
        // Zero when the folder has no PR_CONTENT_COUNT.
        count = contentCount ? contentCount->Value.ul : 0;
        return state;
    }
};

TEST_F(KillMidSyncTest, EveryInterruptedCacheChecksCleanAndTheNextSyncConverges)
{
    // The same fixed seed drives both the changer and the timing choices, so a failing run can be
    // repeated.
    const uint32_t seed = 20261213;
    std::mt19937 random(seed);
    Changer changer(server_->plain, seed);
    changer.Fill(kMessages);

    int kills = 0;
    // Rounds whose kill missed a running child do not count toward kills.
    for (int round = 0; kills < kKills && round < 4 * kKills; ++round) {
        // Zero to eleven changes before each child starts.
        for (int i = static_cast<int>(random() % 12); i > 0; --i)
            changer.RandomChange();
        SyncChild child;
        // Waits for zero to three batches; zero means the kill comes right after the start.
        child.WaitForBatches(static_cast<int>(random() % 4));
        // The other session keeps changing the mailbox while the child syncs.
        for (int i = static_cast<int>(random() % 3); i > 0; --i)
            changer.RandomChange();
        ::usleep(static_cast<useconds_t>(random() % 4000));
        // The bool adds 1 only when SIGKILL ended a running child.
        kills += child.Kill();
        std::string cache = CacheFile();
        if (cache.empty()) continue;  // killed before the logon made it
        ExpectCleanCache(cache, round);
        // Stops at the first round whose cache check failed.
        if (HasFailure()) return;
    }
    EXPECT_GE(kills, kKills) << "too few kills hit a running sync";
    // The same check once more, through the tool itself.
    ProgramResult check = RunProgram(kTool, {"cache", "check", CacheFile()});
    EXPECT_EQ(check.exitCode, 0) << check.output;

    // One uninterrupted sync must bring the cache to the server's state.
    ProgramResult final = RunProgram(kTool, {"sync", "demo", "Bulk", "--quiet"});
    ASSERT_EQ(final.exitCode, 0) << final.output;
    std::map<ULONG, MessageState> server = changer.ServerState();
    ULONG count = 0;
    std::map<ULONG, MessageState> cached = CachedState(CacheFile(), count);
    // The comparison runs both ways: each server UID must be cached with equal state, and each
    // cached UID must exist on the server.
    EXPECT_EQ(cached.size(), server.size());
    for (const auto& [uid, state] : server) {
        auto it = cached.find(uid);
        if (it == cached.end()) {
            ADD_FAILURE() << "UID " << uid << " is not cached";
            continue;
        }
        EXPECT_EQ(it->second, state) << "UID " << uid;
    }
    for (const auto& [uid, state] : cached)
        EXPECT_EQ(server.count(uid), 1u) << "UID " << uid << " is cached but gone on the server";
    // The folder's count must equal the messages without \Deleted; for example, five messages with
    // one marked \Deleted give 4.
    ULONG undeleted = 0;
    for (const auto& [uid, state] : server)
        undeleted += !(state.flags & IMAP_FLAG_DELETED);
    EXPECT_EQ(count, undeleted) << "the folder's message count";
}

}  // namespace
}  // namespace tsrx::test
