// Arbitrary bytes as the fields of a delivery-status report or of a
// disposition notification (the first byte chooses): the report is read,
// written back as a report and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx;
    if (size == 0) return 0;
    const std::string type = data[0] & 1 ? "disposition-notification" : "delivery-status";
    const std::string fields(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string mime =
        "From: a@example.org\r\nTo: b@example.org\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=" +
        type +
        "; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/plain\r\n\r\n"
        "notice\r\n--r\r\nContent-Type: message/" +
        type + "\r\n\r\n" + fields +
        "\r\n--r\r\nContent-Type: message/rfc822\r\n\r\nSubject: s\r\n\r\nx\r\n"
        "--r--\r\n";
    host::ComPtr<IMessage> message;
    if (FAILED(host::CreateMemoryMessage(nullptr, message.Out()))) __builtin_trap();
    if (FAILED(mmconv::MimeToMapi(message.Get(), mime))) return 0;
    std::string written;
    if (FAILED(mmconv::MapiToMime(message.Get(), written))) return 0;
    host::ComPtr<IMessage> again;
    if (FAILED(host::CreateMemoryMessage(nullptr, again.Out()))) __builtin_trap();
    mmconv::MimeToMapi(again.Get(), written);
    return 0;
}
