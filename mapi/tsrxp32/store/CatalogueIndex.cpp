/*
 * Keeps an in-memory index of the catalogue stream's 24-byte entries and offers the matching
 * encoder. Load parses the bytes into slots_, a dead-slot bitmap and three lookups: a dense array
 * by the id's block number with a hash-table fallback, per parent-and-type buckets of child slots,
 * and per-bucket keys with byKey_ as overflow. Set, Kill, Reparent and Summarize all go through
 * Unlink or UnlinkSummary and then Link or LinkSummary. That order matters because unlinking must
 * see the entry's fields exactly as they were when linked. Bucket lists only grow as entries
 * change, and const queries tidy them through mutable state.
 */
#include "mapi/tsrxp32/store/CatalogueIndex.h"

#include <algorithm>
#include <bit>

#include "mapi/tsrxp32/cache/StreamDatabase.h"
#include "mapi/tsrxp32/store/LittleEndian.h"

namespace tsrx {

void EncodeCatalogueEntry(const CatalogueEntry& entry, bool live, uint8_t out[kCatalogueEntrySize])
{
    // Zero-filling first leaves no stale bytes in a reused output buffer.
    std::fill(out, out + kCatalogueEntrySize, uint8_t(0));
    Put64(out, entry.id);
    Put64(out + 8, entry.parent);
    out[16] = static_cast<uint8_t>(entry.type);
    out[17] = static_cast<uint8_t>(entry.type >> 8);
    out[18] = live ? 1 : 0;
    // Only a dead entry writes a zero bits byte, so Load's test of bytes 18 and 19 reads it as
    // dead.
    out[19] = live ? entry.summary.bits : 0;
    for (int i = 0; i < 4; ++i)
        out[20 + i] = static_cast<uint8_t>(entry.summary.key >> (8 * i));
}

size_t CCatalogueIndex::BucketHash::operator()(const BucketKey& k) const
{
    // Parent and type are folded into one value before mixing, so each bucket key gets a single
    // hash.
    return static_cast<size_t>(MixHash(k.parent * 31 + k.type));
}

// The number of an id's first block, without the mark of blocks appended
// to the file.
uint64_t CCatalogueIndex::IdBlock(uint64_t id) { return StreamRefBlock(id) & kBlockNumberMask; }

uint64_t CCatalogueIndex::KeyHash(uint64_t parent, uint16_t type, uint32_t key)
{
    // The parent is mixed on its own, then combined with the type in the high 32 bits and the key
    // in the low 32, so equal keys under different buckets hash apart.
    return MixHash(MixHash(parent) ^ (uint64_t(type) << 32 | key));
}

void CCatalogueIndex::Clear()
{
    slots_.clear();
    live_ = 0;
    idBlocks_.Clear();
    byId_.Clear();
    byKey_.Clear();
    buckets_.clear();
    dead_.clear();
    firstDead_ = 0;
}

void CCatalogueIndex::Load(const uint8_t* data, size_t size)
{
    // Clear also resets firstDead_, so the new slots are scanned from zero.
    Clear();
    // A trailing part entry is dropped: 50 bytes give 2 entries, and 2 bytes are ignored.
    const size_t count = size / kCatalogueEntrySize;
    slots_.resize(count);
    // There is one bitmap word per 64 slots, rounded up: 65 slots take 2 words.
    dead_.assign((count + 63) / 64, 0);
    // Neighbouring entries mostly share a parent, so the bucket of the last
    // one is kept at hand.
    Bucket* bucket = nullptr;
    BucketKey key{};
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = data + i * kCatalogueEntrySize;
        const uint32_t slot = static_cast<uint32_t>(i);
        Slot& s = slots_[i];
        s.entry.id = Get64(e);
        s.entry.parent = Get64(e + 8);
        s.entry.type = static_cast<uint16_t>(e[16] | e[17] << 8);
        s.entry.summary.bits = e[19];
        s.entry.summary.key = e[20] | e[21] << 8 | e[22] << 16 | uint32_t(e[23]) << 24;
        uint32_t first = 0;
        CatalogueEntry ignored;
        // A second live entry of one id cannot come from the cache's own
        // writes; the first one is the one every reader has always used.
        s.live = (e[18] | e[19]) != 0 && !Find(s.entry.id, first, ignored);
        if (!s.live) {
            MarkDead(slot, true);
            continue;
        }
        const BucketKey here{s.entry.parent, s.entry.type};
        // Pointers into an unordered_map stay valid when it rehashes, so the cached bucket
        // survives the inserts of other buckets.
        if (!bucket || !(key == here)) {
            bucket = &buckets_[here];
            key = here;
        }
        Link(slot, *bucket);
    }
    // MarkDead lowered firstDead_ only if some slot was dead, so it is set back to zero
    // explicitly.
    firstDead_ = 0;
}

