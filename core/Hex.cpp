/*
 * Turns bytes into two hex digits each, high nibble first, and parses such text back, accepting
 * either letter case.
 */
#include "core/Hex.h"

namespace tsrx {

std::string HexEncode(std::string_view bytes, bool upperCase)
{
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

namespace {
int Digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool HexDecode(std::string_view text, std::string& bytes)
{
    if (text.size() % 2) return false;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = Digit(text[i]), lo = Digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi << 4 | lo);
    }
    // The result is built in a local string and appended only here, so a bad digit midway leaves
    // the caller's bytes untouched; earlier content is kept, not replaced.
    bytes += out;
    return true;
}

}  // namespace tsrx
