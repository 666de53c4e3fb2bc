/*
 * Produces GUIDs from kernel randomness, formats them as braced upper-case text, and parses that
 * text back. Data1, Data2 and Data3 are read from the text most significant byte first, so
 * GuidToString and GuidFromString round-trip on any host.
 */
#include "platform/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/ErrorText.h"

namespace tsrx::platform {

// getrandom may return fewer bytes than requested, so the loop advances through the buffer until
// every byte is filled. An EINTR retries; any other error fails with the system's error text.
HRESULT RandomBytes(void* buffer, size_t size)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = ::getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(E_FAIL, std::string("no random bytes: ") + std::strerror(errno));
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
    return S_OK;
}

HRESULT CreateGuid(GUID& guid)
{
    HRESULT hr = RandomBytes(&guid, sizeof guid);
    if (FAILED(hr)) return hr;
    // Forces the version bits of Data3 to 4; for example, 0xABCD becomes 0x4BCD.
    guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
    // Forces the top two bits of Data4[0] to binary 10; for example, 0xFF becomes 0xBF.
    guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    return S_OK;
}

std::string GuidToString(const GUID& g)
{
    // The output is 38 characters plus the terminator, so 40 bytes is enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool GuidFromString(const std::string& input, GUID& guid)
{
    std::string text = input;
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return false;
    static const size_t dashes[] = {8, 13, 18, 23};
    uint8_t bytes[16];
    size_t count = 0;
    // Each non-dash position starts a pair of two hex digits, and ++i skips the second one. Every
    // group has an even length, so no pair straddles a dash, and a dash found where a digit
    // belongs fails the hex check.
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == dashes[0] || i == dashes[1] || i == dashes[2] || i == dashes[3]) {
            if (text[i] != '-') return false;
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = hex(text[i]);
        int lo = i + 1 < text.size() ? hex(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) return false;
        bytes[count++] = static_cast<uint8_t>(hi << 4 | lo);
        ++i;
    }
    if (count != 16) return false;
    // Bytes are assembled big-endian, matching the order GuidToString prints.
    guid.Data1 =
        uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return true;
}

}  // namespace tsrx::platform