bool CCatalogueIndex::Find(uint64_t id, uint32_t& slot, CatalogueEntry& entry) const
{
    uint32_t at = 0;
    // A dense hit is trusted only if the slot still holds this id, since a block number may be
    // shared with another id.
    bool found = idBlocks_.Get(IdBlock(id), at) && slots_[at].entry.id == id;
    if (found) slot = at;
    if (!found)
        byId_.ForEach(MixHash(id), [&](uint32_t other) {
            if (!slots_[other].live || slots_[other].entry.id != id) return true;
            slot = other;
            found = true;
            return false;
        });
    if (found) entry = slots_[slot].entry;
    return found;
}

bool CCatalogueIndex::InBucket(uint32_t slot, uint64_t parent, uint16_t type) const
{
    const Slot& s = slots_[slot];
    // Bucket lists keep stale slots, and this check is how queries tell them apart from current
    // children.
    return s.live && s.entry.parent == parent && s.entry.type == type;
}

CCatalogueIndex::Bucket* CCatalogueIndex::FindBucket(uint64_t parent, uint16_t type) const
{
    auto it = buckets_.find(BucketKey{parent, type});
    return it == buckets_.end() ? nullptr : &it->second;
}

CCatalogueIndex::Bucket* CCatalogueIndex::TidyBucket(uint64_t parent, uint16_t type) const
{
    Bucket* bucket = FindBucket(parent, type);
    if (!bucket || !bucket->untidy) return bucket;
    auto& slots = bucket->slots;
    // Drops killed or moved slots, then sorts and removes duplicates. A slot killed and set again
    // into the same bucket appears twice, so [3,7,5,7] with 5 moved away becomes [3,7].
    slots.erase(std::remove_if(slots.begin(), slots.end(),
                               [&](uint32_t at) { return !InBucket(at, parent, type); }),
                slots.end());
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    bucket->untidy = false;
    return bucket;
}

std::vector<uint32_t> CCatalogueIndex::ChildSlots(uint64_t parent, uint16_t type) const
{
    std::vector<uint32_t> order;
    // A non-zero type reads one bucket. Type 0 visits every bucket in the map to gather this
    // parent's types.
    if (type) {
        if (const Bucket* bucket = TidyBucket(parent, type)) order = bucket->slots;
        return order;
    }
    std::vector<uint16_t> types;
    for (const auto& [key, bucket] : buckets_)
        if (key.parent == parent) types.push_back(key.type);
    for (uint16_t kind : types) {
        const Bucket* bucket = TidyBucket(parent, kind);
        order.insert(order.end(), bucket->slots.begin(), bucket->slots.end());
    }
    // Each bucket list is already in slot order, so a merged list needs sorting only when two or
    // more types were joined.
    if (types.size() > 1) std::sort(order.begin(), order.end());
    return order;
}

void CCatalogueIndex::Children(uint64_t parent, uint16_t type, std::vector<uint64_t>& ids) const
{
    const std::vector<uint32_t> order = ChildSlots(parent, type);
    ids.clear();
    ids.reserve(order.size());
    for (uint32_t slot : order)
        ids.push_back(slots_[slot].entry.id);
}

void CCatalogueIndex::Children(uint64_t parent, uint16_t type,
                               std::vector<CatalogueEntry>& entries) const
{
    const std::vector<uint32_t> order = ChildSlots(parent, type);
    entries.clear();
    entries.reserve(order.size());
    for (uint32_t slot : order)
        entries.push_back(slots_[slot].entry);
}

uint32_t CCatalogueIndex::FreeSlot() const
{
    // The scan starts at firstDead_'s word and masks off the bits below it: firstDead_ 70 starts
    // at word 1 with its low 6 bits cleared.
    for (size_t word = firstDead_ / 64; word < dead_.size(); ++word) {
        uint64_t bits = dead_[word];
        if (word == firstDead_ / 64) bits &= ~uint64_t(0) << (firstDead_ % 64);
        if (!bits) continue;
        const uint32_t slot = static_cast<uint32_t>(word * 64 + std::countr_zero(bits));
        // A bit past the last slot cannot be reused, so the answer becomes one past the end.
        if (slot >= Slots()) break;
        // The result is cached but not claimed: until Set fills the slot, each call returns the
        // same slot.
        return firstDead_ = slot;
    }
    return firstDead_ = Slots();
}

void CCatalogueIndex::MarkDead(uint32_t slot, bool dead)
{
    const size_t word = slot / 64;
    if (word >= dead_.size()) dead_.resize(word + 1, 0);
    const uint64_t bit = uint64_t(1) << (slot % 64);
    if (dead) {
        dead_[word] |= bit;
        // Clearing a bit leaves firstDead_ as it is, since a lower bound stays valid.
        firstDead_ = std::min(firstDead_, slot);
    } else {
        dead_[word] &= ~bit;
    }
}

