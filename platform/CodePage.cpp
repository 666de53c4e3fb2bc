/*
 * Maps Windows code-page numbers to charset names and converts text between named charsets.
 * kCodePages gives each code page its web name and the C library's conversion name, and kAliases
 * sends other spellings to a code page of that table. Every conversion resolves its charsets with
 * SystemName and passes through UTF-8. UTF-16 is handled in-house by byte pairs, and other
 * charsets are left to ConvertSystemCharset. A charset that resolves nowhere fails with
 * E_INVALIDARG, while a lossy conversion from Unicode gives S_FALSE.
 */
#include "platform/CodePage.h"

#include <strings.h>

#include "core/Charset.h"
#include "core/ErrorText.h"
#include "core/STUTF8.h"
#include "core/Unicode.h"

namespace tsrx::platform {

namespace {

// Several rows may share a webCharset or systemName. So "iso-2022-jp" resolves to 50220, while
// ByCodePage(50222) still answers "iso-2022-jp".
struct CodePageInfo {
    uint32_t codePage;
    const char* webCharset;  // the name the system gives the code page
    const char* systemName;  // the C library's name for the conversion
};

// The published Windows code-page numbers. The first row of a charset name
// gives its code page.
constexpr CodePageInfo kCodePages[] = {
    {20127, "us-ascii", "ASCII"},
    {28591, "iso-8859-1", "ISO-8859-1"},
    {28592, "iso-8859-2", "ISO-8859-2"},
    {28593, "iso-8859-3", "ISO-8859-3"},
    {28594, "iso-8859-4", "ISO-8859-4"},
    {28595, "iso-8859-5", "ISO-8859-5"},
    {28596, "iso-8859-6", "ISO-8859-6"},
    {28597, "iso-8859-7", "ISO-8859-7"},
    {28598, "iso-8859-8", "ISO-8859-8"},
    {38598, "iso-8859-8-i", "ISO-8859-8"},
    {28599, "iso-8859-9", "ISO-8859-9"},
    {28603, "iso-8859-13", "ISO-8859-13"},
    {28605, "iso-8859-15", "ISO-8859-15"},
    {874, "windows-874", "CP874"},
    {1250, "windows-1250", "CP1250"},
    {1251, "windows-1251", "CP1251"},
    {1252, "windows-1252", "CP1252"},
    {1253, "windows-1253", "CP1253"},
    {1254, "windows-1254", "CP1254"},
    {1255, "windows-1255", "CP1255"},
    {1256, "windows-1256", "CP1256"},
    {1257, "windows-1257", "CP1257"},
    {1258, "windows-1258", "CP1258"},
    {866, "cp866", "CP866"},
    {20866, "koi8-r", "KOI8-R"},
    {21866, "koi8-u", "KOI8-U"},
    {932, "shift_jis", "CP932"},
    {50220, "iso-2022-jp", "ISO-2022-JP"},
    {50221, "csISO2022JP", "ISO-2022-JP"},
    {50222, "iso-2022-jp", "ISO-2022-JP"},
    {51932, "euc-jp", "EUC-JP"},
    {20932, "euc-jp", "EUC-JP"},
    {936, "gb2312", "GBK"},
    {51936, "euc-cn", "GBK"},
    {52936, "hz-gb-2312", "HZ"},
    {54936, "gb18030", "GB18030"},
    {950, "big5", "CP950"},
    {51950, "euc-tw", "EUC-TW"},
    {949, "ks_c_5601-1987", "CP949"},
    {51949, "euc-kr", "CP949"},
    {50225, "iso-2022-kr", "ISO-2022-KR"},
    {65001, "utf-8", "UTF-8"},
    {65000, "utf-7", "UTF-7"},
    {1200, "unicode", "UTF-16LE"},
    {1201, "unicodeFFFE", "UTF-16BE"},
    {437, "IBM437", "CP437"},
    {850, "ibm850", "CP850"},
    {852, "ibm852", "CP852"},
    {10000, "macintosh", "MACINTOSH"},
};

// Other spellings met in mail: the core's canonical names and aliases.
struct CharsetAlias {
    const char* name;
    uint32_t codePage;
};

// Aliases are tried only after no row of kCodePages matches, so they never override a table name.
// Each alias names a code page present in kCodePages, so ByCodePage finds its row.
constexpr CharsetAlias kAliases[] = {
    {"ascii", 20127},    {"latin1", 28591},      {"Shift-JIS", 932}, {"sjis", 932},
    {"x-sjis", 932},     {"cp932", 932},         {"GBK", 936},       {"x-gbk", 936},
    {"cp936", 936},      {"cp949", 949},         {"ks_c_5601", 949}, {"cp950", 950},
    {"x-euc-tw", 51950}, {"IBM866", 866},        {"koi8-ru", 21866}, {"utf8", 65001},
    {"utf-16", 1200},    {"utf-16le", 1200},     {"utf-16be", 1201}, {"ISO-8859-11", 874},
    {"tis-620", 874},    {"x-mac-roman", 10000},
};

// Lengths must match and case is ignored, so "UTF-8" equals "utf-8" but "utf-8x" matches nothing.
bool SameName(std::string_view a, const char* b)
{
    return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

const CodePageInfo* ByCodePage(uint32_t codePage)
{
    for (const CodePageInfo& info : kCodePages)
        if (info.codePage == codePage) return &info;
    return nullptr;
}

// An empty charset matches nothing, since every table name has at least one character.
const CodePageInfo* ByCharset(std::string_view charset)
{
    for (const CodePageInfo& info : kCodePages)
        if (SameName(charset, info.webCharset)) return &info;
    for (const CharsetAlias& alias : kAliases)
        if (SameName(charset, alias.name)) return ByCodePage(alias.codePage);
    return nullptr;
}

// The C library's name of a charset; sets without a code page but known to
// the core (ISO-8859-10, -14, -16) and names the C library knows directly
// are accepted too.
const char* SystemName(std::string_view charset, std::string& storage)
{
    // For table names the returned pointer is static. For other names it points into storage,
    // which must outlive its use.
    if (const CodePageInfo* info = ByCharset(charset)) return info->systemName;
    if (charset.empty()) return nullptr;
    storage.assign(charset);
    std::string probe;
    // Converting empty input is a probe that succeeds only when the C library accepts the name. A
    // name such as "ISO-8859-10" is then returned as written.
    if (!ConvertSystemCharset("UTF-8", storage.c_str(), "", probe)) return nullptr;
    return storage.c_str();
}

bool IsUtf16(const char* systemName, bool& bigEndian)
{
    // Only these two exact system names take the in-house path; "utf-16" reaches it through its
    // alias to 1200.
    bigEndian = std::string_view(systemName) == "UTF-16BE";
    return bigEndian || std::string_view(systemName) == "UTF-16LE";
}

std::u16string Units(std::string_view bytes, bool bigEndian)
{
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // A trailing odd byte is dropped: little-endian bytes 41 00 42 give the single unit u'A'.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        units += static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    }
    return units;
}

std::string Bytes(std::u16string_view units, bool bigEndian)
{
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t c : units) {
        // Low byte first unless bigEndian: u'A' becomes 41 00, or 00 41 big-endian.
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        bytes += bigEndian ? hi : lo;
        bytes += bigEndian ? lo : hi;
    }
    return bytes;
}

// Every conversion goes through UTF-8, so that a character without a
// mapping is skipped whole whatever the width of its source form.
bool SystemToUtf8(const char* from, std::string_view bytes, std::string& utf8)
{
    bool bigEndian = false;
    if (IsUtf16(from, bigEndian)) {
        // The units are converted without a validity test, so this path always reports success.
        utf8 = Utf16ToUtf8(Units(bytes, bigEndian));
        return true;
    }
    return ConvertSystemCharset("UTF-8", from, bytes, utf8);
}

bool Utf8ToSystem(const char* to, std::string_view utf8, std::string& out)
{
    bool bigEndian = false;
    if (IsUtf16(to, bigEndian)) {
        out += Bytes(Utf8ToUtf16(utf8), bigEndian);
        // The bytes are appended even for invalid UTF-8; the result only reports whether the input
        // was valid, which callers turn into S_FALSE.
        return IsValidUtf8(utf8);
    }
    return ConvertSystemCharset(to, "UTF-8", utf8, out);
}

}  // namespace

CMMLang::CMMLang() : settings_(RegRoot::CurrentUser) {}

CMMLang::CMMLang(CRegistry settings) : settings_(std::move(settings)) {}

HRESULT CMMLang::GetCodepageInfo(uint32_t codePage, std::string& charset) const
{
    const CodePageInfo* info = ByCodePage(codePage);
    if (!info) return Fail(E_INVALIDARG, "unknown code page " + std::to_string(codePage));
    charset = info->webCharset;
    return S_OK;
}

HRESULT CMMLang::GetCharsetCnvInfo(std::string_view charset, uint32_t& codePage) const
{
    // Delegates to the free function, so it accepts the same spellings and never reads settings_.
    return MMFromCharset2Codepage(charset, codePage);
}

uint32_t CMMLang::GetDefaultANSIPage() const
{
    uint32_t codePage = kDefaultAnsiCodePage;
    // codePage starts at the default, so a read that leaves it untouched yields 1252. A stored
    // 65001 is kept, while a stored 12345, absent from kCodePages, becomes 1252.
    settings_.ReadDword(kCodePageSettingsKey, kAnsiCodePageValue, codePage);
    // A code page we cannot convert would garble every narrow string.
    if (!ByCodePage(codePage)) codePage = kDefaultAnsiCodePage;
    return codePage;
}

HRESULT MMFromCharset2Codepage(std::string_view charset, uint32_t& codePage)
{
    const CodePageInfo* info = ByCharset(charset);
    if (!info) return Fail(E_INVALIDARG, "unknown charset \"" + std::string(charset) + "\"");
    codePage = info->codePage;
    return S_OK;
}

HRESULT MMConvert2Unicode(std::string_view charset, std::string_view bytes, std::u16string& text)
{
    std::string storage;
    const char* name = SystemName(charset, storage);
    if (!name) return Fail(E_INVALIDARG, "unknown charset \"" + std::string(charset) + "\"");
    std::string utf8;
    // The read's result is not used, so a charset that resolves always ends in S_OK here.
    SystemToUtf8(name, bytes, utf8);
    text = Utf8ToUtf16(utf8);
    return S_OK;
}

HRESULT MMConvertFromUnicode(std::u16string_view text, std::string_view charset, std::string& bytes)
{
    std::string storage;
    const char* name = SystemName(charset, storage);
    if (!name) return Fail(E_INVALIDARG, "unknown charset \"" + std::string(charset) + "\"");
    // bytes is cleared first because Utf8ToSystem appends.
    bytes.clear();
    return Utf8ToSystem(name, Utf16ToUtf8(text), bytes) ? S_OK : S_FALSE;
}

HRESULT MMConvertCharset(std::string_view fromCharset, std::string_view toCharset,
                         std::string_view bytes, std::string& out)
{
    std::string fromStorage, toStorage;
    const char* from = SystemName(fromCharset, fromStorage);
    const char* to = SystemName(toCharset, toStorage);
    // When both names fail, the message names fromCharset.
    if (!from || !to)
        return Fail(E_INVALIDARG,
                    "unknown charset \"" + std::string(from ? toCharset : fromCharset) + "\"");
    std::string utf8;
    const bool read = SystemToUtf8(from, bytes, utf8);
    out.clear();
    // Utf8ToSystem runs before read is tested, so out is filled even after a lossy read; S_OK
    // needs both steps to have succeeded.
    return Utf8ToSystem(to, utf8, out) && read ? S_OK : S_FALSE;
}

}  // namespace tsrx::platform
