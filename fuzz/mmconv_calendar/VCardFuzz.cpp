// Any text reads as a vCard or is refused without harm; a contact read from
// it writes out in lines no longer than 76 octets and reads back to the same
// vCard.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/ContactMsg.h"

namespace {

using namespace tsrx::mmconv;

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

std::string Write(IMessage* message)
{
    std::string out;
    CContactMsg(message).SaveContactContent(out);
    for (size_t pos = 0, end; (end = out.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        Check(end - pos <= 76);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tsrx::host::ComPtr<IMessage> first, second;
    Check(SUCCEEDED(tsrx::host::CreateMemoryMessage(nullptr, first.Out())));
    if (FAILED(CContactMsg(first.Get()).VCard2MAPI(text, size % 2 ? "utf-8" : "iso-8859-1")))
        return 0;
    const std::string written = Write(first.Get());
    Check(SUCCEEDED(tsrx::host::CreateMemoryMessage(nullptr, second.Out())));
    Check(SUCCEEDED(CContactMsg(second.Get()).VCard2MAPI(written, "utf-8")));
    Check(Write(second.Get()) == written);
    return 0;
}
