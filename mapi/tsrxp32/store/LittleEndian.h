/*
 * Reads and writes unsigned 16-, 32- and 64-bit numbers least significant byte first, by shifting,
 * so the host's byte order never matters. Each call needs at least 2, 4 or 8 bytes at p.
 */
#pragma once
// The cache file's records store their numbers little-endian, whatever the
// machine.
#include <cstdint>

namespace tsrx {

inline uint64_t Get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
inline void Put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* p)
{
    // The top byte is widened first, because shifting an int-promoted byte left by 24 could
    // overflow.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
inline void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace tsrx
