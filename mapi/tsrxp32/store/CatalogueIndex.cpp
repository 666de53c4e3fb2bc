#include "mapi/tsrxp32/store/CatalogueIndex.h"

#include <algorithm>

namespace tsrx {

namespace {

uint64_t Get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
void Put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void EncodeCatalogueEntry(const CatalogueEntry& entry, bool live, uint8_t out[kCatalogueEntrySize])
{
    std::fill(out, out + kCatalogueEntrySize, uint8_t(0));
    Put64(out, entry.id);
    Put64(out + 8, entry.parent);
    out[16] = static_cast<uint8_t>(entry.type);
    out[17] = static_cast<uint8_t>(entry.type >> 8);
    out[18] = live ? 1 : 0;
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

void CCatalogueIndex::Children(uint64_t parent, uint16_t type, std::vector<uint64_t>& ids) const
{
    ids.clear();
    auto it = byParent_.find(parent);
    if (it == byParent_.end()) return;
    std::vector<uint32_t> order;
    for (const auto& [kind, slots] : it->second) {
        if (type && kind != type) continue;
        order.insert(order.end(), slots.begin(), slots.end());
    }
    if (!type && it->second.size() > 1) std::sort(order.begin(), order.end());
    ids.reserve(order.size());
    for (uint32_t slot : order)
        ids.push_back(slots_[slot].entry.id);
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

void CCatalogueIndex::Link(uint32_t slot)
{
    const CatalogueEntry& e = slots_[slot].entry;
    byId_[e.id] = slot;
    auto& bucket = byParent_[e.parent][e.type];
    bucket.insert(bucket.end(), slot);
}

void CCatalogueIndex::Unlink(uint32_t slot)
{
    const CatalogueEntry& e = slots_[slot].entry;
    byId_.erase(e.id);
    auto parent = byParent_.find(e.parent);
    if (parent == byParent_.end()) return;
    auto kind = parent->second.find(e.type);
    if (kind != parent->second.end()) {
        kind->second.erase(slot);
        if (kind->second.empty()) parent->second.erase(kind);
    }
    if (parent->second.empty()) byParent_.erase(parent);
}

}  // namespace tsrx
