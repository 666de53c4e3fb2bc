// tsrx cert and tsrx decrypt against certificates and messages made by
// the openssl command, in an isolated configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/RunProgram.h"
#include "support/TestCertificates.h"
#include "support/TestDirs.h"

namespace tsrx::test {
namespace {

const char* kTool = "tools/tsrx/tsrx";

// Each test gets a fresh home with two certificates made by the openssl command and a small MIME
// entity to encrypt.
class CertDecryptCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so nothing below it runs when openssl is absent.
        if (!HaveOpenSsl()) GTEST_SKIP() << "the openssl command is not installed";
        ann_ = MakeTestCertificate(home_.Path(), "Ann", "ann@example.org");
        bob_ = MakeTestCertificate(home_.Path(), "Bob", "bob@example.org");
        // An empty certificate means the helper could not make it, and stopping here keeps later
        // commands from failing with less clear output.
        ASSERT_FALSE(ann_.certificate.empty() || bob_.certificate.empty());
        // CRLF line ends match the -crlfeol flag used when encrypting.
        std::ofstream(home_.File("entity.txt"), std::ios::binary)
            << "Content-Type: text/plain\r\n\r\nFor your eyes only\r\n";
    }
    // The output name is to- plus the certificate file's base name plus .eml, so a certificate at
    // dir/x.pem gives dir/to-x.pem.eml, and a second call for the same certificate overwrites that
    // file.
    std::string EncryptTo(const TestCertificate& to)
    {
        const std::string out = home_.File(
            "to-" + to.certificateFile.substr(to.certificateFile.rfind('/') + 1) + ".eml");
        // ShellQuote wraps each path because all of them are pasted into one shell command line.
        const auto run = Shell("openssl cms -encrypt -aes256 -crlfeol -subject Private -in " +
                               ShellQuote(home_.File("entity.txt")) + " -out " + ShellQuote(out) +
                               " " + ShellQuote(to.certificateFile));
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return out;
    }
    // The fingerprint `cert import` printed first.
    std::string Import(const TestCertificate& certificate, bool withKey)
    {
        const ProgramResult result =
            withKey ? RunProgram(kTool, {"cert", "import", certificate.certificateFile,
                                         certificate.keyFile})
                    : RunProgram(kTool, {"cert", "import", certificate.certificateFile});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        // The word "imported " is nine characters long, so the fingerprint is the 64 characters
        // after it, and an empty string is returned when the word is absent.
        const size_t at = result.output.find("imported ");
        return at == std::string::npos ? "" : result.output.substr(at + 9, 64);
    }

    IsolatedHome home_;
    TestCertificate ann_, bob_;
};

TEST_F(CertDecryptCommandTest, ImportListAndDelete)
{
    const std::string ann = Import(ann_, true);
    Import(bob_, false);
    ProgramResult list = RunProgram(kTool, {"cert", "list"});
    ASSERT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find(ann + "\n  subject: emailAddress=ann@example.org,CN=Ann\n"
                                     "  email: ann@example.org\n"),
              std::string::npos)
        << list.output;
    // One certificate was imported with its key and one without, so the list must show both
    // answers.
    EXPECT_NE(list.output.find("  key: yes\n"), std::string::npos);
    EXPECT_NE(list.output.find("  key: no\n"), std::string::npos);
    struct stat info {};
    // The private key lives under the config folder that IsolatedHome set, is named by its
    // fingerprint, and must be readable and writable by the owner only.
    ASSERT_EQ(::stat(home_.File("config/tsrxp/certs/" + ann + ".key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    list = RunProgram(kTool, {"cert", "list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find("\"email\": \"bob@example.org\""), std::string::npos);
    const std::string json = home_.File("list.json");
    std::ofstream(json) << list.output;
    // The JSON validity check runs only when python3 is installed; without it only the substring
    // check above applies.
    if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("python3 -m json.tool " + json + " >/dev/null").c_str()), 0);
    }

    // Delete accepts the first ten characters of the fingerprint as a prefix.
    const ProgramResult removed = RunProgram(kTool, {"cert", "delete", ann.substr(0, 10)});
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    list = RunProgram(kTool, {"cert", "list"});
    EXPECT_EQ(list.output.find(ann), std::string::npos) << list.output;

    // Exit 1 marks a refused operation and 2 a misused command, and each row also gives a phrase
    // the message must contain.
    const struct {
        std::initializer_list<std::string> args;
        int exitCode;
        const char* text;
    } failures[] = {
        {{"cert", "import", ann_.certificateFile, bob_.keyFile}, 1, "does not belong"},
        {{"cert", "import", home_.File("entity.txt")}, 1, "does not read"},
        {{"cert", "delete", "ffffffffff"}, 1, "no certificate"},
        {{"cert", "remove", "x"}, 2, "expected"},
    };
    for (const auto& c : failures) {
        const ProgramResult result = RunProgram(kTool, c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
    }
}

TEST_F(CertDecryptCommandTest, DecryptsWithTheStoredKeyOnly)
{
    const std::string ann = Import(ann_, true);
    ProgramResult result = RunProgram(kTool, {"decrypt", EncryptTo(ann_)});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // rfind(x, 0) only tries position 0, so a result of 0 means the output begins with x.
    EXPECT_EQ(result.output.rfind("encrypted: yes\nsignature: none\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("BODY: For your eyes only"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("SUBJECT: Private"), std::string::npos) << result.output;

    result = RunProgram(kTool, {"decrypt", EncryptTo(ann_), "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.rfind("{\"encrypted\": true, \"signature\": \"none\"", 0), 0u);

    // A message for the certificate that was imported without its key cannot be opened.
    result = RunProgram(kTool, {"decrypt", EncryptTo(bob_)});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("none of your certificates can decrypt"), std::string::npos)
        << result.output;

    const std::string key = home_.File("config/tsrxp/certs/" + ann + ".key");
    // Once the key is readable by group and others, decrypt refuses and tells the user to chmod
    // 600, even though the same key worked above.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    result = RunProgram(kTool, {"decrypt", EncryptTo(ann_)});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("chmod 600"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace tsrx::test
