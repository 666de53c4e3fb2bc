// tsrx profile and tsrx imap as a new user would run them against the
// reference server.
#include <gtest/gtest.h>

#include "platform/Files.h"
#include "support/RunProgram.h"
#include "support/ServerProcess.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// Path of the command-line tool, run as a separate program by every test here.
const char* kTool = "tools/tsrx/tsrx";

// Each test gets a fresh isolated home and a server process started under it, and port_ holds that
// server's plain port as text for the --port option.
class ProfileImapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // home_ is declared before server_, so it is built first and destroyed last, and the
        // server is gone before its home directory is.
        server_ = std::make_unique<ServerProcess>(home_.Path());
        // A zero port means the server has no plain listener, and the failed assertion ends the
        // test before any tool run.
        ASSERT_NE(server_->plain, 0);
        port_ = std::to_string(server_->plain);
    }
    IsolatedHome home_;
    std::unique_ptr<ServerProcess> server_;
    std::string port_;
};

TEST_F(ProfileImapTest, CreateShowAndQueryTheServer)
{
    // With --password-stdin the password comes from standard input (RunProgram's third argument),
    // so it never appears among the program's arguments.
    ProgramResult created = RunProgram(kTool,
                                       {"profile", "create", "demo", "--server", "127.0.0.1",
                                        "--port", port_, "--account", "alice", "--password-stdin"},
                                       "tsrx-demo-password");
    ASSERT_EQ(created.exitCode, 0) << created.output;
    // The password is only in the secrets file, and that file is private.
    std::string profileText, secrets;
    // The profile lives under config/tsrxp/profiles in the isolated home, and its .profile text
    // must not contain the password.
    ASSERT_EQ(
        platform::ReadWholeFile(home_.Path() + "/config/tsrxp/profiles/demo.profile", profileText),
        S_OK);
    EXPECT_EQ(profileText.find("tsrx-demo-password"), std::string::npos);
    unsigned mode = 0;
    ASSERT_EQ(platform::FileMode(home_.Path() + "/config/tsrxp/profiles/demo.secrets", mode), S_OK);
    // The mask 077 keeps only the group and other permission bits, so for example 0600 & 077 is 0
    // and only the owner can reach the secrets file.
    EXPECT_EQ(mode & 077, 0u);

    ProgramResult shown = RunProgram(kTool, {"profile", "show", "demo"});
    EXPECT_EQ(shown.exitCode, 0);
    // show prints the name and the value padded to a column, and the check matches that exact
    // spacing while making sure the password is not printed.
    EXPECT_NE(shown.output.find("account            alice"), std::string::npos) << shown.output;
    EXPECT_EQ(shown.output.find("tsrx-demo-password"), std::string::npos);

    // Each argument after the profile name is one IMAP command, and each server response comes out
    // as a row with its code followed by NAME=value properties separated by two spaces.
    ProgramResult rows = RunProgram(
        kTool, {"imap", "demo", "LIST \"\" \"*\"", "STATUS \"INBOX\" (MESSAGES UNSEEN)"});
    EXPECT_EQ(rows.exitCode, 0) << rows.output;
    EXPECT_NE(
        rows.output.find("LIST  IMAP_DELIMITER=47  IMAP_MAILBOX=\"Calendar\"  IMAP_LIST_FLAGS=0"),
        std::string::npos)
        << rows.output;
    EXPECT_NE(rows.output.find("STATUS  IMAP_MAILBOX=\"INBOX\"  CONTENT_COUNT=7  CONTENT_UNREAD=5"),
              std::string::npos);
    // The tagged completion of a command appears as its own OK row carrying the server's text as
    // COMMENT.
    EXPECT_NE(rows.output.find("OK  COMMENT=\"STATUS completed\""), std::string::npos);

    // With no command arguments, the command is read from standard input, and --json prints each
    // response as an object whose props are name/value pairs in order.
    ProgramResult json = RunProgram(kTool, {"imap", "--json", "demo"}, "MYRIGHTS \"INBOX\"");
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_NE(
        json.output.find(
            "{\"code\":\"MYRIGHTS\",\"props\":[[\"IMAP_MAILBOX\",\"INBOX\"],[\"MEMBER_NAME\",\"\"],"
            "[\"RIGHTS\",10219]]}"),
        std::string::npos)
        << json.output;

    // A refused command is shown and makes the exit code non-zero.
    ProgramResult refused = RunProgram(kTool, {"imap", "demo", "SELECT \"Nowhere\""});
    // A NO answer gives exit code 1, while its row is still printed.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("NO  COMMENT=\"Mailbox does not exist or is not accessible\""),
              std::string::npos)
        << refused.output;
}

TEST_F(ProfileImapTest, WrongPasswordWithoutATerminalFailsClearly)
{
    // Creating the profile succeeds although the password is wrong, so creation does not log in.
    ASSERT_EQ(RunProgram(kTool,
                         {"profile", "create", "bad", "--server", "127.0.0.1", "--port", port_,
                          "--account", "alice", "--password-stdin"},
                         "wrong")
                  .exitCode,
              0);
    // No standard input is given here, so nothing can supply another password, and the run must
    // fail with exit code 1.
    ProgramResult result = RunProgram(kTool, {"imap", "bad", "NOOP"});
    EXPECT_EQ(result.exitCode, 1);
    // The server's refusal, in its own words, and the way out.
    EXPECT_NE(
        result.output.find("tsrx: The server refused the login: Invalid user name or password"),
        std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("tsrx profile password bad"), std::string::npos) << result.output;
    // The stored password is replaced from standard input, and the next NOOP succeeding shows that
    // logins read the new secret.
    ProgramResult stored =
        RunProgram(kTool, {"profile", "password", "bad", "--password-stdin"}, "tsrx-demo-password");
    EXPECT_EQ(stored.exitCode, 0) << stored.output;
    result = RunProgram(kTool, {"imap", "bad", "NOOP"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(RunProgram(kTool, {"profile", "password", "no-such-profile", "--password-stdin"}, "x")
                  .exitCode,
              1);
}

TEST_F(ProfileImapTest, UnreachableServerIsReported)
{
    // Port 1 on the loopback address gives a connection that fails, and creation still succeeds
    // because it contacts nothing.
    ASSERT_EQ(RunProgram(kTool,
                         {"profile", "create", "gone", "--server", "127.0.0.1", "--port", "1",
                          "--account", "alice", "--password-stdin"},
                         "x")
                  .exitCode,
              0);
    ProgramResult result = RunProgram(kTool, {"imap", "gone", "NOOP"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("Unable to connect to host: 127.0.0.1:1"), std::string::npos)
        << result.output;
    EXPECT_EQ(RunProgram(kTool, {"imap", "no-such-profile"}).exitCode, 1);
    // Exit code 2 marks a command line the tool rejects (here a create without its required
    // options), while 1 marks a failure at run time.
    EXPECT_EQ(RunProgram(kTool, {"profile", "create", "x", "--server", "h"}).exitCode, 2);
}

}  // namespace
