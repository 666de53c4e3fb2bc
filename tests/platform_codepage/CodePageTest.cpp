/*
 * Checks the code-page layer: mapping code-page numbers to charset names and back through CMMLang,
 * and resolving other spellings with MMFromCharset2Codepage. It also covers choosing the default
 * ANSI page from a registry setting and converting bytes to and from UTF-16. Failures return
 * E_INVALIDARG and leave a message readable through ErrorText.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "core/ErrorText.h"
#include "platform/CodePage.h"

namespace tsrx::platform {
namespace {

TEST(PlatformCodePage, CodePagesAndCharsetNames)
{
    struct Case {
        uint32_t codePage;
        const char* charset;
    };
    const Case cases[] = {
        {20127, "us-ascii"},  {28591, "iso-8859-1"},   {1252, "windows-1252"},
        {65001, "utf-8"},     {50220, "iso-2022-jp"},  {932, "shift_jis"},
        {936, "gb2312"},      {949, "ks_c_5601-1987"}, {950, "big5"},
        {51932, "euc-jp"},    {20866, "koi8-r"},       {21866, "koi8-u"},
        {874, "windows-874"}, {28605, "iso-8859-15"},  {51949, "euc-kr"},
    };
    CMMLang lang(CRegistry(testing::TempDir() + "/codepage_unused.reg"));
    // Each case must map both ways, so a name must lead back to exactly the number it came from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        std::string charset;
        ASSERT_EQ(lang.GetCodepageInfo(c.codePage, charset), S_OK);
        EXPECT_EQ(charset, c.charset);
        uint32_t back = 0;
        ASSERT_EQ(lang.GetCharsetCnvInfo(c.charset, back), S_OK);
        EXPECT_EQ(back, c.codePage);
    }
}

TEST(PlatformCodePage, SpellingsAndUnknowns)
{
    struct Case {
        const char* charset;
        uint32_t codePage;  // 0: unknown
    };
    // Lookup ignores case and accepts forms such as a hyphen for the underscore, "x-" and "cp"
    // prefixes, and other aliases.
    const Case cases[] = {
        {"Shift-JIS", 932}, {"SHIFT_JIS", 932}, {"x-gbk", 936},
        {"cp949", 949},     {"KOI8-RU", 21866}, {"UTF-8", 65001},
        {"IBM866", 866},    {"no-such-set", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        uint32_t codePage = 0;
        const HRESULT hr = MMFromCharset2Codepage(c.charset, codePage);
        // A codePage of 0 marks a name that must be refused.
        if (c.codePage) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(codePage, c.codePage);
        } else {
            EXPECT_EQ(hr, E_INVALIDARG);
            EXPECT_NE(ErrorText().find("unknown charset"), std::string::npos);
        }
    }
    std::string charset;
    EXPECT_EQ(CMMLang(CRegistry(testing::TempDir() + "/x.reg")).GetCodepageInfo(12345, charset),
              E_INVALIDARG);
    // The message carries the rejected number.
    EXPECT_EQ(ErrorText(), "unknown code page 12345");
}

TEST(PlatformCodePage, DefaultAnsiPageComesFromTheSetting)
{
    // Other builds may run the same test at once.
    const std::string path =
        testing::TempDir() + "/codepage_setting_" + std::to_string(getpid()) + ".reg";
    // Removing the file first means the first check sees no stored setting and gets 1252.
    std::remove(path.c_str());
    CRegistry settings(path);
    EXPECT_EQ(CMMLang(settings).GetDefaultANSIPage(), 1252u);
    // Each check builds a new CMMLang over the same settings, so a stored Dword of 1251 shows up
    // in the next one.
    ASSERT_EQ(settings.SetValue(kCodePageSettingsKey, "AnsiCodePage", RegValue::Dword(1251)), S_OK);
    EXPECT_EQ(CMMLang(settings).GetDefaultANSIPage(), 1251u);
    // A code page that cannot be converted falls back to the default.
    ASSERT_EQ(settings.SetValue(kCodePageSettingsKey, "AnsiCodePage", RegValue::Dword(4)), S_OK);
    EXPECT_EQ(CMMLang(settings).GetDefaultANSIPage(), 1252u);
    // The same kind of number stored as text is not used; the fallback 1252 comes back.
    ASSERT_EQ(settings.SetValue(kCodePageSettingsKey, "AnsiCodePage", RegValue::Text("932")), S_OK);
    EXPECT_EQ(CMMLang(settings).GetDefaultANSIPage(), 1252u);
    // The per-process file is removed again so later runs start without a setting.
    std::remove(path.c_str());
}

TEST(PlatformCodePage, ConvertsToAndFromUtf16)
{
    struct Case {
        const char* charset;
        std::string bytes;
        std::u16string text;
    };
    const Case cases[] = {
        {"windows-1252", "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
        {"shift_jis", "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
        {"iso-2022-jp", "\x1B$BF|K\\\x1B(B", u"\u65E5\u672C"},
        {"ks_c_5601-1987", "\xC7\xD1", u"\uD55C"},
        {"utf-8", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"unicode", std::string("A\0\x3D\xD8\x00\xDE", 6), u"A\U0001F600"},
        {"koi8-u", "\xA7", u"\u0457"},
        {"ISO-8859-16", "\xA1", u"\u0104"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        std::u16string text;
        // Each case must round trip: bytes to UTF-16 give the text, and that text back gives the
        // same bytes.
        ASSERT_EQ(MMConvert2Unicode(c.charset, c.bytes, text), S_OK);
        EXPECT_EQ(text, c.text);
        std::string bytes;
        EXPECT_EQ(MMConvertFromUnicode(c.text, c.charset, bytes), S_OK);
        EXPECT_EQ(bytes, c.bytes);
    }
}

TEST(PlatformCodePage, UnmappableCharactersBecomeQuestionMarks)
{
    std::u16string text;
    ASSERT_EQ(MMConvert2Unicode("shift_jis", "a\x81\x20z", text), S_OK);
    // The byte the decoder cannot use becomes one ?, decoding carries on with the rest, and the
    // call still returns S_OK.
    EXPECT_EQ(text, u"a? z");
    std::string bytes;
    // Encoding reports lost characters with S_FALSE; each unencodable character, including the one
    // outside the 16-bit range, becomes a single ?, so four characters give four bytes.
    EXPECT_EQ(MMConvertFromUnicode(u"\u65E5x\U0001F600y", "windows-1252", bytes), S_FALSE);
    EXPECT_EQ(bytes, "?x?y");
    // MMConvertCharset converts directly between two charsets without the caller handling UTF-16.
    EXPECT_EQ(MMConvertCharset("utf-8", "iso-8859-1", "caf\xC3\xA9", bytes), S_OK);
    EXPECT_EQ(bytes, "caf\xE9");
    // An unknown charset name is refused before any conversion.
    EXPECT_EQ(MMConvert2Unicode("no-such-set", "x", text), E_INVALIDARG);
}

}  // namespace
}  // namespace tsrx::platform
