/*
 * Tests the content-line layer: parsing one line into name, parameters and value, unescaping
 * values with optional charset conversion, unfolding, and folded output in plain, escaped and
 * converted forms. Most tests are tables of input and expected result checked in one loop. Render
 * flattens a parsed line into a single string so a whole parse compares at once. The folding tests
 * check each physical line against the 75-octet limit and UTF-8 validity, then unfold the output
 * to show that the text comes back unchanged.
 */
#include <gtest/gtest.h>

#include "core/Unicode.h"
#include "mapi/mmconv/ContentLine.h"

using namespace tsrx;
using namespace tsrx::mmconv;

namespace {

// name|param=v1,v2|param=v|:value, or "fail".
std::string Render(std::string_view text, std::string_view charset = "utf-8")
{
    CContentLine line;
    // A parse failure yields the literal "fail", so the rejecting cases in the table compare
    // against that word.
    if (!ParseContentLine(text, charset, line)) return "fail";
    std::string out = line.name;
    for (const auto& param : line.params) {
        // Parameter values are joined with commas and never requoted, so one value holding a comma
        // looks like two values. For example, the quoted "a\,b" renders as P=a,b.
        out += "|" + param.name + "=";
        for (size_t i = 0; i < param.values.size(); ++i)
            out += (i ? "," : "") + param.values[i];
    }
    // The raw value always comes last after "|:", so an empty value leaves a trailing "|:" as in
    // "X-A-1|:".
    return out + "|:" + line.value;
}

TEST(ContentLine, ParsesByTheGrammar)
{
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"SUMMARY:Lunch", "SUMMARY|:Lunch"},
        {"X-A-1:", "X-A-1|:"},
        {"DESCRIPTION:  leading blanks\tand tab", "DESCRIPTION|:  leading blanks\tand tab"},
        {"ATTENDEE;ROLE=REQ-PARTICIPANT;CN=Jo Bloggs:mailto:jo@example.com",
         "ATTENDEE|ROLE=REQ-PARTICIPANT|CN=Jo Bloggs|:mailto:jo@example.com"},
        {"X;DELEGATED-TO=\"mailto:a@b\",\"mailto:c@d\":v",
         "X|DELEGATED-TO=mailto:a@b,mailto:c@d|:v"},
        // A colon inside quotes stays; a quote not followed by , ; : too.
        {"ORGANIZER;CN=\"Doe: Jane\":mailto:j@x", "ORGANIZER|CN=Doe: Jane|:mailto:j@x"},
        {"X;P=\"say \"hi\" now\":v", "X|P=say \"hi\" now|:v"},
        {"X;P=:v", "X|P=|:v"},
        {"X;P=a,,b:v", "X|P=a,,b|:v"},
        {"X;P=caf\xc3\xa9:v", "X|P=caf\xc3\xa9|:v"},
        // Quoted values lose their escapes.
        {"X;P=\"a\\,b\":v", "X|P=a,b|:v"},
        {"SUMMARY:caf\xc3\xa9 \\, x", "SUMMARY|:caf\xc3\xa9 \\, x"},
        {"", "fail"},
        {":value", "fail"},
        {"SUMMARY", "fail"},
        {"SUM MARY:x", "fail"},
        {"SUMMARY;:x", "fail"},
        {"SUMMARY;P:x", "fail"},
        {"SUMMARY;P=v", "fail"},
        {"SUMMARY;P=a\"b:x", "fail"},
        {"SUMMARY;P=\"open:x", "fail"},
        {"SUMMARY:bell\x07", "fail"},
        {"SUMMARY:del\x7f", "fail"},
        {"SUMMARY:cr\rx", "fail"},
    };
    // Every case parses with the default utf-8 charset. The table shows that the value keeps its
    // escapes ("\\," stays), that only quoted parameter values lose theirs, and that control
    // octets such as BEL, DEL or a bare CR make the whole line fail.
    for (const Case& c : cases)
        EXPECT_EQ(Render(c.text), c.expected) << c.text;
}

