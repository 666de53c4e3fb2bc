// The in-memory catalogue index against a plain model that answers every
// question by walking all slots in file order, through random changes and
// reloads from the bytes the changes would have written.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "mapi/tsrxp32/cache/StreamDatabase.h"
#include "mapi/tsrxp32/store/CatalogueIndex.h"

using namespace tsrx;

namespace {

// One catalogue slot in the model. A dead slot keeps its last entry, and Bytes still encodes that
// entry.
struct ModelSlot {
    CatalogueEntry entry;
    bool live = false;
};

// Answers every query by walking the slots in file order, which gives the reference the index has
// to equal.
class Model {
public:
    std::vector<ModelSlot> slots;

    std::vector<uint64_t> Children(uint64_t parent, uint16_t type) const
    {
        std::vector<uint64_t> ids;
        for (const ModelSlot& s : slots)
            if (In(s, parent, type)) ids.push_back(s.entry.id);
        return ids;
    }
    std::vector<uint64_t> Unknown(uint64_t parent, uint16_t type) const
    {
        std::vector<uint64_t> ids;
        for (const ModelSlot& s : slots)
            if (In(s, parent, type) && !(s.entry.summary.bits & kSummaryKnown))
                ids.push_back(s.entry.id);
        return ids;
    }
    // Returns only entries whose summary is known and has every bit of bits set. Entries with an
    // unknown summary never match.
    std::vector<uint64_t> With(uint64_t parent, uint16_t type, uint8_t bits) const
    {
        std::vector<uint64_t> ids;
        for (const ModelSlot& s : slots)
            if (In(s, parent, type) && (s.entry.summary.bits & kSummaryKnown) &&
                (s.entry.summary.bits & bits) == bits)
                ids.push_back(s.entry.id);
        return ids;
    }
    // Key 0 never matches. found is set again on each match, so id ends up as the last match in
    // slot order, and the index must return that one too.
    bool ByKey(uint64_t parent, uint16_t type, uint32_t key, uint64_t& id) const
    {
        bool found = false;
        for (const ModelSlot& s : slots)
            if (key && In(s, parent, type) && (s.entry.summary.bits & kSummaryKnown) &&
                s.entry.summary.key == key) {
                id = s.entry.id;
                found = true;
            }
        return found;
    }
    // Returns the first dead slot, or one past the end when every slot is live.
    uint32_t FreeSlot() const
    {
        for (uint32_t i = 0; i < slots.size(); ++i)
            if (!slots[i].live) return i;
        return static_cast<uint32_t>(slots.size());
    }
    // Encodes dead slots as well, so loading these bytes must give back the same slot count,
    // trailing dead slots included.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> bytes(slots.size() * kCatalogueEntrySize);
        for (size_t i = 0; i < slots.size(); ++i)
            EncodeCatalogueEntry(slots[i].entry, slots[i].live, &bytes[i * kCatalogueEntrySize]);
        return bytes;
    }

private:
    static bool In(const ModelSlot& s, uint64_t parent, uint16_t type)
    {
        // Type 0 matches every type.
        return s.live && s.entry.parent == parent && (!type || s.entry.type == type);
    }
};

constexpr uint64_t kParents[] = {1, 2, 3};
constexpr uint16_t kTypes[] = {3, 5};
constexpr uint32_t kKeys = 12;  // few keys, so that several entries share one
// Now and then a key far beyond the folder's size.
constexpr uint32_t kFarKey = 3000000000u;
// Key 0 checks that a zero key is never found, and 1 to 12 cover every near key RandomSummary
// makes. kFarKey and kFarKey + 1 cover the two far keys.
constexpr uint32_t kAskedKeys[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, kFarKey, kFarKey + 1};

