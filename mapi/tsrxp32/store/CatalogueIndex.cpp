#include "mapi/tsrxp32/store/CatalogueIndex.h"

#include <algorithm>

#include "mapi/tsrxp32/store/LittleEndian.h"

namespace tsrx {

void EncodeCatalogueEntry(const CatalogueEntry& entry, bool live, uint8_t out[kCatalogueEntrySize])
{
    std::fill(out, out + kCatalogueEntrySize, uint8_t(0));
    Put64(out, entry.id);
    Put64(out + 8, entry.parent);
    out[16] = static_cast<uint8_t>(entry.type);
    out[17] = static_cast<uint8_t>(entry.type >> 8);
    out[18] = live ? 1 : 0;
    out[19] = live ? entry.summary.bits : 0;
    for (int i = 0; i < 4; ++i)
        out[20 + i] = static_cast<uint8_t>(entry.summary.key >> (8 * i));
}

void CCatalogueIndex::Clear()
{
    slots_.clear();
    byId_.clear();
    byParent_.clear();
    dead_.clear();
}

void CCatalogueIndex::Load(const uint8_t* data, size_t size)
{
    Clear();
    const size_t count = size / kCatalogueEntrySize;
    slots_.resize(count);
    byId_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = data + i * kCatalogueEntrySize;
        Slot& s = slots_[i];
        s.entry.id = Get64(e);
        s.entry.parent = Get64(e + 8);
        s.entry.type = static_cast<uint16_t>(e[16] | e[17] << 8);
        s.entry.summary.bits = e[19];
        s.entry.summary.key = e[20] | e[21] << 8 | e[22] << 16 | uint32_t(e[23]) << 24;
        // A second live entry of one id cannot come from the cache's own
        // writes; the first one is the one every reader has always used.
        s.live = (e[18] | e[19]) != 0 && !byId_.count(s.entry.id);
        if (s.live)
            Link(static_cast<uint32_t>(i));
        else
            dead_.insert(dead_.end(), static_cast<uint32_t>(i));
    }
}

bool CCatalogueIndex::Find(uint64_t id, uint32_t& slot, CatalogueEntry& entry) const
{
    auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    slot = it->second;
    entry = slots_[slot].entry;
    return true;
}

std::vector<uint32_t> CCatalogueIndex::ChildSlots(uint64_t parent, uint16_t type) const
{
    std::vector<uint32_t> order;
    auto it = byParent_.find(parent);
    if (it == byParent_.end()) return order;
    for (const auto& [kind, bucket] : it->second) {
        if (type && kind != type) continue;
        order.insert(order.end(), bucket.slots.begin(), bucket.slots.end());
    }
    if (!type && it->second.size() > 1) std::sort(order.begin(), order.end());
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

uint32_t CCatalogueIndex::FreeSlot() const { return dead_.empty() ? Slots() : *dead_.begin(); }

void CCatalogueIndex::Set(uint32_t slot, const CatalogueEntry& entry)
{
    if (slot >= slots_.size()) {
        for (uint32_t i = Slots(); i < slot; ++i)
            dead_.insert(i);
        slots_.resize(size_t(slot) + 1);
    }
    if (slots_[slot].live) Unlink(slot);
    dead_.erase(slot);
    slots_[slot].entry = entry;
    slots_[slot].live = true;
    Link(slot);
}

void CCatalogueIndex::Kill(uint32_t slot)
{
    if (slot >= slots_.size() || !slots_[slot].live) return;
    Unlink(slot);
    slots_[slot].live = false;
    dead_.insert(slot);
}

void CCatalogueIndex::Reparent(uint32_t slot, uint64_t parent)
{
    if (slot >= slots_.size() || !slots_[slot].live) return;
    Unlink(slot);
    slots_[slot].entry.parent = parent;
    Link(slot);
}

const CCatalogueIndex::Bucket* CCatalogueIndex::FindBucket(uint64_t parent, uint16_t type) const
{
    auto it = byParent_.find(parent);
    if (it == byParent_.end()) return nullptr;
    auto kind = it->second.find(type);
    return kind == it->second.end() ? nullptr : &kind->second;
}

void CCatalogueIndex::Unknown(uint64_t parent, uint16_t type, std::vector<uint64_t>& ids) const
{
    ids.clear();
    if (const Bucket* bucket = FindBucket(parent, type))
        for (uint32_t slot : bucket->unknown)
            ids.push_back(slots_[slot].entry.id);
}

bool CCatalogueIndex::FindByKey(uint64_t parent, uint16_t type, uint32_t key, uint64_t& id) const
{
    const Bucket* bucket = FindBucket(parent, type);
    if (!bucket) return false;
    auto [first, end] = bucket->byKey.equal_range(key);
    if (first == end) return false;
    uint32_t last = first->second;
    for (auto it = first; it != end; ++it)
        last = std::max(last, it->second);
    id = slots_[last].entry.id;
    return true;
}

size_t CCatalogueIndex::CountWith(uint64_t parent, uint16_t type, uint8_t bits) const
{
    const Bucket* bucket = FindBucket(parent, type);
    if (!bucket) return 0;
    if (bits == kSummaryCounted) return bucket->counted;
    if (bits == (kSummaryCounted | kSummaryUnread)) return bucket->unread;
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
    if (!bucket) return;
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
    Bucket& bucket = byParent_[e.parent][e.type];
    UnlinkSummary(bucket, slot);
    slots_[slot].entry.summary = summary;
    LinkSummary(bucket, slot);
}

void CCatalogueIndex::LinkSummary(Bucket& bucket, uint32_t slot)
{
    const RecordSummary& s = slots_[slot].entry.summary;
    if (!(s.bits & kSummaryKnown)) {
        bucket.unknown.insert(slot);
        return;
    }
    if (s.key) bucket.byKey.emplace(s.key, slot);
    const bool counted = s.bits & kSummaryCounted;
    bucket.counted += counted;
    bucket.unread += counted && (s.bits & kSummaryUnread);
}

void CCatalogueIndex::UnlinkSummary(Bucket& bucket, uint32_t slot)
{
    const RecordSummary& s = slots_[slot].entry.summary;
    if (!(s.bits & kSummaryKnown)) {
        bucket.unknown.erase(slot);
        return;
    }
    if (s.key) {
        auto [it, end] = bucket.byKey.equal_range(s.key);
        while (it != end && it->second != slot)
            ++it;
        if (it != end) bucket.byKey.erase(it);
    }
    const bool counted = s.bits & kSummaryCounted;
    bucket.counted -= counted;
    bucket.unread -= counted && (s.bits & kSummaryUnread);
}

void CCatalogueIndex::Link(uint32_t slot)
{
    const CatalogueEntry& e = slots_[slot].entry;
    byId_[e.id] = slot;
    Bucket& bucket = byParent_[e.parent][e.type];
    bucket.slots.insert(bucket.slots.end(), slot);
    LinkSummary(bucket, slot);
}

void CCatalogueIndex::Unlink(uint32_t slot)
{
    const CatalogueEntry& e = slots_[slot].entry;
    byId_.erase(e.id);
    auto parent = byParent_.find(e.parent);
    if (parent == byParent_.end()) return;
    auto kind = parent->second.find(e.type);
    if (kind != parent->second.end()) {
        kind->second.slots.erase(slot);
        UnlinkSummary(kind->second, slot);
        if (kind->second.slots.empty()) parent->second.erase(kind);
    }
    if (parent->second.empty()) byParent_.erase(parent);
}

}  // namespace tsrx
