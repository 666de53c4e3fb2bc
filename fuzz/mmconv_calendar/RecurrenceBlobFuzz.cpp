// Any bytes read as a recurrence blob or fail cleanly; a blob that reads
// writes back as it was, and its lines and occurrences come out bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/mmconv/Recurrence.h"

namespace {

using namespace tsrx;
using namespace tsrx::mmconv;

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

// Builds a zone at +0100 in standard time and +0200 in daylight time, switching on the last Sunday
// of October and of March.
VTimeZone Berlin()
{
    VTimeZone zone;
    zone.Parse("TZID:B\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
               "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
               "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\n"
               "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
               "END:VTIMEZONE\r\n");
    return zone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Parsed once per process and shared by every input.
    static const VTimeZone zone = Berlin();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RecurrenceBlob blob;
    if (!FAILED(ReadRecurrenceBlob(bytes, blob))) {
        // A blob that reads must write back as exactly the input bytes, and listing its series may
        // give no more than the 200 starts asked for.
        Check(WriteRecurrenceBlob(blob) == bytes);
        std::vector<int64_t> starts;
        if (!FAILED(SeriesStarts(blob, 200, starts))) Check(starts.size() <= 200);
    }
    std::string lines;
    // Runs on the raw bytes whether or not they read as a blob; on success every line ends with
    // CRLF within 75 octets, and nothing follows the last one.
    if (!FAILED(SaveRRule(lines, bytes, zone, "B"))) {
        size_t start = 0;
        for (size_t end; (end = lines.find("\r\n", start)) != std::string::npos; start = end + 2)
            Check(end - start <= 75);
        Check(start == lines.size());
    }
    return 0;
}
