// tsrx folders against tsrx-refserver, as a user runs it.
#include <gtest/gtest.h>

#include <sstream>

#include "DemoProfileTest.h"
#include "refserver/RawClient.h"

namespace tsrx::test {
namespace {

class FoldersCommandTest : public DemoProfileTest {};

TEST_F(FoldersCommandTest, PrintsTheTreeIndentedWithCountsAndClasses)
{
    ProgramResult r = RunProgram(kTool, {"folders", "demo"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "Calendar  0 messages, 0 unread  IPF.Appointment\n"
                        "Contacts  0 messages, 0 unread  IPF.Contact\n"
                        "Deleted Items  0 messages, 0 unread\n"
                        "Drafts  0 messages, 0 unread\n"
                        "Inbox  0 messages, 0 unread\n"
                        "Journal  0 messages, 0 unread  IPF.Journal\n"
                        "Notes  0 messages, 0 unread  IPF.StickyNote\n"
                        "Outbox  0 messages, 0 unread  (local)\n"
                        "Projects  0 messages, 0 unread\n"
                        "  Launch  0 messages, 0 unread\n"
                        "Sent Items  0 messages, 0 unread\n"
                        "Tasks  0 messages, 0 unread  IPF.Task\n");

    // Another session's new folder shows at the next run.
    RawClient other;
    ASSERT_TRUE(other.Connect(server_->plain));
    other.ReadLine();
    ASSERT_EQ(other.Command("l", "LOGIN alice tsrx-demo-password").back().rfind("l OK", 0), 0u);
    ASSERT_EQ(other.Command("c", "CREATE \"~alice/Projects/B&APw-cher\"").back().rfind("c OK", 0),
              0u);
    r = RunProgram(kTool, {"folders", "demo", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("{\"name\":\"B\xC3\xBC"
                            "cher\",\"path\":\"Projects/B\xC3\xBC"
                            "cher\",\"depth\":1,\"class\":\"\",\"count\":0,\"unread\":0,"
                            "\"mailbox\":\"~alice/Projects/B&APw-cher\"}"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.front(), '[');
    EXPECT_EQ(r.output.substr(r.output.size() - 2), "]\n");
}

TEST_F(FoldersCommandTest, HelpAndWrongArguments)
{
    struct Case {
        std::initializer_list<std::string> args;
        int exitCode;
        const char* shows;
    };
    const Case cases[] = {
        {{"folders", "--help"}, 0, "Usage: tsrx folders PROFILE [--json]"},
        {{"folders"}, 2, "give one profile"},
        {{"folders", "demo", "--tree"}, 2, "unknown option --tree"},
        {{"folders", "nosuchprofile"}, 1, "tsrx: "},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunProgram(kTool, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
    }
}

TEST_F(FoldersCommandTest, LsListsAFoldersMessagesSortedAndLimited)
{
    const std::string japanese =
        "2026-12-08 21:20  \xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E  "
        "\xE3\x81\x8A\xE7\xA4\xBC  374  -----\n";
    const std::string reply =
        "2026-12-08 12:10  Bob M\xC3\xBCller  Re: Lunch on Friday?  362  -----\n";
    const std::string lunch = "2026-12-08 11:00  Bob M\xC3\xBCller  Lunch on Friday?  294  SA---\n";
    const std::string welcome =
        "2026-12-01 08:00  Tessaro Pro Server  Welcome to your mailbox  414  S----\n";
    const std::string figures =
        "2026-12-05 13:42  Bob M\xC3\xBCller  Sales figures for November  849  --F--\n";
    struct Case {
        std::initializer_list<std::string> args;
        std::string output;
    };
    const Case cases[] = {
        // Newest first, the folder's name in any case.
        {{"ls", "demo", "inbox", "--limit", "3"}, japanese + reply + lunch},
        {{"ls", "demo", "Inbox", "--sort", "size", "--limit", "2"}, lunch + reply},
        {{"ls", "demo", "INBOX", "--sort", "subject", "--limit", "1"},

         "2026-12-03 10:15  Example Trading News  December news: new warehouse opens  718  "
         "-----\n"},
        {{"ls", "demo", "Inbox", "--sort", "date", "--limit", "0"}, ""},
        {{"ls", "demo", "projects/launch"},
         "2026-12-10 16:00  Alice Example  Launch plan v2  331  S----\n"},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunProgram(kTool, c.args);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, c.output);
    }
    ProgramResult all = RunProgram(kTool, {"ls", "demo", "Inbox", "--sort", "size"});
    ASSERT_EQ(all.exitCode, 0);
    EXPECT_NE(all.output.find(welcome), std::string::npos) << all.output;
    EXPECT_EQ(all.output.substr(all.output.size() - figures.size()), figures) << "largest last";

    struct Wrong {
        std::initializer_list<std::string> args;
        int exitCode;
        const char* shows;
    };
    const Wrong wrong[] = {
        {{"ls", "--help"}, 0, "Usage: tsrx ls PROFILE FOLDER"},
        {{"ls", "demo"}, 2, "give a profile and a folder"},
        {{"ls", "demo", "Inbox", "--sort", "colour"}, 2, "cannot sort by colour"},
        {{"ls", "demo", "Inbox", "--limit", "-1"}, 2, "not a count"},
        {{"ls", "demo", "Nowhere"}, 1, "no folder Nowhere"},
    };
    for (const Wrong& w : wrong) {
        ProgramResult r = RunProgram(kTool, w.args);
        EXPECT_EQ(r.exitCode, w.exitCode) << r.output;
        EXPECT_NE(r.output.find(w.shows), std::string::npos) << r.output;
    }
}

}  // namespace
}  // namespace tsrx::test
