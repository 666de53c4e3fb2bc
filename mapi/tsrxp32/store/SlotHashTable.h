#pragma once
// Catalogue slots found by a hash of what they are looked up by, in one flat
// open-addressing array, for the numbers a dense array cannot hold. The
// table knows only hashes; the caller compares the entries themselves, so
// one hash may lead to several slots.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsrx {

// Spreads a number's bits over all 64, so near numbers land far apart.
inline uint64_t MixHash(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

class CSlotHashTable {
public:
    void Clear();
    void Insert(uint64_t hash, uint32_t slot);
    // Removes this slot under this hash, if it is there.
    void Erase(uint64_t hash, uint32_t slot);
    // Calls visit(slot) for every slot inserted under a hash that matches
    // this one (and perhaps a few others of the same 32 bits) until it
    // answers false.
    template <typename Visit> void ForEach(uint64_t hash, Visit&& visit) const
    {
        if (cells_.empty()) return;
        const uint32_t tag = Tag(hash);
        const size_t mask = cells_.size() - 1;
        for (size_t at = tag & mask;; at = (at + 1) & mask) {
            const Cell& cell = cells_[at];
            if (cell.slot == kEmpty) return;
            if (cell.slot != kGone && cell.tag == tag && !visit(cell.slot)) return;
        }
    }

private:
    struct Cell {
        uint32_t tag;
        uint32_t slot;
    };
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr uint32_t kGone = UINT32_MAX - 1;
    static uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash ^ (hash >> 32)); }
    void Rebuild(size_t capacity);
    // Makes room for one more cell.
    void Grow();
    void Place(uint32_t tag, uint32_t slot);

    std::vector<Cell> cells_;
    size_t filled_ = 0;  // cells not empty: slots and the marks of removed ones
    size_t live_ = 0;
};

}  // namespace tsrx
