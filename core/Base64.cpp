#include "core/Base64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tsrx {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The two characters of every twelve bits.
constexpr std::array<std::array<char, 2>, 4096> MakePairTable()
{
    std::array<std::array<char, 2>, 4096> table{};
    for (size_t v = 0; v < 4096; ++v)
        table[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    return table;
}

constexpr std::array<std::array<char, 2>, 4096> kPairs = MakePairTable();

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

// The four-character decoder: for each position in a group, the bits its
// character gives to the three bytes, laid out as a little-endian word, so
// that one OR of four lookups is the group's bytes. A character outside
// the alphabet sets bit 24, which no byte of the group uses.
constexpr uint32_t kNotInGroup = 1u << 24;

constexpr std::array<uint32_t, 256> MakeGroupTable(int position)
{
    std::array<uint32_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const uint32_t v = kDecode[static_cast<size_t>(c)];
        if (v >= 64) {
            table[static_cast<size_t>(c)] = kNotInGroup;
            continue;
        }
        switch (position) {
        case 0: table[static_cast<size_t>(c)] = v << 2; break;
        case 1: table[static_cast<size_t>(c)] = v >> 4 | (v & 15) << 12; break;
        case 2: table[static_cast<size_t>(c)] = (v >> 2) << 8 | (v & 3) << 22; break;
        default: table[static_cast<size_t>(c)] = v << 16; break;
        }
    }
    return table;
}

constexpr std::array<uint32_t, 256> kGroup0 = MakeGroupTable(0);
constexpr std::array<uint32_t, 256> kGroup1 = MakeGroupTable(1);
constexpr std::array<uint32_t, 256> kGroup2 = MakeGroupTable(2);
constexpr std::array<uint32_t, 256> kGroup3 = MakeGroupTable(3);

inline uint32_t GroupWord(const unsigned char* p)
{
    return kGroup0[p[0]] | kGroup1[p[1]] | kGroup2[p[2]] | kGroup3[p[3]];
}

// Writes the three bytes of a word (and one spare byte, which the next
// group overwrites or the output's slack holds).
inline void PutGroup(uint8_t* o, uint32_t word)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word >> 16), 0};
    std::memcpy(o, bytes, 4);
}

}  // namespace

#if defined(__x86_64__)
namespace {

// Twelve bytes to sixteen characters per step with SSSE3 (the method
// W. Mula published): each three bytes are spread over a 32-bit lane as
// four 6-bit values by shuffles and multiplies, and each value becomes its
// character by adding an offset looked up by the value's range. Reads
// sixteen bytes for every twelve it uses; returns the bytes it encoded.
__attribute__((target("ssse3"))) size_t EncodeWide(const uint8_t* bytes, size_t length, char* out)
{
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i highMask = _mm_set1_epi32(0x0fc0fc00);
    const __m128i highShift = _mm_set1_epi32(0x04000040);
    const __m128i lowMask = _mm_set1_epi32(0x003f03f0);
    const __m128i lowShift = _mm_set1_epi32(0x01000010);
    // Offsets by range: 0..25 (index 13) 'A', 26..51 (0) 'a' - 26,
    // 52..61 (1..10) '0' - 52, 62 (11) '+' - 62, 63 (12) '/' - 63.
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    size_t i = 0;
    for (; i + 16 <= length; i += 12) {
        __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        in = _mm_shuffle_epi8(in, spread);
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, highMask), highShift);
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, lowMask), lowShift);
        const __m128i values = _mm_or_si128(high, low);
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
        range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
        const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 3 * 4), text);
    }
    return i;
}

// The same with AVX2, 24 bytes to 32 characters per step: a load from four
// bytes before the step puts its first twelve bytes at 4..15 of the low
// lane and the next twelve at 0..11 of the high one, so each lane shuffles
// by its own indices. Needs four bytes before bytes + from; reads up to
// four bytes past every step. Returns where it stopped.
__attribute__((target("avx2"))) size_t EncodeWide2(const uint8_t* bytes, size_t from, size_t length,
                                                   char* out)
{
    const __m256i spread = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i highMask = _mm256_set1_epi32(0x0fc0fc00);
    const __m256i highShift = _mm256_set1_epi32(0x04000040);
    const __m256i lowMask = _mm256_set1_epi32(0x003f03f0);
    const __m256i lowShift = _mm256_set1_epi32(0x01000010);
    const __m256i offsets =
        _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    size_t i = from;
    for (; i + 28 <= length; i += 24) {
        __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i - 4));
        in = _mm256_shuffle_epi8(in, spread);
        const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in, highMask), highShift);
        const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in, lowMask), lowShift);
        const __m256i values = _mm256_or_si256(high, low);
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), values);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 3 * 4), text);
    }
    return i;
}

bool HasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace
#endif

size_t Base64Encode(const uint8_t* bytes, size_t length, char* out)
{
    char* o = out;
    size_t i = 0;
#if defined(__x86_64__)
    if (length >= 16 && HasSsse3()) {
        if (length >= 12 + 28 && HasAvx2()) {
            // A first narrow step of twelve bytes leaves the four bytes
            // the wide load reaches back for.
            EncodeWide(bytes, 16, out);
            i = EncodeWide2(bytes, 12, length, out);
        }
        i += EncodeWide(bytes + i, length - i, out + i / 3 * 4);
        o += i / 3 * 4;
    }
#endif
    // While eight bytes can be read: one load gives two groups (its first
    // six bytes), and their eight characters go out in one store.
    for (; i + 8 <= length; i += 6) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        uint16_t pairs[4];
        std::memcpy(&pairs[0], kPairs[word >> 52].data(), 2);
        std::memcpy(&pairs[1], kPairs[(word >> 40) & 0xFFF].data(), 2);
        std::memcpy(&pairs[2], kPairs[(word >> 28) & 0xFFF].data(), 2);
        std::memcpy(&pairs[3], kPairs[(word >> 16) & 0xFFF].data(), 2);
        std::memcpy(o, pairs, 8);
        o += 8;
    }
    // Two groups of three bytes per step, each as two twelve-bit halves.
    for (; i + 6 <= length; i += 6) {
        const uint32_t a = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        const uint32_t b =
            uint32_t(bytes[i + 3]) << 16 | uint32_t(bytes[i + 4]) << 8 | bytes[i + 5];
        std::memcpy(o, kPairs[a >> 12].data(), 2);
        std::memcpy(o + 2, kPairs[a & 0xFFF].data(), 2);
        std::memcpy(o + 4, kPairs[b >> 12].data(), 2);
        std::memcpy(o + 6, kPairs[b & 0xFFF].data(), 2);
        o += 8;
    }
    if (i + 3 <= length) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        std::memcpy(o, kPairs[v >> 12].data(), 2);
        std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
        o += 4;
        i += 3;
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
        // Whole groups of four alphabet characters, two at a time: the
        // common case.
        while (end - p >= 8) {
            const uint32_t first = GroupWord(p), second = GroupWord(p + 4);
            if ((first | second) & kNotInGroup) break;
            PutGroup(o, first);
            PutGroup(o + 3, second);
            o += 6;
            p += 8;
        }
        while (end - p >= 4) {
            const uint32_t word = GroupWord(p);
            if (word & kNotInGroup) break;
            PutGroup(o, word);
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
