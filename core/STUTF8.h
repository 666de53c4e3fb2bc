#pragma once
// Conversions between the named character sets and UTF-8. Bytes that have
// no mapping become question marks; text that a set cannot hold makes the
// encoding direction report failure. Unknown or missing charset names are
// read as US-ASCII.
#include <cstddef>
#include <string>
#include <string_view>

namespace tsrx {

constexpr size_t kNoLimit = static_cast<size_t>(-1);

// Appends at most `limit` bytes of UTF-8, never cutting a character.
void ToUtf8(std::string_view bytes, std::string_view charset, std::string& out,
            size_t limit = kNoLimit);
std::string ToUtf8(std::string_view bytes, std::string_view charset);

// Appends the text in the charset (at most `limit` bytes); false when some
// character could not be represented (it is written as a question mark) or
// the text is not valid UTF-8.
bool FromUtf8(std::string_view text, std::string_view charset, std::string& out,
              size_t limit = kNoLimit);

// Converts between two charsets named as the C library names them (iconv),
// for sets beyond the canonical ones. Each character that does not convert
// becomes `replacement`; false when any did not or a name is unknown.
bool ConvertSystemCharset(const char* to, const char* from, std::string_view in, std::string& out,
                          std::string_view replacement = "?");

// Whether text in the charset converts: a canonical name, or a set the C
// library knows under that label.
bool CharsetConverts(std::string_view charset);

// Whether the charset has a single-byte table.
bool HasSingleByteTable(std::string_view charset);

}  // namespace tsrx
