#pragma once
// UTF-8 and UTF-16 between each other. Decoding rejects over-long forms,
// surrogates encoded in UTF-8 and values above U+10FFFF.
#include <cstdint>
#include <string>
#include <string_view>

namespace tsrx {

void AppendUtf8(char32_t codePoint, std::string& out);
// Reads one character at text[pos]; advances pos. False on a malformed
// sequence (pos then moves past its first byte). Inline: the encoders call
// it once per character.
inline bool NextUtf8(std::string_view text, size_t& pos, char32_t& codePoint)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        codePoint = lead;
        ++pos;
        return true;
    }
    int length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return false;
    }
    if (pos + static_cast<size_t>(length) > text.size()) {
        ++pos;
        return false;
    }
    for (int i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + static_cast<size_t>(i));
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return false;
        }
        c = c << 6 | (b & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return false;
    }
    codePoint = c;
    pos += static_cast<size_t>(length);
    return true;
}

bool IsValidUtf8(std::string_view text);
// Malformed input becomes U+FFFD, lone surrogates too.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// The units of a zero-terminated UTF-16 string before its terminator.
size_t Utf16Length(const char16_t* text);
// A zero-terminated string, as MAPI keeps them.
inline std::string Utf16ToUtf8(const char16_t* text)
{
    return Utf16ToUtf8(std::u16string_view(text, Utf16Length(text)));
}
// The longest prefix of at most `limit` bytes that ends on a character
// boundary.
size_t Utf8PrefixLength(std::string_view text, size_t limit);

}  // namespace tsrx
