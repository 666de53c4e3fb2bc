#include "core/LocalTimeZone.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "core/ErrorText.h"

namespace tsrx {

namespace {

struct Moment {
    int offset;  // seconds east of UTC
    bool daylight;
};

Moment At(int64_t utc)
{
    const time_t t = static_cast<time_t>(utc);
    std::tm tm{};
    localtime_r(&t, &tm);
    return Moment{static_cast<int>(tm.tm_gmtoff), tm.tm_isdst > 0};
}

// The first second at which the offset differs from the one at `low`.
int64_t FindChange(int64_t low, int64_t high)
{
    const int before = At(low).offset;
    while (high - low > 1) {
        const int64_t mid = low + (high - low) / 2;
        if (At(mid).offset == before)
            low = mid;
        else
            high = mid;
    }
    return high;
}

TzRule RuleAt(int64_t change, int offsetFrom, int offsetTo)
{
    TzRule rule;
    rule.offsetFrom = offsetFrom;
    rule.offsetTo = offsetTo;
    // Transitions are stated in the local time before them.
    const DateFields f = FieldsFromSeconds(change + offsetFrom);
    rule.month = f.month;
    rule.timeOfDay = f.hour * 3600 + f.minute * 60 + f.second;
    rule.start = DateFields{1601, f.month, 1, f.hour, f.minute, f.second};
    const int last = DaysInMonth(f.year, f.month);
    rule.day = f.weekday;
    if (f.day + 7 > last) {
        rule.kind = TzWeekdayFromEnd;
        rule.week = 1;
    } else {
        rule.kind = TzWeekdayFromStart;
        rule.week = (f.day - 1) / 7 + 1;
    }
    return rule;
}

// What names the zone in force: when none of it changed, the rules found
// for a year still hold, and a year's search costs hundreds of conversions.
struct ZoneKey {
    int year = 0;
    std::string tz;  // the TZ variable, or empty when unset
    std::string standardName, daylightName;
    long offset = 0;
    int daylight = 0;
    bool operator==(const ZoneKey&) const = default;
};

ZoneKey CurrentKey(int year)
{
    const char* tz = std::getenv("TZ");
    return ZoneKey{year,     tz ? tz : "", tzname[0] ? tzname[0] : "", tzname[1] ? tzname[1] : "",
                   timezone, daylight};
}

HRESULT FindMachineTimeZone(int year, VTimeZone& zone);

}  // namespace

HRESULT MachineTimeZone(int year, VTimeZone& zone)
{
    static std::mutex lock;
    static std::optional<std::pair<ZoneKey, VTimeZone>> cached;
    std::lock_guard guard(lock);
    tzset();
    ZoneKey key = CurrentKey(year);
    if (cached && cached->first == key) {
        zone = cached->second;
        return S_OK;
    }
    const HRESULT hr = FindMachineTimeZone(year, zone);
    if (hr == S_OK) cached.emplace(std::move(key), zone);
    return hr;
}

namespace {

HRESULT FindMachineTimeZone(int year, VTimeZone& zone)
{
    zone = VTimeZone{};
    const char* tz = std::getenv("TZ");
    zone.tzid = tz && *tz ? (tz[0] == ':' ? tz + 1 : tz) : "localtime";
    const int64_t start = DaysFromCivil(year, 1, 1) * kSecondsPerDay;
    const int64_t end = DaysFromCivil(year + 1, 1, 1) * kSecondsPerDay;
    // Changes are found day by day, then to the second.
    Moment previous = At(start);
    bool foundStandard = false, foundDaylight = false;
    for (int64_t day = start + kSecondsPerDay; day <= end; day += kSecondsPerDay) {
        const Moment now = At(day);
        if (now.offset != previous.offset) {
            const int64_t change = FindChange(day - kSecondsPerDay, day);
            const Moment after = At(change);
            TzRule rule = RuleAt(change, previous.offset, after.offset);
            if (after.daylight && !foundDaylight) {
                zone.daylight = rule;
                foundDaylight = true;
            } else if (!after.daylight && !foundStandard) {
                zone.standard = rule;
                foundStandard = true;
            }
        }
        previous = now;
    }
    if (foundStandard != foundDaylight) {
        // A one-off change of the base offset: treat the year as one period.
        zone.daylight = TzRule{};
        foundStandard = foundDaylight = false;
    }
    if (!foundStandard) {
        zone.standard = TzRule{};
        zone.standard.kind = TzFixed;
        zone.standard.start = DateFields{1601, 1, 1};
        zone.standard.offsetFrom = zone.standard.offsetTo = At(end - 1).offset;
    }
    return S_OK;
}

}  // namespace

}  // namespace tsrx
