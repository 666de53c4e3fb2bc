// tsrx watch, offline and online against tsrx-refserver, as a user runs
// them.
#include <gtest/gtest.h>

#include <cstdio>

#include "DemoProfileTest.h"
#include "refserver/RawClient.h"

namespace tsrx::test {
namespace {

// Fixture over the demo profile that can open a second, raw IMAP session on the reference server,
// next to the tsrx tool the tests run.
class WatchOfflineCommandTest : public DemoProfileTest {
protected:
    // Connects to the server's plain port and logs in as alice; EXPECT rather than ASSERT is used,
    // so the client is returned even when connecting or logging in fails.
    std::unique_ptr<RawClient> Other()
    {
        auto client = std::make_unique<RawClient>();
        EXPECT_TRUE(client->Connect(server_->plain));
        // Discards the server's greeting so that the next line read is the reply to LOGIN.
        client->ReadLine();
        // rfind with position 0 only matches at the start, so this checks that the last reply line
        // begins with the tag and OK.
        EXPECT_EQ(client->Command("l", "LOGIN alice tsrx-demo-password").back().rfind("l OK", 0),
                  0u);
        return client;
    }
    static void ExpectOk(const std::vector<std::string>& lines, const std::string& tag)
    {
        // ASSERT here only leaves this helper, so the calling test goes on after an empty reply.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(tag + " OK", 0), 0u) << lines.back();
    }
    // The messages tsrx ls prints for the Inbox; -1 when it fails.
    int ListedInbox()
    {
        ProgramResult r = RunProgram(kTool, {"ls", "demo", "Inbox"});
        if (r.exitCode != 0) return -1;
        // Counts newline characters, so each message is expected to take exactly one line of
        // output.
        return static_cast<int>(std::count(r.output.begin(), r.output.end(), '\n'));
    }
};

TEST_F(WatchOfflineCommandTest, WatchPrintsAnotherSessionsChangesAsTheyArrive)
{
    // stdin comes from /dev/null and stderr is merged into the pipe; the 4-second timeout lets
    // watch end by itself so that the read loop and pclose finish.
    std::string command =
        ShellQuote(BuildPath(kTool)) + " watch demo Inbox --json --timeout 4 </dev/null 2>&1";
    FILE* watch = ::popen(command.c_str(), "r");
    ASSERT_NE(watch, nullptr);
    char line[4096];
    // Waits for the first line before the other session changes anything, so the watch is in place
    // before the changes happen.
    ASSERT_NE(std::fgets(line, sizeof line, watch), nullptr);
    ASSERT_EQ(std::string(line), "watching Inbox\n");

    auto client = Other();
    const std::string mail = "Subject: Watched\r\nFrom: b@example.com\r\n\r\nHi\r\n";
    // The {n+} literal carries the exact byte count of mail and does not wait for a continuation
    // from the server.
    ExpectOk(client->Command("a", "APPEND \"~alice/INBOX\" () {" + std::to_string(mail.size()) +
                                      "+}\r\n" + mail),
             "a");
    ExpectOk(client->Command("s", "SELECT \"~alice/INBOX\""), "s");
    // UID 1 gains a flag, and UID 2 is marked deleted and then expunged, so one changed event and
    // one erased event are expected.
    ExpectOk(client->Command("f", "UID STORE 1 +FLAGS (\\Flagged)"), "f");
    ExpectOk(client->Command("d", "UID STORE 2 +FLAGS (\\Deleted)"), "d");
    ExpectOk(client->Command("e", "EXPUNGE"), "e");

    // One JSON object a line, its fields in a fixed order: event and UID
    // name the line.
    std::map<std::string, std::string> byEvent;
    std::string all;
    while (std::fgets(line, sizeof line, watch)) {
        all += line;
        unsigned uid = 0;
        char event[16] = {};
        // Both the event and the UID must parse; %15[a-z] leaves room for the terminator in the
        // 16-byte buffer.
        ASSERT_EQ(std::sscanf(line, "{\"event\":\"%15[a-z]\",\"uid\":%u,\"flags\":\"", event, &uid),
                  2)
            << line;
        // Keys look like "new 8"; a later line with the same event and UID replaces the earlier
        // one.
        byEvent[std::string(event) + " " + std::to_string(uid)] = line;
    }
    EXPECT_EQ(::pclose(watch), 0) << all;
    ASSERT_EQ(byEvent.count("new 8"), 1u) << all;
    EXPECT_NE(byEvent["new 8"].find("\"flags\":\"-----\",\"subject\":\"Watched\"}"),
              std::string::npos)
        << all;
    ASSERT_EQ(byEvent.count("changed 1"), 1u) << all;
    EXPECT_NE(byEvent["changed 1"].find("\"flags\":\"S-F--\""), std::string::npos) << all;
    ASSERT_EQ(byEvent.count("erased 2"), 1u) << all;
    // The erased line must not carry an empty subject: its subject comes from the table, not from
    // the expunged message.
    EXPECT_EQ(byEvent["erased 2"].find("\"subject\":\"\"}"), std::string::npos)
        << "named from the table: " << all;
}

TEST_F(WatchOfflineCommandTest, OfflineIsKeptInTheProfileUntilOnline)
{
    ASSERT_EQ(ListedInbox(), 7);
    ProgramResult r = RunProgram(kTool, {"offline", "demo"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Stopping the server leaves only the profile's cache to answer.
    server_.reset();
    EXPECT_EQ(ListedInbox(), 7) << "offline: listed from the cache";
    r = RunProgram(kTool, {"online", "demo"});
    // online itself fails with exit code 1 when the server is stopped, yet the profile still
    // switches, because the next listing fails instead of using the cache.
    EXPECT_EQ(r.exitCode, 1) << "the server is stopped: " << r.output;
    EXPECT_EQ(ListedInbox(), -1) << "online: the stopped server is missed";
    EXPECT_EQ(RunProgram(kTool, {"offline", "--help"}).exitCode, 0);
    // online without a profile name exits with code 2.
    EXPECT_EQ(RunProgram(kTool, {"online"}).exitCode, 2);
}

}  // namespace
}  // namespace tsrx::test
