// Arbitrary bytes read as a message, written back as MIME and read again:
// whatever the first reading made, the writer renders it and its output reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/host/Message.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LPMESSAGE first = nullptr;
    LPMESSAGE second = nullptr;
    if (FAILED(tsrx::host::CreateMemoryMessage(nullptr, &first)) ||
        FAILED(tsrx::host::CreateMemoryMessage(nullptr, &second)))
        __builtin_trap();
    tsrx::mmconv::MimeToMapi(first, std::string_view(reinterpret_cast<const char*>(data), size));
    tsrx::mmconv::MapiToMimeOptions options;
    options.boundarySeed = 1;
    std::string mime;
    if (FAILED(tsrx::mmconv::MapiToMime(first, mime, options))) __builtin_trap();
    if (FAILED(tsrx::mmconv::MimeToMapi(second, mime))) __builtin_trap();
    first->Release();
    second->Release();
    return 0;
}