// Compares every answer the index gives: the slot count, the free slot, the live count, Find for
// every id ever issued, dead ones included, and every query for each parent and type.
void ExpectSame(const CCatalogueIndex& index, const Model& model, const std::vector<uint64_t>& ids)
{
    ASSERT_EQ(index.Slots(), model.slots.size());
    ASSERT_EQ(index.FreeSlot(), model.FreeSlot());
    size_t live = 0;
    for (const ModelSlot& s : model.slots)
        live += s.live;
    ASSERT_EQ(index.Live(), live);
    std::map<uint64_t, uint32_t> where;
    for (uint32_t i = 0; i < model.slots.size(); ++i)
        if (model.slots[i].live) where.emplace(model.slots[i].entry.id, i);
    for (uint64_t id : ids) {
        uint32_t slot = 0;
        CatalogueEntry entry;
        auto it = where.find(id);
        ASSERT_EQ(index.Find(id, slot, entry), it != where.end()) << "id " << id;
        if (it != where.end()) {
            ASSERT_EQ(slot, it->second);
            ASSERT_EQ(entry.parent, model.slots[slot].entry.parent);
            ASSERT_EQ(entry.summary, model.slots[slot].entry.summary);
        }
    }
    for (uint64_t parent : kParents) {
        std::vector<uint64_t> got;
        index.Children(parent, 0, got);
        ASSERT_EQ(got, model.Children(parent, 0)) << "parent " << parent;
        for (uint16_t type : kTypes) {
            SCOPED_TRACE(testing::Message() << "parent " << parent << " type " << type);
            index.Children(parent, type, got);
            ASSERT_EQ(got, model.Children(parent, type));
            index.Unknown(parent, type, got);
            ASSERT_EQ(got, model.Unknown(parent, type));
            // Includes single bits and one pair of bits, so CountWith and ChildrenWith must demand
            // all the bits, not any one of them.
            for (uint8_t bits : {kSummaryCounted, uint8_t(kSummaryCounted | kSummaryUnread),
                                 kSummaryKept, kSummaryUnread}) {
                ASSERT_EQ(index.CountWith(parent, type, bits),
                          model.With(parent, type, bits).size())
                    << "bits " << int(bits);
                index.ChildrenWith(parent, type, bits, got);
                ASSERT_EQ(got, model.With(parent, type, bits)) << "bits " << int(bits);
            }
            for (uint32_t key : kAskedKeys) {
                uint64_t id = 0, expected = 0;
                const bool has = model.ByKey(parent, type, key, expected);
                ASSERT_EQ(index.FindByKey(parent, type, key, id), has) << "key " << key;
                if (has) {
                    ASSERT_EQ(id, expected) << "key " << key;
                }
            }
        }
    }
}

// Nine times in ten the key is from 0 to 12; otherwise it is kFarKey or kFarKey + 1. The bits are
// random in 0..7, and kSummaryKnown is added four times in five, so some summaries stay unknown.
RecordSummary RandomSummary(std::mt19937& random)
{
    RecordSummary s;
    s.key = random() % 10 ? random() % (kKeys + 1) : kFarKey + random() % 2;
    s.bits = static_cast<uint8_t>(random() % 8);
    if (random() % 5) s.bits |= kSummaryKnown;
    return s;
}

}  // namespace

