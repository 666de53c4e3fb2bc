/*
 * Tests the connector's log. Settings are written as registry values and then reloaded, inside a
 * home folder isolated per test. LogLine tests check how a message becomes one line: ending in one
 * CRLF and cut at a fixed size without splitting a character. The fixture tests cover category
 * masks, the three-line file header, failure and assertion lines, restarting the file past its
 * size limit, the stderr copy, clearing, and the crash handler's line and dump file.
 */
#include "mapi/Log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::platform;

namespace {

class LogTest : public ::testing::Test {
protected:
    // Both values must be written before ReloadLogSettings, which is what makes them take effect.
    void Configure(uint32_t mask, uint32_t maximum = kDefaultMaximumLogFileSize)
    {
        CRegistry registry(RegRoot::CurrentUser);
        ASSERT_EQ(registry.SetValue(kConnectorRegistryKey, "Logging", RegValue::Dword(mask)), S_OK);
        ASSERT_EQ(registry.SetValue(kConnectorRegistryKey, "MaximumLogFileSize",
                                    RegValue::Dword(maximum)),
                  S_OK);
        ReloadLogSettings();
    }

    // Gives an empty string both for an empty file and for no file; tests that care use
    // FileExists.
    std::string Contents()
    {
        std::string text;
        if (FileExists(LogFilePath())) {
            EXPECT_EQ(ReadWholeFile(LogFilePath(), text), S_OK);
        }
        return text;
    }

    // The lines after the three header lines.
    std::vector<std::string> BodyLines()
    {
        std::vector<std::string> lines;
        std::string text = Contents();
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        if (lines.size() >= 3) lines.erase(lines.begin(), lines.begin() + 3);
        return lines;
    }

