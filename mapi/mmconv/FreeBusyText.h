#pragma once
// Free/busy blocks and their VFREEBUSY text, both ways. Times are RTime:
// minutes since 1601-01-01 00:00 UTC.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"
#include "mapi/boundary/MapiTypes.h"

namespace tsrx::mmconv {

enum FBStatus : LONG { fbFree = 0, fbTentative = 1, fbBusy = 2, fbOutOfOffice = 3 };

struct FBBlock_1 {
    LONG m_tmStart;
    LONG m_tmEnd;
    FBStatus m_fbstatus;
    bool operator==(const FBBlock_1&) const = default;
};

constexpr uint64_t kFileTimePerMinute = 600000000ull;
inline uint64_t RTimeToFileTime(LONG rtime)
{
    return static_cast<uint64_t>(rtime < 0 ? 0 : rtime) * kFileTimePerMinute;
}
// False when the time falls outside what an RTime holds.
bool FileTimeToRTime(uint64_t fileTime, LONG& rtime);

// "FREE", "BUSY-TENTATIVE", "BUSY", "BUSY-UNAVAILABLE"; null for another
// status.
const char* FBTypeName(LONG status);

// Writes the blocks as a published VCALENDAR holding one VFREEBUSY over the
// range [start, end] (FILETIMEs); DTSTAMP is `now`. Free blocks, empty ones
// and those starting before the end of the last written one are left out.
HRESULT SaveFreeBusyData(std::string_view organizer, uint64_t start, uint64_t end,
                         const FBBlock_1* blocks, ULONG count, uint64_t now, std::string& out);

// The blob a schedule message keeps its free/busy in (property
// 0x686C0102): 12-byte little-endian records of start, end and status. It is
// written as the same VCALENDAR, over the range from the earliest start to
// the latest end. E_FAIL for a blob that is not whole records or holds none.
constexpr ULONG kScheduleInfoFreeBusy = 0x686C0102;
HRESULT SaveFreeBusyInfo(std::string_view organizer, std::string_view blob, uint64_t now,
                         std::string& out);

struct FreeBusyText {
    bool hasRange = false;
    LONG rangeStart = 0, rangeEnd = 0;
    std::string organizer;
    std::vector<FBBlock_1> blocks;  // sorted by start
};

// Reads every VFREEBUSY of the text. Periods that do not read are logged
// and left out; E_FAIL when the text holds no VFREEBUSY.
HRESULT GetFreeBusyData(std::string_view text, FreeBusyText& result);

}  // namespace tsrx::mmconv
