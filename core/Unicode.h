#pragma once
// UTF-8 and UTF-16 between each other. Decoding rejects over-long forms,
// surrogates encoded in UTF-8 and values above U+10FFFF.
#include <cstdint>
#include <string>
#include <string_view>

namespace tsrx {

void AppendUtf8(char32_t codePoint, std::string& out);
// Reads one character at text[pos]; advances pos. False on a malformed
// sequence (pos then moves past its first byte).
bool NextUtf8(std::string_view text, size_t& pos, char32_t& codePoint);
bool IsValidUtf8(std::string_view text);
// Malformed input becomes U+FFFD, lone surrogates too.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// The longest prefix of at most `limit` bytes that ends on a character
// boundary.
size_t Utf8PrefixLength(std::string_view text, size_t limit);

}  // namespace tsrx
