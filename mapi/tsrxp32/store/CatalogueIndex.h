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

#include "mapi/tsrxp32/store/RecordSummary.h"

namespace tsrx {

constexpr uint32_t kCatalogueEntrySize = 24;

struct CatalogueEntry {
    uint64_t id = 0;
    uint64_t parent = 0;
    uint16_t type = 0;
    RecordSummary summary;
};

// The bytes of one entry: id, parent, type, a live byte, the summary's bits
// (zero in a dead entry, so that any non-zero flag word still means live to
// every reader) and its key.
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
    void Children(uint64_t parent, uint16_t type, std::vector<CatalogueEntry>& entries) const;
    // Children of one type whose summary is not known.
    void Unknown(uint64_t parent, uint16_t type, std::vector<uint64_t>& ids) const;
    // The child of one type with this key; of several, the last in the file.
    bool FindByKey(uint64_t parent, uint16_t type, uint32_t key, uint64_t& id) const;
    // Children of one type whose known summary has these bits.
    size_t CountWith(uint64_t parent, uint16_t type, uint8_t bits) const;
    void ChildrenWith(uint64_t parent, uint16_t type, uint8_t bits,
                      std::vector<uint64_t>& ids) const;
    // Where a new entry goes: the lowest dead slot, else one past the end.
    uint32_t FreeSlot() const;
    uint32_t Slots() const { return static_cast<uint32_t>(slots_.size()); }
    size_t Live() const { return byId_.size(); }

    void Set(uint32_t slot, const CatalogueEntry& entry);
    void Kill(uint32_t slot);
    void Reparent(uint32_t slot, uint64_t parent);
    void Summarize(uint32_t slot, const RecordSummary& summary);

private:
    struct Slot {
        CatalogueEntry entry;
        bool live = false;
    };
    // The children of one type of one parent.
    struct Bucket {
        std::set<uint32_t> slots;  // in file order
        std::set<uint32_t> unknown;
        std::unordered_multimap<uint32_t, uint32_t> byKey;  // key -> slot
        size_t counted = 0, unread = 0;
    };
    std::vector<uint32_t> ChildSlots(uint64_t parent, uint16_t type) const;
    const Bucket* FindBucket(uint64_t parent, uint16_t type) const;
    void Link(uint32_t slot);
    void Unlink(uint32_t slot);
    void LinkSummary(Bucket& bucket, uint32_t slot);
    void UnlinkSummary(Bucket& bucket, uint32_t slot);

    std::vector<Slot> slots_;
    std::unordered_map<uint64_t, uint32_t> byId_;
    std::unordered_map<uint64_t, std::map<uint16_t, Bucket>> byParent_;
    std::set<uint32_t> dead_;
};

}  // namespace tsrx
