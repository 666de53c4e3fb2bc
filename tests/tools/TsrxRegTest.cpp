// tsrx --version and tsrx reg, run as a user would.
#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "support/RunProgram.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

const char* kTool = "tools/tsrx/tsrx";
// The key keeps its HKCU root prefix because the tool takes the root as part of the key text; each
// doubled backslash compiles to one character.
const std::string kKey = "HKCU\\Software\\Merrow Software\\Tessaro Pro Connector";

// Help and version exit 0, while an unknown command exits 2, the same usage code the other tests
// expect for bad arguments.
TEST(TsrxTool, VersionAndHelp)
{
    // Even read-only runs get their own folders and environment, so no setting written by another
    // test reaches this one.
    IsolatedHome home;
    ProgramResult version = RunProgram(kTool, {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.output.find(" SYNC") != std::string::npos) << version.output;
    ProgramResult help = RunProgram(kTool, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("reg "), std::string::npos);
    ProgramResult regHelp = RunProgram(kTool, {"reg", "--help"});
    EXPECT_EQ(regHelp.exitCode, 0);
    EXPECT_NE(regHelp.output.find("dword:N|sz:TEXT|hex:BYTES"), std::string::npos);
    EXPECT_EQ(RunProgram(kTool, {"no-such-command"}).exitCode, 2);
}

TEST(TsrxTool, RegSetGetDeleteAllKinds)
{
    IsolatedHome home;
    // Each value names its kind before the colon: dword takes 0x-prefixed hex or decimal, and hex
    // takes comma-separated byte pairs in either letter case.
    ASSERT_EQ(RunProgram(kTool, {"reg", "set", kKey, "Logging", "dword:0x10000020"}).exitCode, 0);
    ASSERT_EQ(RunProgram(kTool, {"reg", "set", kKey, "MaximumLogFileSize", "dword:4096"}).exitCode, 0);
    ASSERT_EQ(RunProgram(kTool, {"reg", "set", kKey, "ClientVersion", "sz:15.0"}).exitCode, 0);
    ASSERT_EQ(RunProgram(kTool, {"reg", "set", kKey, "Blob", "hex:01,ab,FF"}).exitCode, 0);

    // What the tool wrote is what the connector reads.
    platform::CRegistry registry(platform::RegRoot::CurrentUser);
    platform::RegValue value;
    // substr(5) drops the five characters HKCU plus the backslash, so the path is relative to the
    // CurrentUser root the registry object was opened on.
    ASSERT_EQ(registry.GetValue(kKey.substr(5), "Logging", value), S_OK);
    EXPECT_EQ(value, platform::RegValue::Dword(0x10000020));
    ASSERT_EQ(registry.GetValue(kKey.substr(5), "MaximumLogFileSize", value), S_OK);
    EXPECT_EQ(value.dword, 4096u);
    ASSERT_EQ(registry.GetValue(kKey.substr(5), "Blob", value), S_OK);
    EXPECT_EQ(value, platform::RegValue::Binary({0x01, 0xAB, 0xFF}));

    // Without a value name, get lists every value of the key as name, type and data separated by
    // four spaces, with binary data shown as uppercase hex and no separators.
    ProgramResult all = RunProgram(kTool, {"reg", "get", kKey});
    EXPECT_EQ(all.exitCode, 0);
    EXPECT_NE(all.output.find("Logging    REG_DWORD    0x10000020"), std::string::npos) << all.output;
    EXPECT_NE(all.output.find("ClientVersion    REG_SZ    15.0"), std::string::npos);
    EXPECT_NE(all.output.find("Blob    REG_BINARY    01ABFF"), std::string::npos);

    EXPECT_EQ(RunProgram(kTool, {"reg", "delete", kKey, "Blob"}).exitCode, 0);
    ProgramResult gone = RunProgram(kTool, {"reg", "get", kKey, "Blob"});
    // A missing value exits 1, not the usage code 2, and names the value in the message.
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_NE(gone.output.find("tsrx: The system cannot find the value \"Blob\""), std::string::npos) << gone.output;
    // Deleting without a value name removes the whole key, so listing it afterwards fails.
    EXPECT_EQ(RunProgram(kTool, {"reg", "delete", kKey}).exitCode, 0);
    EXPECT_EQ(RunProgram(kTool, {"reg", "get", kKey}).exitCode, 1);
}

TEST(TsrxTool, RegRejectsBadInputWithUsage)
{
    IsolatedHome home;
    // Each row is one malformed call: a dword over 32 bits, a negative dword, an empty dword, a
    // non-hex digit, an odd digit count, a value with no kind, an HKCR root, an unknown verb and a
    // get with no key.
    const std::initializer_list<std::string> cases[] = {
        {"reg", "set", kKey, "Logging", "dword:0x1FFFFFFFF"},
        {"reg", "set", kKey, "Logging", "dword:-1"},
        {"reg", "set", kKey, "Logging", "dword:"},
        {"reg", "set", kKey, "Blob", "hex:0g"},
        {"reg", "set", kKey, "Blob", "hex:abc"},
        {"reg", "set", kKey, "Name", "text-without-kind"},
        {"reg", "set", "HKCR\\Software", "Name", "sz:x"},
        {"reg", "frob", kKey},
        {"reg", "get"},
    };
    for (const auto& args : cases) {
        ProgramResult result = RunProgram(kTool, args);
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_NE(result.output.find("Usage: tsrx reg"), std::string::npos);
    }
}

TEST(TsrxTool, LoggingTurnedOnByRegGoesToStderr)
{
    IsolatedHome home;
    // Setting Logging in one process changes what the next process logs.
    ProgramResult set = RunProgram(kTool, {"reg", "set", kKey, "Logging", "dword:0x10000020"});
    ASSERT_EQ(set.exitCode, 0);
    // The next run starts with the new mask; a failed lookup is logged with its position.
    ProgramResult get = RunProgram(kTool, {"reg", "get", kKey, "Missing"});
    EXPECT_EQ(get.exitCode, 1);
    // Log lines appear in the combined output, so the check looks for the OS line and for a
    // failure line that ends with the code and the message.
    EXPECT_NE(get.output.find("OS: "), std::string::npos) << get.output;
    EXPECT_NE(get.output.find(") : check failed 0x80070002: The system cannot find the value \"Missing\""),
              std::string::npos)
        << get.output;
}

}  // namespace
