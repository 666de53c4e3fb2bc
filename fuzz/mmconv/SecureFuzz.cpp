// Arbitrary bytes read as an S/MIME message with an empty certificate
// store, both as a whole message and as the DER data of an smime.p7m part
// (the first byte chooses): the reading ends, and the message writes out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Base64.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/SecureMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx;
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string mime =
        data[0] & 1 ? bytes
                    : "From: a@example.org\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; "
                      "name=smime.p7m\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                          Base64Encode(bytes) + "\r\n";
    static const platform::CCertStore store("/nonexistent/tsrx-fuzz-certs");
    host::ComPtr<IMessage> message;
    if (FAILED(host::CreateMemoryMessage(nullptr, message.Out()))) __builtin_trap();
    mmconv::SecureState state;
    mmconv::ReadSecureMime(message.Get(), mime, store, state);
    std::string written;
    mmconv::MapiToMime(message.Get(), written);
    return 0;
}
