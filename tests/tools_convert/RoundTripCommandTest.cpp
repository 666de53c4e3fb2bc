/*
 * Checks tsrx convert roundtrip, which turns a message into properties and back and reports what
 * differs, and convert mapi2mime, which rebuilds MIME from the JSON that mime2mapi prints. Inputs
 * are written to gtest's temp folder through WriteEml. Exit 0 means nothing changed, 1 that
 * properties were lost or the input was refused, and 2 a usage error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/RunProgram.h"

namespace tsrx::test {
namespace {

const char* kTool = "tools/tsrx/tsrx";

std::string WriteEml(const std::string& name, const std::string& bytes)
{
    const std::string path = std::string(::testing::TempDir()) + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// This is the same nested shape as the convert tests: a text part, an embedded message and a
// base64 attachment, so every kind of part has to survive the trip.
const std::string kNested =
    "From: \"Ann\" <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Re: hello\r\n"
    "X-Custom: one\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nGr\xC3\xBC\xC3\x9F"
    "e\r\n--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n"
    "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: "
    "base64\r\n\r\nJVBERg==\r\n--b--\r\n";

TEST(RoundTripCommand, NestedMessageComesBackUnchanged)
{
    const ProgramResult result =
        RunProgram(kTool, {"convert", "roundtrip", WriteEml("trip.eml", kNested)});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // When nothing differs, the whole output is this single line.
    EXPECT_EQ(result.output, "no property changed\n");
}

TEST(RoundTripCommand, PrintsWhatChangedAndTheMime)
{
    // Blind copies are not written unless the caller asks, so they are lost.
    const std::string eml = "From: ann@example.org\r\nTo: bob@example.org\r\n"
                            "Bcc: eve@example.org\r\nSubject: s\r\n\r\nbody\r\n";
    const ProgramResult result =
        RunProgram(kTool, {"convert", "roundtrip", WriteEml("bcc.eml", eml), "--mime"});
    // Here exit 1 reports lost properties rather than a failed run, and --mime appends the
    // regenerated message, which has the Subject line but no Bcc line.
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("Subject: s\r\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Bcc:"), std::string::npos) << result.output;
    // Lines starting with "- " are properties lost on the way back, and recipient 1 is the second
    // recipient, the blind copy.
    for (const char* line :
         {"- DISPLAY_BCC: eve@example.org\n", "- recipient 1: RECIPIENT_TYPE: 3\n"})
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
    // No line starts with "+ ", so the trip added nothing.
    EXPECT_EQ(result.output.find("\n+ "), std::string::npos) << result.output;
}

TEST(RoundTripCommand, MapiToMimeRendersTheInspectorsJson)
{
    // The JSON from mime2mapi is passed straight to mapi2mime, so the two commands must agree on
    // its format.
    const ProgramResult json =
        RunProgram(kTool, {"convert", "mime2mapi", WriteEml("json.eml", kNested), "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.output;
    const ProgramResult result =
        RunProgram(kTool, {"convert", "mapi2mime", WriteEml("message.json", json.output)});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The UTF-8 body comes back quoted-printable, one =XX per byte; the display name loses its
    // quotes, and the Content-Type parameter is folded onto a continuation line.
    for (const char* text :
         {"X-Custom: one\r\n", "Subject: Re: hello\r\n", "From: Ann <ann@example.org>\r\n",
          "To: bob@example.org\r\n", "Gr=C3=BC=C3=9Fe", "Content-Type: message/rfc822;",
          "Subject: inner\r\n", "inner body", "Content-Type: application/pdf;\r\n name=\"a.pdf\"",
          // The JSON shows the PDF's size, not its bytes.
          "values were not in the JSON whole and are left out"})
        EXPECT_NE(result.output.find(text), std::string::npos) << text << "\n" << result.output;
    const ProgramResult bad =
        RunProgram(kTool, {"convert", "mapi2mime", WriteEml("bad.json", "{\"properties\": [")});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.output.find("not the JSON that 'convert mime2mapi --json' prints"),
              std::string::npos)
        << bad.output;
}

TEST(RoundTripCommand, HelpAndBadArguments)
{
    const ProgramResult help = RunProgram(kTool, {"convert", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("tsrx convert roundtrip FILE.eml [--mime]"), std::string::npos);
    EXPECT_NE(help.output.find("tsrx convert mapi2mime FILE.json"), std::string::npos);
    // --json is not a roundtrip option, so the run stops with usage code 2.
    EXPECT_EQ(RunProgram(kTool, {"convert", "roundtrip", "a.eml", "--json"}).exitCode, 2);
    const ProgramResult missing = RunProgram(kTool, {"convert", "roundtrip", "/nonexistent.eml"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("cannot open /nonexistent.eml"), std::string::npos)
        << missing.output;
}

}  // namespace
}  // namespace tsrx::test
