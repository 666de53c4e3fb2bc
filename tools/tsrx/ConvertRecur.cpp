// tsrx convert recur: a recurrence blob, field by field, with the
// iCalendar lines it converts to and its first occurrences.
#include <cstdio>
#include <string>
#include <vector>

#include "core/DateText.h"
#include "core/ErrorText.h"
#include "core/Hex.h"
#include "mapi/Log.h"
#include "mapi/host/Utf16.h"
#include "mapi/mmconv/Recurrence.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/ConvertRecur.h"
#include "tools/tsrx/Json.h"

namespace tsrx::tool {

namespace {

using namespace tsrx::mmconv;

// An exception's 8-bit subject or location, in the client's ANSI code page.
std::string AnsiText(const std::string& text) { return host::Utf16ToUtf8(host::AnsiToWide(text)); }

// The number of starts that SeriesStarts is asked for, and so the most occurrences the output
// lists.
constexpr size_t kShownOccurrences = 10;

// Formats value as 0x and eight uppercase hex digits, so 255 gives "0x000000FF". That is 10
// characters plus the terminator, which fits in 16 bytes.
std::string Hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Turns an rtime into local seconds, then into the date text that FormatIsoDate makes from them.
std::string When(int64_t rtime) { return FormatIsoDate(RTimeToLocalSeconds(rtime), false); }

// Names a pattern type for the meaning column. Any value other than the five known types reads
// "unknown".
const char* PatternName(uint16_t type)
{
    switch (type) {
    case PATTERN_DAY: return "day";
    case PATTERN_WEEK: return "week";
    case PATTERN_MONTH: return "month";
    case PATTERN_MONTH_NTH: return "month-nth";
    case PATTERN_MONTH_END: return "month-end";
    default: return "unknown";
    }
}

// kEndNever and kEndNeverOld both read "never", so blobs that use either value show the same
// meaning.
const char* EndName(uint32_t type)
{
    switch (type) {
    case kEndAfterDate: return "after-date";
    case kEndAfterCount: return "after-count";
    case kEndNever:
    case kEndNeverOld: return "never";
    default: return "unknown";
    }
}

// One field: name, number and, where it helps, what it means.
struct Field {
    // The label printed in the text layout, also used as the JSON key.
    std::string name;
    // The raw number as read from the blob. It is widened to 64 bits so every field fits one type.
    uint64_t value;
    // Empty when there is nothing to add. The text layout then leaves out the meaning column for
    // that field.
    std::string meaning;
};

// Lists the fields in the order both layouts print them: the common header, the fields only some
// pattern types carry, the end of the range, and then the second version pair and time offsets
// when the blob has an appointment part.
std::vector<Field> Fields(const RecurrenceBlob& b)
{
    std::vector<Field> fields = {
        {"ReaderVersion", b.readerVersion, Hex32(b.readerVersion)},
        {"WriterVersion", b.writerVersion, Hex32(b.writerVersion)},
        {"RecurFrequency", b.recurFrequency, Hex32(b.recurFrequency)},
        {"PatternType", b.patternType, PatternName(b.patternType)},
        {"CalendarType", b.calendarType, b.calendarType == 0 ? "gregorian" : "other"},
        {"FirstDateTime", b.firstDateTime, When(b.firstDateTime)},
        {"Period", b.period, ""},
        {"SlidingFlag", b.slidingFlag, ""},
    };
    // Weekly and nth-month patterns carry a day mask, and monthly and month-end patterns a day of
    // month. So a month-nth blob lists DayMask and N but no DayOfMonth.
    if (b.patternType == PATTERN_WEEK || b.patternType == PATTERN_MONTH_NTH)
        fields.push_back({"DayMask", b.dayMask, Hex32(b.dayMask)});
    if (b.patternType == PATTERN_MONTH || b.patternType == PATTERN_MONTH_END)
        fields.push_back({"DayOfMonth", b.dayOfMonth, ""});
    // N is listed only for month-nth patterns. A value of 5 gets the meaning "last".
    if (b.patternType == PATTERN_MONTH_NTH)
        fields.push_back({"N", b.nth, b.nth == 5 ? "last" : ""});
    // These follow the pattern-specific fields. An EndDate equal to kNoEndDate reads "none"
    // instead of being formatted as a date.
    fields.insert(fields.end(),
                  {
                      {"EndType", b.endType, EndName(b.endType)},
                      {"OccurrenceCount", b.occurrenceCount, ""},
                      {"FirstDOW", b.firstDOW, ""},
                      {"StartDate", b.startDate, When(b.startDate)},
                      {"EndDate", b.endDate, b.endDate == kNoEndDate ? "none" : When(b.endDate)},
                  });
    // The second version pair and the time offsets are listed only when the reader found the
    // appointment part.
    if (b.hasAppointmentPart)
        fields.insert(fields.end(),
                      {
                          {"ReaderVersion2", b.readerVersion2, Hex32(b.readerVersion2)},
                          {"WriterVersion2", b.writerVersion2, Hex32(b.writerVersion2)},
                          {"StartTimeOffset", b.startTimeOffset, ""},
                          {"EndTimeOffset", b.endTimeOffset, ""},
                      });
    return fields;
}

// Each date goes through When, in input order, so the output lines up with the blob's list.
std::vector<std::string> Dates(const std::vector<uint32_t>& values)
{
    std::vector<std::string> out;
    for (uint32_t v : values)
        out.push_back(When(v));
    return out;
}

// Joins items into a JSON array. With quote set, each item goes through JsonString. Without it,
// the items must already be JSON, as exception objects are. Two items "a" and "b" give ["a","b"]
// with quote, and [a,b] without it.
std::string JsonList(const std::vector<std::string>& items, bool quote)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + (quote ? JsonString(items[i]) : items[i]);
    return out + "]";
}

// Start, end, original start and flags are always written. Each overridden value is added only
// when its ARO_ bit is set in overrideFlags; a subject or location is first read as ANSI text.
std::string ExceptionJson(const RecurrenceException& e)
{
    std::string out = "{\"start\":" + JsonString(When(e.startDateTime)) +
                      ",\"end\":" + JsonString(When(e.endDateTime)) +
                      ",\"originalStart\":" + JsonString(When(e.originalStartDate)) +
                      ",\"overrideFlags\":" + std::to_string(e.overrideFlags);
    if (e.overrideFlags & ARO_SUBJECT) out += ",\"subject\":" + JsonString(AnsiText(e.subject));
    if (e.overrideFlags & ARO_LOCATION) out += ",\"location\":" + JsonString(AnsiText(e.location));
    if (e.overrideFlags & ARO_BUSYSTATUS) out += ",\"busyStatus\":" + std::to_string(e.busyStatus);
    if (e.overrideFlags & ARO_REMINDERDELTA)
        out += ",\"reminderDelta\":" + std::to_string(e.reminderDelta);
    if (e.overrideFlags & ARO_REMINDER) out += ",\"reminderSet\":" + std::to_string(e.reminderSet);
    return out + "}";
}

// Builds a zone named Local whose standard time has offset +0000 both ways from 1970 on. SaveRRule
// below receives it as its time zone argument.
VTimeZone LocalTimes()
{
    VTimeZone zone;
    zone.Parse("TZID:Local\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0000\r\n"
               "TZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n");
    return zone;
}

}  // namespace

