/*
 * Converts between iCalendar value text and the times, durations and zones of MAPI items. Dates
 * and date-times are read to UTC FILETIME values through a zone of the parsed object or the
 * machine's, and written back, converted between UTC and a local zone as asked. Durations are read
 * to whole minutes and MAPI biases become UTC-offset text. A MAPI time-zone structure is written
 * as a VTIMEZONE with a STANDARD and, when it has a daylight date, a DAYLIGHT observance, and
 * GetMessageTZ supplies that structure and its TZID name.
 */
#include "mapi/mmconv/CalendarValues.h"

#include <cstdio>

#include "core/LocalTimeZone.h"
#include "mapi/Log.h"
#include "mapi/mmconv/ContentLine.h"
#include "platform/FileTime.h"

namespace tsrx::mmconv {

namespace {

// Reads exactly count digits from pos, or fails: "0305" at 2 with count 2 gives 5; too short a
// text or a non-digit returns false.
bool ReadDigits(std::string_view text, size_t pos, size_t count, int& value)
{
    if (pos + count > text.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Reads digits at pos into value; false when there are none.
bool ReadNumber(std::string_view text, size_t& pos, int& value)
{
    // At most nine digits, so value stays below 10^9 and within int; a tenth digit is left at pos,
    // where the callers reject it as a unit.
    const size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9)
        value = value * 10 + (text[pos++] - '0');
    return pos > start;
}

// Indexed by wDayOfWeek, with 0 as SU.
const char* const kDayNames[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

void Line(std::string& out, std::string_view text)
{
    int column = 0;
    FoldedOutput(out, text, column, false);
    out += "\r\n";
}

// The date a yearly MAPI transition selects in `year`: the wDay-th (5: the
// last) wDayOfWeek of wMonth.
int DayOfTransition(const TzTransitionDate& date, int year)
{
    // A wDayOfWeek above 6 counts as Sunday, and wDay 0 counts as the last week.
    const int weekday = date.wDayOfWeek > 6 ? 0 : date.wDayOfWeek;
    const int first = static_cast<int>((DaysFromCivil(year, date.wMonth, 1) + 4) % 7);
    // Example: Sunday wanted (0) with first at 3 gives day 5; wDay 2 adds 7 to give 12; wDay 5
    // adds 28 to give 33, which the loop brings back to 26 in a 31-day month.
    int day = 1 + (weekday - first + 7) % 7;
    const int week = date.wDay == 0 ? 5 : date.wDay;
    day += 7 * (week - 1);
    while (day > DaysInMonth(year, date.wMonth))
        day -= 7;
    return day;
}

void SaveObservance(std::string& out, bool daylight, const MapiTimeZone& zone)
{
    const TzTransitionDate& date = daylight ? zone.stDaylightDate : zone.stStandardDate;
    const bool hasDaylight = zone.stDaylightDate.wMonth != 0;
    Line(out, daylight ? "BEGIN:DAYLIGHT" : "BEGIN:STANDARD");
    char text[96];
    // A month without a year is a rule repeated each year, not a fixed onset.
    const bool yearly = date.wMonth != 0 && date.wYear == 0;
    if (date.wYear != 0 && date.wMonth != 0 && date.wDay != 0) {
        std::snprintf(text, sizeof text, "DTSTART:%04d%02d%02dT%02d%02d%02d", date.wYear,
                      date.wMonth, date.wDay, date.wHour, date.wMinute, date.wSecond);
    } else if (yearly) {
        // The onset itself: a DTSTART off the rule would be one more onset.
        std::snprintf(text, sizeof text, "DTSTART:1971%02d%02dT%02d%02d00", date.wMonth,
                      DayOfTransition(date, 1971), date.wHour, date.wMinute);
    } else {
        // With no month there is no transition, so the observance starts at wHour, or hour 3 when
        // wHour is 0.
        std::snprintf(text, sizeof text, "DTSTART:19710101T%02d%02d00",
                      date.wHour == 0 ? 3 : date.wHour, date.wMinute);
    }
    Line(out, text);
    // Biases are minutes added to local time to reach UTC. With lBias 300, lStandardBias 0 and
    // lDaylightBias -60, standard is 300 ("-0500") and daylight is 240 ("-0400"), so DAYLIGHT goes
    // from -0500 to -0400 and STANDARD goes back.
    const int32_t standard = zone.lBias + zone.lStandardBias;
    const int32_t daylightBias = zone.lBias + zone.lDaylightBias;
    // Without a daylight date the standard observance starts from the bare lBias.
    const int32_t from = daylight ? standard : (hasDaylight ? daylightBias : zone.lBias);
    const int32_t to = daylight ? daylightBias : standard;
    Line(out, "TZOFFSETFROM:" + BiasToUtcOffset(from));
    Line(out, "TZOFFSETTO:" + BiasToUtcOffset(to));
    if (yearly) {
        // wDay 0 or 5 and above means the last week, -1: wMonth 3, wDay 2, wDayOfWeek 0 gives
        // "BYMONTH=3;BYDAY=2SU", and wDay 5 gives "BYDAY=-1SU".
        const int n = (date.wDay == 0 || date.wDay >= 5) ? -1 : date.wDay;
        std::snprintf(text, sizeof text, "RRULE:FREQ=YEARLY;BYMONTH=%d;BYDAY=%d%s", date.wMonth, n,
                      kDayNames[date.wDayOfWeek >= 7 ? 0 : date.wDayOfWeek]);
        Line(out, text);
    }
    Line(out, daylight ? "END:DAYLIGHT" : "END:STANDARD");
}

}  // namespace

int64_t FileTimeToSeconds(uint64_t fileTime)
{
    return platform::FileTimeToUnixSeconds(platform::UInt64ToFileTime(fileTime));
}

HRESULT Rfc2445Time2FileTime(std::string_view text, const CTzParser& zones, std::string_view tzid,
                             uint64_t& fileTime)
{
    DateFields fields;
    bool utc = false;
    // Accepts exactly 8 characters (a date), 15 (a date-time) or 16 ending in Z; utc is set inside
    // the test, and a 16th character other than Z fails it.
    const bool ok =
        ReadDigits(text, 0, 4, fields.year) && ReadDigits(text, 4, 2, fields.month) &&
        ReadDigits(text, 6, 2, fields.day) &&
        (text.size() == 8 ||
         (text.size() >= 15 && text[8] == 'T' && ReadDigits(text, 9, 2, fields.hour) &&
          ReadDigits(text, 11, 2, fields.minute) && ReadDigits(text, 13, 2, fields.second) &&
          (text.size() == 15 || (text.size() == 16 && (utc = text[15] == 'Z')))));
    if (!ok || !FieldsValid(fields))
        return TSRX_FAIL(E_FAIL, "bad date-time \"" + std::string(text) + "\"");
    const int64_t seconds = SecondsFromFields(fields);
    if (utc) {
        fileTime = FileTimeFromUnixSeconds(seconds);
        return S_OK;
    }
    // The zone named by tzid, else the object's first zone, else the machine's zone for the
    // value's year.
    const VTimeZone* zone = tzid.empty() ? nullptr : zones.Find(tzid);
    if (!zone) zone = zones.First();
    if (zone) {
        fileTime = FileTimeFromUnixSeconds(zone->LocalToUtc(seconds));
        return S_OK;
    }
    VTimeZone machine;
    if (const HRESULT hr = MachineTimeZone(fields.year, machine); TSRX_FAILED(hr)) return hr;
    fileTime = FileTimeFromUnixSeconds(machine.LocalToUtc(seconds));
    return S_OK;
}

void OutputFileTimeRfc2445(std::string& out, uint64_t fileTime, bool isUtc, bool writeUtc,
                           bool writeTime, const VTimeZone& local)
{
    // Converts only when isUtc and writeUtc differ; without writeTime the date is taken after the
    // conversion, so it can differ from the stored day.
    int64_t seconds = FileTimeToSeconds(fileTime);
    if (isUtc && !writeUtc) seconds = local.UtcToLocal(seconds);
    if (!isUtc && writeUtc) seconds = local.LocalToUtc(seconds);
    const DateFields f = FieldsFromSeconds(seconds);
    char text[32];
    if (writeTime)
        std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%s", f.year, f.month, f.day,
                      f.hour, f.minute, f.second, writeUtc ? "Z" : "");
    else
        std::snprintf(text, sizeof text, "%04d%02d%02d", f.year, f.month, f.day);
    out += text;
}

HRESULT DurationStr2Minutes(std::string_view text, int& minutes)
{
    const auto bad = [&] {
        return TSRX_FAIL(E_FAIL, "bad duration \"" + std::string(text) + "\"");
    };
    // Anything shorter than 3 cannot hold P, a number and a unit.
    if (text.size() < 3) return bad();
    // The sign is skipped, not applied: "-PT15M" gives 15.
    size_t pos = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (pos >= text.size() || text[pos] != 'P') return bad();
    ++pos;
    long long total = 0;
    int number = 0;
    if (ReadNumber(text, pos, number)) {
        // Weeks count only as the whole rest "nW": "P2W" gives 20160, capped at the int maximum.
        if (pos + 1 == text.size() && text[pos] == 'W') {
            minutes =
                static_cast<int>(number * 10080LL > 0x7FFFFFFF ? 0x7FFFFFFF : number * 10080LL);
            return S_OK;
        }
        // Otherwise a leading number must be days.
        if (pos >= text.size() || text[pos] != 'D') return bad();
        ++pos;
        total = number * 1440LL;
    }
    if (pos < text.size()) {
        // A T must be followed by at least one number and unit.
        if (text[pos++] != 'T' || pos == text.size()) return bad();
        char last = 0;
        while (pos < text.size()) {
            if (!ReadNumber(text, pos, number) || pos == text.size()) return bad();
            const char unit = text[pos++];
            // Units come in the order H, M, S, each at most once.
            if ((unit != 'H' && unit != 'M' && unit != 'S') || unit <= last) return bad();
            // Seconds pass the check but add nothing: "P2DT3H30M15S" gives 2×1440 + 3×60 + 30 =
            // 3090.
            if (unit == 'H') total += number * 60LL;
            if (unit == 'M') total += number;
            last = unit;
        }
    }
    minutes = static_cast<int>(total > 0x7FFFFFFF ? 0x7FFFFFFF : total);
    return S_OK;
}

std::string BiasToUtcOffset(int32_t bias)
{
    // The sign is the opposite of the bias: 300 gives "-0500", -330 gives "+0530", 0 gives
    // "+0000"; hours are taken modulo 100 to keep two digits.
    const int32_t magnitude = bias < 0 ? -bias : bias;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d%02d", bias > 0 ? '-' : '+', magnitude / 60 % 100,
                  magnitude % 60);
    return text;
}

void SaveTimeZone(std::string& out, std::string_view name, const MapiTimeZone& zone)
{
    // An empty name writes nothing, not even BEGIN.
    if (name.empty()) return;
    Line(out, "BEGIN:VTIMEZONE");
    int column = 0;
    FoldedOutput(out, "TZID:", column, false);
    // The name is folded on from the column where "TZID:" ended.
    FoldedOutput(out, name, column, true);
    out += "\r\n";
    SaveObservance(out, false, zone);
    // DAYLIGHT is written only when the structure has a daylight month.
    if (zone.stDaylightDate.wMonth != 0) SaveObservance(out, true, zone);
    Line(out, "END:VTIMEZONE");
}

HRESULT GetMessageTZ(const std::string* structure, std::string_view description, MapiTimeZone& zone,
                     std::string& name)
{
    // The name is set first, so it holds even when the call fails.
    name = description.empty() ? std::string("TimeZone") : std::string(description);
    // The item's structure is used only when it has the exact size and reads.
    if (structure && structure->size() == kMapiTimeZoneSize && ReadMapiTimeZone(*structure, zone))
        return S_OK;
    // The machine's zone is built for the current year.
    const int64_t now = platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
    VTimeZone machine;
    if (const HRESULT hr = MachineTimeZone(FieldsFromSeconds(now).year, machine); TSRX_FAILED(hr))
        return hr;
    if (const HRESULT hr = MapiFromVTimeZone(machine, zone); TSRX_FAILED(hr)) return hr;
    return S_OK;
}

}  // namespace tsrx::mmconv
