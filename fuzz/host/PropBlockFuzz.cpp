// Arbitrary bytes as a stored property block (a count, then the array and
// its data with offsets for pointers, as address files hold them): the
// checked relocation refuses it or every pointer it makes stays inside.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mapi/host/PropUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx::host;
    if (size < 4) return 0;
    uint32_t count = 0;
    std::memcpy(&count, data, 4);
    size_t bytes = size - 4;
    if (bytes == 0 || count > bytes / sizeof(SPropValue)) return 0;
    // An exactly sized heap block, so the sanitizer sees any read past it.
    std::vector<uint64_t> storage((bytes + 7) / 8);
    std::memcpy(storage.data(), data + 4, bytes);
    auto* props = reinterpret_cast<SPropValue*>(storage.data());
    if (FAILED(RelocFromOffsetsChecked(count, props, storage.data(), bytes))) return 0;
    ULONG total = 0;
    for (uint32_t i = 0; i < count; ++i)
        total += UlPropSize(&props[i]);
    ULONG cb = 0;
    if (SUCCEEDED(ScCountProps(static_cast<int>(count), props, &cb)) && cb) {
        std::vector<uint64_t> copy((cb + 7) / 8);
        ScCopyProps(static_cast<int>(count), props, copy.data(), nullptr);
    }
    return static_cast<int>(total & 0);
}
