// Readers of TNEF other than ours, Debian's tnef and ytnef, find in what we
// write every attachment with its name and bytes, and our properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/TnefTestMessage.h"
#include "mapi/host/Tnef.h"
#include "support/RunProgram.h"
#include "support/TestDirs.h"

namespace {

using tsrx::test::TnefTestMessage;

bool Installed(const char* program)
{
    return std::filesystem::exists(std::string("/usr/bin/") + program);
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a shell command, returning its exit code and what it printed.
tsrx::test::ProgramResult Shell(const std::string& command)
{
    tsrx::test::ProgramResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class TnefPeerTest : public ::testing::Test {
protected:
    // Debian's tnef reads every property type; ytnef leaves some out.
    void Write(bool allTypes)
    {
        TnefTestMessage message(allTypes);
        std::string stream;
        ASSERT_EQ(tsrx::host::TnefEncode(message.Get(), 0x4242, stream), S_OK);
        m_file = m_dir.File("winmail.dat");
        std::ofstream(m_file, std::ios::binary) << stream;
        std::filesystem::create_directory(m_dir.File("out"));
    }

    // Every file of the message is in the folder with its bytes; ytnef
    // saves names with spaces made underscores.
    void ExpectFiles(const std::string& folder, bool underscores = false)
    {
        for (const auto& [name, bytes] : TnefTestMessage::Files()) {
            std::string saved = name;
            if (underscores) std::replace(saved.begin(), saved.end(), ' ', '_');
            const std::string path = folder + "/" + saved;
            ASSERT_TRUE(std::filesystem::exists(path)) << name;
            EXPECT_TRUE(Slurp(path) == bytes) << name;
        }
    }

    tsrx::test::ScopedTempDir m_dir;
    std::string m_file;
};

TEST_F(TnefPeerTest, TnefListsAndExtractsEveryFile)
{
    if (!Installed("tnef")) GTEST_SKIP() << "tnef is not installed; scripts/bootstrap installs it";
    Write(true);
    const auto list = Shell("tnef -t -f " + tsrx::test::ShellQuote(m_file));
    ASSERT_EQ(list.exitCode, 0) << list.output;
    for (const auto& file : TnefTestMessage::Files())
        EXPECT_NE(list.output.find(file.first), std::string::npos) << list.output;
    const auto run = Shell("tnef -C " + tsrx::test::ShellQuote(m_dir.File("out")) + " -f " +
                           tsrx::test::ShellQuote(m_file));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ExpectFiles(m_dir.File("out"));
}

TEST_F(TnefPeerTest, YtnefExtractsEveryFileAndShowsOurProperties)
{
    if (!Installed("ytnef"))
        GTEST_SKIP() << "ytnef (ytnef-tools) is not installed; scripts/bootstrap installs it";
    Write(false);
    const auto run = Shell("ytnef -f " + tsrx::test::ShellQuote(m_dir.File("out")) + " " +
                           tsrx::test::ShellQuote(m_file));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ExpectFiles(m_dir.File("out"), true);
    const auto shown =
        Shell("ytnef -v -v -v " + tsrx::test::ShellQuote(m_file) + " | grep -v '^DEBUG'");
    ASSERT_EQ(shown.exitCode, 0) << shown.output;
    for (const char* expected :
         {"Code: [PR_IMPORTANCE]\n    Size: 4    Value: 2\n",
          "Code: [PR_SUBJECT]\n    Size: 16    Value: [Gr\u00fc\u00dfe \u263A]",
          "Code: [PR_READ_RECEIPT_REQUESTED]\n    Size: 4    Value: True",
          "Code: [UD:x8205]\n    Size: 4    Value: 2",
          "Name: Keywords\n    Size: 10    Value: [blue]"})
        EXPECT_NE(shown.output.find(expected), std::string::npos) << expected << "\n"
                                                                  << shown.output;
    // What belongs to the store stays out of the stream.
    EXPECT_EQ(shown.output.find("secret"), std::string::npos);
}

}  // namespace
