#pragma once
// The store catalogue held in memory: which object sits in which slot of the
// catalogue stream, the children of every parent by type, and the slots that
// deleted objects left free. It mirrors the stream's bytes; the cache keeps
// it in step with its own writes and reloads it when another process wrote.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "mapi/tsrxp32/store/DenseSlots.h"
#include "mapi/tsrxp32/store/RecordSummary.h"
#include "mapi/tsrxp32/store/SlotHashTable.h"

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
    size_t Live() const { return live_; }

    void Set(uint32_t slot, const CatalogueEntry& entry);
    void Kill(uint32_t slot);
    void Reparent(uint32_t slot, uint64_t parent);
    void Summarize(uint32_t slot, const RecordSummary& summary);

private:
    struct Slot {
        CatalogueEntry entry;
        bool live = false;
    };
    // The children of one type of one parent. Its lists are appended to as
    // children come and only marked untidy as they go, so a change costs
    // the same in a folder of any size; a query that walks them tidies them
    // first (children of another bucket, or dead, dropped; slot order).
    struct Bucket {
        std::vector<uint32_t> slots;
        std::vector<uint32_t> unknown;  // a superset of the unknown ones
        CDenseSlots keys;               // known summaries' keys; the rest in byKey_
        bool untidy = false;
        size_t live = 0, unknowns = 0, counted = 0, unread = 0, kept = 0;
    };
    struct BucketKey {
        uint64_t parent;
        uint16_t type;
        bool operator==(const BucketKey&) const = default;
    };
    struct BucketHash {
        size_t operator()(const BucketKey& k) const;
    };
    std::vector<uint32_t> ChildSlots(uint64_t parent, uint16_t type) const;
    Bucket* FindBucket(uint64_t parent, uint16_t type) const;
    // The bucket with its slot list tidied.
    Bucket* TidyBucket(uint64_t parent, uint16_t type) const;
    bool InBucket(uint32_t slot, uint64_t parent, uint16_t type) const;
    static uint64_t KeyHash(uint64_t parent, uint16_t type, uint32_t key);
    static uint64_t IdBlock(uint64_t id);
    void Link(uint32_t slot, Bucket& bucket);
    void LinkId(uint32_t slot);
    void Link(uint32_t slot);
    void Unlink(uint32_t slot);
    void LinkSummary(Bucket& bucket, uint32_t slot);
    void UnlinkSummary(Bucket& bucket, uint32_t slot);
    void MarkDead(uint32_t slot, bool dead);

    std::vector<Slot> slots_;
    size_t live_ = 0;
    // Live slots by their id's first block; those that do not fit are in
    // byId_, under MixHash(id).
    CDenseSlots idBlocks_;
    CSlotHashTable byId_;
    // Known summaries' keys that do not fit their bucket's array, under
    // KeyHash.
    CSlotHashTable byKey_;
    // The buckets change while a const query tidies them; the index has one
    // user at a time, under the cache's lock.
    mutable std::unordered_map<BucketKey, Bucket, BucketHash> buckets_;
    std::vector<uint64_t> dead_;      // a bit per slot
    mutable uint32_t firstDead_ = 0;  // no dead slot below it
};

}  // namespace tsrx
