/*
 * Checks the text format reader and writers by feeding literal texts and comparing either the
 * compact form of what was read or the exact error message. Read wraps ReadObject and copies out
 * the error text. ReadBack turns a failed read into an "error: " string, so mismatches show up in
 * the expected-versus-actual output. Later tests build values with the library's containers and
 * compare their compact, readable and dictionary-file forms. Each of those forms is then read back
 * to prove it round-trips. ValueGenerator produces seeded random nested values for a final
 * round-trip sweep.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <unistd.h>

#include "ReportCapture.h"
#include "core/DateTime.h"
#include "core/ErrorText.h"
#include "core/STArray.h"
#include "core/STData.h"
#include "core/STDictionary.h"
#include "core/STNumber.h"
#include "core/STString.h"
#include "core/STTextReader.h"

namespace tsrx {
namespace {

STRef<STObject> Read(const std::string& text, std::string* error = nullptr)
{
    // A missing error object yields an empty error text; the error object is static and is not
    // released here.
    const STString* e = nullptr;
    STRef<STObject> value(ReadObject(text.c_str(), &e));
    if (error) *error = e ? e->str() : "";
    return value;
}

std::string ReadBack(const std::string& text)
{
    std::string error;
    STRef<STObject> value = Read(text, &error);
    return value ? value->compactText() : "error: " + error;
}

TEST(CoreTextFormat, ReadsTheGrammar)
{
    struct Case {
        const char* text;
        const char* compact;
    };
    // The table shows the rules by example: adjacent quoted strings join across spaces and line
    // breaks; a three-digit decimal escape such as \255 yields the byte 0xFF, which is written
    // bare; a CR LF inside quotes is written as \e; a two-digit year 70 means 1970; out-of-range
    // dates clamp, 2040 to the 07-02-2106 stamp and 1960 to the 1970 start; dictionary keys come
    // out sorted and a repeated key keeps its last value.
    const Case cases[] = {
        {"abc", "abc"},
        {"  a-b.c@d_e \r\n", "a-b.c@d_e"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\"with space\"", "\"with space\""},
        {"\"a\\eb\\rc\\nd\\te\\\\f\\\"g\"", "\"a\\eb\\rc\\nd\\te\\\\f\\\"g\""},
        {"\"\\001x\"", "\"\\001x\""},
        {"\"\\255\"", "\xFF"},
        {"\"one\"   \"two\"", "onetwo"},
        {"\"one\"\r\n\t\"two\"", "onetwo"},
        {"\"line\r\nbreak\"", "\"line\\ebreak\""},
        {"#42", "#42"},
        {"# -17", "#-17"},
        {"#+5", "#5"},
        {"#-9223372036854775808", "#-9223372036854775808"},
        {"#9223372036854775807", "#9223372036854775807"},
        {"#T01-01-70", "#T01-01-1970_00:00:00"},
        {"#T1-2-03_4:05", "#T01-02-2003_04:05:00"},
        {"#T31-12-1999_23:59:59", "#T31-12-1999_23:59:59"},
        {"#T29-02-2000 12:00:01", "#T29-02-2000_12:00:01"},
        {"#T15-06-2040_10:00:00", "#T07-02-2106_06:28:15"},
        {"#T15-06-1960", "#T01-01-1970_00:00:00"},
        {"[aGVsbG8=]", "[aGVsbG8=]"},
        {"[aGVs\r\nbG8=]", "[aGVsbG8=]"},
        {"[]", "[]"},
        {"()", "()"},
        {"( a , #1 ,(b))", "(a,#1,(b))"},
        {"{}", "{}"},
        {"{ k = v ; \"two words\" = (#1); }", "{k=v;\"two words\"=(#1);}"},
        {"{b=#2;a=#1;a=#3;}", "{a=#3;b=#2;}"},
        {"{d={e=[AA==];};}", "{d={e=[AA==];};}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReadBack(c.text), c.compact);
    }
}

TEST(CoreTextFormat, ReportsEachError)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // Decimal escapes need exactly three digits and at most 255; a tab or lone LF inside quotes is
    // rejected though a CR LF is accepted; empty input fails as an unquoted string; dates check
    // day, month, leap year (29-02 passes in 2000 but not 2001) and hour 24; a trailing comma
    // fails while reading the next element.
    const Case cases[] = {
        {"", "failed to read an unquoted string: non a/n data"},
        {"+x", "failed to read an unquoted string: non a/n data"},
        {"\"\\1\"", "failed to read a string: bad number after a backslash"},
        {"\"\\12x\"", "failed to read a string: bad number after a backslash"},
        {"\"\\256\"", "failed to read a string: bad number after a backslash"},
        {"\"\\q\"", "failed to read a string: unknown symbol after a backslash"},
        {"\"a\tb\"", "failed to read a string: non-text data"},
        {"\"a\nb\"", "failed to read a string: non-text data"},
        {"\"open", "failed to read a string: non-text data"},
        {"#", "failed to read number: no digits"},
        {"#99999999999999999999", "failed to read number: out of range"},
        {"#T32-01-2000", "failed to read time stamp"},
        {"#T01-13-2000", "failed to read time stamp"},
        {"#T29-02-2001", "failed to read time stamp"},
        {"#T01-01-2000_24:00", "failed to read time stamp"},
        {"#T01/01/2000", "failed to read time stamp"},
        {"[aGVsbG8=", "failed to read data: no closing ']'"},
        {"(a b)", "failed to read an array: no ',' after a value"},
        {"(a,b", "failed to read an array: no ',' after a value"},
        {"(a,)", "failed to read an unquoted string: non a/n data"},
        {"{=v;}", "failed to read dictionary key"},
        {"{k v;}", "failed to read dictionary: no '=' after a key"},
        {"{k=v}", "failed to read dictionary: no ';' after a value"},
        {"{k=v;", "failed to read dictionary key"},
        {"a b", "object read failed: non-space data after an object"},
        {"(a) x", "object read failed: non-space data after an object"},
        {"\"a\"\tx", "object read failed: non-space data after an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(Read(c.text, &error));
        EXPECT_EQ(error, c.error);
    }
}

// The typed readers name what they expected.
TEST(CoreTextFormat, TypedReadersReportTheMissingLead)
{
    using Reader = STObject* (STTextReader::*)();
    struct Case {
        Reader read;
        const char* error;
    };
    const Case cases[] = {
        {&STTextReader::readNumber, "failed to read number: no leading '#'"},
        {&STTextReader::readDate, "failed to read time stamp: no leading '#T'"},
        {&STTextReader::readData, "failed to read data: no leading '['"},
        {&STTextReader::readArray, "failed to read an array: no leading '('"},
        {&STTextReader::readDictionary, "failed to read dictionary: no leading '{'"},
    };
    const std::string text = "x";
    // Each reader is called through a member pointer on the text "x", which starts with none of
    // the leads, so each must return null and name its own lead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // A fresh reader per case keeps one case's error from carrying into the next.
        STTextReader reader(text.data(), text.data() + text.size());
        EXPECT_EQ((reader.*c.read)(), nullptr);
        ASSERT_NE(reader.error(), nullptr);
        EXPECT_EQ(reader.error()->str(), c.error);
    }
}

TEST(CoreTextFormat, ErrorObjectsAreStatic)
{
    std::string error;
    const STString* e = nullptr;
    EXPECT_EQ(ReadObject("(a b)", &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->isStatic());
}

TEST(CoreTextFormat, NestingDepthIsBounded)
{
    std::string error;
    // One hundred thousand open brackets fail with the depth error while 100 matched levels read,
    // so the limit lies between these depths.
    EXPECT_FALSE(Read(std::string(100000, '('), &error));
    EXPECT_EQ(error, "object read failed: nested too deeply");
    EXPECT_TRUE(Read(std::string(100, '(') + std::string(100, ')')));
}

TEST(CoreTextFormat, BoundedReaderOptions)
{
    const std::string spaced = "(a,\tb)";
    const STString* error = nullptr;
    // The pointer-range reader accepts the tab between elements by default; with the extra
    // arguments false and true the same text is rejected.
    STRef<STObject> v(ReadObject(spaced.data(), spaced.data() + spaced.size(), &error));
    EXPECT_TRUE(v);
    v = STRef<STObject>(
        ReadObject(spaced.data(), spaced.data() + spaced.size(), &error, false, true));
    EXPECT_FALSE(v);
    // Only the terminated reader takes a space between date and time.
    const std::string date = "#T01-02-2003 04:05:06";
    v = STRef<STObject>(ReadObject(date.data(), date.data() + date.size(), &error));
    EXPECT_FALSE(v);
    EXPECT_TRUE(Read(date));
    // The bound is respected even without a terminator after it.
    const std::string two = "ab";
    // The end pointer stops after "a", so the "b" beyond it is neither read nor reported as
    // trailing data.
    v = STRef<STObject>(ReadObject(two.data(), two.data() + 1, &error));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->compactText(), "a");
}

TEST(CoreTextFormat, ReadsFromDataAndFile)
{
    STRef<STData> data(new STData("{k=#1;}"));
    const STString* error = nullptr;
    STRef<STObject> v(ReadObject(*data, &error));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->compactText(), "{k=#1;}");

    // Other builds may run the same test at once.
    const std::string path =
        testing::TempDir() + "/core_value_" + std::to_string(getpid()) + ".txt";
    std::ofstream(path, std::ios::binary) << "{\r\n  k = (a, b);\r\n}\r\n";
    v = STRef<STObject>(ReadObjectFromFile(path, &error));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->compactText(), "{k=(a,b);}");
    std::remove(path.c_str());
    // Once the file is removed, the same call fails with the file error.
    EXPECT_FALSE(ReadObjectFromFile(path, &error));
    EXPECT_EQ(error->str(), "object read failed: cannot read the file");

    STRef<STObject> failed;
    // ReadValue reports failure as E_FAIL and leaves the message for ErrorText.
    EXPECT_EQ(ReadValue("(x", failed), E_FAIL);
    EXPECT_EQ(ErrorText(), "failed to read an array: no ',' after a value");
}

TEST(CoreTextFormat, AutoreleasedReadsGoToThePool)
{
    STAutoreleasePool pool;
    const STString* error = nullptr;
    // The third argument puts the result in the current pool, which owns it, so the test holds no
    // reference of its own.
    STObject* v = ReadObject("abc", &error, true);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(pool.contains(v));
}

STRef<STObject> Str(const std::string& s) { return STRef<STObject>(new STConstantString(s)); }

TEST(CoreTextFormat, WritesAtomsOnlyWhenSafe)
{
    struct Case {
        std::string text;
        const char* compact;
    };
    // A string is written bare only when it reads back as the same atom: inner hyphens stay bare
    // but a leading one, the empty string and spaces force quotes; control bytes become
    // three-digit decimal escapes (0x1F as \031) and bytes such as 0xE9 stay bare. Each compact
    // form must also read back to itself.
    const Case cases[] = {
        {"in-ner", "in-ner"},
        {"-lead", "\"-lead\""},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {" a", "\" a\""},
        {"x\r\ny\rz\nw\tv", "\"x\\ey\\rz\\nw\\tv\""},
        {std::string("\x01\x1f", 2), "\"\\001\\031\""},
        {std::string("\0", 1), "\"\\000\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\xE9t\xE9", "\xE9t\xE9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compact);
        EXPECT_EQ(Str(c.text)->compactText(), c.compact);
        EXPECT_EQ(ReadBack(c.compact), c.compact);
    }
    EXPECT_EQ(STRef<STNumber>(new STNumber(-12))->compactText(), "#-12");
}

TEST(CoreTextFormat, ReadableFormsFollowTheLineRules)
{
    STRef<STArray> small(new STArray());
    small->add(Str("a").get());
    small->add(STRef<STNumber>(new STNumber(1)).get());
    EXPECT_EQ(small->readableText(), "(a, #1)");

    // 1 element per letter: 10 elements of 6 characters, plus one each: 70.
    STRef<STArray> wide(new STArray());
    for (int i = 0; i < 10; ++i)
        wide->add(Str("abcdef").get());
    EXPECT_EQ(wide->readableText().substr(0, 13), "(\r\n  abcdef,\r");
    STRef<STArray> narrower(new STArray());
    for (int i = 0; i < 9; ++i)
        narrower->add(Str("abcdef").get());
    // Nine elements make 63 by the same count and stay on one line, so the width limit is above 63
    // and at most 70.
    EXPECT_FALSE(SpansLines(narrower->readableText()));

    STRef<STArray> many(new STArray());
    for (int i = 0; i < 50; ++i)
        many->add(Str("a").get());
    EXPECT_TRUE(SpansLines(many->readableText()));

    STRef<STDictionary> dict(new STDictionary());
    dict->set("k", Str("v").get());
    dict->set("n", small.get());
    // A dictionary whose values all fit stays on one line, with spaces around each '=' and after
    // each ';'.
    EXPECT_EQ(dict->readableText(), "{ k = v; n = (a, #1);}");

    STRef<STDictionary> outer(new STDictionary());
    outer->set("list", wide.get());
    outer->set("x", Str("y").get());
    // When a value spans lines the dictionary does too: keys indent two spaces, '=' is followed by
    // two spaces, and the nested array's elements indent four with no comma after the last.
    std::string expected = "{\r\n  list =  (\r\n";
    for (int i = 0; i < 10; ++i)
        expected += i < 9 ? "    abcdef,\r\n" : "    abcdef\r\n";
    expected += "  );\r\n  x =  y;\r\n}";
    EXPECT_EQ(outer->readableText(), expected);
    EXPECT_EQ(ReadBack(expected), outer->compactText());
}

TEST(CoreTextFormat, LongStringsBreakAfterLineEnds)
{
    std::string text;
    // Each line is 16 characters, so 63 lines make 1008 and "end" brings the string to 1011, over
    // the length at which the readable form splits into quoted pieces after each \e.
    while (text.size() < 1000)
        text += "a line of text\r\n";
    text += "end";
    STRef<STObject> s = Str(text);
    const std::string readable = s->readableText();
    EXPECT_NE(readable.find("a line of text\\e\"\r\n\"a line"), std::string::npos);
    // A line end at the very end starts no empty piece.
    const std::string ending = Str(text + "\r\n")->readableText();
    EXPECT_EQ(ending.substr(ending.size() - 6), "end\\e\"");
    // The pieces read back as one string because adjacent quoted strings join.
    STRef<STObject> back = Read(readable);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(s.get()));
    // Below the limit: one quoted piece.
    EXPECT_FALSE(SpansLines(Str(text.substr(0, 990))->readableText()));
}

TEST(CoreTextFormat, FileWriterIndentsNestedDictionaries)
{
    STRef<STDictionary> inner(new STDictionary());
    inner->set("b", STRef<STNumber>(new STNumber(2)).get());
    STRef<STDictionary> top(new STDictionary());
    top->set("a", Str("x y").get());
    top->set("in", inner.get());
    std::string out;
    WriteDictionaryFile(*top, out);
    // The file writer puts a nested dictionary on the line after "in =" at the key's indent, its
    // keys two spaces deeper, and ends the text with CR LF.
    EXPECT_EQ(out, "{\r\n  a = \"x y\";\r\n  in =\r\n  {\r\n    b = #2;\r\n  };\r\n}\r\n");
    EXPECT_EQ(ReadBack(out), top->compactText());

    // Deep nesting stops indenting at 19 spaces.
    STRef<STDictionary> deep(new STDictionary());
    deep->set("leaf", Str("v").get());
    // Twelve wrappers around the leaf dictionary put "leaf" at nesting level 13, which at two
    // spaces per level would need 26 spaces; the checks below confirm the cap and that no line
    // goes deeper.
    for (int i = 0; i < 12; ++i) {
        STRef<STDictionary> up(new STDictionary());
        up->set("d", deep.get());
        deep = up;
    }
    out.clear();
    WriteDictionaryFile(*deep, out);
    EXPECT_NE(out.find("\r\n" + std::string(19, ' ') + "leaf = v;"), std::string::npos);
    EXPECT_EQ(out.find(std::string(20, ' ')), std::string::npos);
    EXPECT_EQ(ReadBack(out), deep->compactText());
}

// Random values of every kind, nested.
class ValueGenerator {
public:
    explicit ValueGenerator(uint32_t seed) : rng_(seed) {}
    STRef<STObject> make(int depth)
    {
        // At depth 0 only the four scalar kinds can be picked; above it arrays and dictionaries
        // join, so depth bounds the nesting.
        switch (pick(depth > 0 ? 6 : 4)) {
        // Half the strings may reach 1200 bytes, long enough to be split in readable form.
        case 0: return STRef<STObject>(new STConstantString(bytes(pick(2) ? 1200 : 12)));
        case 1: return STRef<STObject>(new STNumber(static_cast<int64_t>(rng_())));
        case 2: {
            // Time stamps saturate from 2038 on, so only those below it and
            // the saturated value itself can come back equal.
            const uint32_t s = pick(10) ? rng_() % 2145916800u : kDateMax;
            return STRef<STObject>(new STDate(s));
        }
        case 3: return STRef<STObject>(new STData(bytes(20)));
        case 4: {
            STRef<STArray> a(new STArray());
            // Some long enough to need several lines.
            for (int i = pick(depth > 1 ? 8 : 60); i > 0; --i)
                a->add(make(depth - 1).get());
            return STRef<STObject>(a.detach());
        }
        default: {
            STRef<STDictionary> d(new STDictionary());
            for (int i = pick(8); i > 0; --i)
                d->set(bytes(6), make(depth - 1).get());
            return STRef<STObject>(d.detach());
        }
        }
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    std::string bytes(int maxLength)
    {
        std::string s;
        // Lengths run from 0 to maxLength; three characters in four are lowercase letters and the
        // rest are arbitrary bytes, including control bytes, and one string in three gains a
        // trailing CR LF to exercise \e.
        for (int i = pick(maxLength + 1); i > 0; --i)
            s += pick(4) ? static_cast<char>('a' + pick(26)) : static_cast<char>(rng_());
        if (pick(3) == 0) s += "\r\n";
        return s;
    }
    std::mt19937 rng_;
};

TEST(CoreTextFormat, EveryValueReadsBackEqual)
{
    // The fixed seed makes any failing value reproduce on every run.
    ValueGenerator gen(20261212);
    for (int i = 0; i < 300; ++i) {
        STRef<STObject> value = gen.make(3);
        // Both the compact and the readable form must read back equal; a failed read prints the
        // error and the text.
        for (const std::string& text : {value->compactText(), value->readableText()}) {
            std::string error;
            STRef<STObject> back = Read(text, &error);
            ASSERT_TRUE(back) << error << "\n" << text;
            EXPECT_TRUE(back->isEqual(value.get())) << text;
        }
    }
}

}  // namespace
}  // namespace tsrx
