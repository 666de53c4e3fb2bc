// Arbitrary bytes into the TNEF reader: refused or read into a message, and
// what was read writes out and reads again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/host/Tnef.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx::host;
    ComPtr<IMessage> message;
    if (FAILED(CreateMemoryMessage(nullptr, message.Out()))) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    if (FAILED(TnefDecode(stream, message.Get()))) return 0;
    std::string again;
    if (FAILED(TnefEncode(message.Get(), 1, again))) __builtin_trap();
    ComPtr<IMessage> copy;
    if (FAILED(CreateMemoryMessage(nullptr, copy.Out()))) return 0;
    if (FAILED(TnefDecode(again, copy.Get()))) __builtin_trap();
    return 0;
}
