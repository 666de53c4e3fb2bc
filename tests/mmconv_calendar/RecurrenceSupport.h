#pragma once
// Shared pieces of the recurrence tests: zones, hex, and the recurrence
// lines of a written item read back the way the item reader stores them.
#include <string>

#include "core/Hex.h"
#include "core/VTimeZone.h"
#include "mapi/mmconv/Calendar.h"
#include "mapi/mmconv/Recurrence.h"

namespace tsrx::test {

inline const char* const kUtcZone =
    "TZID:UTC\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0000\r\n"
    "TZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
inline const char* const kBerlinZone =
    "TZID:Europe/Berlin\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
inline const char* const kNewYorkZone =
    "TZID:America/New_York\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701101T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700308T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
inline const char* const kSydneyZone =
    "TZID:Australia/Sydney\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19700405T030000\r\nTZOFFSETFROM:+1100\r\nTZOFFSETTO:+1000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19701004T020000\r\nTZOFFSETFROM:+1000\r\nTZOFFSETTO:+1100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

inline VTimeZone Zone(const char* text)
{
    VTimeZone zone;
    zone.Parse(text);
    return zone;
}

inline std::string Unhex(const std::string& hex)
{
    std::string bytes;
    HexDecode(hex, bytes);
    return bytes;
}

// The item reader's view of a VEVENT: its recurrence lines as stored.
class RecurrenceReader : public mmconv::CCalendar {
public:
    mmconv::RecurrenceLines Lines() const
    {
        mmconv::RecurrenceLines lines;
        if (const auto* line = Stored("RRULE")) lines.rrule = line->value;
        lines.exdates = ExDates();
        lines.rdates = RDates();
        if (const auto* line = Stored("X-MAPI-EXDATA")) lines.exdata = line->value;
        if (const auto* line = Stored("X-MAPI-EXMASK")) lines.exmask = line->value;
        return lines;
    }
};

inline std::string Event(const std::string& zone, const std::string& tzid, const std::string& start,
                         const std::string& end, const std::string& recurrence)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tsrx test//EN\r\nBEGIN:VTIMEZONE\r\n" +
           zone + "BEGIN:VEVENT\r\nUID:r1\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=" + tzid +
           ":" + start + "\r\nDTEND;TZID=" + tzid + ":" + end + "\r\n" + recurrence +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

}  // namespace tsrx::test
