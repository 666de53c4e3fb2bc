#include "core/QuotedPrintable.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tsrx {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Hex digit values; 0xFF: not a hex digit.
constexpr std::array<uint8_t, 256> MakeHexTable()
{
    std::array<uint8_t, 256> table{};
    for (auto& v : table)
        v = 0xFF;
    for (int i = 0; i < 10; ++i)
        table[static_cast<size_t>('0' + i)] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        table[static_cast<size_t>('A' + i)] = static_cast<uint8_t>(10 + i);
        table[static_cast<size_t>('a' + i)] = static_cast<uint8_t>(10 + i);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kHex = MakeHexTable();

bool MustEncode(unsigned char c) { return c == '=' || c >= 127 || (c < 32 && c != '\t'); }

// Copies the bytes before the next '=' (or the end) from p to o, eight at a
// time: each word is stored whole, and the first '=' in it found by the
// zero-byte test on the word xor '=' in every byte.
inline void CopyToEquals(const char*& p, const char* end, char*& o)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        std::memcpy(o, &word, 8);
        const uint64_t x = word ^ (kOnes * '=');
        const uint64_t found = (x - kOnes) & ~x & (kOnes << 7);
        if (found) {
            const size_t k = static_cast<size_t>(std::countr_zero(found)) / 8;
            p += k;
            o += k;
            return;
        }
        p += 8;
        o += 8;
    }
    for (; p < end && *p != '='; ++p)
        *o++ = *p;
}

// Writes into room reserved up front (the output is never longer than the
// input).
template <bool Underscore> void Decode(std::string_view text, std::string& out)
{
    static_assert(std::endian::native == std::endian::little, "the word scan reads bytes in order");
    const size_t start = out.size();
    out.resize(start + text.size());
    char* o = out.data() + start;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        if constexpr (Underscore) {
            for (; p < end && *p != '='; ++p)
                *o++ = *p == '_' ? ' ' : *p;
        } else {
            CopyToEquals(p, end, o);
        }
        if (p == end) break;
        // At "=": a byte, a soft line break, or itself.
        if (end - p >= 3) {
            const uint8_t hi = kHex[static_cast<unsigned char>(p[1])];
            const uint8_t lo = kHex[static_cast<unsigned char>(p[2])];
            if ((hi | lo) < 16) {
                *o++ = static_cast<char>(hi << 4 | lo);
                p += 3;
                continue;
            }
        }
        if (p + 1 < end && p[1] == '\r') {
            p += 2;
            if (p < end && *p == '\n') ++p;
            continue;
        }
        if (p + 1 < end && p[1] == '\n') {
            p += 2;
            continue;
        }
        *o++ = '=';
        ++p;
    }
    out.resize(static_cast<size_t>(o - out.data()));
}

}  // namespace

size_t QPEncodeLine(std::string_view line, std::string& out, const QPLineOptions& options)
{
    size_t used = 0;
    size_t i = 0;
    const bool fromLine = options.protectFrom && line.substr(0, 5) == "From ";
    for (; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        const bool encode = MustEncode(c) || (i == 0 && fromLine) ||
                            (last && options.protectTrailingSpace && (c == ' ' || c == '\t'));
        const size_t width = encode ? 3 : 1;
        // More input after this character needs room for the soft break.
        if (used + width + (last ? 0 : 1) > options.maxOutput) break;
        if (encode) {
            out += '=';
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 15];
        } else {
            out += static_cast<char>(c);
        }
        used += width;
    }
    return i;
}

std::string QPEncode(std::string_view text, const QPLineOptions& options)
{
    QPLineOptions lineOptions = options;
    // Every piece must take at least one encoded character and a soft break.
    if (lineOptions.maxOutput < 4) lineOptions.maxOutput = 4;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t start = 0;
    for (;;) {
        const size_t lineEnd = text.find("\r\n", start);
        std::string_view line = text.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        for (;;) {
            const size_t consumed = QPEncodeLine(line, out, lineOptions);
            if (consumed == line.size()) break;
            out += "=\r\n";
            line.remove_prefix(consumed);
        }
        if (lineEnd == std::string_view::npos) break;
        out += "\r\n";
        start = lineEnd + 2;
    }
    return out;
}

void QPDecode(std::string_view text, std::string& out) { Decode<false>(text, out); }

std::string QPDecode(std::string_view text)
{
    std::string out;
    QPDecode(text, out);
    return out;
}

void QDecode(std::string_view text, std::string& out) { Decode<true>(text, out); }

}  // namespace tsrx
