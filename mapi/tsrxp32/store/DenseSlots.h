#pragma once
// Catalogue slots by a small number that grows with the catalogue (a
// message's UID, a stream's first block), in a flat array indexed by the
// number. Entries are mostly in the order of their numbers, so filling it
// walks memory in order. A number not below the caller's limit, or one
// whose cell is taken, is the caller's to keep elsewhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsrx {

class CDenseSlots {
public:
    void Clear() { cells_.clear(); }
    // Places slot under number unless its cell is taken or the number is not
    // below limit.
    bool Put(uint64_t number, uint32_t slot, size_t limit)
    {
        if (number >= cells_.size()) {
            if (number >= limit) return false;
            size_t size = std::max<size_t>(cells_.size() * 2, 64);
            size = std::min(size, limit);
            size = std::max(size, static_cast<size_t>(number) + 1);
            cells_.resize(size, 0);
        }
        if (cells_[number]) return false;
        cells_[number] = slot + 1;
        return true;
    }
    bool Get(uint64_t number, uint32_t& slot) const
    {
        if (number >= cells_.size() || !cells_[number]) return false;
        slot = cells_[number] - 1;
        return true;
    }
    // Clears the cell if it holds this slot; false when it did not.
    bool Drop(uint64_t number, uint32_t slot)
    {
        if (number >= cells_.size() || cells_[number] != slot + 1) return false;
        cells_[number] = 0;
        return true;
    }

private:
    std::vector<uint32_t> cells_;  // slot + 1, 0 for none
};

}  // namespace tsrx
