/*
 * Converts between the binary recurrence blob of an appointment and iCalendar RRULE, EXDATE and
 * RDATE lines. Days are counted from 1601-01-01 as day 0 and times as minutes from it, both in the
 * item's local time. ParseRRuleString builds a RecurrenceBlob from a rule through PatternFromRule,
 * fixes its start and end by walking the pattern with NextPatternDay, adds deletions and
 * exceptions, applies any X-MAPI-EXMASK and writes the blob. SaveRRule goes the other way, then
 * parses its own lines back and records in X-MAPI-EXMASK each field that came back different, so
 * the blob survives the round trip.
 */
#include "mapi/mmconv/Recurrence.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "core/Base64.h"
#include "core/DateText.h"
#include "core/RRule.h"
#include "mapi/Log.h"
#include "mapi/mmconv/CalendarValues.h"

namespace tsrx::mmconv {

namespace {

const char* const kFreqNames[4] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
// Indexed by the weekday numbers Weekday gives, 0 for Sunday, which are also the bit positions of
// dayMask.
const char* const kDayNames[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// DaysFromCivil's count minus kDay1601 gives the day numbers used here.
const int64_t kDay1601 = DaysFromCivil(1601, 1, 1);
const int64_t kLastDay = kNoEndDate / kMinutesPerDay;
// COUNT and UNTIL ends are worked out by walking the pattern; past this
// many occurrences the end date is left open.
constexpr size_t kMaxCounted = 100000;
// The most dates and exceptions a blob holds; the exception count is 16 bits.
constexpr size_t kMaxListed = 0xFFFF;

// Division rounding toward negative infinity: FloorDiv(-1, 60) is -1 where -1 / 60 is 0. Mod gives
// 0 to b-1 for positive b, e.g. Mod(-8, 3) is 1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t Mod(int64_t a, int64_t b) { return ((a % b) + b) % b; }

// Day 0 is a Monday, so day + 1 mod 7 gives 1 for Monday and 0 for Sunday.
int Weekday(int64_t day) { return static_cast<int>(Mod(day + 1, 7)); }  // 1601-01-01: Monday

DateFields DayFields(int64_t day)
{
    return FieldsFromSeconds((day + kDay1601 - DaysFromCivil(1970, 1, 1)) * kSecondsPerDay);
}

int64_t DayOf(int year, int month, int day) { return DaysFromCivil(year, month, day) - kDay1601; }

// Months since January 1601, e.g. March 1602 is 14; MonthStart and DaysInMonthIndex take the same
// index back.
int64_t MonthIndex(int64_t day)
{
    const DateFields f = DayFields(day);
    return int64_t(f.year - 1601) * 12 + (f.month - 1);
}

int64_t MonthStart(int64_t monthIndex)
{
    return DayOf(static_cast<int>(1601 + monthIndex / 12), static_cast<int>(monthIndex % 12 + 1),
                 1);
}

int DaysInMonthIndex(int64_t monthIndex)
{
    return DaysInMonth(static_cast<int>(1601 + monthIndex / 12),
                       static_cast<int>(monthIndex % 12 + 1));
}

// The day a month pattern selects in a month; -1 when it selects none.
int64_t DayInMonth(const RecurrenceBlob& b, int64_t monthIndex)
{
    const int64_t first = MonthStart(monthIndex);
    const int length = DaysInMonthIndex(monthIndex);
    switch (b.patternType) {
    // A day past the month's length falls on its last day: dayOfMonth 31 gives February's 28th or
    // 29th.
    case PATTERN_MONTH: return first + std::min<int64_t>(b.dayOfMonth, length) - 1;
    case PATTERN_MONTH_END: return first + length - 1;
    case PATTERN_MONTH_NTH: {
        int64_t found = -1;
        uint32_t seen = 0;
        for (int i = 0; i < length; ++i) {
            if (!(b.dayMask >> Weekday(first + i) & 1)) continue;
            found = first + i;
            if (++seen == b.nth) return found;
        }
        // nth 5 means the last matching day: with only Mondays in the mask and a month of four
        // Mondays, the walk never reaches five and found holds the fourth.
        return b.nth == 5 ? found : -1;
    }
    default: return -1;
    }
}

// Whether the pattern can be walked at all.
HRESULT CheckPattern(const RecurrenceBlob& b)
{
    // NextPatternDay relies on these checks: a zero period would divide by zero in Mod, and an
    // empty day mask would never match.
    if (b.calendarType != 0) return TSRX_FAIL(E_FAIL, "recurrence of another calendar");
    if (b.period == 0 || b.period > 0x7FFFFFFF) return TSRX_FAIL(E_FAIL, "recurrence period 0");
    switch (b.patternType) {
    case PATTERN_DAY:
        if (b.period < kMinutesPerDay) return TSRX_FAIL(E_FAIL, "daily period under a day");
        return S_OK;
    case PATTERN_WEEK:
        if ((b.dayMask & 0x7F) == 0 || b.firstDOW > 6)
            return TSRX_FAIL(E_FAIL, "weekly recurrence without days");
        return S_OK;
    case PATTERN_MONTH:
        if (b.dayOfMonth < 1 || b.dayOfMonth > 31)
            return TSRX_FAIL(E_FAIL, "monthly recurrence without a day");
        return S_OK;
    case PATTERN_MONTH_END: return S_OK;
    case PATTERN_MONTH_NTH:
        if ((b.dayMask & 0x7F) == 0 || b.nth < 1 || b.nth > 5)
            return TSRX_FAIL(E_FAIL, "monthly recurrence without its n-th day");
        return S_OK;
    default: return TSRX_FAIL(E_FAIL, "recurrence of an unknown pattern");
    }
}

// The first pattern day on or after `from`; -1 when there is none before
// the end of the calendar.
int64_t NextPatternDay(const RecurrenceBlob& b, int64_t from)
{
    // The day of firstDateTime is the anchor every occurrence keeps in step with, a whole number
    // of periods away.
    const int64_t anchor = b.firstDateTime / kMinutesPerDay;
    switch (b.patternType) {
    case PATTERN_DAY: {
        const int64_t step = b.period / kMinutesPerDay;
        // The first day at or after from that lies whole steps from the anchor: anchor 2, step 3,
        // from 10 gives 10 + Mod(-8, 3) = 11.
        const int64_t day = from + Mod(anchor - from, step);
        return day <= kLastDay ? day : -1;
    }
    case PATTERN_WEEK: {
        // Week periods count weeks, not minutes: period 2 is a 14-day cycle.
        const int64_t cycle = int64_t(b.period) * 7;
        // Back to the start of from's week by firstDOW, then forward to the first week lying whole
        // cycles from the anchor. When that week's mask days all fall before from, the next
        // cycle's week holds one, hence two rounds.
        int64_t weekStart = from - Mod(Weekday(from) - int64_t(b.firstDOW), 7);
        const int64_t offset = Mod(weekStart - anchor, cycle);
        if (offset != 0) weekStart += cycle - offset;
        for (int round = 0; round < 2 && weekStart <= kLastDay; ++round, weekStart += cycle)
            for (int i = 0; i < 7; ++i) {
                const int64_t day = weekStart + i;
                if (day >= from && (b.dayMask >> Weekday(day) & 1)) return day;
            }
        return -1;
    }
    default: {
        // Months are aligned to the anchor month the same way, the period counting months; a month
        // whose chosen day lies before from, or that has none, moves on a cycle, for at most three
        // cycles.
        const int64_t anchorMonth = MonthIndex(anchor);
        int64_t month = MonthIndex(from);
        const int64_t offset = Mod(month - anchorMonth, b.period);
        if (offset != 0) month += b.period - offset;
        for (int round = 0; round < 3 && MonthStart(month) <= kLastDay;
             ++round, month += b.period) {
            const int64_t day = DayInMonth(b, month);
            if (day >= from) return day <= kLastDay ? day : -1;
        }
        return -1;
    }
    }
}

// Folds the text into out from column 0 and ends it with CR LF.
void Line(std::string& out, std::string_view text)
{
    int column = 0;
    FoldedOutput(out, text, column, false);
    out += "\r\n";
}

// Minutes from 1601 as floating local text such as 20260105T100000, with no zone mark.
std::string LocalText(int64_t rtime)
{
    const DateFields f = FieldsFromSeconds(RTimeToLocalSeconds(rtime));
    char text[24];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return text;
}

// Bits 0 to 6 of the mask as day names: 0x22 gives MO,FR.
std::string DayList(uint32_t mask)
{
    std::string out;
    for (int i = 0; i < 7; ++i)
        if (mask >> i & 1) out += std::string(out.empty() ? "" : ",") + kDayNames[i];
    return out;
}

// A date or date-time value of a line to local seconds of the item's zone.
bool LocalValue(std::string_view text, const std::string* tzid, const CTzParser& zones,
                const VTimeZone& itemZone, int64_t& local)
{
    IsoDate date;
    if (!ParseIsoDate(text, date)) return false;
    local = SecondsFromFields(date.fields);
    // A UTC value goes to the item's zone, and one with a known TZID goes through UTC to it;
    // without a TZID, or with one zones does not know, the value is taken as item-local. Only a
    // value that does not parse gives false.
    if (date.utc) {
        local = itemZone.UtcToLocal(local);
        return true;
    }
    const VTimeZone* zone = tzid ? zones.Find(*tzid) : nullptr;
    if (zone) local = itemZone.UtcToLocal(zone->LocalToUtc(local));
    return true;
}

std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    // Empty parts are kept: "a,,b" gives three parts and an empty text one empty part.
    for (size_t start = 0;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The fields of the blob that X-MAPI-EXMASK can restate.
struct MaskField {
    const char* name;
    uint32_t (*get)(const RecurrenceBlob&);
    void (*set)(RecurrenceBlob&, uint32_t);
};

// Captureless lambdas convert to the plain function pointers MaskField holds; the setter casts the
// number to the member's own type, so a narrower member keeps only its low bits.
template <auto Member> constexpr MaskField Field(const char* name)
{
    return {name, [](const RecurrenceBlob& b) { return static_cast<uint32_t>(b.*Member); },
            [](RecurrenceBlob& b, uint32_t v) {
                b.*Member = static_cast<std::remove_reference_t<decltype(b.*Member)>>(v);
            }};
}

// The names are those of X-MAPI-EXMASK; MaskOf and ApplyMask both go through this one table, so
// they agree on them.
const MaskField kMaskFields[] = {
    Field<&RecurrenceBlob::readerVersion>("READERVERSION"),
    Field<&RecurrenceBlob::writerVersion>("WRITERVERSION"),
    Field<&RecurrenceBlob::recurFrequency>("RECURFREQUENCY"),
    Field<&RecurrenceBlob::patternType>("PATTERNTYPE"),
    Field<&RecurrenceBlob::calendarType>("CALENDARTYPE"),
    Field<&RecurrenceBlob::firstDateTime>("FIRSTDATETIME"),
    Field<&RecurrenceBlob::period>("PERIOD"),
    Field<&RecurrenceBlob::slidingFlag>("SLIDINGFLAG"),
    Field<&RecurrenceBlob::dayMask>("DAYMASK"),
    Field<&RecurrenceBlob::dayOfMonth>("DAYOFMONTH"),
    Field<&RecurrenceBlob::nth>("NTH"),
    Field<&RecurrenceBlob::endType>("ENDTYPE"),
    Field<&RecurrenceBlob::occurrenceCount>("OCCURRENCECOUNT"),
    Field<&RecurrenceBlob::firstDOW>("FIRSTDOW"),
    Field<&RecurrenceBlob::startDate>("STARTDATE"),
    Field<&RecurrenceBlob::endDate>("ENDDATE"),
    Field<&RecurrenceBlob::hasAppointmentPart>("APPOINTMENTPART"),
    Field<&RecurrenceBlob::readerVersion2>("READERVERSION2"),
    Field<&RecurrenceBlob::startTimeOffset>("STARTTIMEOFFSET"),
    Field<&RecurrenceBlob::endTimeOffset>("ENDTIMEOFFSET"),
};

std::string NumberList(const std::vector<uint32_t>& values)
{
    std::string out;
    for (uint32_t v : values)
        out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

bool ReadNumber(std::string_view text, uint32_t& value)
{
    // One to ten digits with no sign and at most 0xFFFFFFFF; anything else is refused, so a bad
    // mask entry is skipped rather than misread.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Each field of want that differs in got becomes NAME=value, joined by semicolons, e.g.
// PERIOD=2;DELETED=1440,2880; an empty result means got already matches.
std::string MaskOf(const RecurrenceBlob& want, const RecurrenceBlob& got)
{
    std::string mask;
    const auto add = [&](std::string part) { mask += (mask.empty() ? "" : ";") + part; };
    for (const MaskField& field : kMaskFields)
        if (field.get(want) != field.get(got))
            add(std::string(field.name) + "=" + std::to_string(field.get(want)));
    if (want.deletedInstanceDates != got.deletedInstanceDates)
        add("DELETED=" + NumberList(want.deletedInstanceDates));
    if (want.modifiedInstanceDates != got.modifiedInstanceDates)
        add("MODIFIED=" + NumberList(want.modifiedInstanceDates));
    return mask;
}

void ApplyMask(std::string_view mask, RecurrenceBlob& b)
{
    // Parts without '=', bad numbers and names no field has are passed over. A list with a bad
    // entry or more than kMaxListed entries leaves its list as it was, and an empty value empties
    // it.
    if (mask.empty()) return;
    for (std::string_view part : Split(mask, ';')) {
        const size_t equals = part.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = part.substr(0, equals);
        const std::string_view value = part.substr(equals + 1);
        if (EqualsNoCase(name, "DELETED") || EqualsNoCase(name, "MODIFIED")) {
            std::vector<uint32_t> list;
            bool ok = true;
            if (!value.empty())
                for (std::string_view item : Split(value, ','))
                    ok = ok && ReadNumber(item, list.emplace_back());
            if (!ok) continue;
            if (list.size() > kMaxListed) continue;
            (EqualsNoCase(name, "DELETED") ? b.deletedInstanceDates : b.modifiedInstanceDates) =
                std::move(list);
            continue;
        }
        uint32_t number = 0;
        if (!ReadNumber(value, number)) continue;
        // A pattern type without a known layout would make the blob unreadable.
        if (EqualsNoCase(name, "PATTERNTYPE") && PatternSpecificSize(uint16_t(number)) < 0)
            continue;
        for (const MaskField& field : kMaskFields)
            if (EqualsNoCase(name, field.name)) field.set(b, number);
    }
}

// "BYMONTHDAY=28,29,...,N;BYSETPOS=-1": the N-th or the month's last day.
bool ClampedDay(const std::vector<int>& days, const std::vector<int>& setPos)
{
    // SaveRRule writes a day past the 28th as the days from 28 up to it with BYSETPOS=-1; this
    // accepts that form with two to four days counting up from 28.
    if (setPos.size() != 1 || setPos[0] != -1 || days.size() < 2 || days.size() > 4) return false;
    for (size_t i = 0; i < days.size(); ++i)
        if (days[i] != 28 + int(i)) return false;
    return true;
}

// The pattern part of the blob from the rule; false when the rule cannot be
// stored.
bool PatternFromRule(const RRule& rule, const DateFields& start, RecurrenceBlob& b)
{
    // Year days and week numbers have no place in the blob; BYHOUR, BYMINUTE and BYSECOND pass
    // only when they repeat the start's own time.
    if (!rule.byYearDay.empty() || !rule.byWeekNo.empty()) return false;
    const auto single = [](const std::vector<int>& values, int wanted) {
        return values.empty() || (values.size() == 1 && values[0] == wanted);
    };
    if (!single(rule.byHour, start.hour) || !single(rule.byMinute, start.minute) ||
        !single(rule.bySecond, start.second))
        return false;
    if (rule.interval < 1) return false;
    uint32_t mask = 0;
    int n = 0;
    bool sameN = true;
    // All BYDAY days join the mask; n is the first day's ordinal and sameN whether every day
    // shares it, since the blob holds a single nth.
    for (size_t i = 0; i < rule.byDay.size(); ++i) {
        mask |= 1u << rule.byDay[i].day;
        if (i == 0) n = rule.byDay[i].n;
        sameN = sameN && rule.byDay[i].n == n;
    }
    const int64_t startDay = DayOf(start.year, start.month, start.day);
    b.firstDOW = static_cast<uint32_t>(rule.weekStart);
    // The start of the start's week by firstDOW, reduced to its place in a cycle of `weeks` weeks
    // and given in minutes.
    const auto weekAnchor = [&](uint32_t weeks) {
        const int64_t weekStart = startDay - Mod(Weekday(startDay) - int64_t(b.firstDOW), 7);
        return static_cast<uint32_t>(Mod(weekStart, int64_t(weeks) * 7) * kMinutesPerDay);
    };
    switch (rule.freq) {
    case RFreq::Daily:
        b.recurFrequency = kRecurFrequencyBase + 10;
        if (!rule.byMonth.empty() || !rule.byMonthDay.empty() || !rule.bySetPos.empty())
            return false;
        if (rule.byDay.empty()) {
            b.patternType = PATTERN_DAY;
            // The period is interval days in minutes and must not exceed 0x7FFFFFFF, the same
            // bound CheckPattern applies.
            if (rule.interval > 0x7FFFFFFF / int(kMinutesPerDay)) return false;
            b.period = uint32_t(rule.interval) * kMinutesPerDay;
            // The anchor is the start day modulo the interval: start day 1000 with interval 3
            // gives day 1, 1440 minutes.
            b.firstDateTime = static_cast<uint32_t>(Mod(startDay, rule.interval) * kMinutesPerDay);
            return true;
        }
        // Some days of every week: the week pattern read daily.
        if (rule.interval != 1 || !sameN || n != 0) return false;
        b.patternType = PATTERN_WEEK;
        b.period = 1;
        b.dayMask = mask;
        b.firstDateTime = weekAnchor(1);
        return true;
    case RFreq::Weekly:
        b.recurFrequency = kRecurFrequencyBase + 11;
        if (!rule.byMonth.empty() || !rule.byMonthDay.empty() || !rule.bySetPos.empty() || !sameN ||
            n != 0)
            return false;
        b.patternType = PATTERN_WEEK;
        b.period = static_cast<uint32_t>(rule.interval);
        // Without BYDAY the rule repeats on the start's weekday.
        b.dayMask = mask ? mask : 1u << start.weekday;
        b.firstDateTime = weekAnchor(b.period);
        return true;
    case RFreq::Monthly:
    case RFreq::Yearly: {
        const bool yearly = rule.freq == RFreq::Yearly;
        b.recurFrequency = static_cast<uint16_t>(kRecurFrequencyBase + (yearly ? 13 : 12));
        // The period is in months: the interval, at most 1000, times 12 for a yearly rule.
        if (rule.interval > 1000) return false;
        b.period = static_cast<uint32_t>(rule.interval * (yearly ? 12 : 1));
        int month = start.month;
        if (yearly && rule.byMonth.size() == 1)
            month = rule.byMonth[0];
        else if (!rule.byMonth.empty())
            return false;
        if (!rule.byDay.empty()) {
            if (!rule.byMonthDay.empty() || !sameN) return false;
            int nth = n;
            // The ordinal comes from BYDAY (2TU gives 2) or, for plain days, from one BYSETPOS; -1
            // means the last and is stored as 5, and an ordinal of 0 is refused.
            if (rule.bySetPos.size() == 1 && n == 0)
                nth = rule.bySetPos[0];
            else if (!rule.bySetPos.empty())
                return false;
            if (nth == -1) nth = 5;
            if (nth < 1 || nth > 5) return false;
            b.patternType = PATTERN_MONTH_NTH;
            b.dayMask = mask;
            b.nth = static_cast<uint32_t>(nth);
        } else {
            // One BYMONTHDAY, or the clamped 28-to-N form whose last entry is the day; -1 becomes
            // the month's last day, and other negative days or days over 31 are refused.
            int day = rule.byMonthDay.empty() ? start.day : rule.byMonthDay.back();
            if (!ClampedDay(rule.byMonthDay, rule.bySetPos) &&
                (!rule.bySetPos.empty() || rule.byMonthDay.size() > 1))
                return false;
            if (day == -1) {
                b.patternType = PATTERN_MONTH_END;
                b.dayOfMonth = 31;
            } else if (day >= 1 && day <= 31) {
                b.patternType = PATTERN_MONTH;
                b.dayOfMonth = static_cast<uint32_t>(day);
            } else {
                return false;
            }
        }
        // The cycle is anchored on the first month that can hold an
        // occurrence: the start's, or for a yearly rule its month on or
        // after the start.
        int64_t first = MonthIndex(startDay);
        // A start in March with BYMONTH=1 moves on Mod(-2, 12) = 10 months, to January of the next
        // year; the anchor is that month reduced modulo the period.
        if (yearly) first += Mod(month - start.month, 12);
        b.firstDateTime = static_cast<uint32_t>(MonthStart(Mod(first, b.period)) * kMinutesPerDay);
        return true;
    }
    default: return false;
    }
}

}  // namespace

int64_t LocalSecondsToRTime(int64_t seconds)
{
    // Seconds are dropped toward the earlier minute even before 1970 (-30 seconds gives minute -1,
    // not 0), then the count is moved to start at 1601.
    return FloorDiv(seconds, 60) + (DaysFromCivil(1970, 1, 1) - kDay1601) * kMinutesPerDay;
}

int64_t RTimeToLocalSeconds(int64_t minutes)
{
    return (minutes - (DaysFromCivil(1970, 1, 1) - kDay1601) * kMinutesPerDay) * 60;
}

FirstOccurrence FirstOccurrenceOf(const RecurrenceBlob& blob)
{
    FirstOccurrence first;
    // startDate is the first occurrence's midnight; the two offsets give its start and end minutes
    // on that day.
    first.start = RTimeToLocalSeconds(int64_t(blob.startDate) + blob.startTimeOffset);
    first.end = RTimeToLocalSeconds(int64_t(blob.startDate) + blob.endTimeOffset);
    return first;
}

HRESULT PatternDays(const RecurrenceBlob& blob, size_t limit, std::vector<int64_t>& days)
{
    days.clear();
    if (const HRESULT hr = CheckPattern(blob); TSRX_FAILED(hr)) return hr;
    int64_t last = kLastDay;
    // A date end caps the last day and a count end caps how many days are taken, both alongside
    // the caller's limit; deleted occurrences are not skipped here and count toward the count.
    if (blob.endType == kEndAfterDate)
        last = std::min<int64_t>(last, blob.endDate / kMinutesPerDay);
    if (blob.endType == kEndAfterCount) limit = std::min<size_t>(limit, blob.occurrenceCount);
    for (int64_t from = blob.startDate / kMinutesPerDay; days.size() < limit;) {
        const int64_t day = NextPatternDay(blob, from);
        if (day < 0 || day > last) break;
        days.push_back(day);
        from = day + 1;
    }
    return S_OK;
}

HRESULT SeriesStarts(const RecurrenceBlob& blob, size_t limit, std::vector<int64_t>& starts)
{
    starts.clear();
    std::vector<int64_t> days;
    // Deleted occurrences make room for as many more.
    const size_t want = limit + blob.deletedInstanceDates.size();
    if (const HRESULT hr = PatternDays(blob, want, days); TSRX_FAILED(hr)) return hr;
    // Pattern days whose midnight is among the deleted dates are dropped, the rest start
    // startTimeOffset minutes into their day; exceptions join at their own start, and the list is
    // sorted before being cut to limit.
    for (int64_t day : days)
        if (std::find(blob.deletedInstanceDates.begin(), blob.deletedInstanceDates.end(),
                      uint32_t(day * kMinutesPerDay)) == blob.deletedInstanceDates.end())
            starts.push_back(day * kMinutesPerDay + blob.startTimeOffset);
    for (const RecurrenceException& e : blob.exceptions)
        starts.push_back(e.startDateTime);
    std::sort(starts.begin(), starts.end());
    if (starts.size() > limit) starts.resize(limit);
    return S_OK;
}

HRESULT ParseRRuleString(const RecurrenceLines& lines, const FirstOccurrence& first,
                         const CTzParser& zones, const VTimeZone& itemZone, std::string& blob)
{
    blob.clear();
    RRule rule;
    // Only a rule that does not parse fails; a rule the blob cannot hold, or one with no pattern
    // day from the start on, returns S_OK with blob left empty.
    if (!ParseRRule(lines.rrule, rule))
        return TSRX_FAIL(E_FAIL, "RRULE does not read: " + lines.rrule);
    const DateFields start = FieldsFromSeconds(first.start);
    RecurrenceBlob b;
    if (!PatternFromRule(rule, start, b)) {
        TSRX_LOG(LOG_CONVERTER, "recurrence not stored: %.100s", lines.rrule.c_str());
        return S_OK;
    }
    const int64_t startDay = DayOf(start.year, start.month, start.day);
    const int64_t firstDay = NextPatternDay(b, startDay);
    if (firstDay < 0) return S_OK;
    b.startDate = static_cast<uint32_t>(firstDay * kMinutesPerDay);
    // The start's seconds are dropped; the end offset is the start offset plus the length in whole
    // minutes, never below the start.
    b.startTimeOffset = static_cast<uint32_t>(start.hour * 60 + start.minute);
    const int64_t length = std::max<int64_t>(0, (first.end - first.start) / 60);
    b.endTimeOffset =
        static_cast<uint32_t>(b.startTimeOffset + std::min<int64_t>(length, 0x7FFFFFFF));

    std::vector<int64_t> days;
    if (rule.hasUntil) {
        int64_t until = SecondsFromFields(rule.until.fields);
        if (rule.until.utc) until = itemZone.UtcToLocal(until);
        // A DATE end with a DATE-TIME start is midnight, as the other
        // readers take it.
        // The last day whose occurrence starts no later than UNTIL.
        int64_t lastDay = LocalSecondsToRTime(until) - b.startTimeOffset;
        // Subtracting the start offset before flooring drops a day whose occurrence would begin
        // after UNTIL: offset 600 (10:00) with UNTIL at 09:00 on day D gives D*1440 - 60, which
        // floors to D - 1.
        lastDay = FloorDiv(lastDay, kMinutesPerDay);
        b.endType = kEndAfterDate;
        b.endDate =
            static_cast<uint32_t>(std::clamp<int64_t>(lastDay, 0, kLastDay) * kMinutesPerDay);
        if (TSRX_FAILED(PatternDays(b, kMaxCounted, days))) return S_OK;
        b.occurrenceCount = days.size() < kMaxCounted ? static_cast<uint32_t>(days.size()) : 10;
    } else if (rule.count > 0) {
        b.endType = kEndAfterCount;
        b.occurrenceCount = static_cast<uint32_t>(rule.count);
        if (TSRX_FAILED(PatternDays(b, kMaxCounted, days))) return S_OK;
        // endDate becomes the last occurrence's midnight only when the walk found all COUNT
        // occurrences within kMaxCounted.
        if (!days.empty() && days.size() == std::min<size_t>(rule.count, kMaxCounted) &&
            size_t(rule.count) <= kMaxCounted)
            b.endDate = static_cast<uint32_t>(days.back() * kMinutesPerDay);
    }

    // Each EXDATE value becomes the midnight of its local day, the form deletedInstanceDates
    // holds; values that do not parse are skipped.
    for (const CContentLine& line : lines.exdates)
        for (std::string_view value : Split(line.value, ',')) {
            int64_t local = 0;
            if (b.deletedInstanceDates.size() >= kMaxListed) break;
            if (!LocalValue(value, line.Param("TZID"), zones, itemZone, local)) continue;
            b.deletedInstanceDates.push_back(static_cast<uint32_t>(
                FloorDiv(LocalSecondsToRTime(local), kMinutesPerDay) * kMinutesPerDay));
        }

    if (!lines.exdata.empty()) {
        // X-MAPI-EXDATA, when present, supplies the exceptions and RDATE lines are not read; if it
        // does not read, the blob keeps no exceptions.
        if (TSRX_FAILED(ReadExceptionPart(Base64Decode(lines.exdata), b))) b.exceptions.clear();
    } else {
        for (const CContentLine& line : lines.rdates) {
            const std::string* kind = line.Param("VALUE");
            if (!kind || !EqualsNoCase(*kind, "PERIOD")) continue;
            // Each period is start/end or start/duration, a duration beginning with P or +.
            for (std::string_view period : Split(line.value, ',')) {
                if (b.exceptions.size() >= kMaxListed) break;
                const size_t slash = period.find('/');
                if (slash == std::string_view::npos) continue;
                int64_t from = 0, to = 0;
                const std::string_view tail = period.substr(slash + 1);
                if (!LocalValue(period.substr(0, slash), line.Param("TZID"), zones, itemZone, from))
                    continue;
                int minutes = 0;
                if (!tail.empty() && (tail[0] == 'P' || tail[0] == '+')) {
                    if (TSRX_FAILED(DurationStr2Minutes(tail, minutes))) continue;
                    to = from + int64_t(minutes) * 60;
                } else if (!LocalValue(tail, line.Param("TZID"), zones, itemZone, to)) {
                    continue;
                }
                RecurrenceException e;
                e.startDateTime = static_cast<uint32_t>(LocalSecondsToRTime(from));
                e.endDateTime = static_cast<uint32_t>(LocalSecondsToRTime(to));
                e.originalStartDate = e.startDateTime;
                b.exceptions.push_back(e);
                ExtendedException extended;
                // The matching extended exception gets four zero bytes of changeHighlight.
                extended.changeHighlight.assign(4, '\0');
                b.extendedExceptions.push_back(extended);
                // The exception's day also joins the deleted dates, so SeriesStarts drops any
                // pattern occurrence there and lists the exception in its place.
                const uint32_t day = e.startDateTime / kMinutesPerDay * kMinutesPerDay;
                if (std::find(b.deletedInstanceDates.begin(), b.deletedInstanceDates.end(), day) ==
                    b.deletedInstanceDates.end())
                    b.deletedInstanceDates.push_back(day);
            }
        }
    }
    // Deleted dates end sorted, without duplicates and at most kMaxListed; modified dates are each
    // exception's midnight, sorted.
    std::sort(b.deletedInstanceDates.begin(), b.deletedInstanceDates.end());
    b.deletedInstanceDates.erase(
        std::unique(b.deletedInstanceDates.begin(), b.deletedInstanceDates.end()),
        b.deletedInstanceDates.end());
    if (b.deletedInstanceDates.size() > kMaxListed) b.deletedInstanceDates.resize(kMaxListed);
    for (const RecurrenceException& e : b.exceptions)
        b.modifiedInstanceDates.push_back(e.startDateTime / kMinutesPerDay * kMinutesPerDay);
    std::sort(b.modifiedInstanceDates.begin(), b.modifiedInstanceDates.end());

    // The mask comes last, so the fields it states override everything derived above.
    ApplyMask(lines.exmask, b);
    blob = WriteRecurrenceBlob(b);
    return S_OK;
}

HRESULT SaveRRule(std::string& out, std::string_view bytes, const VTimeZone& itemZone,
                  std::string_view tzName)
{
    // Blobs under 50 bytes are refused before reading.
    if (bytes.size() < 50) return TSRX_FAIL(E_FAIL, "recurrence blob too short");
    RecurrenceBlob b;
    if (const HRESULT hr = ReadRecurrenceBlob(bytes, b); TSRX_FAILED(hr)) return hr;
    // The low byte of recurFrequency must be 10 to 13, which index kFreqNames as DAILY to YEARLY.
    const unsigned frequency = b.recurFrequency & 0xFF;
    if (frequency < 10 || frequency > 13)
        return TSRX_FAIL(E_FAIL, "recurrence of an unknown frequency");
    const bool yearly = frequency == 13;
    std::string rrule = std::string("FREQ=") + kFreqNames[frequency - 10];

    uint32_t interval = 0;
    std::string byParts;
    char text[64];
    const auto monthPart = [&] {
        if (!yearly) return;
        // A yearly rule's month is that of the anchor day in firstDateTime.
        const int64_t firstDay = b.firstDateTime / kMinutesPerDay;
        std::snprintf(text, sizeof text, ";BYMONTH=%d", DayFields(firstDay).month);
        byParts += text;
    };
    // Month patterns are written only for a monthly frequency, or a yearly one with a whole number
    // of years as period; any other pairing of frequency and pattern fails.
    const bool monthly = frequency == 12 || (yearly && b.period % 12 == 0);
    if (b.calendarType != 0) return TSRX_FAIL(E_FAIL, "recurrence of another calendar");
    if (b.patternType == PATTERN_DAY && frequency == 10) {
        interval = b.period / kMinutesPerDay;
    } else if (b.patternType == PATTERN_WEEK && (frequency == 10 || frequency == 11)) {
        interval = b.period;
        if (b.dayMask & 0x7F) byParts += ";BYDAY=" + DayList(b.dayMask);
    } else if (b.patternType == PATTERN_MONTH && monthly) {
        interval = yearly ? b.period / 12 : b.period;
        byParts += ";BYMONTHDAY=";
        // A day past the 28th falls on the last day of shorter months: the
        // last of the days from the 28th that the month has.
        for (uint32_t day = b.dayOfMonth > 28 ? 28 : b.dayOfMonth; day <= b.dayOfMonth; ++day)
            byParts += std::to_string(day) + (day < b.dayOfMonth ? "," : "");
        // dayOfMonth 30 gives BYMONTHDAY=28,29,30;BYSETPOS=-1, which ClampedDay reads back as 30.
        if (b.dayOfMonth > 28) byParts += ";BYSETPOS=-1";
        monthPart();
    } else if (b.patternType == PATTERN_MONTH_END && monthly) {
        interval = yearly ? b.period / 12 : b.period;
        byParts += ";BYMONTHDAY=-1";
        monthPart();
    } else if (b.patternType == PATTERN_MONTH_NTH && monthly) {
        interval = yearly ? b.period / 12 : b.period;
        byParts += ";BYDAY=" + DayList(b.dayMask);
        // nth 5 is written as -1, the last.
        std::snprintf(text, sizeof text, ";BYSETPOS=%d", b.nth == 5 ? -1 : int(b.nth));
        byParts += text;
        monthPart();
    } else {
        return TSRX_FAIL(E_FAIL, "recurrence pattern the rule cannot state");
    }

    switch (b.endType) {
    case kEndAfterDate: {
        int64_t end = b.endDate;
        // With an appointment part, a midnight end date is moved to the start time of that day's
        // occurrence, so UNTIL does not fall before the last occurrence.
        if (end % kMinutesPerDay == 0 && b.hasAppointmentPart) end += b.startTimeOffset;
        // UNTIL is UTC; the last occurrence is a local time of the item.
        rrule += ";UNTIL=" + FormatIsoDate(itemZone.LocalToUtc(RTimeToLocalSeconds(end)), true);
        break;
    }
    case kEndAfterCount:
        // A count of 0 writes no COUNT, as an interval of 0 writes no INTERVAL below.
        if (b.occurrenceCount != 0) rrule += ";COUNT=" + std::to_string(b.occurrenceCount);
        break;
    case kEndNever:
    case kEndNeverOld: break;
    default: return TSRX_FAIL(E_FAIL, "recurrence of an unknown end");
    }
    if (interval != 0) rrule += ";INTERVAL=" + std::to_string(interval);
    rrule += byParts;
    if (b.firstDOW <= 6) rrule += std::string(";WKST=") + kDayNames[b.firstDOW];

    std::string zoneParam;
    if (!tzName.empty()) {
        std::string name(tzName);
        // The name stands inside double quotes, so quotes within it become single quotes.
        std::replace(name.begin(), name.end(), '"', '\'');
        zoneParam = ";TZID=\"" + name + "\"";
    }
    RecurrenceLines lines;
    lines.rrule = rrule;
    std::vector<std::string> texts{"RRULE:" + rrule};
    if (!b.deletedInstanceDates.empty()) {
        std::string exdate = "EXDATE" + zoneParam + ":";
        // Each deleted date plus the start offset, as floating local text of the kind
        // ParseRRuleString reads.
        for (size_t i = 0; i < b.deletedInstanceDates.size(); ++i)
            exdate +=
                (i ? "," : "") + LocalText(int64_t(b.deletedInstanceDates[i]) + b.startTimeOffset);
        texts.push_back(exdate);
        // The same line is parsed into lines too, so the reread below sees exactly what is
        // written.
        ParseContentLine(exdate, "utf-8", lines.exdates.emplace_back());
    }
    if (!b.exceptions.empty()) {
        std::string rdate = "RDATE" + zoneParam + ";VALUE=PERIOD:";
        for (size_t i = 0; i < b.exceptions.size(); ++i)
            rdate += (i ? "," : "") + LocalText(b.exceptions[i].startDateTime) + "/" +
                     LocalText(b.exceptions[i].endDateTime);
        texts.push_back(rdate);
        ParseContentLine(rdate, "utf-8", lines.rdates.emplace_back());
    }
    if (b.hasAppointmentPart) {
        lines.exdata = Base64Encode(WriteExceptionPart(b));
        texts.push_back("X-MAPI-EXDATA:" + lines.exdata);
    }

    // What the standard lines leave unsaid goes into the mask, so that the
    // blob reads back as it is.
    std::string again;
    RecurrenceBlob reread;
    // An empty CTzParser knows no TZID, so every value reads as item-local, the way LocalText
    // wrote it.
    const HRESULT hr = ParseRRuleString(lines, FirstOccurrenceOf(b), CTzParser(), itemZone, again);
    // When the reread fails or stores nothing, no mask is written.
    if (!TSRX_FAILED(hr) && !again.empty() && !TSRX_FAILED(ReadRecurrenceBlob(again, reread))) {
        const std::string mask = MaskOf(b, reread);
        if (!mask.empty()) texts.push_back("X-MAPI-EXMASK:" + mask);
    }
    for (const std::string& line : texts)
        Line(out, line);
    return S_OK;
}

}  // namespace tsrx::mmconv