void CCatalogueIndex::Set(uint32_t slot, const CatalogueEntry& entry)
{
    if (slot >= slots_.size()) {
        const uint32_t end = Slots();
        slots_.resize(size_t(slot) + 1);
        // Growing past the end marks the gap dead: Set(13) on 10 slots leaves slots 10, 11 and 12
        // free for FreeSlot.
        for (uint32_t i = end; i < slot; ++i)
            MarkDead(i, true);
    }
    // An entry that is being overwritten is unlinked first, so its old bucket, key and counters
    // are taken back.
    if (slots_[slot].live) Unlink(slot);
    MarkDead(slot, false);
    slots_[slot].entry = entry;
    slots_[slot].live = true;
    Link(slot);
}

void CCatalogueIndex::Kill(uint32_t slot)
{
    // Out-of-range or already dead slots are ignored, which makes a repeated Kill harmless.
    if (slot >= slots_.size() || !slots_[slot].live) return;
    Unlink(slot);
    slots_[slot].live = false;
    MarkDead(slot, true);
}

void CCatalogueIndex::Reparent(uint32_t slot, uint64_t parent)
{
    if (slot >= slots_.size() || !slots_[slot].live) return;
    // The old parent's bucket must be unlinked before the field changes, or Unlink would look in
    // the new bucket.
    Unlink(slot);
    slots_[slot].entry.parent = parent;
    Link(slot);
}

void CCatalogueIndex::Unknown(uint64_t parent, uint16_t type, std::vector<uint64_t>& ids) const
{
    ids.clear();
    Bucket* bucket = FindBucket(parent, type);
    if (!bucket) return;
    auto& unknown = bucket->unknown;
    // With no unknown child left, the whole list is stale and is simply emptied.
    if (!bucket->unknowns) {
        unknown.clear();
        return;
    }
    unknown.erase(std::remove_if(unknown.begin(), unknown.end(),
                                 [&](uint32_t at) {
                                     // This prunes slots that have left the bucket and slots whose
                                     // summary has since become known.
                                     return !InBucket(at, parent, type) ||
                                            (slots_[at].entry.summary.bits & kSummaryKnown);
                                 }),
                  unknown.end());
    std::sort(unknown.begin(), unknown.end());
    unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
    for (uint32_t slot : unknown)
        ids.push_back(slots_[slot].entry.id);
}

bool CCatalogueIndex::FindByKey(uint64_t parent, uint16_t type, uint32_t key, uint64_t& id) const
{
    // Zero keys are never indexed by LinkSummary, so a zero key cannot match.
    if (!key) return false;
    const Bucket* bucket = FindBucket(parent, type);
    if (!bucket) return false;
    bool found = false;
    uint32_t last = 0;
    auto consider = [&](uint32_t at) {
        const CatalogueEntry& e = slots_[at].entry;
        if (InBucket(at, parent, type) && (e.summary.bits & kSummaryKnown) &&
            e.summary.key == key && (!found || at > last)) {
            last = at;
            found = true;
        }
        return true;
    };
    uint32_t direct = 0;
    if (bucket->keys.Get(key, direct)) consider(direct);
    byKey_.ForEach(KeyHash(parent, type, key), consider);
    if (found) id = slots_[last].entry.id;
    return found;
}

size_t CCatalogueIndex::CountWith(uint64_t parent, uint16_t type, uint8_t bits) const
{
    const Bucket* bucket = FindBucket(parent, type);
    if (!bucket) return 0;
    // These three exact combinations are kept as running counters. Any other mask tidies the
    // bucket and walks it, counting known summaries that have every asked bit.
    if (bits == kSummaryCounted) return bucket->counted;
    if (bits == (kSummaryCounted | kSummaryUnread)) return bucket->unread;
    if (bits == kSummaryKept) return bucket->kept;
    bucket = TidyBucket(parent, type);
    size_t n = 0;
    for (uint32_t slot : bucket->slots) {
        const uint8_t have = slots_[slot].entry.summary.bits;
        n += (have & kSummaryKnown) && (have & bits) == bits;
    }
    return n;
}

void CCatalogueIndex::ChildrenWith(uint64_t parent, uint16_t type, uint8_t bits,
                                   std::vector<uint64_t>& ids) const
{
    ids.clear();
    const Bucket* bucket = FindBucket(parent, type);
    // Most folders hold no kept change: that answer must not cost a walk.
    if (!bucket || ((bits & kSummaryKept) && !bucket->kept)) return;
    bucket = TidyBucket(parent, type);
    for (uint32_t slot : bucket->slots) {
        const CatalogueEntry& e = slots_[slot].entry;
        if ((e.summary.bits & kSummaryKnown) && (e.summary.bits & bits) == bits)
            ids.push_back(e.id);
    }
}

