// tsrx convert tnef on a small stream laid out by hand (winmail.dat beside
// this file): a subject, a recipient and one attached file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/RunProgram.h"

namespace tsrx::test {
namespace {

const char* kTool = "tools/tsrx/tsrx";
// TSRX_SOURCE_DIR is defined by the build, so the stream is read in place from the source tree.
const std::string kStream = std::string(TSRX_SOURCE_DIR) + "/tests/tools_convert/winmail.dat";

// Binary mode keeps the bytes exactly as given, and the same name overwrites the earlier file.
std::string WriteTemp(const std::string& name, const std::string& bytes)
{
    const std::string path = std::string(::testing::TempDir()) + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(ConvertTnef, PrintsThePropertiesRecipientsAndAttachments)
{
    const ProgramResult result = RunProgram(kTool, {"convert", "tnef", kStream});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // IMPORTANCE prints as a bare number, and recipient and attachment indexes count from 0.
    for (const char* line :
         {"MESSAGE_CLASS: IPM.Note\n",
          "SUBJECT: Gr\xC3\xBC\xC3\x9F"
          "e\n",
          "IMPORTANCE: 2\n", "recipient 0:\n", "  EMAIL_ADDRESS: anna@example.org\n",
          "attachment 0:\n", "  ATTACH_LONG_FILENAME: notes.txt\n", "  ATTACH_DATA_BIN: 5 bytes\n"})
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
}

TEST(ConvertTnef, JsonIsOneObject)
{
    const ProgramResult result = RunProgram(kTool, {"convert", "tnef", kStream, "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // rfind at position 0 tests that the output starts with the properties object.
    EXPECT_EQ(result.output.rfind("{\"properties\": {", 0), 0u);
    EXPECT_NE(result.output.find("\"EMAIL_ADDRESS\": \"anna@example.org\""), std::string::npos);
    if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
        const std::string json = WriteTemp("tnef.json", result.output);
        EXPECT_EQ(std::system(("python3 -m json.tool " + json + " >/dev/null").c_str()), 0)
            << result.output;
    }
}

TEST(ConvertTnef, RefusesWhatIsNotAStreamAndBadArguments)
{
    std::ifstream in(kStream, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string cut = bytes.str();
    // Dropping the last four bytes keeps the stream's opening but leaves it incomplete, which must
    // give a different message from text that is no stream at all; this assumes the file holds
    // more than four bytes.
    cut.resize(cut.size() - 4);
    const struct {
        std::initializer_list<std::string> args;
        int exitCode;
        const char* text;
    } cases[] = {
        {{"convert", "tnef", WriteTemp("cut.dat", cut)}, 1, "not a readable TNEF stream"},
        {{"convert", "tnef", WriteTemp("text.dat", "From: a\r\n\r\nhi\r\n")},
         1,
         "not a TNEF stream"},
        {{"convert", "tnef", "/nonexistent/winmail.dat"}, 1, "cannot open"},
        {{"convert", "tnef"}, 2, "tnef FILE.dat"},
        {{"convert", "tnef", kStream, "--xml"}, 2, "tnef FILE.dat"},
    };
    // Exit 1 covers unreadable or missing input and 2 a missing or extra argument, and the usage
    // text names tnef FILE.dat.
    for (const auto& c : cases) {
        const ProgramResult result = RunProgram(kTool, c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
    }
}

}  // namespace
}  // namespace tsrx::test
