// Any VTIMEZONE text parses or fails cleanly; a parsed zone converts both
// ways and survives being written and read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/TzParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CTzParser parser;
    if (FAILED(parser.Parse(text))) {
        if (parser.size() != 0) __builtin_trap();
        return 0;
    }
    const VTimeZone* zone = parser.First();
    uint64_t fileTime = 0;
    parser.Convert("20240615T120000", zone->tzid, fileTime);
    for (int64_t t = 0; t < 4000000000LL; t += 86400LL * 37) {
        (void)zone->LocalToUtc(t);
        (void)zone->UtcToLocal(t);
    }
    VTimeZone again;
    if (FAILED(again.Parse(zone->Write()))) __builtin_trap();
    return 0;
}
