// Any recurrence lines build a readable blob, no blob, or fail cleanly.
// Input: RRULE, EXDATE value, RDATE value, X-MAPI-EXDATA and X-MAPI-EXMASK
// values separated by newlines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/mmconv/Recurrence.h"

namespace {

using namespace tsrx;
using namespace tsrx::mmconv;

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

// Takes the text up to the first newline and leaves the rest in text; with no newline it returns
// everything and empties text, so later calls give empty views. For example, "a\nb" gives "a",
// then "b", then "".
std::string_view Next(std::string_view& text)
{
    const size_t end = text.find('\n');
    const std::string_view part = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    RecurrenceLines lines;
    lines.rrule = Next(text);
    CContentLine exdate;
    // A property name goes in front of the value to form a content line, and the line is kept only
    // if it parses.
    if (ParseContentLine("EXDATE:" + std::string(Next(text)), "utf-8", exdate))
        lines.exdates.push_back(exdate);
    CContentLine rdate;
    if (ParseContentLine("RDATE;VALUE=PERIOD:" + std::string(Next(text)), "utf-8", rdate))
        lines.rdates.push_back(rdate);
    lines.exdata = Next(text);
    lines.exmask = Next(text);
    FirstOccurrence first;
    // The start moves with the input size: size 10 adds 10 times 13 days and 3 hours to the base,
    // and the occurrence lasts 1800 seconds.
    first.start = 1700000000 + int64_t(size % 97) * 86400 * 13 + int64_t(size % 7) * 3600;
    first.end = first.start + 1800;
    VTimeZone utc;
    utc.Parse("TZID:U\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0000\r\n"
              "TZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n");
    std::string blob;
    if (FAILED(ParseRRuleString(lines, first, CTzParser(), utc, blob))) return 0;
    // A failure or an empty blob ends the run; a blob that is built must read and then write back
    // byte for byte.
    if (blob.empty()) return 0;
    RecurrenceBlob fields;
    Check(!FAILED(ReadRecurrenceBlob(blob, fields)));
    Check(WriteRecurrenceBlob(fields) == blob);
    std::string out;
    (void)SaveRRule(out, blob, utc, "U");
    return 0;
}
