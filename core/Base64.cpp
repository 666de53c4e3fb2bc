#include "core/Base64.h"

#include <array>

namespace tsrx {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kSkip = 64;
constexpr uint8_t kStop = 65;

constexpr std::array<uint8_t, 256> MakeDecodeTable()
{
    std::array<uint8_t, 256> table{};
    for (auto& v : table)
        v = kSkip;
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    table['='] = kStop;
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

size_t Base64Encode(const uint8_t* bytes, size_t length, char* out)
{
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[v >> 12 & 63];
        *o++ = kAlphabet[v >> 6 & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (i < length) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (i + 1 < length) v |= uint32_t(bytes[i + 1]) << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[v >> 12 & 63];
        *o++ = i + 1 < length ? kAlphabet[v >> 6 & 63] : '=';
        *o++ = '=';
    }
    return static_cast<size_t>(o - out);
}

size_t Base64Decode(const char* text, size_t length, uint8_t* out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + length;
    uint8_t* o = out;
    for (;;) {
        // Whole groups of four alphabet characters: the common case.
        while (end - p >= 4) {
            const uint32_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]],
                           d = kDecode[p[3]];
            if ((a | b | c | d) >= 64) break;
            const uint32_t v = a << 18 | b << 12 | c << 6 | d;
            o[0] = static_cast<uint8_t>(v >> 16);
            o[1] = static_cast<uint8_t>(v >> 8);
            o[2] = static_cast<uint8_t>(v);
            o += 3;
            p += 4;
        }
        // One group across skipped characters, or the tail.
        uint32_t v = 0;
        int n = 0;
        while (p < end && n < 4) {
            const uint8_t d = kDecode[*p];
            if (d == kStop) break;
            ++p;
            if (d == kSkip) continue;
            v = v << 6 | d;
            ++n;
        }
        if (n == 4) {
            o[0] = static_cast<uint8_t>(v >> 16);
            o[1] = static_cast<uint8_t>(v >> 8);
            o[2] = static_cast<uint8_t>(v);
            o += 3;
            continue;
        }
        if (n >= 2) *o++ = static_cast<uint8_t>(v >> (6 * n - 8));
        if (n == 3) *o++ = static_cast<uint8_t>(v >> 2);
        return static_cast<size_t>(o - out);
    }
}

void Base64Encode(std::string_view bytes, std::string& out)
{
    const size_t start = out.size();
    out.resize(start + Base64EncodedLength(bytes.size()));
    Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.data() + start);
}

void Base64Decode(std::string_view text, std::string& out)
{
    const size_t start = out.size();
    out.resize(start + Base64DecodedCapacity(text.size()));
    const size_t n =
        Base64Decode(text.data(), text.size(), reinterpret_cast<uint8_t*>(out.data() + start));
    out.resize(start + n);
}

std::string Base64Encode(std::string_view bytes)
{
    std::string out;
    Base64Encode(bytes, out);
    return out;
}

std::string Base64Decode(std::string_view text)
{
    std::string out;
    Base64Decode(text, out);
    return out;
}

}  // namespace tsrx
