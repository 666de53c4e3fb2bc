#include "platform/Crash.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::platform;

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int Deeper(int depth)
{
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return Deeper(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

// Runs the fault in a child with the handler installed there; the exit
// status of the child.
int CrashInChild(const CrashReport& report, void (*fault)())
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);  // a handler that hangs must not hang the test
        // As in a host that set up no signal stack of its own (the
        // sanitizers do).
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        ::sigaltstack(&none, nullptr);
        InstallFaultHandler(report);
        fault();
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return status;
}

CrashReport ReportInto(const test::ScopedTempDir& dir)
{
    CrashReport report;
    report.logPath = dir.File("tsrxp.log");
    report.dumpPath = dir.File("tsrxp.dmp");
    report.executable = "/opt/host/app";
    return report;
}

// A stack overflow leaves no stack to run a handler on: the handler's own
// stack still writes the fault line and the dump.
TEST(Crash, StackOverflowLeavesTheFaultLineAndTheDump)
{
    test::ScopedTempDir dir;
    const int status = CrashInChild(ReportInto(dir), [] { Deeper(1); });
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the handler hung";
    std::string dump, log;
    ASSERT_EQ(ReadWholeFile(dir.File("tsrxp.dmp"), dump), S_OK);
    EXPECT_NE(dump.find("Signal 11 (Segmentation fault) at 0x"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Backtrace:\n"), std::string::npos) << dump;
    ASSERT_EQ(ReadWholeFile(dir.File("tsrxp.log"), log), S_OK);
    EXPECT_NE(log.find("Unhandled exception: 0x0000000b@0x"), std::string::npos) << log;
    EXPECT_NE(log.find(" /opt/host/app\r\n"), std::string::npos) << log;
}

// The fault lines carry the log's prefix and name the module that faulted.
TEST(Crash, FaultLinesHaveTheLogPrefixAndTheModule)
{
    test::ScopedTempDir dir;
    CrashReport report = ReportInto(dir);
    report.logLimit = 10;
    ASSERT_EQ(WriteFileAtomic(report.logPath, "an old log over its limit\r\n"), S_OK);
    // An illegal instruction faults at an address inside this program.
    const int status = CrashInChild(report, [] { __builtin_trap(); });
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
    std::string log;
    ASSERT_EQ(ReadWholeFile(report.logPath, log), S_OK);
    EXPECT_EQ(log.find("an old log"), std::string::npos) << "the limit starts the log again";
    // The prefix of every log line: date, time, process and thread ids.
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(^\S+ \S+ \[[0-9A-F]+/[0-9a-f]+\]  Unhandled)")))
        << log;
    EXPECT_NE(log.find("]  Unhandled exception: 0x00000004@0x"), std::string::npos) << log;
    EXPECT_NE(log.find("]  Fault address: 0x"), std::string::npos) << log;
    // The program itself has no module name of its own: the executable's.
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"(Fault address: 0x[0-9a-f]+ 0x00000001:0x[0-9a-f]+ /opt/host/app@0x[0-9a-f]+\r\n)")))
        << log;
}

TEST(Crash, NoLogPathWritesOnlyTheDump)
{
    test::ScopedTempDir dir;
    CrashReport report = ReportInto(dir);
    report.logPath.clear();
    CrashInChild(report, [] { ::abort(); });
    EXPECT_FALSE(FileExists(dir.File("tsrxp.log")));
    EXPECT_TRUE(FileExists(dir.File("tsrxp.dmp")));
}

}  // namespace