TEST(ContentLine, ParameterValuesComeFromTheCharset)
{
    // Parameter text is converted from the given charset to UTF-8. The single ISO-8859-1 octet
    // 0xFC becomes the two octets C3 BC.
    EXPECT_EQ(Render("X;CN=M\xfcller:v", "iso-8859-1"), "X|CN=M\xc3\xbcller|:v");
    EXPECT_EQ(Render("X;CN=\"caf\xc3\xa9\":v", ""), "X|CN=caf\xc3\xa9|:v") << "utf-8 when empty";
}

TEST(ContentLine, ParameterLookupIgnoresCaseAndTakesTheFirst)
{
    CContentLine line;
    // Two parameters share a name apart from case, and the first one holds two values.
    ASSERT_TRUE(ParseContentLine("DTSTART;tzid=A,B;TZID=C:20240101T000000", "utf-8", line));
    ASSERT_NE(line.Param("TZID"), nullptr);
    // Lookup ignores case and takes the first matching parameter's first value, so "tzid=A,B" wins
    // over "TZID=C" and the result is "A".
    EXPECT_EQ(*line.Param("TZID"), "A");
    EXPECT_EQ(line.Param("VALUE"), nullptr);
    // Is compares the property name without regard to case.
    EXPECT_TRUE(line.Is("dtstart"));
}

TEST(ContentLine, Unescaping)
{
    struct Case {
        const char* value;
        bool ok;
        const char* expected;
    } cases[] = {
        {"Lunch\\, then \\ncoffee", true, "Lunch, then \r\ncoffee"},
        {"a\\;b\\\\c\\Nd", true, "a;b\\c\r\nd"},
        {"\\x stays x", true, "x stays x"},
        {"trailing lines\\n\\n", true, "trailing lines"},
        {"trailing\r\n", true, "trailing"},
        {"ends in\\", false, ""},
        {"\\", false, ""},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        const HRESULT hr = Unescaping(c.value, out);
        EXPECT_EQ(SUCCEEDED(hr), c.ok) << c.value;
        // Output is compared only on success, since the test makes no claim about out after a
        // failure.
        if (c.ok) {
            EXPECT_EQ(out, c.expected) << c.value;
        }
    }
    std::string out;
    // UnescapingW converts from the charset and then unescapes: 0xFC becomes C3 BC, and "\,"
    // becomes ",".
    ASSERT_EQ(UnescapingW("Gr\xfc\\,e", "iso-8859-1", out), S_OK);
    EXPECT_EQ(out, "Gr\xc3\xbc,e");
}

TEST(ContentLine, UnfoldingRemovesOnlyFoldingLineEnds)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"DESCRIPTION:a\r\n b\r\n\tc\r\nX:y\r\n", "DESCRIPTION:abc\r\nX:y\r\n"},
        {"A:1\r\n  two spaces\r\n", "A:1 two spaces\r\n"},
        {"A:1\n b\r\n", "A:1\n b\r\n"},
        {"A:1\r\n", "A:1\r\n"},
        {"A:1\r\n ", "A:1"},
    };
    // A fold is CRLF followed by exactly one space or tab, and only that one character goes. "
    // two spaces" therefore keeps one space. A bare LF before a space is not a fold, and a
    // trailing CRLF plus space at the very end disappears entirely.
    for (const Case& c : cases) {
        std::string text = c.in;
        Unfolding(text);
        EXPECT_EQ(text, c.out);
    }
}

// Splits on CRLF only. A final piece without CRLF is kept, and a trailing CRLF adds no empty last
// line.
std::vector<std::string> PhysicalLines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t end; (end = out.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        lines.push_back(out.substr(pos, end - pos));
    if (pos < out.size()) lines.push_back(out.substr(pos));
    return lines;
}

