// Any text converts into an appointment without harm; the appointment
// writes out in lines no longer than 75 octets, and that text converts
// again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/AppointmentMsg.h"

namespace {

using namespace tsrx::mmconv;

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

// Saves the message as calendar text and checks that every CRLF-terminated line is at most 75
// octets; text after the last CRLF is not checked.
std::string Write(IMessage* message)
{
    std::string out;
    CAppointmentMsg(message).SaveCalendarContent(out);
    for (size_t pos = 0, end; (end = out.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        Check(end - pos <= 75);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tsrx::host::ComPtr<IMessage> first, second;
    Check(SUCCEEDED(tsrx::host::CreateMemoryMessage(nullptr, first.Out())));
    AppointmentOptions options;
    options.ownAddress = "me@example.org";
    // The result is ignored: whatever the reading did, the message must still write out.
    CAppointmentMsg(first.Get(), options).VCalendar2MAPI(text, "utf-8");
    const std::string written = Write(first.Get());
    Check(SUCCEEDED(tsrx::host::CreateMemoryMessage(nullptr, second.Out())));
    // The second message, with the same options, reads what the first one wrote, and its own
    // output must keep the line limit too.
    CAppointmentMsg(second.Get(), options).VCalendar2MAPI(written, "utf-8");
    Write(second.Get());
    return 0;
}
