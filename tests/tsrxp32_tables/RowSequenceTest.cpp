// The ordered row sequence against a plain vector doing the same steps:
// a bulk load, then insertions and removals at random places, with every
// position, lookup and run of rows compared after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "mapi/host/RowSequence.h"

namespace {

struct Item {
    int key;
};
bool Before(const Item& a, const Item& b) { return a.key < b.key; }

template <typename Sequence, typename Ref>
void ExpectSame(const Sequence& sequence, const std::vector<Ref>& model, std::mt19937& random,
                bool everyRow)
{
    ASSERT_EQ(sequence.size(), model.size());
    for (size_t i = 0; everyRow && i < model.size(); ++i)
        ASSERT_EQ(&*sequence[i], &*model[i]) << "position " << i;
    if (model.empty()) return;
    const size_t first = random() % model.size();
    const size_t count = random() % 60;
    std::vector<const Item*> run;
    sequence.visit(first, count, [&](const Ref& r) { run.push_back(&*r); });
    ASSERT_EQ(run.size(), std::min(count, model.size() - first));
    for (size_t i = 0; i < run.size(); ++i)
        EXPECT_EQ(run[i], &*model[first + i]);
}

// Keys are even numbers, so that odd probes fall between rows.
template <typename Sequence, typename Ref, typename Make, typename Find>
void RunModel(size_t loaded, Make make, Find find)
{
    std::mt19937 random(static_cast<unsigned>(loaded) + 1);
    std::vector<std::unique_ptr<Item>> owned;
    std::vector<Ref> model;
    for (size_t i = 0; i < loaded; ++i) {
        owned.push_back(std::make_unique<Item>(Item{static_cast<int>(2 * i)}));
        model.push_back(make(owned.back().get()));
    }
    Sequence sequence;
    sequence.assign(model);
    ExpectSame(sequence, model, random, true);
    for (int step = 0; step < 400; ++step) {
        if (!model.empty() && random() % 3 == 0) {
            const size_t at = random() % model.size();
            const Item& gone = *model[at];
            EXPECT_EQ(find(sequence, gone), at);
            sequence.erase(at);
            model.erase(model.begin() + static_cast<ptrdiff_t>(at));
            EXPECT_EQ(find(sequence, gone), sequence.size()) << "a removed row is not found";
        } else {
            owned.push_back(std::make_unique<Item>(Item{static_cast<int>(random() % 2000) * 2}));
            const Item& added = *owned.back();
            const auto before =
                std::upper_bound(model.begin(), model.end(), added,
                                 [](const Item& a, const Ref& b) { return Before(a, *b); });
            if (before != model.begin() && (*(before - 1))->key == added.key) continue;
            const size_t at = sequence.upperBound(added, Before);
            ASSERT_EQ(at, static_cast<size_t>(before - model.begin()));
            sequence.insert(at, make(&added));
            model.insert(before, make(&added));
            EXPECT_EQ(find(sequence, added), at);
        }
        ExpectSame(sequence, model, random, step % 16 == 0);
    }
    // update visits every row in order and may swap what is held of it
    // for an equal row elsewhere, which then is the one found.
    size_t visited = 0;
    sequence.update([&](Ref& r) {
        ASSERT_LT(visited, model.size());
        EXPECT_EQ(&*r, &*model[visited]) << "position " << visited;
        owned.push_back(std::make_unique<Item>(*r));
        r = make(owned.back().get());
        model[visited++] = make(owned.back().get());
    });
    EXPECT_EQ(visited, model.size());
    ExpectSame(sequence, model, random, true);
    for (size_t i = 0; i < model.size(); i += 97)
        EXPECT_EQ(find(sequence, *model[i]), i);
    const Item stranger{1};
    EXPECT_EQ(find(sequence, stranger), sequence.size());
    sequence.clear();
    EXPECT_TRUE(sequence.empty());
}

TEST(RowSequenceTest, MatchesAVectorAfterLoadInsertAndErase)
{
    using Shared = std::shared_ptr<const Item>;
    using Plain = const Item*;
    for (size_t loaded : {size_t{0}, size_t{1}, size_t{2}, size_t{300}, size_t{5000}}) {
        SCOPED_TRACE(loaded);
        // Shared rows found by address; plain rows found by their order.
        RunModel<tsrx::host::CRowSequence<Item>, Shared>(
            loaded, [](const Item* p) { return Shared(Shared{}, p); },
            [](const auto& s, const Item& item) { return s.find(&item); });
        RunModel<tsrx::host::CRowSequence<Item, Plain, false>, Plain>(
            loaded, [](const Item* p) { return p; },
            [](const auto& s, const Item& item) { return s.findOrdered(item, Before); });
    }
}

// A large load: a run read from the middle and lookups at both ends agree
// with the order.
TEST(RowSequenceTest, LargeLoadKeepsOrderAtTheEnds)
{
    constexpr int kCount = 200000;
    std::vector<Item> items(kCount);
    std::vector<const Item*> refs;
    for (int i = 0; i < kCount; ++i) {
        items[static_cast<size_t>(i)].key = i;
        refs.push_back(&items[static_cast<size_t>(i)]);
    }
    tsrx::host::CRowSequence<Item, const Item*, false> sequence;
    sequence.assign(refs);
    ASSERT_EQ(sequence.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(sequence[0]->key, 0);
    EXPECT_EQ(sequence[kCount - 1]->key, kCount - 1);
    EXPECT_EQ(sequence.findOrdered(items.back(), Before), static_cast<size_t>(kCount - 1));
    int expected = kCount / 2;
    sequence.visit(kCount / 2, 1000, [&](const Item* item) { EXPECT_EQ(item->key, expected++); });
    EXPECT_EQ(expected, kCount / 2 + 1000);
}

}  // namespace
