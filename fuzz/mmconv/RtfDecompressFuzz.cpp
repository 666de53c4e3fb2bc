// Arbitrary bytes into the compressed-RTF reader: refused or read, and what
// is read compresses and reads back the same. A look at the head of any
// bytes is refused or read too, and of bytes that read whole it gives the
// start of their text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mapi/host/CompressedRtf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx::host;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string head;
    const bool peeked = SUCCEEDED(PeekRtf(bytes, 512, head));
    std::string rtf;
    if (FAILED(DecompressRtf(bytes, rtf))) return 0;
    if (!peeked || head != rtf.substr(0, 512)) __builtin_trap();
    std::string again;
    if (FAILED(DecompressRtf(CompressRtf(rtf), again)) || again != rtf) __builtin_trap();
    return 0;
}
