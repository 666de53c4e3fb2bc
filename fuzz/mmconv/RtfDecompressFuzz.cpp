// Arbitrary bytes into the compressed-RTF reader: refused or read, and what
// is read compresses and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mapi/host/CompressedRtf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx::host;
    std::string rtf;
    if (FAILED(DecompressRtf(std::string_view(reinterpret_cast<const char*>(data), size), rtf)))
        return 0;
    std::string again;
    if (FAILED(DecompressRtf(CompressRtf(rtf), again)) || again != rtf) __builtin_trap();
    return 0;
}
