#pragma once
// Windows time values: FILETIME counts 100-nanosecond intervals since
// 1 January 1601 UTC; SYSTEMTIME holds broken-down fields.
#include <cstdint>

struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

namespace tsrx::platform {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

inline uint64_t FileTimeToUInt64(const FILETIME& ft)
{
    return uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

inline FILETIME UInt64ToFileTime(uint64_t value)
{
    return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

FILETIME GetSystemTimeAsFileTime();
FILETIME UnixSecondsToFileTime(int64_t seconds);
// Seconds since 1970, rounded towards minus infinity.
int64_t FileTimeToUnixSeconds(const FILETIME& ft);
// Fails (false) for a value beyond year 30827, as Windows does.
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st);
// Fails (false) for fields out of range (month 13, 30 February, year < 1601).
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft);
// UTC to the local time zone of the machine and back.
bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local);
bool LocalFileTimeToFileTime(const FILETIME& local, FILETIME& utc);

}  // namespace tsrx::platform