// Every physical line holds at most 75 octets, is whole UTF-8, and the
// continuation lines start with one space; unfolding gives the text back.
TEST(ContentLine, FoldingKeepsLinesShortAndCharactersWhole)
{
    std::string mixed;
    // Each repetition is 'a' followed by a 2-, a 3- and a 4-octet UTF-8 character, which is 10
    // octets, so 40 repetitions give 400 octets. The "b" and "bc" prefixes shift these characters
    // against the fold points.
    for (int i = 0; i < 40; ++i)
        mixed += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    const std::string texts[] = {
        std::string(200, 'x'),
        mixed,
        "b" + mixed,
        "bc" + mixed,
        std::string(74, 'y') + "\xe2\x82\xac" + std::string(80, 'z'),
    };
    for (const std::string& text : texts) {
        // The output starts with start 'N's, and column tells FoldedOutput where the current line
        // already stands. At 73 only two octets remain, too few for a 3- or 4-octet character.
        for (int start : {0, 8, 12, 73}) {
            std::string out(start, 'N');
            int column = start;
            FoldedOutput(out, text, column, false);
            for (const std::string& line : PhysicalLines(out)) {
                EXPECT_LE(line.size(), 75u) << out;
                EXPECT_TRUE(IsValidUtf8(line)) << line;
            }
            const auto lines = PhysicalLines(out);
            for (size_t i = 1; i < lines.size(); ++i) {
                ASSERT_FALSE(lines[i].empty());
                EXPECT_EQ(lines[i][0], ' ');
                // None of these texts holds a space, so a second space would mean the fold
                // inserted more than one.
                EXPECT_NE(lines[i].size() > 1 ? lines[i][1] : 'x', ' ');
            }
            // The CRLF completes the last line for Unfolding. The result must equal the prefix
            // plus the text, showing that nothing was added or lost.
            std::string unfolded = out + "\r\n";
            Unfolding(unfolded);
            EXPECT_EQ(unfolded, std::string(start, 'N') + text + "\r\n");
        }
    }
}

TEST(ContentLine, EscapedOutputReadsBack)
{
    // The 90 commas escape to two octets each, which forces several folds in the escaped value.
    const std::string text = "a, b; c\\d\nsecond line " + std::string(90, ',') + " end";
    std::string out = "DESCRIPTION:";
    int column = 12;
    FoldedOutput(out, text, column, true);
    for (const std::string& line : PhysicalLines(out))
        EXPECT_LE(line.size(), 75u) << line;
    // The first '\n' in out must belong to a fold, which proves the text's own newline was written
    // as an escape and not as a line end.
    EXPECT_EQ(out.find('\n', 0), out.find("\r\n ") + 1) << "only folding line ends";
    Unfolding(out);
    CContentLine line;
    ASSERT_TRUE(ParseContentLine(out, "utf-8", line));
    std::string value;
    ASSERT_EQ(Unescaping(line.value, value), S_OK);
    // Reading back through parse and Unescaping returns the text, except that its LF comes back as
    // CRLF because \n unescapes to CRLF.
    EXPECT_EQ(value, "a, b; c\\d\r\nsecond line " + std::string(90, ',') + " end");
}

TEST(ContentLine, PlainOutputEndsLinesWithCrLf)
{
    std::string out;
    int column = 0;
    // Plain output turns the bare LF into CRLF and keeps the existing CRLF. After the final line
    // end the column is back at 0.
    FoldedOutput(out, "A:1\r\nB:2\n", column, false);
    EXPECT_EQ(out, "A:1\r\nB:2\r\n");
    EXPECT_EQ(column, 0);
    std::string converted;
    column = 0;
    // With convert and escape on, UTF-8 ü (C3 BC) and ß (C3 9F) become the single ISO-8859-1
    // octets FC and DF, and ";" is written as "\;".
    OutputStringRfc2445(converted, "Gr\xc3\xbc\xc3\x9f;", column, kOutputConvert | kOutputEscape,
                        "iso-8859-1");
    EXPECT_EQ(converted, "Gr\xfc\xdf\\;");
}

}  // namespace
