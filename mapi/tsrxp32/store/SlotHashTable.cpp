#include "mapi/tsrxp32/store/SlotHashTable.h"

namespace tsrx {

void CSlotHashTable::Clear()
{
    cells_.clear();
    filled_ = live_ = 0;
}

void CSlotHashTable::Rebuild(size_t capacity)
{
    std::vector<Cell> old(capacity, Cell{0, kEmpty});
    old.swap(cells_);
    filled_ = live_ = 0;
    for (const Cell& cell : old)
        if (cell.slot != kEmpty && cell.slot != kGone) Place(cell.tag, cell.slot);
}

void CSlotHashTable::Place(uint32_t tag, uint32_t slot)
{
    const size_t mask = cells_.size() - 1;
    size_t at = tag & mask;
    while (cells_[at].slot != kEmpty)
        at = (at + 1) & mask;
    cells_[at] = Cell{tag, slot};
    ++filled_;
    ++live_;
}

void CSlotHashTable::Grow()
{
    // At most seven eighths full: the probe runs stay within a cache line or
    // two, and the table small enough to stay in the cache. Removal marks
    // count as filled, so churn rebuilds rather than letting the runs grow.
    if ((filled_ + 1) * 8 <= cells_.size() * 7) return;
    if (cells_.empty()) return Rebuild(16);
    Rebuild(live_ * 2 > cells_.size() ? cells_.size() * 2 : cells_.size());
}

void CSlotHashTable::Insert(uint64_t hash, uint32_t slot)
{
    Grow();
    Place(Tag(hash), slot);
}

void CSlotHashTable::Erase(uint64_t hash, uint32_t slot)
{
    if (cells_.empty()) return;
    const uint32_t tag = Tag(hash);
    const size_t mask = cells_.size() - 1;
    for (size_t at = tag & mask; cells_[at].slot != kEmpty; at = (at + 1) & mask) {
        if (cells_[at].tag == tag && cells_[at].slot == slot) {
            cells_[at].slot = kGone;
            --live_;
            return;
        }
    }
}

}  // namespace tsrx
