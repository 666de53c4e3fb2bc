/*
 * Converts text between UTF-8, UTF-16 and the client's narrow ANSI code page. UTF-8 is decoded
 * here byte by byte, while UTF-16 to UTF-8 and string length go straight to the core Unicode
 * helpers. Narrow text goes through the platform converter for the code page that AnsiCharset
 * reads once and caches. When that page is windows-1252, or the converter fails, a built-in table
 * does the work: it covers bytes 0x80..0x9F, and every other byte is taken as Latin-1.
 */
#include "mapi/host/Utf16.h"

#include "core/Unicode.h"
#include "mapi/Log.h"
#include "platform/CodePage.h"

namespace tsrx::host {

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        // The lead byte sets the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx
        // is 4, while a stray continuation byte or 0xF8 and above gives 0.
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        // An invalid lead byte, or a sequence cut off by the end of the text, emits U+FFFD and
        // advances one byte, so the next bytes are tried again as leads.
        if (len == 0 || i + len > text.size()) {
            ++i;
        } else {
            // 0x7F >> len keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and
            // 0x07 for 4.
            cp = len == 1 ? c : c & (0x7F >> len);
            bool ok = true;
            for (size_t k = 1; k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(text[i + k]);
                if ((cc & 0xC0) != 0x80) ok = false;
                cp = cp << 6 | (cc & 0x3F);
            }
            // Values below the smallest code point for their length are overlong. These,
            // surrogates, values above U+10FFFF and bad continuation bytes each become one U+FFFD,
            // and only the lead byte is consumed.
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
                cp = 0xFFFD;
                ++i;
            } else {
                i += len;
            }
        }
        // For a code point above the BMP such as U+1F600: 0x1F600 - 0x10000 = 0xF600, so the high
        // surrogate is 0xD800 + 0x3D = 0xD83D and the low one is 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) { return tsrx::Utf16ToUtf8(text); }

size_t WideLength(const char16_t* text) { return Utf16Length(text); }

}  // namespace tsrx::host

namespace tsrx::host {

namespace {
// windows-1252 bytes 0x80..0x9F; the rest equals Latin-1. Undefined bytes
// map to themselves, as Windows does.
constexpr char16_t kHigh1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The client's ANSI code page, read once: narrow strings are in it.
const std::string& AnsiCharset()
{
    // The static is initialised on first use only, so a failed lookup leaves windows-1252 in place
    // for the rest of the process.
    static const std::string charset = [] {
        platform::CMMLang lang;
        std::string name;
        if (TSRX_FAILED(lang.GetCodepageInfo(lang.GetDefaultANSIPage(), name)))
            name = "windows-1252";
        return name;
    }();
    return charset;
}

bool IsWindows1252(const std::string& charset) { return charset == "windows-1252"; }

std::u16string Windows1252ToWide(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        out.push_back(u >= 0x80 && u < 0xA0 ? kHigh1252[u - 0x80] : char16_t(u));
    }
    return out;
}

std::string WideToWindows1252(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        // ASCII and U+00A0..U+00FF map to one byte each. Anything else is searched for in the
        // table, so a character outside it, U+0080 included, comes out as '?'.
        if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char mapped = '?';
        for (int i = 0; i < 32; ++i)
            if (kHigh1252[i] == c) mapped = static_cast<char>(0x80 + i);
        out.push_back(mapped);
    }
    return out;
}

}  // namespace

std::u16string AnsiToWide(std::string_view text)
{
    const std::string& charset = AnsiCharset();
    std::u16string out;
    // The table serves both windows-1252 itself and any failed platform conversion.
    if (IsWindows1252(charset) || TSRX_FAILED(platform::MMConvert2Unicode(charset, text, out)))
        return Windows1252ToWide(text);
    return out;
}

std::string WideToAnsi(std::u16string_view text)
{
    const std::string& charset = AnsiCharset();
    std::string out;
    if (IsWindows1252(charset) || TSRX_FAILED(platform::MMConvertFromUnicode(text, charset, out)))
        return WideToWindows1252(text);
    return out;
}

}  // namespace tsrx::host
