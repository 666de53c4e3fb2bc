#include <gtest/gtest.h>
#include <iconv.h>

#include <vector>

#include "core/Charset.h"
#include "core/STUTF8.h"

namespace tsrx {
namespace {

TEST(CoreCharset, CanonicalNamesAndAliases)
{
    struct Case {
        const char* name;
        const char* canonical;  // null: unknown
    };
    const Case cases[] = {
        {"US-ASCII", "us-ascii"},
        {"iso-8859-1", "ISO-8859-1"},
        {"Windows-1252", "windows-1252"},
        {"x-gbk", "GBK"},
        {"SHIFT_JIS", "Shift-JIS"},
        {"shift-jis", "Shift-JIS"},
        {"cp949", "EUC-KR"},
        {"ks_c_5601-1987", "KS_C_5601-1987"},
        {"ibm866", "cp866"},
        {"CP866", "cp866"},
        {"UTF-8", "utf-8"},
        {"big5", "Big5"},
        {"GB2312", "gb2312"},
        {"iso-8859-16", "ISO-8859-16"},
        {"windows-874", "windows-874"},
        {"utf8", nullptr},
        {"latin1", nullptr},
        {"", nullptr},
        {"us-ascii2", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* canonical = CanonicalCharset(c.name);
        if (!c.canonical) {
            EXPECT_EQ(canonical, nullptr);
            EXPECT_EQ(CanonicalCharsetOrName(c.name), c.name);
            continue;
        }
        ASSERT_NE(canonical, nullptr);
        EXPECT_STREQ(canonical, c.canonical);
        // Shared constants: the same name twice is the same pointer.
        EXPECT_EQ(CanonicalCharset(c.canonical), canonical);
    }
}

TEST(CoreCharset, StatefulSets)
{
    for (const char* name : {"ISO-2022-JP", "iso-2022-kr", "Big5", "GBK", "X-GBK", "EUC-TW",
                             "EUC-KR", "EUC-JP", "Shift-JIS", "Shift_JIS"})
        EXPECT_TRUE(IsStatefulCharset(name)) << name;
    for (const char* name : {"utf-8", "ISO-8859-1", "gb2312", "KOI8-R", "unknown"})
        EXPECT_FALSE(IsStatefulCharset(name)) << name;
}

TEST(CoreCharset, ToUtf8)
{
    struct Case {
        const char* charset;
        std::string bytes;
        const char* utf8;
    };
    const Case cases[] = {
        {"us-ascii", "A\xE9", "A?"},
        {"", "A\xE9", "A?"},
        {"no-such-set", "A\xE9", "A?"},
        {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"windows-1252", "\x80 \x93q\x94", "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
        {"windows-1252", "\x81", "?"},
        {"ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
        {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"windows-1251", "\xCF\xF0", "\xD0\x9F\xD1\x80"},
        {"IBM866", "\x8F", "\xD0\x9F"},
        {"ISO-8859-7", "\xE1", "\xCE\xB1"},
        {"windows-874", "\xA1", "\xE0\xB8\x81"},
        {"utf-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        // Japanese "nihongo" in each of its encodings.
        {"Shift_JIS", "\x93\xFA\x96\x7B\x8C\xEA", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"EUC-JP", "\xC6\xFC\xCB\xDC\xB8\xEC", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"ISO-2022-JP", "\x1B$BF|K\\8l\x1B(B", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        // "zhongwen" in GB 2312 and Big5, "hangul" in EUC-KR.
        {"gb2312", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"Big5", "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"KS_C_5601-1987", "\xC7\xD1\xB1\xDB", "\xED\x95\x9C\xEA\xB8\x80"},
        {"ISO-2022-KR", "\x1B$)C\x0E\x47\x51\x31\x5B\x0F", "\xED\x95\x9C\xEA\xB8\x80"},
        // Vendor extensions that mail in these labels carries: a circled
        // digit in the 7-bit and the EUC form, half-width katakana.
        {"ISO-2022-JP", "\x1B$B-!\x1B(B", "\xE2\x91\xA0"},
        {"EUC-JP", "\xAD\xA1", "\xE2\x91\xA0"},
        {"ISO-2022-JP", "\x1B(I1\x1B(B", "\xEF\xBD\xB1"},
        {"ISO-2022-JP", "\x1B$(D0!\x1B(B", "\xE4\xB8\x82"},
        // A line end ends a shift that was not closed.
        {"ISO-2022-JP", "\x1B$BF|\r\nab", "\xE6\x97\xA5\r\nab"},
        {"ISO-2022-JP", "\x1B$AF|\x1B(Bx", "?x"},
        // The Korean family shares one converter: shifts anywhere, and 8-bit
        // bytes outside a shift in EUC or UHC form.
        {"ISO-2022-KR", "\xC7\xD1\x0E\x31\x5B\x0F", "\xED\x95\x9C\xEA\xB8\x80"},
        {"EUC-KR", "\x0E\x47\x51\x0F!", "\xED\x95\x9C!"},
        {"cp949", "\x81\x41", "\xEA\xB0\x82"},
        // A lead byte with no valid trail becomes a question mark, the rest
        // of the text survives.
        {"Shift-JIS", "a\x81\x20z", "a? z"},
        {"EUC-KR", "ok\xC7", "ok?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        EXPECT_EQ(ToUtf8(c.bytes, c.charset), c.utf8);
    }
}

// Sets beyond the canonical ones decode through the C library; the
// canonical names keep their tables and their question marks.
TEST(CoreCharset, OtherCharsetsDecodeThroughTheSystem)
{
    struct Case {
        const char* charset;
        std::string bytes;
        const char* utf8;
    };
    const std::string euro = "\xE2\x82\xAC";
    const Case cases[] = {
        {"gb18030", "\xD6\xD0\x81\x30\x81\x30", "\xE4\xB8\xAD\xC2\x80"},
        {"GB18030", "\xA2\xE3", "\xE2\x82\xAC"},
        {"UTF-16", std::string("\xFF\xFE\xE9\x00\xAC\x20", 6), "\xC3\xA9\xE2\x82\xAC"},
        {"utf-16", std::string("\xFE\xFF\x00\xE9\x20\xAC", 6), "\xC3\xA9\xE2\x82\xAC"},
        {"UTF-16", std::string("\x00\x41\x00\xE9", 4), "A\xC3\xA9"},
        {"UTF-16LE", std::string("\x41\x00\x3D\xD8\x00\xDE", 6), "A\xF0\x9F\x98\x80"},
        {"utf-16be", std::string("\x00\x41", 2), "A"},
        {"UTF-32", std::string("\xFF\xFE\x00\x00\xAC\x20\x00\x00", 8), "\xE2\x82\xAC"},
        {"UTF-32BE", std::string("\x00\x00\x00\x41\x00\x01\xF6\x00", 8), "A\xF0\x9F\x98\x80"},
        {"utf-32le", std::string("\xE9\x00\x00\x00", 4), "\xC3\xA9"},
        {"UTF-7", "caf+AOk- +IKw-", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"cp1252", "\x80 \x93", "\xE2\x82\xAC \xE2\x80\x9C"},
        {"x-cp1252", "\x80", "\xE2\x82\xAC"},
        {"x-cp1251", "\xCF", "\xD0\x9F"},
        {"CP1250", "\x8A", "\xC5\xA0"},
        {"latin1", "caf\xE9", "caf\xC3\xA9"},
        // Bytes the set does not hold still become question marks.
        {"UTF-16LE", std::string("\x00\xDC\x41\x00", 4), "?A"},
        // Names that are not plain charset labels are not asked for.
        {"UTF-8//IGNORE", "A\xE9", "A?"},
        {"../../tmp/x", "A\xE9", "A?"},
        {"no-such-set", "A\xE9", "A?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        EXPECT_EQ(ToUtf8(c.bytes, c.charset), c.utf8);
    }
    // The canonical sets are unchanged: their own tables and question marks.
    EXPECT_EQ(CanonicalCharset("cp1252"), nullptr);
    EXPECT_EQ(ToUtf8("\x81", "windows-1252"), "?");
    EXPECT_EQ(ToUtf8("A\xE9", "us-ascii"), "A?");
    // And the encoding direction serves the same sets.
    std::string out;
    EXPECT_TRUE(FromUtf8("\xC3\xA9" + euro, "UTF-16LE", out));
    EXPECT_EQ(out, std::string("\xE9\x00\xAC\x20", 4));
    out.clear();
    EXPECT_FALSE(FromUtf8("\xE0\xB8\x81", "x-cp1252", out));
    EXPECT_EQ(out, "?");
}

TEST(CoreCharset, LimitsNeverCutACharacter)
{
    std::string out = "x";
    ToUtf8("\xE9\xE9\xE9", "ISO-8859-1", out, 5);
    EXPECT_EQ(out, "x\xC3\xA9\xC3\xA9");
    std::string encoded;
    EXPECT_FALSE(FromUtf8("\xE6\x97\xA5\xE6\x9C\xAC", "Shift-JIS", encoded, 3));
    EXPECT_EQ(encoded, "\x93\xFA");
}

TEST(CoreCharset, FromUtf8)
{
    struct Case {
        const char* charset;
        const char* utf8;
        std::string bytes;
        bool representable;
    };
    const Case cases[] = {
        {"us-ascii", "plain", "plain", true},
        {"us-ascii", "caf\xC3\xA9", "caf?", false},
        {"ISO-8859-1", "caf\xC3\xA9", "caf\xE9", true},
        {"ISO-8859-1", "\xE2\x82\xAC", "?", false},
        {"windows-1252", "\xE2\x82\xAC", "\x80", true},
        {"KOI8-U", "\xD1\x97", "\xA7", true},
        {"utf-8", "\xE2\x82\xAC", "\xE2\x82\xAC", true},
        {"utf-8", "\xC0\xAF", "\xC0\xAF", false},
        {"Shift-JIS", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\x93\xFA\x96\x7B\x8C\xEA", true},
        {"ISO-2022-JP", "\xE6\x97\xA5", "\x1B$BF|\x1B(B", true},
        {"EUC-JP", "\xE3\x80\x9C", "\xA1\xC1", true},
        {"gb2312", "\xED\x95\x9C", "?", false},
        // ASCII goes over in words of eight: letters on either side of a
        // word's end, at the text's end, and bad bytes among them.
        {"ISO-8859-1", "1234567\xC3\xA9", "1234567\xE9", true},
        {"ISO-8859-1", "12345678\xC3\xA9", "12345678\xE9", true},
        {"ISO-8859-1", "12345678abcdefgh", "12345678abcdefgh", true},
        {"ISO-8859-1", "\xC3\xA9" "12345678x", "\xE9" "12345678x", true},
        {"ISO-8859-1", "1234567\xC3", "1234567?", false},
        {"ISO-8859-1", "abcdefgh\xFFijklmnop\xE2\x82\xAC", "abcdefgh?ijklmnop?", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + c.utf8);
        std::string out;
        EXPECT_EQ(FromUtf8(c.utf8, c.charset, out), c.representable);
        EXPECT_EQ(out, c.bytes);
    }
}

bool PeerHasCharset(const char* charset)
{
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

// The C library's own decoder, as the peer that reads what we encode.
bool PeerDecode(const std::string& bytes, const char* charset, std::string& utf8)
{
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> buffer(bytes.size() * 4 + 16);
    char* inp = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* outp = buffer.data();
    size_t outLeft = buffer.size();
    const bool ok = iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) &&
                    iconv(cd, nullptr, nullptr, &outp, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    utf8.assign(buffer.data(), buffer.size() - outLeft);
    return ok;
}

// Whether a stateful text ends in its initial (ASCII) state.
bool EndsInInitialState(const std::string& bytes)
{
    const size_t escape = bytes.rfind('\x1B');
    const bool jpAscii = escape == std::string::npos || bytes.compare(escape, 3, "\x1B(B") == 0 ||
                         bytes.compare(escape, 4, "\x1B$)C") == 0;
    const size_t so = bytes.rfind('\x0E');
    const size_t si = bytes.rfind('\x0F');
    const bool krAscii = so == std::string::npos || (si != std::string::npos && si > so);
    return jpAscii && krAscii;
}

// A character the stateful set cannot hold becomes a question mark that
// reads as one, wherever it stands, and every text ends back in ASCII.
TEST(CoreCharset, StatefulEncodingEndsEveryRunInTheInitialState)
{
    const std::string thai = "\xE0\xB8\x81";  // in neither set
    const std::string euro = "\xE2\x82\xAC";  // not in ISO-2022-JP
    const std::string nichi = "\xE6\x97\xA5";
    const std::string hon = "\xE6\x9C\xAC";
    const std::string han = "\xED\x95\x9C";
    struct Case {
        const char* charset;
        std::string text;
        std::string readBack;
    };
    const Case cases[] = {
        {"ISO-2022-JP", nichi + euro + "a", nichi + "?a"},
        {"ISO-2022-JP", nichi + euro, nichi + "?"},
        {"ISO-2022-JP", euro + nichi + hon, "?" + nichi + hon},
        {"ISO-2022-JP", "x" + nichi + thai + hon + "y" + thai, "x" + nichi + "?" + hon + "y?"},
        {"ISO-2022-JP", thai + thai + nichi + thai + thai, "??" + nichi + "??"},
        {"ISO-2022-JP", "ab" + nichi + "\r\n" + hon + thai, "ab" + nichi + "\r\n" + hon + "?"},
        {"ISO-2022-KR", han + thai + "a", han + "?a"},
        {"ISO-2022-KR", han + thai, han + "?"},
        {"ISO-2022-KR", thai + han + "b" + han, "?" + han + "b" + han},
        {"ISO-2022-KR", "a" + han + thai + thai + han + thai, "a" + han + "??" + han + "?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + c.text);
        std::string encoded;
        EXPECT_FALSE(FromUtf8(c.text, c.charset, encoded));
        EXPECT_TRUE(EndsInInitialState(encoded));
        if (!PeerHasCharset(c.charset)) GTEST_SKIP() << "iconv lacks " << c.charset;
        std::string peer;
        EXPECT_TRUE(PeerDecode(encoded, c.charset, peer));
        EXPECT_EQ(peer, c.readBack);
        EXPECT_EQ(ToUtf8(encoded, c.charset), c.readBack);
    }
    std::string clean;
    EXPECT_TRUE(FromUtf8(nichi + hon, "ISO-2022-JP", clean));
    EXPECT_TRUE(EndsInInitialState(clean));
}

// Every mapped byte of every table goes to UTF-8 and back unchanged.
TEST(CoreCharset, SingleByteTablesRoundTrip)
{
    const char* sets[] = {
        "ISO-8859-1",   "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-5",
        "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-9",   "ISO-8859-10",
        "ISO-8859-11",  "ISO-8859-13",  "ISO-8859-14",  "ISO-8859-15",  "ISO-8859-16",
        "IBM866",       "cp866",        "windows-874",  "KOI8-R",       "KOI8-U",
        "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
        "windows-1255", "windows-1256", "windows-1257", "windows-1258"};
    for (const char* set : sets) {
        SCOPED_TRACE(set);
        ASSERT_TRUE(HasSingleByteTable(set));
        int mapped = 0;
        for (int b = 0; b < 256; ++b) {
            const std::string byte(1, static_cast<char>(b));
            const std::string utf8 = ToUtf8(byte, set);
            if (utf8 == "?" && b != '?') continue;
            ++mapped;
            std::string back;
            EXPECT_TRUE(FromUtf8(utf8, set, back)) << b;
            EXPECT_EQ(back, byte) << b;
        }
        EXPECT_GE(mapped, 128 + 64);
    }
    EXPECT_FALSE(HasSingleByteTable("Shift-JIS"));
}

}  // namespace
}  // namespace tsrx
