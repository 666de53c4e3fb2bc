#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>

#include "mapi/Log.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "support/LogFile.h"

using namespace tsrx;
using namespace tsrx::platform;

namespace {

class SessionFailureLog : public test::LogFileTest {};

// The session's failures keep the session's own text for its owners and
// leave a log line at the place that made them: the caller of SetError, the
// session's own line for a failure it makes itself.
TEST_F(SessionFailureLog, FailuresLogWhereTheyAreMadeAndKeepTheSessionText)
{
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    LogWithMask(0);
    EXPECT_EQ(session.Connect(nullptr, 0), MAPI_E_UNCONFIGURED);
    EXPECT_EQ(Contents(), "");

    LogWithMask(LOG_EXTENSION);
    const int line = __LINE__ + 1;
    EXPECT_EQ(session.SetError(E_FAIL, 10035, "* BAD"), MAPI_E_EXTENDED_ERROR);
    EXPECT_EQ(session.SetError(S_OK, 0), S_OK);  // a success logs nothing
    EXPECT_EQ(session.Connect(nullptr, 0), MAPI_E_UNCONFIGURED);
    EXPECT_EQ(session.ErrorText(), "No profile section holds the server's settings");
    EXPECT_EQ(ErrorText(), session.ErrorText());
    const std::string log = Contents();
    EXPECT_TRUE(
        std::regex_search(log, std::regex("SessionFailureLogTest\\.cpp\\(" + std::to_string(line) +
                                          "\\) : check failed 0x80040119")))
        << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(ImapXP\.cpp\(\d+\) : check failed 0x8004011c: )"
                                          R"(No profile section holds)")))
        << log;
    const std::regex failure("check failed");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), failure),
                            std::sregex_iterator()),
              2)
        << log;
    std::filesystem::remove(LogFilePath());
}

}  // namespace
