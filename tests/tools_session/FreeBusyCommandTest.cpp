// tsrx freebusy against the reference server: one profile publishes, the
// other reads; and the command's refusals.
#include <gtest/gtest.h>

#include "support/RunProgram.h"
#include "support/ServerProcess.h"
#include "support/TestDirs.h"

using namespace tsrx::test;

namespace {

const char* kTool = "tools/tsrx/tsrx";

// Each test starts its own server inside the isolated home, then creates profile a for one account
// and profile b for another on its plain port, passing each password on stdin.
class FreeBusyCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<ServerProcess>(home_.Path());
        // A zero port means the server did not come up, and every later command would fail to
        // connect.
        ASSERT_NE(server_->plain, 0);
        const std::string port = std::to_string(server_->plain);
        for (const auto& [profile, account, password] :
             {std::tuple{"a", "alice", "tsrx-demo-password"}, {"b", "bob", "tsrx-demo-bob"}})
            ASSERT_EQ(RunProgram(kTool,
                                 {"profile", "create", profile, "--server", "127.0.0.1", "--port",
                                  port, "--account", account, "--password-stdin"},
                                 password)
                          .exitCode,
                      0);
    }
    IsolatedHome home_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(FreeBusyCommandTest, OneProfilePublishesAndTheOtherReads)
{
    // All times are UTC, and --tentative uses the compact basic form, so both forms are accepted.
    // The --free period is published but never listed by get below.
    ProgramResult published = RunProgram(
        kTool,
        {"freebusy", "publish", "a", "--from", "2026-12-14T00:00Z", "--to", "2026-12-21T00:00Z",
         "--organizer", "alice@tsrx.test", "--oof", "2026-12-15T00:00Z/2026-12-16T00:00Z", "--busy",
         "2026-12-14T09:00Z/2026-12-14T10:00Z", "--tentative", "20261214T100000Z/20261214T103000Z",
         "--free", "2026-12-14T12:00Z/2026-12-14T13:00Z"});
    ASSERT_EQ(published.exitCode, 0) << published.output;
    // A successful publish prints nothing.
    EXPECT_EQ(published.output, "");

    ProgramResult json =
        RunProgram(kTool, {"freebusy", "get", "b", "alice@tsrx.test", "--from", "2026-12-14T00:00Z",
                           "--to", "2026-12-21T00:00Z", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.output;
    // get returns the blocks ordered by start time with seconds added to each time, and the free
    // period from 12:00 to 13:00 is absent.
    EXPECT_EQ(json.output, "{\"address\":\"alice@tsrx.test\",\"blocks\":["
                           "{\"start\":\"2026-12-14T09:00:00Z\",\"end\":\"2026-12-14T10:00:00Z\","
                           "\"status\":\"BUSY\"},"
                           "{\"start\":\"2026-12-14T10:00:00Z\",\"end\":\"2026-12-14T10:30:00Z\","
                           "\"status\":\"BUSY-TENTATIVE\"},"
                           "{\"start\":\"2026-12-15T00:00:00Z\",\"end\":\"2026-12-16T00:00:00Z\","
                           "\"status\":\"BUSY-UNAVAILABLE\"}]}\n");

    // A narrower range clips what it cuts and drops what lies outside.
    ProgramResult text = RunProgram(kTool, {"freebusy", "get", "b", "alice", "--from",
                                            "2026-12-14T09:30Z", "--to", "2026-12-15T12:00Z"});
    // The range from 09:30 to 12:00 the next day cuts the 09:00 busy block so it starts at 09:30
    // and cuts the out-of-office block so it ends at 12:00, while the tentative block fits whole.
    // The address here is the bare account name.
    ASSERT_EQ(text.exitCode, 0) << text.output;
    EXPECT_EQ(text.output, "2026-12-14T09:30:00Z  2026-12-14T10:00:00Z  BUSY\n"
                           "2026-12-14T10:00:00Z  2026-12-14T10:30:00Z  BUSY-TENTATIVE\n"
                           "2026-12-15T00:00:00Z  2026-12-15T12:00:00Z  BUSY-UNAVAILABLE\n");

    // Unpublished, nothing is found; a second unpublish is no error.
    for (int i = 0; i < 2; ++i) {
        ProgramResult removed = RunProgram(kTool, {"freebusy", "unpublish", "a"});
        EXPECT_EQ(removed.exitCode, 0) << removed.output;
    }
    // After the removal, a get over the original range exits 1.
    EXPECT_EQ(RunProgram(kTool, {"freebusy", "get", "b", "alice", "--from", "2026-12-14T00:00Z",
                                 "--to", "2026-12-21T00:00Z"})
                  .exitCode,
              1);

    // Nobody published for bob.
    ProgramResult none = RunProgram(kTool, {"freebusy", "get", "a", "bob", "--from",
                                            "2026-12-14T00:00Z", "--to", "2026-12-21T00:00Z"});
    // When nothing was published for the account, the run exits 1 with exactly this one line.
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.output, "tsrx: No such web file\n");
}

TEST_F(FreeBusyCommandTest, BadRequestsAreUsageErrors)
{
    // Each case pairs an invalid call with the phrase its error message must contain.
    struct Case {
        std::initializer_list<std::string> args;
        const char* message;
    };
    // The reversed-range row gives only a profile yet expects the range error, so the range check
    // runs before the check for a profile and an address; the "not a UTC time" row shows that a
    // time without Z is refused.
    const Case cases[] = {
        {{"freebusy"}, "missing get or publish"},
        {{"freebusy", "list", "a"}, "unknown verb list"},
        {{"freebusy", "unpublish", "a", "--from", "2026-12-14T00:00Z"},
         "unpublish takes a profile only"},
        {{"freebusy", "get", "b", "alice", "--from", "2026-12-14T00:00Z"},
         "--from and --to are needed"},
        {{"freebusy", "get", "b", "alice", "--from", "2026-12-14T00:00", "--to",
          "2026-12-15T00:00Z"},
         "not a UTC time: 2026-12-14T00:00"},
        {{"freebusy", "get", "b", "--from", "2026-12-15T00:00Z", "--to", "2026-12-14T00:00Z"},
         "the range ends before it starts"},
        {{"freebusy", "get", "b", "--from", "2026-12-14T00:00Z", "--to", "2026-12-15T00:00Z"},
         "get needs a profile and an address"},
        {{"freebusy", "publish", "a", "--from", "2026-12-14T00:00Z", "--to", "2026-12-15T00:00Z",
          "--busy", "2026-12-14T10:00Z/2026-12-14T09:00Z"},
         "not a period START/END of UTC times"},
        {{"freebusy", "publish", "a", "--from", "2026-12-14T00:00Z", "--to", "2026-12-15T00:00Z",
          "--busy"},
         "--busy needs a value"},
        {{"freebusy", "publish", "a", "--from", "2026-12-14T00:00Z", "--to", "2026-12-15T00:00Z",
          "--away", "x"},
         "unknown option --away"},
    };
    // Every refusal exits 2 and prints usage text that begins with the get form, whichever verb
    // was used.
    for (const Case& c : cases) {
        ProgramResult result = RunProgram(kTool, c.args);
        EXPECT_EQ(result.exitCode, 2) << c.message << "\n" << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Usage: tsrx freebusy get"), std::string::npos);
    }
    // --help after a verb exits 0 and shows that verb's usage.
    ProgramResult help = RunProgram(kTool, {"freebusy", "publish", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("tsrx freebusy publish PROFILE"), std::string::npos);
}

}  // namespace
