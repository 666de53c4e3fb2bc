/*
 * Keeps the zones parsed from VTIMEZONE texts in a map keyed by TZID without regard to ASCII case.
 * It turns a local date-time into a FILETIME value through the zone that the date-time names; a
 * UTC date-time needs no zone.
 */
#include "core/TzParser.h"

#include <strings.h>

#include <algorithm>

#include "core/DateText.h"
#include "core/ErrorText.h"

namespace tsrx {

// Compares the shared prefix first, then puts the shorter name first, so "ab" sorts before "ABC".
// is_transparent lets Find look up a string_view without building a string.
bool CTzParser::NoCase::operator()(std::string_view a, std::string_view b) const
{
    const int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c < 0 || (c == 0 && a.size() < b.size());
}

HRESULT CTzParser::Parse(std::string_view text)
{
    if (text.empty()) return Fail(E_FAIL, "empty time zone");
    VTimeZone zone;
    if (const HRESULT hr = zone.Parse(text); FAILED(hr)) return hr;
    // The TZID is copied first because zone is moved in the same call, and the order of argument
    // evaluation is unspecified. A second zone with the same TZID replaces the first.
    std::string tzid = zone.tzid;
    zones_.insert_or_assign(std::move(tzid), std::move(zone));
    return S_OK;
}

const VTimeZone* CTzParser::Find(std::string_view tzid) const
{
    auto it = zones_.find(tzid);
    return it == zones_.end() ? nullptr : &it->second;
}

const VTimeZone* CTzParser::First() const
{
    return zones_.empty() ? nullptr : &zones_.begin()->second;
}

HRESULT CTzParser::Convert(std::string_view dateTime, std::string_view tzid,
                           uint64_t& fileTime) const
{
    IsoDate date;
    if (!ParseIsoDate(dateTime, date))
        return Fail(E_FAIL, "bad date-time \"" + std::string(dateTime) + "\"");
    const int64_t local = SecondsFromFields(date.fields);
    if (date.utc) {
        fileTime = FileTimeFromUnixSeconds(local);
        return S_OK;
    }
    if (tzid.empty()) return Fail(E_FAIL, "no TZID");
    const VTimeZone* zone = Find(tzid);
    if (!zone) return Fail(E_FAIL, "unknown TZID \"" + std::string(tzid) + "\"");
    fileTime = FileTimeFromUnixSeconds(zone->LocalToUtc(local));
    return S_OK;
}

}  // namespace tsrx
