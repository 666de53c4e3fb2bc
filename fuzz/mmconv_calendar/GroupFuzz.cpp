// Any text reads as a group object or is refused without harm; the list
// read from it writes out a group object that reads back to the same one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/GroupMsg.h"

namespace {

using namespace tsrx::mmconv;

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tsrx::host::ComPtr<IMessage> first, second;
    Check(SUCCEEDED(tsrx::host::CreateMemoryMessage(nullptr, first.Out())));
    if (FAILED(CGroupMsg(first.Get()).VCard2MAPI(text, "utf-8"))) return 0;
    std::string written, again;
    Check(SUCCEEDED(CGroupMsg(first.Get()).SaveContactContent(written)));
    for (size_t pos = 0, end; (end = written.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        Check(end - pos <= 76);
    Check(SUCCEEDED(tsrx::host::CreateMemoryMessage(nullptr, second.Out())));
    Check(SUCCEEDED(CGroupMsg(second.Get()).VCard2MAPI(written, "utf-8")));
    Check(SUCCEEDED(CGroupMsg(second.Get()).SaveContactContent(again)));
    Check(again == written);
    return 0;
}
