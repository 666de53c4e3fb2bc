/*
 * Reads and writes the 48-byte MAPI time-zone structure and converts it to and from VTimeZone
 * rules. Reading checks the length, decodes little-endian fields in order, then checks ranges;
 * writing emits the same order unchecked. Biases in minutes become offsets in seconds east of UTC.
 * Each transition becomes a recurring rule. Converting back needs weekday-in-month rules and fails
 * with error text otherwise.
 */
#include "core/MapiTimeZone.h"

#include <algorithm>

#include "core/ErrorText.h"

namespace tsrx {

namespace {

// byte() does not check the end, so callers must supply enough bytes. ReadMapiTimeZone supplies
// exactly 48: three 4-byte biases, two year words and two 16-byte dates.
class LittleEndianReader {
public:
    explicit LittleEndianReader(std::string_view bytes) : bytes_(bytes) {}
    uint16_t u16()
    {
        const uint16_t v = static_cast<uint16_t>(byte(0) | byte(1) << 8);
        pos_ += 2;
        return v;
    }
    int32_t i32()
    {
        // The value is assembled unsigned and then reinterpreted, so bytes 0xC4 0xFF 0xFF 0xFF
        // read as -60.
        const uint32_t v = uint32_t(byte(0)) | uint32_t(byte(1)) << 8 | uint32_t(byte(2)) << 16 |
                           uint32_t(byte(3)) << 24;
        pos_ += 4;
        return static_cast<int32_t>(v);
    }
    TzTransitionDate date()
    {
        TzTransitionDate d;
        d.wYear = u16();
        d.wMonth = u16();
        d.wDayOfWeek = u16();
        d.wDay = u16();
        d.wHour = u16();
        d.wMinute = u16();
        d.wSecond = u16();
        d.wMilliseconds = u16();
        return d;
    }

private:
    unsigned byte(size_t i) const { return static_cast<unsigned char>(bytes_[pos_ + i]); }
    std::string_view bytes_;
    size_t pos_ = 0;
};

void PutU16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void PutI32(std::string& out, int32_t value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(v >> (8 * i) & 0xFF);
}

void PutDate(std::string& out, const TzTransitionDate& d)
{
    for (uint16_t v :
         {d.wYear, d.wMonth, d.wDayOfWeek, d.wDay, d.wHour, d.wMinute, d.wSecond, d.wMilliseconds})
        PutU16(out, v);
}

TzRule RuleFromDate(const TzTransitionDate& d, int offsetFrom, int offsetTo)
{
    TzRule rule;
    rule.offsetFrom = offsetFrom;
    rule.offsetTo = offsetTo;
    rule.timeOfDay = d.wHour * 3600 + d.wMinute * 60 + d.wSecond;
    rule.month = d.wMonth;
    rule.start = DateFields{1601, d.wMonth ? d.wMonth : 1, 1};
    // A nonzero year marks a dated transition. With year 0, wDay 5 means the last such weekday, so
    // it becomes week 1 from the end; e.g. month 10, weekday 0, wDay 5 is October's last Sunday.
    if (d.wYear) {
        // An absolute date: the same day every year is the nearest rule.
        rule.kind = TzDayOfMonth;
        rule.day = d.wDay;
    } else if (d.wDay >= 5) {
        rule.kind = TzWeekdayFromEnd;
        rule.week = 1;
        rule.day = d.wDayOfWeek % 7;
    } else {
        rule.kind = TzWeekdayFromStart;
        // A week of 0 is read as the first.
        rule.week = d.wDay ? d.wDay : 1;
        rule.day = d.wDayOfWeek % 7;
    }
    return rule;
}

HRESULT DateFromRule(const TzRule& rule, TzTransitionDate& d)
{
    // Starting from zeros leaves wYear 0, which marks the transition as recurring.
    d = TzTransitionDate{};
    d.wMonth = static_cast<uint16_t>(rule.month);
    // E.g. timeOfDay 9000 gives 2:30:00.
    d.wHour = static_cast<uint16_t>(rule.timeOfDay / 3600);
    d.wMinute = static_cast<uint16_t>(rule.timeOfDay / 60 % 60);
    d.wSecond = static_cast<uint16_t>(rule.timeOfDay % 60);
    d.wDayOfWeek = static_cast<uint16_t>(rule.day);
    switch (rule.kind) {
    // Weeks past 5 are clipped to 5, which the structure reads as the last.
    case TzWeekdayFromStart: d.wDay = static_cast<uint16_t>(std::min(rule.week, 5)); return S_OK;
    case TzWeekdayFromEnd:
        // Only the last weekday maps to wDay 5; counting further back from the end has no form
        // here.
        if (rule.week != 1)
            return Fail(E_FAIL, "time zone rule counts weeks back from the month's end");
        d.wDay = 5;
        return S_OK;
    default: return Fail(E_FAIL, "time zone rule has no weekday form");
    }
}

// A transition either is absent (month 0) or names a real moment: a weekday
// and week (1 to 5) when it recurs, a day of the month when it is dated.
bool TransitionInRange(const TzTransitionDate& d)
{
    if (d.wMonth == 0) return true;
    if (d.wMonth > 12 || d.wHour > 23 || d.wMinute > 59 || d.wSecond > 59 || d.wMilliseconds > 999)
        return false;
    // A recurring date needs weekday 0 to 6 and week 1 to 5; a dated one needs a day that exists
    // in that month and year.
    if (d.wYear == 0) return d.wDayOfWeek <= 6 && d.wDay >= 1 && d.wDay <= 5;
    return d.wDay >= 1 && d.wDay <= DaysInMonth(d.wYear, d.wMonth);
}

// Offsets beyond a day are no zone's.
bool BiasInRange(int32_t minutes) { return minutes >= -24 * 60 && minutes <= 24 * 60; }

}  // namespace

bool MapiTimeZoneInRange(const MapiTimeZone& zone)
{
    return BiasInRange(zone.lBias) && BiasInRange(zone.lStandardBias) &&
           BiasInRange(zone.lDaylightBias) && TransitionInRange(zone.stStandardDate) &&
           TransitionInRange(zone.stDaylightDate);
}

bool ReadMapiTimeZone(std::string_view bytes, MapiTimeZone& zone)
{
    if (bytes.size() != kMapiTimeZoneSize) {
        SetErrorText("time zone structure is not 48 bytes long");
        return false;
    }
    LittleEndianReader r(bytes);
    zone.lBias = r.i32();
    zone.lStandardBias = r.i32();
    zone.lDaylightBias = r.i32();
    zone.wStandardYear = r.u16();
    zone.stStandardDate = r.date();
    zone.wDaylightYear = r.u16();
    zone.stDaylightDate = r.date();
    // The fields are already stored in zone when this range check returns false.
    if (!MapiTimeZoneInRange(zone)) {
        SetErrorText("time zone structure has a field out of range");
        return false;
    }
    return true;
}

std::string WriteMapiTimeZone(const MapiTimeZone& zone)
{
    std::string out;
    out.reserve(kMapiTimeZoneSize);
    PutI32(out, zone.lBias);
    PutI32(out, zone.lStandardBias);
    PutI32(out, zone.lDaylightBias);
    PutU16(out, zone.wStandardYear);
    PutDate(out, zone.stStandardDate);
    PutU16(out, zone.wDaylightYear);
    PutDate(out, zone.stDaylightDate);
    return out;
}

HRESULT VTimeZoneFromMapi(const MapiTimeZone& mapi, std::string tzid, VTimeZone& zone)
{
    zone = VTimeZone{};
    if (!MapiTimeZoneInRange(mapi))
        return Fail(E_INVALIDARG, "time zone structure has a field out of range");
    zone.tzid = std::move(tzid);
    // UTC = local + bias, so the offset east is minus the summed bias in seconds. E.g. lBias 300
    // gives -18000 for standard and, with lDaylightBias -60, -14400 for daylight.
    const int standardOffset = -(mapi.lBias + mapi.lStandardBias) * 60;
    const int daylightOffset = -(mapi.lBias + mapi.lDaylightBias) * 60;
    // Unless both transitions are present, the zone is one fixed offset, the standard one.
    if (mapi.stStandardDate.wMonth == 0 || mapi.stDaylightDate.wMonth == 0) {
        zone.standard.kind = TzFixed;
        zone.standard.offsetFrom = zone.standard.offsetTo = standardOffset;
        zone.standard.start = DateFields{1601, 1, 1};
        return S_OK;
    }
    // The standard transition leaves daylight time and the daylight one leaves standard time,
    // hence the crossed offsets.
    zone.standard = RuleFromDate(mapi.stStandardDate, daylightOffset, standardOffset);
    zone.daylight = RuleFromDate(mapi.stDaylightDate, standardOffset, daylightOffset);
    return S_OK;
}

HRESULT MapiFromVTimeZone(const VTimeZone& zone, MapiTimeZone& mapi)
{
    mapi = MapiTimeZone{};
    // Negating and dividing by 60 turns seconds east into bias minutes, e.g. -18000 gives 300;
    // lStandardBias stays 0.
    mapi.lBias = -zone.standard.offsetTo / 60;
    if (!zone.hasDaylight()) return S_OK;
    // The daylight bias is relative to lBias: -14400 gives 240 - 300 = -60.
    mapi.lDaylightBias = -zone.daylight.offsetTo / 60 - mapi.lBias;
    // A failure on the standard date returns before the daylight date is written.
    if (const HRESULT hr = DateFromRule(zone.standard, mapi.stStandardDate); FAILED(hr)) return hr;
    return DateFromRule(zone.daylight, mapi.stDaylightDate);
}

}  // namespace tsrx
