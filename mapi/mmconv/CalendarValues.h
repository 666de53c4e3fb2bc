#pragma once
// iCalendar date-time, date, duration and UTC-offset values, and the
// VTIMEZONE written for a MAPI item's time-zone structure.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/HResult.h"
#include "core/MapiTimeZone.h"
#include "core/TzParser.h"
#include "core/VTimeZone.h"

namespace tsrx::mmconv {

// A DATE ("YYYYMMDD", midnight) or DATE-TIME ("YYYYMMDDTHHMMSS", "Z" for
// UTC) to a UTC FILETIME value. Local values take the zone named by
// `tzid`, else the object's first zone, else the machine's zone.
HRESULT Rfc2445Time2FileTime(std::string_view text, const CTzParser& zones, std::string_view tzid,
                             uint64_t& fileTime);

// Appends the value: converted between UTC and `local` when `isUtc` and
// `writeUtc` differ; "Z" when written as UTC; the date alone unless
// `writeTime`.
void OutputFileTimeRfc2445(std::string& out, uint64_t fileTime, bool isUtc, bool writeUtc,
                           bool writeTime, const VTimeZone& local);

// "P1W", "-PT15M", "P2DT3H" and the like to whole minutes; the sign is not
// applied. E_FAIL for text that does not read.
HRESULT DurationStr2Minutes(std::string_view text, int& minutes);

// A MAPI bias (minutes that turn local time into UTC) as a UTC offset
// "+hhmm" or "-hhmm".
std::string BiasToUtcOffset(int32_t bias);

// The VTIMEZONE of a MAPI time-zone structure under the TZID `name`;
// nothing for an empty name.
void SaveTimeZone(std::string& out, std::string_view name, const MapiTimeZone& zone);

// The item's zone: its 48-byte structure when it has a readable one (null:
// none), else the machine's; the name is the item's description or
// "TimeZone".
HRESULT GetMessageTZ(const std::string* structure, std::string_view description, MapiTimeZone& zone,
                     std::string& name);

int64_t FileTimeToSeconds(uint64_t fileTime);

}  // namespace tsrx::mmconv
