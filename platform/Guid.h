#pragma once
// GUIDs in Windows' memory layout, made from a cryptographic random source.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/HResult.h"

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::equal(a.Data4, a.Data4 + 8, b.Data4);
}

namespace tsrx::platform {

// Fills buffer with bytes from the kernel's cryptographic generator.
HRESULT RandomBytes(void* buffer, size_t size);
// A version 4 (random) GUID.
HRESULT CreateGuid(GUID& guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(const GUID& guid);
// Accepts the form above with or without braces, either case.
bool GuidFromString(const std::string& text, GUID& guid);

}  // namespace tsrx::platform
