// tsrx convert vfb2json and json2vfb: a free/busy file as JSON and back,
// and the files they refuse.
#include <gtest/gtest.h>

#include <fstream>

#include "support/RunProgram.h"
#include "support/TestDirs.h"

namespace tsrx::test {
namespace {

// The path to the built program that every test runs.
const char* kTool = "tools/tsrx/tsrx";

// Each test gets its own temporary directory. File writes text into it in binary mode and returns
// the path.
class ConvertFreeBusyCommandTest : public ::testing::Test {
protected:
    std::string File(const std::string& name, const std::string& text)
    {
        const std::string path = dir_.Path() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    ScopedTempDir dir_;
};

TEST_F(ConvertFreeBusyCommandTest, FreeBusyFileTravelsToJsonAndBack)
{
    // Folded, with LF line ends, a list of periods, one by duration, one
    // without FBTYPE.
    const std::string vfb = File(
        "in.vfb", "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VFREEBUSY\nORGANIZER:mailto:al@example.com\n"
                  "DTSTART:20261214T000000Z\nDTEND:20261221T000000Z\n"
                  "FREEBUSY;FBTYPE=BUSY-UNAVAILABLE:20261215T000000Z/20261216T000000Z\n"
                  "FREEBUSY;FBTYPE=BUSY-TENTATIVE:20261214T100000Z/PT30M,\n "
                  "20261214T120000Z/20261214T130000Z\n"
                  "FREEBUSY:20261214T090000Z/20261214T100000Z\n"
                  "END:VFREEBUSY\nEND:VCALENDAR\n");
    // Blocks come out sorted by start time. The duration is resolved (10:00 plus PT30M is 10:30),
    // a period without FBTYPE becomes BUSY, and the folded second tentative period is joined to
    // its line.
    const std::string expected =
        "{\"organizer\":\"mailto:al@example.com\",\"start\":\"2026-12-14T00:00:00Z\","
        "\"end\":\"2026-12-21T00:00:00Z\",\"blocks\":["
        "{\"start\":\"2026-12-14T09:00:00Z\",\"end\":\"2026-12-14T10:00:00Z\",\"status\":\"BUSY\"},"
        "{\"start\":\"2026-12-14T10:00:00Z\",\"end\":\"2026-12-14T10:30:00Z\","
        "\"status\":\"BUSY-TENTATIVE\"},"
        "{\"start\":\"2026-12-14T12:00:00Z\",\"end\":\"2026-12-14T13:00:00Z\","
        "\"status\":\"BUSY-TENTATIVE\"},"
        "{\"start\":\"2026-12-15T00:00:00Z\",\"end\":\"2026-12-16T00:00:00Z\","
        "\"status\":\"BUSY-UNAVAILABLE\"}]}\n";
    ProgramResult json = RunProgram(kTool, {"convert", "vfb2json", vfb});
    ASSERT_EQ(json.exitCode, 0) << json.output;
    EXPECT_EQ(json.output, expected);

    // Back to text and to JSON again: nothing changes.
    ProgramResult text = RunProgram(kTool, {"convert", "json2vfb", File("in.json", json.output)});
    ASSERT_EQ(text.exitCode, 0) << text.output;
    // Writing back spells out FBTYPE=BUSY and ends lines with CRLF.
    EXPECT_NE(text.output.find("\r\nFREEBUSY;FBTYPE=BUSY:20261214T090000Z/20261214T100000Z\r\n"),
              std::string::npos)
        << text.output;
    ProgramResult again = RunProgram(kTool, {"convert", "vfb2json", File("out.vfb", text.output)});
    // The second conversion must give the same JSON, so the text form keeps every block and its
    // status.
    EXPECT_EQ(again.output, expected);
}

TEST_F(ConvertFreeBusyCommandTest, FilesThatAreNotFreeBusyDataAreRefused)
{
    // These times have no seconds, so the refusals below come from other fields and not from the
    // time format.
    const std::string block = "{\"start\":\"2026-12-14T09:00Z\",\"end\":\"2026-12-14T10:00Z\",";
    const std::string range = "\"start\":\"2026-12-14T00:00Z\",\"end\":\"2026-12-15T00:00Z\"";
    struct Case {
        const char* verb;
        std::string content;
        const char* message;
    };
    const Case cases[] = {
        {"vfb2json", "BEGIN:VCALENDAR\nEND:VCALENDAR\n", "tsrx: "},
        {"json2vfb", "[1]", "not a JSON object"},
        {"json2vfb", "{" + range + "}", "\"blocks\" is not an array"},
        {"json2vfb", "{\"start\":\"today\",\"end\":\"2026-12-15T00:00Z\",\"blocks\":[]}",
         "\"start\" is not a UTC time"},
        {"json2vfb", "{" + range + ",\"blocks\":[" + block + "\"status\":\"AWAY\"}]}",
         "\"status\" is not FREE"},
        {"json2vfb",
         "{\"start\":\"2026-12-15T00:00Z\",\"end\":\"2026-12-14T00:00Z\",\"blocks\":[]}",
         "ends before it starts"},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunProgram(kTool, {"convert", c.verb, File("bad", c.content)});
        // Content the program cannot use exits with 1.
        EXPECT_EQ(r.exitCode, 1) << c.content << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.content << "\n" << r.output;
    }
    ProgramResult missing = RunProgram(kTool, {"convert", "vfb2json", dir_.Path() + "/none.vfb"});
    EXPECT_EQ(missing.exitCode, 1);
    // A missing file argument is a usage error and exits with 2, unlike an unreadable file, which
    // exits with 1.
    EXPECT_EQ(RunProgram(kTool, {"convert", "vfb2json"}).exitCode, 2);
}

}  // namespace
}  // namespace tsrx::test
