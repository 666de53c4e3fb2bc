#include "core/QuotedPrintable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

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

// Bytes a line may carry as they are; the rest is written "=XX".
constexpr std::array<bool, 256> MakeLiteralTable()
{
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<size_t>(c)] = c == '\t' || (c >= 32 && c < 127 && c != '=');
    return table;
}

constexpr std::array<bool, 256> kLiteral = MakeLiteralTable();

// The most one piece of a line can write: never more than the limit, nor
// more than three characters a byte.
constexpr size_t MaxPieceOutput(size_t maxOutput, size_t lineBytes)
{
    return std::min(maxOutput, 3 * lineBytes);
}

// The high bit of each of eight bytes that is not printable ASCII other
// than "=" (a tab, plain too, is left to the byte-wise test); borrows make
// bits above the first one unreliable, so only the lowest counts.
inline uint64_t NotPrintable(const unsigned char* p)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
    const uint64_t above = ((w + kOnes * (127 - 0x7E)) | w) & kHigh;
    const uint64_t equals = w ^ (kOnes * '=');
    const uint64_t hasEquals = (equals - kOnes) & ~equals & kHigh;
    return below | above | hasEquals;
}

inline char* PutEncoded(char* o, unsigned char c)
{
    o[0] = '=';
    o[1] = kHexUpper[c >> 4];
    o[2] = kHexUpper[c & 15];
    return o + 3;
}

// Encodes as much of one line as fits into out (which holds
// MaxPieceOutput characters); gives the input bytes taken and
// the characters written. Runs of plain bytes that surely fit are copied
// whole; only the bytes around them are judged one by one.
std::pair<size_t, size_t> EncodePiece(std::string_view line, char* out,
                                      const QPLineOptions& options)
{
    const auto* s = reinterpret_cast<const unsigned char*>(line.data());
    const size_t n = line.size();
    const size_t max = options.maxOutput;
    const bool fromLine = options.protectFrom && line.substr(0, 5) == "From ";
    char* o = out;
    size_t used = 0;
    size_t i = 0;
    while (i < n) {
        // Plain bytes before the last one need their own place and the
        // soft break's: while used + 2 <= max, they fit.
        if (max >= used + 2 && !(i == 0 && fromLine)) {
            const size_t stop = std::min(n - 1, i + (max - used - 1));
            size_t j = i;
            while (j + 8 <= stop) {
                const uint64_t bad = NotPrintable(s + j);
                if (!bad) {
                    j += 8;
                    continue;
                }
                j += static_cast<size_t>(std::countr_zero(bad)) / 8;
                break;
            }
            while (j < stop && kLiteral[s[j]])
                ++j;
            std::memcpy(o, s + i, j - i);
            o += j - i;
            used += j - i;
            i = j;
            if (i == n) break;
        }
        const unsigned char c = s[i];
        const bool last = i + 1 == n;
        const bool encode = !kLiteral[c] || (i == 0 && fromLine) ||
                            (last && options.protectTrailingSpace && (c == ' ' || c == '\t'));
        const size_t width = encode ? 3 : 1;
        // More input after this character needs room for the soft break.
        if (used + width + (last ? 0 : 1) > max) break;
        if (encode) {
            o = PutEncoded(o, c);
        } else {
            *o++ = static_cast<char>(c);
        }
        used += width;
        ++i;
    }
    return {i, static_cast<size_t>(o - out)};
}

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
    const size_t start = out.size();
    out.resize(start + MaxPieceOutput(options.maxOutput, line.size()));
    const auto [consumed, written] = EncodePiece(line, out.data() + start, options);
    out.resize(start + written);
    return consumed;
}

std::string QPEncode(std::string_view text, const QPLineOptions& options)
{
    std::string out;
    QPEncode(text, options, out);
    return out;
}

void QPEncode(std::string_view text, const QPLineOptions& options, std::string& out)
{
    QPLineOptions lineOptions = options;
    // Every piece must take at least one encoded character and a soft break.
    if (lineOptions.maxOutput < 4) lineOptions.maxOutput = 4;
    // Room for the longest piece and its line end is made before each
    // piece; the capacity reserved up front makes that a small fill.
    size_t used = out.size();
    out.reserve(used + text.size() + text.size() / 8 + 16);
    size_t start = 0;
    for (;;) {
        const size_t lineEnd = text.find("\r\n", start);
        std::string_view line = text.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        for (;;) {
            out.resize(used + MaxPieceOutput(lineOptions.maxOutput, line.size()) + 3);
            char* o = out.data() + used;
            const auto [consumed, written] = EncodePiece(line, o, lineOptions);
            o += written;
            if (consumed == line.size()) {
                used += written;
                break;
            }
            std::memcpy(o, "=\r\n", 3);
            used += written + 3;
            line.remove_prefix(consumed);
        }
        if (lineEnd == std::string_view::npos) break;
        std::memcpy(out.data() + used, "\r\n", 2);
        used += 2;
        start = lineEnd + 2;
    }
    out.resize(used);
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
