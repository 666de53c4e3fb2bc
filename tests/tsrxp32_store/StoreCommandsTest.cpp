// tsrx logon and tsrx table against tsrx-refserver, as a user runs them.
#include <gtest/gtest.h>

#include <sstream>

#include "DemoProfileTest.h"

namespace tsrx::test {
namespace {

// std::getline drops each '\n' and yields no trailing empty line, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// DemoProfileTest supplies the demo profile, RunProgram and kTool.
class StoreCommandsTest : public DemoProfileTest {};

TEST_F(StoreCommandsTest, LogonShowsTheStoreItsReceiveFoldersAndSpecialFolders)
{
    ProgramResult json = RunProgram(kTool, {"logon", "demo", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.output;
    // Each fragment is matched as a substring, so key order and spacing elsewhere do not matter; a
    // failure prints the fragment and the whole output.
    for (const char* expected :
         {"\"sentItems\": \"Sent Items\"", "\"calendar\": \"Calendar\"",
          "\"deletedItems\": \"Deleted Items\"", "{\"class\": \"IPM\", \"folder\": \"Inbox\"}",
          "\"VALID_FOLDER_MASK\": \"143 (0x0000008F)\""})
        EXPECT_NE(json.output.find(expected), std::string::npos) << expected << "\n" << json.output;
    ProgramResult text = RunProgram(kTool, {"logon", "demo"});
    ASSERT_EQ(text.exitCode, 0) << text.output;
    // In text form, the default row is labelled "(default)" and padded to the folder column.
    EXPECT_NE(text.output.find("Receive folders:\n  (default)            Inbox\n"),
              std::string::npos)
        << text.output;
}

TEST_F(StoreCommandsTest, TableSortsCategorisesAndRestricts)
{
    struct Case {
        std::initializer_list<std::string> args;
        std::vector<std::string> lines;
    };
    // The receive table holds the classes "" and "IPM". Sorting descending puts "IPM" first, and
    // "=" and "!=" each keep one row. "~pm" keeps "IPM" even with an "ENTRYID?" restriction added,
    // and both restrictions must hold together.
    const Case cases[] = {
        {{"table", "demo", "receive", "--columns", "MESSAGE_CLASS", "--sort", "MESSAGE_CLASS:desc"},
         {"MESSAGE_CLASS = \"IPM\"", "MESSAGE_CLASS = \"\""}},
        {{"table", "demo", "receive", "--columns", "MESSAGE_CLASS", "--restrict",
          "MESSAGE_CLASS=IPM"},
         {"MESSAGE_CLASS = \"IPM\""}},
        {{"table", "demo", "receive", "--columns", "MESSAGE_CLASS", "--restrict",
          "MESSAGE_CLASS!=IPM"},
         {"MESSAGE_CLASS = \"\""}},
        {{"table", "demo", "receive", "--columns", "MESSAGE_CLASS", "--restrict",
          "MESSAGE_CLASS~pm", "--restrict", "ENTRYID?"},
         {"MESSAGE_CLASS = \"IPM\""}},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunProgram(kTool, c.args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(Lines(r.output), c.lines) << r.output;
    }
    // Both classes name the Inbox: one heading over two rows, or folded.
    ProgramResult open = RunProgram(kTool, {"table", "demo", "receive", "--sort",
                                            "RECORD_KEY,MESSAGE_CLASS", "--categories", "1"});
    ASSERT_EQ(open.exitCode, 0) << open.output;
    std::vector<std::string> lines = Lines(open.output);
    ASSERT_EQ(lines.size(), 3u) << open.output;
    EXPECT_EQ(lines[0].rfind("[-] ", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("MESSAGE_CLASS = \"\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("MESSAGE_CLASS = \"IPM\""), std::string::npos) << lines[2];
    // With --collapsed, only the heading is printed, marked "[+]".
    ProgramResult folded = RunProgram(kTool, {"table", "demo", "receive", "--sort", "RECORD_KEY",
                                              "--categories", "1", "--collapsed"});
    ASSERT_EQ(folded.exitCode, 0) << folded.output;
    lines = Lines(folded.output);
    ASSERT_EQ(lines.size(), 1u) << folded.output;
    EXPECT_EQ(lines[0].rfind("[+] ", 0), 0u) << lines[0];
}

TEST_F(StoreCommandsTest, WrongUseIsRefusedWithItsReason)
{
    struct Case {
        std::initializer_list<std::string> args;
        int exitCode;
        std::string text;
    };
    // Usage errors exit with 2, an unknown profile with 1, and help with 0. "--categories 2" is
    // refused because only one sort key was given.
    const Case cases[] = {
        {{"table", "demo", "hierarchy"}, 2, "no table hierarchy"},
        {{"table", "demo", "receive", "--sort", "MESSAGE_CLASS", "--categories", "2"},
         2,
         "--categories counts more keys"},
        {{"table", "demo", "receive", "--restrict", "NO_SUCH_TAG=1"}, 2, "unknown property"},
        {{"table", "demo", "receive", "--restrict", "MESSAGE_CLASS"}, 2, "cannot read restriction"},
        {{"table", "demo", "receive", "--sort", "MESSAGE_CLASS:sideways"},
         2,
         "cannot read sort key"},
        {{"logon", "nobody"}, 1, "tsrx: no profile nobody"},
        {{"logon"}, 2, "which profile?"},
        {{"logon", "--help"}, 0, "Usage: tsrx logon PROFILE [--json]"},
        {{"table", "--help"}, 0, "Usage: tsrx table PROFILE TABLE"},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunProgram(kTool, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        // The reason is matched as a substring, so the wording around it may vary.
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    }
}

}  // namespace
}  // namespace tsrx::test
