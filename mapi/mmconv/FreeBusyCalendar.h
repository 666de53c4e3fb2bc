#pragma once
// The user's own busy times from the appointments of the calendar: each
// appointment, and each occurrence of a recurring one, becomes a block; the
// blocks of the whole calendar are then flattened into the disjoint,
// ordered list that is published.
#include <cstdint>
#include <string>
#include <vector>

#include "core/HResult.h"
#include "mapi/mmconv/FreeBusyText.h"

namespace tsrx::mmconv {

// What one appointment item says about its time. Times are FILETIMEs
// (UTC); recurrence and timeZone are the raw recurrence blob and the
// 48-byte time-zone structure, empty when the item has none.
struct CalendarItemTimes {
    uint64_t start = 0, end = 0;
    LONG busyStatus = fbBusy;
    std::string recurrence;
    std::string timeZone;
};

// Appends the item's blocks that meet [from, to) (RTimes), clipped to it.
// Free items and occurrences give nothing. E_FAIL for a recurrence blob
// that does not read; the item then counts as its first occurrence only.
HRESULT AppendItemBlocks(const CalendarItemTimes& item, LONG from, LONG to,
                         std::vector<FBBlock_1>& blocks);

// The blocks as a disjoint list in ascending order, where overlapping ones
// give each minute the strongest status (out of office over busy over
// tentative) and touching blocks of one status join. Free blocks go.
std::vector<FBBlock_1> FlattenBlocks(std::vector<FBBlock_1> blocks);

}  // namespace tsrx::mmconv
