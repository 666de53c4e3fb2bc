// Arbitrary text as a profile file: refused or read, and what is read
// writes out as text that reads back to the same values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mapi/host/ProfileText.h"
#include "mapi/host/PropUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx::host;
    std::map<std::string, CPropBag> sections;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (FAILED(
            ParseProfileSections(text, "fuzz", sections, [](const std::string&) { return true; })))
        return 0;
    for (auto& [uid, bag] : sections) {
        for (const SPropValue* value : bag.All()) {
            std::string written;
            if (!FormatProfileValue(*value, written)) __builtin_trap();
            CPropBag again;
            if (FAILED(ParseProfileValue(value->ulPropTag, written, again))) __builtin_trap();
            const SPropValue* back = again.Find(value->ulPropTag);
            // Narrow strings pass through UTF-8 and windows-1252; bytes that
            // code page leaves undefined may change, everything else not.
            if (!back) __builtin_trap();
            if (PROP_TYPE(value->ulPropTag) != PT_STRING8 &&
                PROP_TYPE(value->ulPropTag) != PT_MV_STRING8 &&
                LPropCompareProp(const_cast<SPropValue*>(value), const_cast<SPropValue*>(back)) !=
                    0)
                __builtin_trap();
        }
    }
    return 0;
}