TEST(CatalogueIndexTest, RandomChangesAndReloadsMatchAWalkOfEverySlot)
{
    // A fixed seed, so every run takes the same 800 steps.
    std::mt19937 random(24);
    Model model;
    CCatalogueIndex index;
    // Ids as the stream database makes them: a first block, mostly new and
    // growing, now and then far away or shared with an older id.
    uint32_t nextBlock = 5;
    std::vector<uint64_t> ids;
    auto newId = [&] {
        const int pick = static_cast<int>(random() % 10);
        // Pick 0 gives a far block from 2000000000 up, and pick 1 gives an older block once one
        // exists. Otherwise a new block is taken. For example, with nextBlock at 8, pick 1 draws
        // 5, 6 or 7.
        uint32_t block = pick == 0 ? 2000000000u + static_cast<uint32_t>(random() % 1000)
                         : pick == 1 && nextBlock > 5
                             ? 5 + static_cast<uint32_t>(random() % (nextBlock - 5))
                             : nextBlock++;
        uint64_t id = 0;
        // Redrawn until unused, so no id, live or dead, is ever issued twice, and Find on a dead
        // id must fail.
        do
            id = MakeStreamRef(block, static_cast<uint32_t>(random()));
        while (std::find(ids.begin(), ids.end(), id) != ids.end());
        ids.push_back(id);
        return id;
    };
    for (int step = 0; step < 800; ++step) {
        SCOPED_TRACE(step);
        std::vector<uint32_t> live;
        for (uint32_t i = 0; i < model.slots.size(); ++i)
            if (model.slots[i].live) live.push_back(i);
        // Out of 20 draws: 7 create (as does any draw while nothing is live), 4 kill, 3 reparent,
        // 5 change a summary and 1 reloads.
        const int op = static_cast<int>(random() % 20);
        if (op < 7 || live.empty()) {
            // A new object goes where the cache would put it, now and then
            // past the end, leaving a gap of dead slots.
            uint32_t slot = index.FreeSlot();
            // op 0 targets size, size + 1 or size + 2, and any slots skipped over become dead
            // ones.
            if (op == 0) slot = static_cast<uint32_t>(model.slots.size() + random() % 3);
            CatalogueEntry e{newId(), kParents[random() % 3], kTypes[random() % 2],
                             RandomSummary(random)};
            if (slot >= model.slots.size()) model.slots.resize(slot + 1);
            model.slots[slot] = {e, true};
            index.Set(slot, e);
        } else if (op < 11) {
            const uint32_t slot = live[random() % live.size()];
            model.slots[slot].live = false;
            index.Kill(slot);
        } else if (op < 14) {
            const uint32_t slot = live[random() % live.size()];
            const uint64_t parent = kParents[random() % 3];
            model.slots[slot].entry.parent = parent;
            index.Reparent(slot, parent);
        } else if (op < 19) {
            const uint32_t slot = live[random() % live.size()];
            const RecordSummary s = RandomSummary(random);
            model.slots[slot].entry.summary = s;
            index.Summarize(slot, s);
        } else {
            // Another process wrote: the index is read again from the file.
            const std::vector<uint8_t> bytes = model.Bytes();
            // Rebuilds the index from bytes alone, so the ExpectSame that follows shows Load gives
            // the same answers as the step-by-step changes did.
            index.Load(bytes.data(), bytes.size());
        }
        ExpectSame(index, model, ids);
    }
}

// What only a damaged or foreign file holds: a trailing partial entry, and
// a second live entry of an id, of which the first is the one that counts.
TEST(CatalogueIndexTest, LoadKeepsTheFirstOfTwoLiveEntriesOfAnIdAndIgnoresATail)
{
    Model model;
    // Each entry holds an id, a parent, a type, and a summary of key and bits. Slots 0 and 2 both
    // hold id 100.
    model.slots = {{{100, 1, 5, {7, kSummaryKnown | kSummaryCounted}}, true},
                   {{101, 1, 5, {8, kSummaryKnown}}, true},
                   {{100, 2, 5, {9, kSummaryKnown | kSummaryCounted}}, true}};
    std::vector<uint8_t> bytes = model.Bytes();
    // Appends half an entry of 0xff bytes after the whole entries.
    bytes.resize(bytes.size() + kCatalogueEntrySize / 2, 0xff);
    CCatalogueIndex index;
    index.Load(bytes.data(), bytes.size());
    // The model treats the second id 100 as dead, so the index must report 3 slots with 2 live,
    // and must find id 100 at slot 0 with parent 1.
    model.slots[2].live = false;
    ExpectSame(index, model, {100, 101});
    EXPECT_EQ(index.FreeSlot(), 2u) << "the second entry's slot is free for reuse";
}
