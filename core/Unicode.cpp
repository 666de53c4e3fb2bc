#include "core/Unicode.h"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tsrx {

void AppendUtf8(char32_t c, std::string& out)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsValidUtf8(std::string_view text)
{
    size_t pos = 0;
    char32_t c;
    while (pos < text.size())
        if (!NextUtf8(text, pos, c)) return false;
    return true;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c;
        if (!NextUtf8(text, pos, c)) c = 0xFFFD;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

#if defined(__SSE2__)
// Aligned blocks of sixteen bytes never reach into another page, so the
// block that holds the terminator is read whole, bytes past the string
// included; the sanitizers, which judge by bytes, are told so.
__attribute__((no_sanitize("address", "thread"))) size_t Utf16Length(const char16_t* text)
{
    const auto address = reinterpret_cast<uintptr_t>(text);
    if (address % 2) return std::char_traits<char16_t>::length(text);
    const char* block = reinterpret_cast<const char*>(address & ~uintptr_t{15});
    const __m128i zero = _mm_setzero_si128();
    // Units before the string's start do not count. (No helper function
    // here: the sanitizer's exemption would not reach into it.)
    unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(
                         _mm_load_si128(reinterpret_cast<const __m128i*>(block)), zero))) &
                     (~0u << (address & 15));
    while (!found) {
        block += 16;
        found = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), zero)));
    }
    return static_cast<size_t>(block + std::countr_zero(found) -
                               reinterpret_cast<const char*>(text)) /
           2;
}
#else
size_t Utf16Length(const char16_t* text) { return std::char_traits<char16_t>::length(text); }
#endif

std::string Utf16ToUtf8(std::u16string_view text)
{
    // No unit gives more than three bytes (a pair gives four for two), so
    // the output is written into room sized once and trimmed.
    std::string out;
    out.resize(3 * text.size());
    char* o = out.data();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // ASCII runs, the common case, a unit per byte.
        while (i < n && text[i] < 0x80)
            *o++ = static_cast<char>(text[i++]);
        if (i == n) break;
        char32_t c = text[i++];
        if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | c >> 6);
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && i < n && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00);
                *o++ = static_cast<char>(0xF0 | c >> 18);
                *o++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
                *o++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
                *o++ = static_cast<char>(0x80 | (c & 0x3F));
                continue;
            }
            c = 0xFFFD;
        }
        *o++ = static_cast<char>(0xE0 | c >> 12);
        *o++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

size_t Utf8PrefixLength(std::string_view text, size_t limit)
{
    if (limit >= text.size()) return text.size();
    size_t end = limit;
    // Back up over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

}  // namespace tsrx