void CCatalogueIndex::Summarize(uint32_t slot, const RecordSummary& summary)
{
    if (slot >= slots_.size() || !slots_[slot].live) return;
    const CatalogueEntry& e = slots_[slot].entry;
    // A live slot always has a bucket, so operator[] finds an existing one here.
    Bucket& bucket = buckets_[BucketKey{e.parent, e.type}];
    // The old summary is unlinked before it is replaced, so the counters subtract exactly what
    // they once added.
    UnlinkSummary(bucket, slot);
    slots_[slot].entry.summary = summary;
    LinkSummary(bucket, slot);
}

void CCatalogueIndex::LinkSummary(Bucket& bucket, uint32_t slot)
{
    const CatalogueEntry& e = slots_[slot].entry;
    const RecordSummary& s = e.summary;
    if (!(s.bits & kSummaryKnown)) {
        bucket.unknown.push_back(slot);
        // An unknown summary adds no key and no counts. Only its list entry and the unknowns tally
        // are added.
        ++bucket.unknowns;
        return;
    }
    // Keys up to about twice the bucket's size go in its array.
    if (s.key && !bucket.keys.Put(s.key, slot, 2 * bucket.live + 1024))
        byKey_.Insert(KeyHash(e.parent, e.type, s.key), slot);
    const bool counted = s.bits & kSummaryCounted;
    bucket.counted += counted;
    // Unread is counted only together with counted, matching the kSummaryCounted|kSummaryUnread
    // query.
    bucket.unread += counted && (s.bits & kSummaryUnread);
    bucket.kept += (s.bits & kSummaryKept) != 0;
}

void CCatalogueIndex::UnlinkSummary(Bucket& bucket, uint32_t slot)
{
    const CatalogueEntry& e = slots_[slot].entry;
    const RecordSummary& s = e.summary;
    if (!(s.bits & kSummaryKnown)) {
        // The slot stays in the unknown list as a stale entry until Unknown prunes it.
        --bucket.unknowns;
        return;
    }
    // A key that is not in the dense array was placed in byKey_ by LinkSummary, so it is erased
    // there.
    if (s.key && !bucket.keys.Drop(s.key, slot))
        byKey_.Erase(KeyHash(e.parent, e.type, s.key), slot);
    const bool counted = s.bits & kSummaryCounted;
    bucket.counted -= counted;
    bucket.unread -= counted && (s.bits & kSummaryUnread);
    bucket.kept -= (s.bits & kSummaryKept) != 0;
}

void CCatalogueIndex::Link(uint32_t slot)
{
    const CatalogueEntry& e = slots_[slot].entry;
    // operator[] creates the bucket for a first child.
    Link(slot, buckets_[BucketKey{e.parent, e.type}]);
}

void CCatalogueIndex::LinkId(uint32_t slot)
{
    const uint64_t id = slots_[slot].entry.id;
    // A stream's block numbers grow with the file, which grows with the
    // catalogue; ids beyond that go to the hash table.
    if (!idBlocks_.Put(IdBlock(id), slot, 8 * slots_.size() + 4096))
        byId_.Insert(MixHash(id), slot);
}

void CCatalogueIndex::Link(uint32_t slot, Bucket& bucket)
{
    const CatalogueEntry& e = slots_[slot].entry;
    LinkId(slot);
    ++live_;
    // Ascending appends, as in Load, keep the list sorted. A lower slot marks it for tidying.
    if (!bucket.slots.empty() && slot <= bucket.slots.back()) bucket.untidy = true;
    bucket.slots.push_back(slot);
    ++bucket.live;
    LinkSummary(bucket, slot);
    // Lists of churned buckets are tidied before they grow past twice their
    // children, which keeps a change's cost constant on average.
    if (bucket.slots.size() > 2 * bucket.live + 64) TidyBucket(e.parent, e.type);
    if (bucket.unknown.size() > 2 * bucket.unknowns + 64) {
        std::vector<uint64_t> ignored;
        // Unknown prunes the unknown list as a side effect; the ids it returns are discarded.
        Unknown(e.parent, e.type, ignored);
    }
}

void CCatalogueIndex::Unlink(uint32_t slot)
{
    const CatalogueEntry& e = slots_[slot].entry;
    if (!idBlocks_.Drop(IdBlock(e.id), slot)) byId_.Erase(MixHash(e.id), slot);
    --live_;
    auto it = buckets_.find(BucketKey{e.parent, e.type});
    // live_ has already been decremented here even if no bucket exists.
    if (it == buckets_.end()) return;
    Bucket& bucket = it->second;
    UnlinkSummary(bucket, slot);
    bucket.untidy = true;
    // Erasing an empty bucket also discards its stale lists and dense keys.
    if (--bucket.live == 0) buckets_.erase(it);
}

}  // namespace tsrx
