#pragma once
// The zones of one calendar object, by TZID (compared without regard to
// case), and the conversion of its local date-times to UTC.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/HResult.h"
#include "core/VTimeZone.h"

namespace tsrx {

// 100-ns intervals between 1601-01-01 and 1970-01-01, as in FILETIME.
constexpr int64_t kFileTimeEpochOffset = 116444736000000000LL;
constexpr uint64_t FileTimeFromUnixSeconds(int64_t seconds)
{
    return static_cast<uint64_t>(seconds * 10000000LL + kFileTimeEpochOffset);
}

class CTzParser {
public:
    // Adds the zone of a VTIMEZONE text under its TZID; E_FAIL for an empty
    // text or one that does not parse (nothing is added).
    HRESULT Parse(std::string_view text);
    // A date or date-time text in the zone `tzid` to UTC as a FILETIME
    // value. E_FAIL when the text does not read or the zone is unknown.
    HRESULT Convert(std::string_view dateTime, std::string_view tzid, uint64_t& fileTime) const;

    const VTimeZone* Find(std::string_view tzid) const;
    // The first zone in TZID order, or null.
    const VTimeZone* First() const;
    size_t size() const { return zones_.size(); }
    void Clear() { zones_.clear(); }

private:
    struct NoCase {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    std::map<std::string, VTimeZone, NoCase> zones_;
};

}  // namespace tsrx
