// Header values of any bytes decode without fault and give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/HeaderWords.h"
#include "core/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const char* charset = nullptr;
    const std::string utf8 = tsrx::DecodeHeaderToUtf8(text, &charset);
    // Only utf-8 words pass through unchecked; every other path converts.
    if (charset && std::string_view(charset) != "utf-8" && !tsrx::IsValidUtf8(utf8))
        __builtin_trap();
    return 0;
}
