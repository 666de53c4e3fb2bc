// tsrx sync against tsrx-refserver, as a user or a script runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "DemoProfileTest.h"
#include "refserver/RawClient.h"

namespace tsrx::test {
namespace {

class SyncCommandTest : public DemoProfileTest {
protected:
    // A second client logged into the demo account on the test server's plain port. The greeting
    // line is read and dropped first, so it is not mixed into the login reply.
    std::unique_ptr<RawClient> Other()
    {
        auto client = std::make_unique<RawClient>();
        EXPECT_TRUE(client->Connect(server_->plain));
        client->ReadLine();
        ExpectOk(client->Command("l", "LOGIN alice tsrx-demo-password"), "l");
        return client;
    }
    // The tagged completion is the last line, and rfind with position 0 checks that it begins with
    // the tag and " OK". An empty reply is a fatal failure, which ends only this helper and not
    // the calling test.
    static void ExpectOk(const std::vector<std::string>& lines, const std::string& tag)
    {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(tag + " OK", 0), 0u) << lines.back();
    }
    static bool Has(const std::string& output, const std::string& text)
    {
        return output.find(text) != std::string::npos;
    }
};

TEST_F(SyncCommandTest, SyncsEveryServerFolderThenOnlyWhatChanged)
{
    ProgramResult r = RunProgram(kTool, {"sync", "demo"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Every server folder, local ones (Outbox) left out; not a terminal, so no bar.
    EXPECT_EQ(r.output, "Calendar  2 messages, 2 changes\n"
                        "Contacts  3 messages, 3 changes\n"
                        "Deleted Items  0 messages, 0 changes\n"
                        "Drafts  0 messages, 0 changes\n"
                        "Inbox  7 messages, 7 changes\n"
                        "Journal  0 messages, 0 changes\n"
                        "Notes  1 message, 1 change\n"
                        "Projects  0 messages, 0 changes\n"
                        "Projects/Launch  1 message, 1 change\n"
                        "Sent Items  1 message, 1 change\n"
                        "Tasks  1 message, 1 change\n"
                        "11 of 11 folders in step, 16 changes\n");
    // The cache alone now lists the Inbox: the folder tree counts come from it.
    ProgramResult folders = RunProgram(kTool, {"folders", "demo"});
    EXPECT_TRUE(Has(folders.output, "Inbox  7 messages, 5 unread\n")) << folders.output;

    // Another session appends, flags and erases; a second run takes in those
    // three changes only.
    auto other = Other();
    ExpectOk(other->Command("s", "SELECT \"~alice/INBOX\""), "s");
    const std::string mail = "Subject: Later\r\nFrom: b@example.com\r\n\r\nHello\r\n";
    // An APPEND with a literal whose size is the message's byte count. The "+" marks a
    // non-synchronising literal, so the message bytes follow without waiting for a continuation.
    ExpectOk(other->Command("a", "APPEND \"~alice/INBOX\" () {" + std::to_string(mail.size()) +
                                     "+}\r\n" + mail),
             "a");
    // With the append, a flag on UID 2 and the erasure of UID 3 make three changes. The Inbox
    // count stays at 7 + 1 - 1 = 7.
    ExpectOk(other->Command("f", "UID STORE 2 +FLAGS (\\Flagged)"), "f");
    ExpectOk(other->Command("e", "UID ERASE 3"), "e");
    // The folder is named in lower case here, and "INBOX" is used below. Both resolve to the
    // Inbox, which is reported by its display path.
    r = RunProgram(kTool, {"sync", "demo", "inbox", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "{\"event\":\"start\",\"folders\":1,\"messages\":7}\n"
                        "{\"event\":\"progress\",\"path\":\"Inbox\",\"changes\":3}\n"
                        "{\"event\":\"folder\",\"path\":\"Inbox\",\"mailbox\":\"~alice/INBOX\","
                        "\"messages\":7,\"changes\":3,\"local\":false,\"done\":1,\"folders\":1}\n"
                        "{\"event\":\"done\",\"folders\":1,\"failed\":0,\"changes\":3}\n");
    ProgramResult ls = RunProgram(kTool, {"ls", "demo", "Inbox", "--sort", "subject"});
    EXPECT_TRUE(Has(ls.output, "Later")) << ls.output;

    // In step: nothing more to take, and --quiet says nothing.
    r = RunProgram(kTool, {"sync", "demo", "Inbox", "Projects/Launch", "--quiet"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "");
    r = RunProgram(kTool, {"sync", "demo", "INBOX"});
    EXPECT_EQ(r.output, "Inbox  7 messages, 0 changes\n1 of 1 folders in step, 0 changes\n");
}

// The server's trace of the commands it was sent, in a file: the server
// process takes the standard error it is started with.
class TracedSyncCommandTest : public SyncCommandTest {
protected:
    // Standard error is pointed at the trace file only while the base SetUp runs, and that is when
    // the server process starts. The child keeps descriptor 2 as it was then, and the test's own
    // standard error is restored afterwards. Redirecting after the base SetUp would leave the
    // server writing to the old stream.
    void SetUp() override
    {
        const std::string trace = home_.File("trace.log");
        int file = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        // Keeps a duplicate of the original standard error so it can be put back once the server
        // is started.
        int saved = ::dup(2);
        ::dup2(file, 2);
        ::close(file);
        SyncCommandTest::SetUp();
        ::dup2(saved, 2);
        ::close(saved);
    }
    // Extra arguments for the server, asking for the trace that this fixture reads.
    std::vector<std::string> ServerArguments() const override { return {"--trace"}; }
    // Client commands traced since the last call that contain text.
    size_t CommandsSince(const std::string& text)
    {
        std::ifstream in(home_.File("trace.log"));
        std::string line;
        size_t count = 0, index = 0;
        while (std::getline(in, line)) {
            if (index++ < read_) continue;
            count += line.rfind("C: ", 0) == 0 && line.find(text) != std::string::npos;
        }
        read_ = index;
        return count;
    }
    size_t read_ = 0;
};

TEST_F(TracedSyncCommandTest, MessageTotalsAreAskedForOnlyWhenShown)
{
    ASSERT_EQ(RunProgram(kTool, {"sync", "demo"}).exitCode, 0);
    EXPECT_GT(CommandsSince(" SYNC "), 0u) << "the trace is read";
    // Not a terminal: no bar, so no totals.
    EXPECT_EQ(CommandsSince(" STATUS "), 0u);
    ASSERT_EQ(RunProgram(kTool, {"sync", "demo", "Inbox", "--quiet"}).exitCode, 0);
    EXPECT_EQ(CommandsSince(" STATUS "), 0u);
    // --json reports the total at the start.
    ProgramResult r = RunProgram(kTool, {"sync", "demo", "Inbox", "Notes", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Two folders are named, so there is one STATUS for each. Their totals, 7 in the Inbox and 1
    // in Notes, give the 8 in the start event.
    EXPECT_EQ(CommandsSince(" STATUS "), 2u);
    EXPECT_TRUE(Has(r.output, "{\"event\":\"start\",\"folders\":2,\"messages\":8}")) << r.output;
}

TEST_F(SyncCommandTest, ALocalFolderIsNamedAsSuchAndNotSentToTheServer)
{
    ProgramResult r = RunProgram(kTool, {"sync", "demo", "Outbox", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // A local folder reports an empty mailbox, zero messages and changes, and local true.
    EXPECT_TRUE(Has(r.output, "\"path\":\"Outbox\",\"mailbox\":\"\",\"messages\":0,\"changes\":0,"
                              "\"local\":true"))
        << r.output;
}

TEST_F(SyncCommandTest, AnUnreachableServerIsReportedWithWhatToCheck)
{
    // The first run succeeds while the server is up, so the later failure comes only from the
    // server being gone.
    ASSERT_EQ(RunProgram(kTool, {"sync", "demo", "Inbox"}).exitCode, 0);
    // Drops the test server before the second run.
    server_.reset();
    ProgramResult r = RunProgram(kTool, {"sync", "demo"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(Has(r.output, "Unable to connect to host")) << r.output;
    EXPECT_TRUE(Has(r.output, "'tsrx profile show demo'")) << r.output;
}

class SmallBatchSyncCommandTest : public SyncCommandTest {
protected:
    // Asks the server for batches of 3.
    std::vector<std::string> ServerArguments() const override { return {"--sync-batch", "3"}; }
};

TEST_F(SmallBatchSyncCommandTest, ProgressCountsEveryBatchOfTheFolder)
{
    // With batches of 3, the Inbox's 7 changes arrive as 3 + 3 + 1, so its progress events carry
    // the running totals 3, 6 and 7. Projects/Launch has 1 change, which makes one batch, and the
    // done event totals 7 + 1 = 8.
    ProgramResult r = RunProgram(kTool, {"sync", "demo", "Inbox", "Projects/Launch", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "{\"event\":\"start\",\"folders\":2,\"messages\":8}\n"
                        "{\"event\":\"progress\",\"path\":\"Inbox\",\"changes\":3}\n"
                        "{\"event\":\"progress\",\"path\":\"Inbox\",\"changes\":6}\n"
                        "{\"event\":\"progress\",\"path\":\"Inbox\",\"changes\":7}\n"
                        "{\"event\":\"folder\",\"path\":\"Inbox\",\"mailbox\":\"~alice/INBOX\","
                        "\"messages\":7,\"changes\":7,\"local\":false,\"done\":1,\"folders\":2}\n"
                        "{\"event\":\"progress\",\"path\":\"Projects/Launch\",\"changes\":1}\n"
                        "{\"event\":\"folder\",\"path\":\"Projects/Launch\",\"mailbox\":"
                        "\"~alice/Projects/Launch\",\"messages\":1,\"changes\":1,\"local\":false,"
                        "\"done\":2,\"folders\":2}\n"
                        "{\"event\":\"done\",\"folders\":2,\"failed\":0,\"changes\":8}\n");
}

TEST_F(SyncCommandTest, HelpAndWrongArguments)
{
    struct Case {
        std::initializer_list<std::string> args;
        int exitCode;
        const char* shows;
    };
    // Help exits 0. Usage mistakes exit 2. A profile or folder that does not resolve exits 1, and
    // the message names what to run to list the valid choices.
    const Case cases[] = {
        {{"sync", "--help"}, 0, "Usage: tsrx sync PROFILE [FOLDER...]"},
        {{"sync"}, 2, "give a profile"},
        {{"sync", "demo", "--fast"}, 2, "unknown option --fast"},
        {{"sync", "demo", "--quiet", "--json"}, 2, "exclude each other"},
        {{"sync", "demo", "Inbox", "Nowhere"}, 1, "no folder Nowhere; 'tsrx folders demo' lists"},
        {{"sync", "nosuchprofile"}, 1, "no profile nosuchprofile"},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunProgram(kTool, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_TRUE(Has(r.output, c.shows)) << r.output;
    }
}

}  // namespace
}  // namespace tsrx::test
