// Arbitrary bytes as RTF into the de-encapsulator, and arbitrary text
// through encapsulation and back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/Unicode.h"
#include "mapi/mmconv/BodyConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx::mmconv;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    DeEncapsulateRtf(input);
    const DeEncapsulatedBody html = DeEncapsulateRtf(HtmlToRtf(input));
    const DeEncapsulatedBody text = DeEncapsulateRtf(TextToRtf(input));
    if (html.kind != RtfBody::Html || text.kind != RtfBody::Text) __builtin_trap();
    // Valid UTF-8 comes back exactly.
    if (tsrx::IsValidUtf8(input) && (html.content != input || text.content != input))
        __builtin_trap();
    return 0;
}
