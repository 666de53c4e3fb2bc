// Bytes in any canonical charset convert to valid UTF-8, and that UTF-8
// converts back without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Charset.h"
#include "core/STUTF8.h"
#include "core/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const auto sets = tsrx::CanonicalCharsets();
    const char* charset = sets[data[0] % sets.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string utf8 = tsrx::ToUtf8(bytes, charset);
    if (std::string_view(charset) != "utf-8" && !tsrx::IsValidUtf8(utf8)) __builtin_trap();
    std::string back;
    tsrx::FromUtf8(utf8, charset, back, data[0] % 2 ? 64 : tsrx::kNoLimit);
    return 0;
}
