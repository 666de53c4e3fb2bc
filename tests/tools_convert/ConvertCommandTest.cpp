/*
 * Runs tsrx convert mime2mapi and convert rtf as separate processes over files written to the test
 * temp folder, then checks their text, their JSON and their exit codes. kMessage is one multipart
 * message holding a UTF-8 text part, an embedded message and a base64 attachment, so a single
 * parse covers nesting, charset decoding and attachment size. Exit 0 means success, 1 an
 * unreadable or damaged file, and 2 a usage error.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/RunProgram.h"
#include "support/TestDirs.h"

namespace tsrx::test {
namespace {

const char* kTool = "tools/tsrx/tsrx";

// Binary mode writes the bytes unchanged, so CRLF line ends survive, and a repeated name
// overwrites the earlier file.
std::string WriteTemp(const std::string& name, const std::string& bytes)
{
    const std::string path = std::string(::testing::TempDir()) + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The attachment text JVBERg== is eight base64 characters with two pad characters, which gives 6 -
// 2 = 4 bytes; that is where ATTACH_SIZE: 4 comes from.
const std::string kMessage =
    "From: \"Ann\" <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Re: hello\r\nX-Custom: "
    "one\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; "
    "charset=utf-8\r\n\r\n"
    "Gr\xC3\xBC\xC3\x9F"
    "e\r\n--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n"
    "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: "
    "base64\r\n\r\nJVBERg==\r\n"
    "--b--\r\n";

TEST(ConvertCommand, MimeToMapiPrintsTheMessageNested)
{
    const std::string path = WriteTemp("convert.eml", kMessage);
    const ProgramResult result = RunProgram(kTool, {"convert", "mime2mapi", path});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Properties of the inner message are indented two spaces deeper than their attachment header,
    // NORMALIZED_SUBJECT is the subject without its Re: prefix, and the custom header appears
    // under a property-set GUID followed by its own name.
    for (const char* line :
         {"SUBJECT: Re: hello\n", "NORMALIZED_SUBJECT: hello\n", "BODY: Grüße\n",
          "{00020386-0000-0000-C000-000000000046}:X-Custom: one\n", "recipient 0:\n",
          "  EMAIL_ADDRESS: bob@example.org\n", "attachment 0:\n", "  embedded message:\n",
          "    SUBJECT: inner\n", "    BODY: inner body\n", "attachment 1:\n",
          "  ATTACH_LONG_FILENAME: a.pdf\n", "  ATTACH_SIZE: 4\n", "  ATTACH_DATA_BIN: 4 bytes\n"})
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
}

TEST(ConvertCommand, MimeToMapiJsonIsOneObject)
{
    const std::string path = WriteTemp("convert-json.eml", kMessage);
    const ProgramResult result = RunProgram(kTool, {"convert", "mime2mapi", path, "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.rfind("{\"properties\": {", 0), 0u);
    EXPECT_NE(result.output.find("\"SUBJECT\": \"Re: hello\""), std::string::npos);
    EXPECT_NE(result.output.find("\"message\": {\"properties\": {"), std::string::npos);
    EXPECT_NE(result.output.find(
                  "\"TRANSPORT_MESSAGE_HEADERS\": \"From: \\\"Ann\\\" <ann@example.org>\\r\\n"),
              std::string::npos);
    // The JSON parse check runs only where python3 is installed.
    if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
        const std::string json = WriteTemp("convert.json", result.output);
        EXPECT_EQ(std::system(("python3 -m json.tool " + json + " >/dev/null").c_str()), 0)
            << result.output;
    }
}

TEST(ConvertCommand, RtfShowsTheBodyAndRefusesDamage)
{
    // The length 30 is passed explicitly because the bytes contain NULs that would end a C string
    // early.
    const std::string good = WriteTemp(
        "body.rtf.bin",
        std::string("\x1a\x00\x00\x00\x1c\x00\x00\x00LZFu\xe2\xd4KQA\x00\x04 WXYZ\rn}\x01\x0e\xb0",
                    30));
    ProgramResult result = RunProgram(kTool, {"convert", "rtf", good});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}\n");
    // The damaged copy zeroes the four bytes after the LZFu marker and otherwise matches the good
    // one, so the tool has to refuse it on the checksum alone.
    const std::string bad = WriteTemp(
        "bad.rtf.bin",
        std::string(
            "\x1a\x00\x00\x00\x1c\x00\x00\x00LZFu\x00\x00\x00\x00A\x00\x04 WXYZ\rn}\x01\x0e\xb0",
            30));
    result = RunProgram(kTool, {"convert", "rtf", bad});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("CRC"), std::string::npos) << result.output;
}

TEST(ConvertCommand, UsageAndMissingFiles)
{
    EXPECT_EQ(RunProgram(kTool, {"convert", "--help"}).exitCode, 0);
    EXPECT_EQ(RunProgram(kTool, {"convert"}).exitCode, 2);
    // An unknown flag gives 2 even though a.eml does not exist, so the arguments are checked
    // before any file is opened.
    EXPECT_EQ(RunProgram(kTool, {"convert", "mime2mapi", "a.eml", "--xml"}).exitCode, 2);
    const ProgramResult missing = RunProgram(kTool, {"convert", "mime2mapi", "/nonexistent/a.eml"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace tsrx::test
