// tsrx text, charset, header and mailbox, run as an administrator would.
#include <gtest/gtest.h>

#include "support/RunProgram.h"

using namespace tsrx::test;

namespace {

const char* kTool = "tools/tsrx/tsrx";

TEST(TsrxCoreCommands, TextRead)
{
    // The third argument is piped to stdin, and the reader prints the dictionary back with spaces
    // after the opening brace, around each = and after each comma.
    ProgramResult ok = RunProgram(kTool, {"text", "read"}, "{k=(a,#1);s=\"x y\";}");
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.output, "{ k = (a, #1); s = \"x y\";}\n");
    ProgramResult bad = RunProgram(kTool, {"text", "read"}, "{k v;}");
    EXPECT_EQ(bad.exitCode, 1);
    // On a parse failure the entire output is one tsrx: line and the exit code is 1.
    EXPECT_EQ(bad.output, "tsrx: failed to read dictionary: no '=' after a key\n");
    // A command group with no verb is a usage error, while --help alone exits 0.
    EXPECT_EQ(RunProgram(kTool, {"text"}).exitCode, 2);
    EXPECT_EQ(RunProgram(kTool, {"text", "--help"}).exitCode, 0);
}

TEST(TsrxCoreCommands, CharsetDecode)
{
    ProgramResult sjis =
        RunProgram(kTool, {"charset", "decode", "--charset", "Shift_JIS"}, "\x93\xFA\x96\x7B");
    EXPECT_EQ(sjis.exitCode, 0);
    EXPECT_EQ(sjis.output, "\xE6\x97\xA5\xE6\x9C\xAC\n");
    ProgramResult unknown = RunProgram(kTool, {"charset", "decode", "--charset", "nope"}, "x");
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.output.find("unknown charset \"nope\""), std::string::npos);
    EXPECT_EQ(RunProgram(kTool, {"charset", "decode"}).exitCode, 2);
}

// Encoding from outside: UTF-8 in, the charset's bytes out, and a note
// for each text with characters the charset cannot hold.
TEST(TsrxCoreCommands, CharsetEncode)
{
    struct Case {
        const char* charset;
        std::string utf8;
        std::string output;  // stdout, then stderr
    };
    const std::string note = "tsrx: some characters are not in %s and became question marks\n";
    // Builds the expected stderr note for one charset by putting its name in place of %s.
    auto noted = [&note](const char* charset) {
        std::string text = note;
        text.replace(text.find("%s"), 2, charset);
        return text;
    };
    // Characters a charset cannot hold become ? and add the note, while windows-1252 holds both
    // characters and adds none. The UTF-16LE row is six bytes because A, the accented letter and
    // the trailing newline each take two, and the explicit length keeps the NULs.
    const Case cases[] = {
        {"Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC", "\x93\xFA\x96\x7B\n"},
        {"ISO-2022-JP",
         "\xE6\x97\xA5\xE2\x82\xAC"
         "a",
         "\x1B$BF|\x1B(B?a\n" + noted("ISO-2022-JP")},
        {"windows-1252", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80\n"},
        {"us-ascii", "caf\xC3\xA9", "caf?\n" + noted("us-ascii")},
        {"UTF-16LE", "A\xC3\xA9", std::string("A\0\xE9\0\n\0", 6)},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags each failure with the charset, so the five rows can be told apart.
        SCOPED_TRACE(c.charset);
        ProgramResult result =
            RunProgram(kTool, {"charset", "encode", "--charset", c.charset}, c.utf8);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, c.output);
    }
    ProgramResult unknown = RunProgram(kTool, {"charset", "encode", "--charset", "nope"}, "x");
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.output.find("unknown charset \"nope\""), std::string::npos);
    EXPECT_EQ(RunProgram(kTool, {"charset", "encode", "--charset"}).exitCode, 2);
    // The charsets beyond the canonical ones decode too.
    ProgramResult utf7 = RunProgram(kTool, {"charset", "decode", "--charset", "UTF-7"}, "caf+AOk-");
    EXPECT_EQ(utf7.exitCode, 0);
    // +AOk- is one UTF-7 run that becomes a single character, printed as its two UTF-8 bytes.
    EXPECT_EQ(utf7.output, "caf\xC3\xA9\n");
}

TEST(TsrxCoreCommands, HeaderDecode)
{
    ProgramResult words =
        RunProgram(kTool, {"header", "decode"}, "=?iso-8859-1?Q?caf=E9?= =?iso-8859-1?B?YXU=?=");
    EXPECT_EQ(words.exitCode, 0);
    EXPECT_EQ(words.output, "caf\xC3\xA9"
                            "au\ncharset: ISO-8859-1\n");
    ProgramResult plain = RunProgram(kTool, {"header", "decode"}, "plain");
    // Text with no encoded word comes back unchanged, and the charset line reports none.
    EXPECT_EQ(plain.output, "plain\ncharset: none\n");
}

TEST(TsrxCoreCommands, MailboxNames)
{
    ProgramResult encoded = RunProgram(kTool, {"mailbox", "encode", "Entw\xC3\xBCrfe"});
    EXPECT_EQ(encoded.exitCode, 0);
    // Mailbox names use the IMAP form of UTF-7: a non-ASCII run sits between & and -, and &-
    // decodes to a literal &.
    EXPECT_EQ(encoded.output, "Entw&APw-rfe\n");
    ProgramResult decoded = RunProgram(kTool, {"mailbox", "decode", "A&-B &AP0-"});
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "A&B \xC3\xBD\n");
    ProgramResult bad = RunProgram(kTool, {"mailbox", "decode", "&U,BTFw"});
    // Malformed input exits 1, and an unknown verb exits 2.
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(RunProgram(kTool, {"mailbox", "rename", "x"}).exitCode, 2);
}

}  // namespace
