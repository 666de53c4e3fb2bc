#pragma once
// The store catalogue held in memory: which object sits in which slot of the
// catalogue stream, the children of every parent by type, and the slots that
// deleted objects left free. It mirrors the stream's bytes; the cache keeps
// it in step with its own writes and reloads it when another process wrote.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace tsrx {

constexpr uint32_t kCatalogueEntrySize = 24;

struct CatalogueEntry {
    uint64_t id = 0;
    uint64_t parent = 0;
    uint16_t type = 0;
};

// The bytes of one live entry: id, parent, type, live flag, four spare.
void EncodeCatalogueEntry(const CatalogueEntry& entry, bool live, uint8_t out[kCatalogueEntrySize]);

class CCatalogueIndex {
public:
    // Rebuilds the index from the whole stream; a trailing partial entry
    // is ignored, as the file's readers always did.
    void Load(const uint8_t* data, size_t size);
    void Clear();

    // The slot of a live entry, or false.
    bool Find(uint64_t id, uint32_t& slot, CatalogueEntry& entry) const;
    // Live children in slot order; type 0 takes every type.
    void Children(uint64_t parent, uint16_t type, std::vector<uint64_t>& ids) const;
    // Where a new entry goes: the lowest dead slot, else one past the end.
    uint32_t FreeSlot() const;
    uint32_t Slots() const { return static_cast<uint32_t>(slots_.size()); }
    size_t Live() const { return byId_.size(); }

    void Set(uint32_t slot, const CatalogueEntry& entry);
    void Kill(uint32_t slot);
    void Reparent(uint32_t slot, uint64_t parent);

private:
    struct Slot {
        CatalogueEntry entry;
        bool live = false;
    };
    void Link(uint32_t slot);
    void Unlink(uint32_t slot);

    std::vector<Slot> slots_;
    std::unordered_map<uint64_t, uint32_t> byId_;
    // parent -> type -> slots, ordered so that children come in file order.
    std::unordered_map<uint64_t, std::map<uint16_t, std::set<uint32_t>>> byParent_;
    std::set<uint32_t> dead_;
};

}  // namespace tsrx
