// Arbitrary bytes into the message loader: refused or loaded, and a loaded
// message serialises and loads again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mapi/host/Message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx::host;
    LPMESSAGE message = nullptr;
    if (FAILED(LoadMessage(data, size, nullptr, &message))) return 0;
    std::string bytes;
    if (SUCCEEDED(SerializeMessage(message, bytes))) {
        LPMESSAGE again = nullptr;
        if (FAILED(LoadMessage(bytes.data(), bytes.size(), nullptr, &again))) __builtin_trap();
        again->Release();
    }
    message->Release();
    return 0;
}
