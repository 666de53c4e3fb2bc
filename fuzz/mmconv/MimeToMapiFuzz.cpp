// Arbitrary bytes converted into a message in memory: the conversion ends,
// and the message it leaves saves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mapi/host/Message.h"
#include "mapi/mmconv/MimeToMapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LPMESSAGE message = nullptr;
    if (FAILED(tsrx::host::CreateMemoryMessage(nullptr, &message))) __builtin_trap();
    tsrx::mmconv::MimeToMapi(message, std::string_view(reinterpret_cast<const char*>(data), size));
    message->SaveChanges(0);
    message->Release();
    return 0;
}
