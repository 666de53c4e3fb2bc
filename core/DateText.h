#pragma once
// Date texts of the mail and calendar formats over 32-bit seconds since 1970
// UTC. Month and weekday names are compared without regard to case; a text
// that does not read gives 0.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/DateTime.h"

namespace tsrx {

// IMAP date-time as in INTERNALDATE: "DD-Mon-YYYY HH:MM:SS +hhmm"; the month
// may be a number; time and zone are optional (no zone: UTC).
uint32_t ParseImapDate(std::string_view text);
// The fields shifted by the zone, then the zone; "GMT" without a zone.
std::string FormatImapDate(uint32_t utc, bool hasZone = false, int zoneSeconds = 0);

// RFC 822 "Date" field. A missing or unknown zone takes defaultZoneSeconds.
uint32_t ParseRfc822Date(std::string_view text, int defaultZoneSeconds = 0);
std::string FormatRfc822Date(uint32_t utc, bool hasZone = false, int zoneSeconds = 0);

// ISO 8601 basic or extended date or date-time, as in iCalendar values.
struct IsoDate {
    DateFields fields;
    bool hasTime = false;
    bool utc = false;  // ended in "Z"
};
bool ParseIsoDate(std::string_view text, IsoDate& date);
// The fields read as UTC; 0 when the text does not read.
uint32_t ParseIsoDateSeconds(std::string_view text);
// "YYYYMMDDTHHMMSS" with "Z" when utc, or "YYYYMMDD" when dateOnly.
std::string FormatIsoDate(int64_t seconds, bool utc, bool dateOnly = false);

// "+hhmm" or "-hhmm" for a zone offset in seconds east of UTC.
std::string FormatZoneOffset(int zoneSeconds);
// Saturates into 32 bits: before 1970 gives 0, from 2038 all ones.
uint32_t ClampDate(int64_t seconds);

extern const char* const kMonthNames[12];
extern const char* const kWeekdayNames[7];

}  // namespace tsrx
