// A name that decodes encodes to a name that decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/MailboxName.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    std::string utf8;
    if (!tsrx::MailboxNameDecode(name, utf8)) {
        if (utf8 != name) __builtin_trap();
        return 0;
    }
    std::string again;
    const std::string encoded = tsrx::MailboxNameEncode(utf8);
    if (encoded.rfind("-BAD-", 0) == 0) return 0;  // raw bytes outside UTF-8
    if (!tsrx::MailboxNameDecode(encoded, again) || again != utf8) __builtin_trap();
    return 0;
}
