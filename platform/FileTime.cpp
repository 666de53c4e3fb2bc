/*
 * Converts between FILETIME ticks, Unix seconds, broken-down SYSTEMTIME fields and local time.
 * Unix conversions shift ticks by kFileTimeUnixEpoch; SYSTEMTIME conversions split ticks into
 * whole days and a remainder, then turn days since 1970 into a date and back with the two
 * day-count helpers, moving by kDaysTo1970. Local time takes the zone offset from the C library at
 * a given instant.
 */
#include "platform/FileTime.h"

#include <time.h>

#include <chrono>

namespace tsrx::platform {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysTo1970 = 134774;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's method).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March so the leap day falls at the end of the year; 146097 is the
    // number of days in one 400-year Gregorian cycle.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Example: 1900 is divisible by 100 but not by 400, so it is not leap and February has 28 days;
// 2000 is leap and has 29.
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

}  // namespace

FILETIME GetSystemTimeAsFileTime()
{
    using namespace std::chrono;
    // system_clock counts from 1970; dividing nanoseconds by 100 gives ticks, and adding the epoch
    // offset moves the origin to 1601.
    auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return UInt64ToFileTime(static_cast<uint64_t>(ticks + kFileTimeUnixEpoch));
}

FILETIME UnixSecondsToFileTime(int64_t seconds)
{
    return UInt64ToFileTime(static_cast<uint64_t>(seconds * kTicksPerSecond + kFileTimeUnixEpoch));
}

int64_t FileTimeToUnixSeconds(const FILETIME& ft)
{
    int64_t ticks = static_cast<int64_t>(FileTimeToUInt64(ft)) - kFileTimeUnixEpoch;
    int64_t seconds = ticks / kTicksPerSecond;
    // Division truncates towards zero; example: ticks -5 give 0 with remainder -5, corrected here
    // to -1.
    if (ticks % kTicksPerSecond < 0) --seconds;
    return seconds;
}

bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st)
{
    uint64_t ticks = FileTimeToUInt64(ft);
    // Values with the top bit set are refused so the signed day count and remainder below stay
    // non-negative.
    if (ticks >= 0x8000000000000000ULL) return false;
    int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
    int64_t rest = static_cast<int64_t>(ticks % kTicksPerDay);
    int64_t year;
    unsigned month, day;
    CivilFromDays(days - kDaysTo1970, year, month, day);
    if (year > 30827) return false;
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(day);
    // Day 0 gives 1, so wDayOfWeek counts Sunday as 0.
    st.wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
    st.wHour = static_cast<uint16_t>(rest / (3600 * kTicksPerSecond));
    st.wMinute = static_cast<uint16_t>(rest / (60 * kTicksPerSecond) % 60);
    st.wSecond = static_cast<uint16_t>(rest / kTicksPerSecond % 60);
    st.wMilliseconds = static_cast<uint16_t>(rest / 10000 % 1000);
    return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft)
{
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999)
        return false;
    // Example: 1601-01-01 gives -134774 days from 1970, and adding kDaysTo1970 makes 0, so
    // midnight that day is tick 0.
    int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysTo1970;
    int64_t ticks = days * kTicksPerDay +
                    (int64_t(st.wHour) * 3600 + st.wMinute * 60 + st.wSecond) * kTicksPerSecond +
                    int64_t(st.wMilliseconds) * 10000;
    ft = UInt64ToFileTime(static_cast<uint64_t>(ticks));
    return true;
}

namespace {

// Offset of local time from UTC at the given UTC instant, in seconds.
bool LocalOffsetAt(int64_t unixSeconds, long& offset)
{
    time_t t = static_cast<time_t>(unixSeconds);
    tm local{};
    if (!localtime_r(&t, &local)) return false;
    offset = local.tm_gmtoff;
    return true;
}

}  // namespace

bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local)
{
    long offset = 0;
    if (!LocalOffsetAt(FileTimeToUnixSeconds(utc), offset)) return false;
    // A negative offset wraps when cast to unsigned, and the modular addition then subtracts it.
    local =
        UInt64ToFileTime(FileTimeToUInt64(utc) + static_cast<uint64_t>(offset * kTicksPerSecond));
    return true;
}

bool LocalFileTimeToFileTime(const FILETIME& local, FILETIME& utc)
{
    // Guess with the offset at the local reading taken as UTC, then correct
    // once: right everywhere except inside a skipped or repeated hour.
    long offset = 0;
    int64_t localSeconds = FileTimeToUnixSeconds(local);
    if (!LocalOffsetAt(localSeconds, offset)) return false;
    // Example: 12:00 local in a zone two hours ahead first gives the offset at 12:00 UTC, then the
    // offset at 10:00 UTC replaces it; the two differ only near a change of offset.
    if (!LocalOffsetAt(localSeconds - offset, offset)) return false;
    utc =
        UInt64ToFileTime(FileTimeToUInt64(local) - static_cast<uint64_t>(offset * kTicksPerSecond));
    return true;
}

}  // namespace tsrx::platform