    test::IsolatedHome home;
};

// Any run of trailing CR and LF becomes one CRLF, an inner LF is kept, and an empty message still
// gives a line.
TEST(LogLine, EndsInExactlyOneCrLfAndIsCutAt511Bytes)
{
    const std::string prefix = "12/12/26 16:58:23 [1A2B/3c4d]  ";
    const struct {
        std::string message, expected;
    } cases[] = {
        {"plain", "plain\r\n"},
        {"with lf\n", "with lf\r\n"},
        {"with crlf\r\n", "with crlf\r\n"},
        {"several\r\n\n\n", "several\r\n"},
        {"", "\r\n"},
        {"inner\nline", "inner\nline\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatLogLine(prefix, c.message), prefix + c.expected);

    // The message cannot fit after the prefix, so the line is cut to exactly kMaxLogLine bytes.
    // Its only CR is the one before the final LF.
    std::string longLine = FormatLogLine(prefix, std::string(600, 'x') + "\n");
    EXPECT_EQ(longLine.size(), kMaxLogLine);
    EXPECT_EQ(longLine.substr(longLine.size() - 2), "\r\n");
    EXPECT_EQ(longLine.find('\r'), kMaxLogLine - 2);

    // Exactly at the limit: nothing is cut.
    std::string fits(kMaxLogLine - 2 - prefix.size(), 'y');
    EXPECT_EQ(FormatLogLine(prefix, fits), prefix + fits + "\r\n");
}

TEST(LogLine, CutDoesNotSplitACharacter)
{
    const std::string prefix = "p ";
    // Two-byte characters from an odd offset put the cut inside one.
    std::string message = "a";
    for (int i = 0; i < 300; ++i)
        message += "\xC3\xA9";
    // "a" and 300 two-byte characters make 601 bytes, so a cut at an even body length would fall
    // inside a character.
    std::string line = FormatLogLine(prefix, message);
    EXPECT_LE(line.size(), kMaxLogLine);
    std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 2);
    // Minus the leading "a", the kept bytes must be whole pairs, and the last byte must not be a
    // lead byte.
    EXPECT_EQ((body.size() - 1) % 2, 0u) << "half a character left at the cut";
    EXPECT_NE(static_cast<unsigned char>(body.back()), 0xC3);
}

TEST_F(LogTest, WritesHeaderThenPrefixedLines)
{
    Configure(LOG_PROTOCOL);
    TSRX_LOG(LOG_PROTOCOL, "<<<<<< %s %d", "a1 NOOP", 5);
    std::string text = Contents();
    // Each line has a date, a time and two ids: the process id in upper-case hex and the second in
    // lower-case hex. The App and Dll lines each carry a four-part version.
    std::regex shape(
        R"(^[^ ]+ [^ ]+ \[[0-9A-F]+/[0-9a-f]+\]  OS: .*\r\n)"
        R"([^ ]+ [^ ]+ \[[0-9A-F]+/[0-9a-f]+\]  App: .*, version \d+\.\d+\.\d+\.\d+\r\n)"
        R"([^ ]+ [^ ]+ \[[0-9A-F]+/[0-9a-f]+\]  Dll: .*, version \d+\.\d+\.\d+\.\d+\r\n)"
        R"([^ ]+ [^ ]+ \[[0-9A-F]+/[0-9a-f]+\]  <<<<<< a1 NOOP 5\r\n$)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    char ids[32];
    std::snprintf(ids, sizeof ids, "[%X/", static_cast<unsigned>(::getpid()));
    EXPECT_NE(text.find(ids), std::string::npos);
}

TEST_F(LogTest, CategoryOffWritesNothingAndSkipsTheArguments)
{
    Configure(LOG_CACHE);
    int evaluated = 0;
    // The counter shows the arguments are not evaluated for a disabled category, and no file is
    // made.
    auto argument = [&] { return ++evaluated; };
    TSRX_LOG(LOG_PROTOCOL, "%d", argument());
    EXPECT_EQ(evaluated, 0);
    EXPECT_FALSE(FileExists(LogFilePath()));
    TSRX_LOG(LOG_CACHE, "%d", argument());
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(BodyLines().size(), 1u);
    EXPECT_NE(BodyLines()[0].find("]  1"), std::string::npos);
}

TEST_F(LogTest, MaskZeroDisablesFailureLinesToo)
{
    Configure(0);
    // With mask zero, TSRX_FAILED still reports the failure; it just logs nothing.
    EXPECT_TRUE(TSRX_FAILED(E_FAIL));
    LogFailure(E_FAIL, false, "x.cpp", 1, "text");
    LogAssertion("x.cpp", 2, "count > 0");
    TSRX_ASSERT(1 == 2);
    EXPECT_FALSE(FileExists(LogFilePath()));
}

TEST_F(LogTest, FailureAndAssertionLines)
{
    Configure(LOG_CACHE);
    // Only the file name of a path remains, for backslash and slash paths alike. `true` turns
    // "check failed" into "assertion failed", and a null text leaves nothing after the colon.
    LogFailure(static_cast<HRESULT>(0x80040115), false, "C:\\src\\tsrxp32\\ImapXP.cpp", 1234,
               "connect");
    LogFailure(E_OUTOFMEMORY, true, "mapi/tsrxp32/Table.cpp", 7, nullptr);
    LogAssertion("core/Value.cpp", 99, "count > 0");
    std::vector<std::string> lines = BodyLines();
    ASSERT_EQ(lines.size(), 3u);
    auto message = [](const std::string& line) { return line.substr(line.find("]  ") + 3); };
    EXPECT_EQ(message(lines[0]), "ImapXP.cpp(1234) : check failed 0x80040115: connect");
    EXPECT_EQ(message(lines[1]), "Table.cpp(7) : assertion failed 0x8007000e: ");
    EXPECT_EQ(message(lines[2]), "Value.cpp(99) : assertion: count > 0");
}

TEST_F(LogTest, FileStartsAgainOnceOverTheLimit)
{
    // Each line carries 60 dots plus its prefix, so 40 lines pass 2000 bytes. The file restarts,
    // ends no longer than the limit plus one line, and drops the first line and the header.
    Configure(LOG_CACHE, 2000);
    for (int i = 0; i < 40; ++i)
        TSRX_LOG(LOG_CACHE, "line %02d %s", i, std::string(60, '.').c_str());
    std::string text = Contents();
    EXPECT_LE(text.size(), 2000u + kMaxLogLine);
    EXPECT_NE(text.find("line 39"), std::string::npos);
    EXPECT_EQ(text.find("line 00"), std::string::npos);
    EXPECT_EQ(text.find("OS: "), std::string::npos) << "the header belongs to the first file only";
}

TEST_F(LogTest, LimitZeroMeansNoFile)
{
    // A size limit of zero means nothing is written and no file is made.
    Configure(LOG_CACHE, 0);
    TSRX_LOG(LOG_CACHE, "nowhere");
    EXPECT_FALSE(FileExists(LogFilePath()));
}

TEST_F(LogTest, StderrBitCopiesEachLine)
{
    // LOG_STDERR adds a copy of each line on stderr, and the file still gets the line.
    Configure(LOG_PROTOCOL | LOG_STDERR);
    ::testing::internal::CaptureStderr();
    TSRX_LOG(LOG_PROTOCOL, ">>>>>> * OK ready");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("]  >>>>>> * OK ready\r\n"), std::string::npos) << err;
    EXPECT_NE(Contents().find(">>>>>> * OK ready\r\n"), std::string::npos);
}

TEST_F(LogTest, ClearLogEmptiesTheFile)
{
    Configure(LOG_CACHE);
    TSRX_LOG(LOG_CACHE, "before");
    // ClearLog empties the file, and later lines land in it without the old ones.
    ClearLog();
    EXPECT_EQ(Contents(), "");
    TSRX_LOG(LOG_CACHE, "after");
    EXPECT_NE(Contents().find("after"), std::string::npos);
    EXPECT_EQ(Contents().find("before"), std::string::npos);
}

TEST_F(LogTest, FatalSignalWritesTheLineAndABacktrace)
{
    Configure(LOG_CACHE);
    TSRX_LOG(LOG_CACHE, "started");
    // The child aborts, so its handler writes the crash line to the shared log and a backtrace to
    // the dump file in the isolated home. The parent checks both after the child dies of SIGABRT.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::abort();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(Contents().find("Unhandled exception: 0x00000006@0x"), std::string::npos)
        << Contents();
    std::string dump;
    ASSERT_EQ(ReadWholeFile(CrashDumpPath(), dump), S_OK);
    EXPECT_NE(dump.find("Backtrace:"), std::string::npos);
    EXPECT_EQ(CrashDumpPath(), home.Path() + "/tsrxp.dmp");
}

}  // namespace
