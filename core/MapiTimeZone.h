#pragma once
// The 48-byte time-zone structure of MAPI items (little-endian): bias,
// standard bias, daylight bias (minutes, UTC = local + bias), then the
// standard and daylight transitions, each a year word and a SYSTEMTIME-shaped
// date. A transition with year 0 recurs: wDay is the week (5: the last) and
// wDayOfWeek the weekday of wMonth.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/HResult.h"
#include "core/VTimeZone.h"

namespace tsrx {

struct TzTransitionDate {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;  // 0: no transitions
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
    bool operator==(const TzTransitionDate&) const = default;
};

struct MapiTimeZone {
    int32_t lBias = 0;
    int32_t lStandardBias = 0;
    int32_t lDaylightBias = 0;
    uint16_t wStandardYear = 0;
    TzTransitionDate stStandardDate;
    uint16_t wDaylightYear = 0;
    TzTransitionDate stDaylightDate;
    bool operator==(const MapiTimeZone&) const = default;
};

constexpr size_t kMapiTimeZoneSize = 48;

// Whether every field lies in its range: months 1 to 12 (0: none), weeks 1
// to 5, weekdays 0 to 6, real days and times, biases within a day.
bool MapiTimeZoneInRange(const MapiTimeZone& zone);
// False, with the error text, unless exactly 48 bytes with every field in
// range.
bool ReadMapiTimeZone(std::string_view bytes, MapiTimeZone& zone);
std::string WriteMapiTimeZone(const MapiTimeZone& zone);

// E_INVALIDARG for a structure with a field out of range.
HRESULT VTimeZoneFromMapi(const MapiTimeZone& mapi, std::string tzid, VTimeZone& zone);
// E_FAIL (with the reason as error text) for rules the structure cannot
// express: a day of the month or of the year, or a fixed date with daylight
// time.
HRESULT MapiFromVTimeZone(const VTimeZone& zone, MapiTimeZone& mapi);

}  // namespace tsrx