// Takes one hex blob and an optional --json in any order. A second blob is a usage error.
int ConvertRecur(const Command& convert, const Args& args)
{
    bool json = false;
    std::string hex;
    // Scanning starts at 1 because args[0] is the verb "recur".
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--json")
            json = true;
        else if (hex.empty())
            hex = args[i];
        else
            return UsageError(convert, "one blob at a time");
    }
    if (hex.empty()) return UsageError(convert, "expected BLOB-HEX");
    std::string bytes;
    // Any hex text that HexDecode rejects is reported as not an even count of hexadecimal digits.
    if (!HexDecode(hex, bytes))
        return Failure("BLOB-HEX is not an even number of hexadecimal digits");
    RecurrenceBlob b;
    // Only an unreadable blob ends the command. The iCalendar conversion and the expansion below
    // can fail on their own, and their failure is shown in the output instead.
    if (TSRX_FAILED(ReadRecurrenceBlob(bytes, b))) return Failure(ErrorText());

    std::string lines;
    // SaveRRule works on the raw bytes, not the parsed blob. Whether it succeeded decides between
    // printing its lines and printing the reason.
    const bool converted = !TSRX_FAILED(SaveRRule(lines, bytes, LocalTimes(), ""));
    // The reason is captured here, before SeriesStarts runs. The expansion's failure reads
    // ErrorText separately at the end of the text layout.
    const std::string why = converted ? "" : ErrorText();
    std::vector<int64_t> starts;
    // expanded only decides whether a reason is printed. Whatever starts holds is listed in both
    // layouts.
    const bool expanded = !TSRX_FAILED(SeriesStarts(b, kShownOccurrences, starts));
    std::vector<std::string> occurrences;
    for (int64_t start : starts)
        occurrences.push_back(When(start));

    // The JSON layout gives each field as a bare number without its meaning. It adds the date
    // lists, the exceptions, the iCalendar text or null, and the occurrences, all as one object on
    // one line.
    if (json) {
        std::string out = "{";
        for (const Field& f : Fields(b))
            out += JsonString(f.name) + ":" + std::to_string(f.value) + ",";
        out += "\"DeletedInstanceDates\":" + JsonList(Dates(b.deletedInstanceDates), true);
        out += ",\"ModifiedInstanceDates\":" + JsonList(Dates(b.modifiedInstanceDates), true);
        std::vector<std::string> exceptions;
        for (const RecurrenceException& e : b.exceptions)
            exceptions.push_back(ExceptionJson(e));
        out += ",\"Exceptions\":" + JsonList(exceptions, false);
        // On a failed conversion iCalendar is null, and iCalendarError holds the reason captured
        // earlier.
        out += ",\"iCalendar\":" + (converted ? JsonString(lines) : "null");
        if (!converted) out += ",\"iCalendarError\":" + JsonString(why);
        // The JSON layout does not report a failed expansion; Occurrences is then just whatever
        // starts held.
        out += ",\"Occurrences\":" + JsonList(occurrences, true) + "}\n";
        std::fputs(out.c_str(), stdout);
        return kExitOk;
    }
    // Names are padded to 22 columns. The number is padded to 12 only when a meaning follows it.
    for (const Field& f : Fields(b)) {
        const std::string number = std::to_string(f.value);
        if (f.meaning.empty())
            std::printf("%-22s %s\n", f.name.c_str(), number.c_str());
        else
            std::printf("%-22s %-12s %s\n", f.name.c_str(), number.c_str(), f.meaning.c_str());
    }
    // Each count comes from the size of its list, followed by one indented line per date.
    std::printf("%-22s %zu\n", "DeletedInstanceCount", b.deletedInstanceDates.size());
    for (const std::string& date : Dates(b.deletedInstanceDates))
        std::printf("  deleted  %s\n", date.c_str());
    std::printf("%-22s %zu\n", "ModifiedInstanceCount", b.modifiedInstanceDates.size());
    for (const std::string& date : Dates(b.modifiedInstanceDates))
        std::printf("  modified %s\n", date.c_str());
    // The text layout lists exceptions only when the blob has an appointment part, while the JSON
    // layout writes b.exceptions either way.
    if (b.hasAppointmentPart) {
        std::printf("%-22s %zu\n", "ExceptionCount", b.exceptions.size());
        for (const RecurrenceException& e : b.exceptions) {
            std::printf("  exception %s to %s, was %s, flags 0x%04X\n",
                        When(e.startDateTime).c_str(), When(e.endDateTime).c_str(),
                        When(e.originalStartDate).c_str(), e.overrideFlags);
            // Only the subject and location overrides are shown here. Busy status and reminder
            // values appear only in the JSON layout.
            if (e.overrideFlags & ARO_SUBJECT)
                std::printf("    subject  %s\n", AnsiText(e.subject).c_str());
            if (e.overrideFlags & ARO_LOCATION)
                std::printf("    location %s\n", AnsiText(e.location).c_str());
        }
    }
    // On success the iCalendar lines are printed as they are. On failure, a "none" line gives the
    // reason captured after SaveRRule.
    std::printf("\niCalendar:\n%s",
                converted ? lines.c_str() : ("  (none: " + why + ")\n").c_str());
    std::printf("\nFirst occurrences:\n");
    if (!expanded) std::printf("  (none: %s)\n", ErrorText().c_str());
    for (const std::string& when : occurrences)
        std::printf("  %s\n", when.c_str());
    return kExitOk;
}

}  // namespace tsrx::tool
