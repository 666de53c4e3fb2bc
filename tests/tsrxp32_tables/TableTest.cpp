/*
 * Drives CTable, a table over an in-memory message source, through the IMAPITable calls a client
 * makes: sort, seek, find, restrict, categories, multi-valued instance rows, change notifications
 * and the values rows keep between reads. Every test first calls Open on a TableTest fixture,
 * which keeps the source and the table. The fixture's helpers build the variable-length MAPI
 * structures in byte buffers, read rows back as instance keys, and turn a leaf's 8-byte instance
 * key into its object id and back. Change tests put or erase objects in the source, tell the table
 * through ObjectChanged or ObjectDeleted, and see the resulting events only after
 * DeliverNotifications hands the queued ones to subscribers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <numeric>
#include <thread>

#include "mapi/host/AdviseSink.h"
#include "mapi/tsrxp32/tables/Table.h"
#include "tests/tsrxp32_tables/MemoryTableSource.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// Row count of the shared source. Many expected values below are derived from it; for example,
// kRows / 10 = 10000 rows per sender heading and kRows * 3 / 4 = 75000 for an approximate seek.
constexpr uint64_t kRows = 100000;

// One generated source of 100,000 messages for the whole program: tests
// that change objects make their own.
std::shared_ptr<CMemoryTableSource> SharedSource()
{
    // A function-local static, so the source is generated once, on the first call, and every later
    // caller gets the same object. Its initialisation is thread-safe under C++11. A test that puts
    // or erases objects must build its own source with GeneratedSource, or later tests would see
    // its changes.
    static std::shared_ptr<CMemoryTableSource> source = GeneratedSource(kRows);
    return source;
}

// One sort key: a property tag and TABLE_SORT_ASCEND or TABLE_SORT_DESCEND. SortBy copies it into
// an SSortOrder, and the reference comparator in the sort test reads order to decide whether to
// flip its result.
struct Sort {
    ULONG tag;
    ULONG order;
};

// Holds one source and one table per test. Open must run before any other helper, because they all
// call through table_.
class TableTest : public ::testing::Test {
protected:
    // ASSERT_EQ in a void function only returns from Open, so after a failed Create the test goes
    // on with an empty table_. Attach takes over the reference Create handed out without adding
    // one, so the ComPtr's release is the only one.
    void Open(std::shared_ptr<CMemoryTableSource> source,
              std::vector<ULONG> columns = {PR_INSTANCE_KEY})
    {
        source_ = std::move(source);
        CTable* made = nullptr;
        ASSERT_EQ(CTable::Create(source_, columns, &made), S_OK);
        table_ = host::ComPtr<CTable>::Attach(made);
    }
    // SSortOrderSet ends in a variable-length array, so it is built in a char buffer sized by
    // CbNewSSortOrderSet for the number of keys. categories and expanded go straight into
    // cCategories and cExpanded. In the categories test, 3 keys with 2 and 1 make the first two
    // keys heading levels, with only the first level expanded.
    HRESULT SortBy(std::vector<Sort> keys, ULONG categories = 0, ULONG expanded = 0)
    {
        std::vector<char> buffer(CbNewSSortOrderSet(keys.size()));
        auto* set = reinterpret_cast<SSortOrderSet*>(buffer.data());
        set->cSorts = static_cast<ULONG>(keys.size());
        set->cCategories = categories;
        set->cExpanded = expanded;
        for (size_t i = 0; i < keys.size(); ++i)
            set->aSort[i] = SSortOrder{keys[i].tag, keys[i].order};
        return table_->SortTable(set, 0);
    }
    // Same pattern as SortBy: SPropTagArray also ends in a variable-length array, so
    // CbNewSPropTagArray sizes a byte buffer, and the tags are copied into it before SetColumns.
    HRESULT Columns(std::vector<ULONG> tags)
    {
        std::vector<char> buffer(CbNewSPropTagArray(tags.size()));
        auto* array = reinterpret_cast<SPropTagArray*>(buffer.data());
        array->cValues = static_cast<ULONG>(tags.size());
        std::copy(tags.begin(), tags.end(), array->aulPropTag);
        return table_->SetColumns(array, 0);
    }
    // The rows from the cursor on (count < 0: before it), as their first
    // column's instance keys.
    std::vector<std::string> Read(LONG count, ULONG flags = 0)
    {
        LPSRowSet rows = nullptr;
        // Only the first column is read, so callers must have PR_INSTANCE_KEY first in the column
        // set. Each key is copied into a std::string before FreeProws releases the row memory.
        EXPECT_EQ(table_->QueryRows(count, flags, &rows), S_OK);
        std::vector<std::string> keys;
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            const SPropValue& v = rows->aRow[i].lpProps[0];
            EXPECT_EQ(v.ulPropTag, PR_INSTANCE_KEY);
            keys.emplace_back(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
        }
        FreeProws(rows);
        return keys;
    }
    // Starts from the beginning and reads pages of 20000 until a page comes back empty. For 100000
    // rows that is five full pages and then one empty read. Every key is turned into an id, so
    // this only suits tables whose rows are leaves with 8-byte keys.
    std::vector<uint64_t> AllIds()
    {
        EXPECT_EQ(table_->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        std::vector<uint64_t> ids;
        for (;;) {
            std::vector<std::string> keys = Read(20000);
            if (keys.empty()) break;
            for (const std::string& k : keys)
                ids.push_back(IdOf(k));
        }
        return ids;
    }
    // Copies at most 8 bytes, and any missing high bytes stay zero, so a shorter key still gives a
    // number. Because KeyOf writes the id's bytes in host order, IdOf(KeyOf(x)) == x on any
    // platform.
    static uint64_t IdOf(const std::string& key)
    {
        uint64_t id = 0;
        std::memcpy(&id, key.data(), std::min<size_t>(key.size(), 8));
        return id;
    }
    // The id's raw 8 bytes in host order. The tests treat this as a leaf row's instance key, so it
    // can be handed to FindKey or compared with a notification's key.
    static std::string KeyOf(uint64_t id) { return std::string(reinterpret_cast<char*>(&id), 8); }
    // Only the row index is returned. The numerator and denominator that QueryPosition also fills
    // are ignored.
    ULONG Position()
    {
        ULONG row = 0, numerator = 0, denominator = 0;
        EXPECT_EQ(table_->QueryPosition(&row, &numerator, &denominator), S_OK);
        return row;
    }
    // Accepts MAPI_W_APPROX_COUNT as well as S_OK, because a categorized table reports its count
    // with that warning, as the categories test checks.
    ULONG Count()
    {
        ULONG count = 0;
        HRESULT hr = table_->GetRowCount(0, &count);
        EXPECT_TRUE(hr == S_OK || hr == MAPI_W_APPROX_COUNT);
        return count;
    }
    // Builds an equality RES_PROPERTY restriction on PR_INSTANCE_KEY. value.lpb points into the
    // caller's string, which lives until FindRow returns. The const_cast is only there because
    // SPropValue's lpb is not const.
    HRESULT FindKey(const std::string& key, BOOKMARK origin, ULONG flags = 0)
    {
        SPropValue value{};
        value.ulPropTag = PR_INSTANCE_KEY;
        value.Value.bin.cb = static_cast<ULONG>(key.size());
        value.Value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(key.data()));
        SRestriction res{};
        res.rt = RES_PROPERTY;
        res.res.resProperty = {RELOP_EQ, PR_INSTANCE_KEY, &value};
        return table_->FindRow(&res, origin, flags);
    }

    // Kept beside the table so tests can read its reads and loads counters, set its failure
    // switches, and put or erase objects.
    std::shared_ptr<CMemoryTableSource> source_;
    host::ComPtr<CTable> table_;
};

// ---- sorting ---------------------------------------------------------

struct SortCase {
    // Becomes the test's parameter name through the name generator of INSTANTIATE_TEST_SUITE_P.
    const char* name;
    std::vector<Sort> keys;
};

// Combines the fixture with a SortCase parameter, so each instantiated case runs the same body
// with its own keys.
class TableSortTest : public TableTest, public ::testing::WithParamInterface<SortCase> {};

// The binary keys order 100,000 rows exactly as comparing the properties
// one key after another does, ties by object id.
TEST_P(TableSortTest, OrdersAsThePropertyComparisonDoes)
{
    Open(SharedSource());
    const std::vector<Sort>& keys = GetParam().keys;
    ASSERT_EQ(SortBy(keys), S_OK);
    // The expected order starts as ids 1..kRows, since generated object ids start at 1.
    std::vector<uint64_t> expected(kRows);
    std::iota(expected.begin(), expected.end(), 1);
    // values[k] is filled for ids 0..kRows inclusive, so values[k][id] can be indexed by the id
    // itself; slot 0 is only padding.
    std::vector<std::vector<SPropValue*>> values(keys.size());
    for (size_t k = 0; k < keys.size(); ++k)
        for (uint64_t id = 0; id <= kRows; ++id)
            values[k].push_back(const_cast<SPropValue*>(source_->Find(id, keys[k].tag)));
    // stable_sort over ids that start in ascending order leaves equal rows in id order. That is
    // the tie rule the table is expected to follow.
    std::stable_sort(expected.begin(), expected.end(), [&](uint64_t a, uint64_t b) {
        for (size_t k = 0; k < keys.size(); ++k) {
            const Sort& s = keys[k];
            SPropValue* va = values[k][a];
            SPropValue* vb = values[k][b];
            // A missing value counts as greater than any present one. If only va is missing, (1) -
            // (0) gives c = 1; if only vb is missing, c = -1; if both are missing, c = 0 and the
            // next key decides. Only when both are present does LPropCompareProp decide.
            LONG c = (!va || !vb) ? (va ? 0 : 1) - (vb ? 0 : 1) : LPropCompareProp(va, vb);
            // For a descending key a positive comparison puts a first, which also brings rows that
            // lack the value to the front.
            if (c) return (s.order & TABLE_SORT_DESCEND) ? c > 0 : c < 0;
        }
        return false;
    });
    // Compares the whole table's order, not a sample, so any misplaced row among the 100000 fails
    // the test.
    EXPECT_EQ(AllIds(), expected);
}

// The third case sorts by the multi-valued keywords property without MV_INSTANCE, so whole value
// lists are compared as one value, with ties, including empty lists, falling back to id.
INSTANTIATE_TEST_SUITE_P(
    Keys, TableSortTest,
    ::testing::Values(SortCase{"SenderThenNewest",
                               {{PR_SENDER_NAME, TABLE_SORT_ASCEND},
                                {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}}},
                      SortCase{
                          "ImportanceDownThenSubject",
                          {{PR_IMPORTANCE, TABLE_SORT_DESCEND}, {PR_SUBJECT, TABLE_SORT_ASCEND}}},
                      SortCase{"KeywordsListsThenId", {{PR_TEST_KEYWORDS, TABLE_SORT_DESCEND}}}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- positioning -----------------------------------------------------

TEST_F(TableTest, SeeksQueriesAndReportsPositions)
{
    // Sorting by subject gives a known row-to-subject mapping, which the QueryRows checks below
    // rely on.
    Open(SharedSource());
    ASSERT_EQ(SortBy({{PR_SUBJECT, TABLE_SORT_ASCEND}}), S_OK);
    EXPECT_EQ(Count(), kRows);
    // Each step gives a seek origin, a move, the rows SeekRow reports having moved, and the
    // position expected afterwards.
    struct Step {
        BOOKMARK origin;
        LONG move;
        LONG sought;
        ULONG position;
    } steps[] = {
        {BOOKMARK_BEGINNING, 10, 10, 10},          {BOOKMARK_CURRENT, -20, -10, 0},
        {BOOKMARK_END, -1, -1, kRows - 1},         {BOOKMARK_CURRENT, 5, 1, kRows},
        {BOOKMARK_BEGINNING, 70000, 70000, 70000},
    };
    // Tracing the steps: from the beginning, +10 lands on 10. From the current row, -20 stops at 0
    // and reports -10. From the end, -1 lands on 99999. From there, +5 can move only 1 row, to
    // kRows, which is past the last row.
    for (const Step& s : steps) {
        LONG sought = 0;
        EXPECT_EQ(table_->SeekRow(s.origin, s.move, &sought), S_OK);
        EXPECT_EQ(sought, s.sought);
        EXPECT_EQ(Position(), s.position);
    }
    // 3/4 of 100000 is row 75000. A fraction above one, 5/4, is rejected with
    // MAPI_E_INVALID_PARAMETER.
    ASSERT_EQ(table_->SeekRowApprox(3, 4), S_OK);
    EXPECT_EQ(Position(), kRows * 3 / 4);
    EXPECT_EQ(table_->SeekRowApprox(5, 4), MAPI_E_INVALID_PARAMETER);
    // Subjects are "Subject %06u" of a permutation: row i holds subject i.
    ASSERT_EQ(Columns({PR_SUBJECT}), S_OK);
    LPSRowSet rows = nullptr;
    // TBL_NOADVANCE reads rows 75000 and 75001 but leaves the cursor on 75000, as the Position
    // check that follows confirms.
    ASSERT_EQ(table_->QueryRows(2, TBL_NOADVANCE, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_STREQ(rows->aRow[0].lpProps[0].Value.lpszA, "Subject 075000");
    EXPECT_STREQ(rows->aRow[1].lpProps[0].Value.lpszA, "Subject 075001");
    FreeProws(rows);
    EXPECT_EQ(Position(), kRows * 3 / 4);
    // Backwards: the rows before the cursor, in table order.
    ASSERT_EQ(table_->QueryRows(-2, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_STREQ(rows->aRow[0].lpProps[0].Value.lpszA, "Subject 074998");
    EXPECT_STREQ(rows->aRow[1].lpProps[0].Value.lpszA, "Subject 074999");
    FreeProws(rows);
    EXPECT_EQ(Position(), kRows * 3 / 4 - 2);
    // A zero row count is rejected rather than read as an empty set.
    EXPECT_EQ(table_->QueryRows(0, 0, &rows), E_INVALIDARG);
    // At the end nothing is read and the bookmark is the end.
    ASSERT_EQ(table_->SeekRow(BOOKMARK_END, 0, nullptr), S_OK);
    EXPECT_TRUE(Read(10).empty());
    BOOKMARK mark = 0;
    ASSERT_EQ(table_->CreateBookmark(&mark), S_OK);
    EXPECT_EQ(mark, BOOKMARK_END);
}

// An instance key is found without reading any row; a miss leaves the
// cursor where it was.
TEST_F(TableTest, FindsAnInstanceKeyWithoutReadingRows)
{
    Open(SharedSource());
    ASSERT_EQ(SortBy({{PR_SUBJECT, TABLE_SORT_ASCEND}}), S_OK);
    ASSERT_EQ(table_->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    // Subject 077777 is the object whose id * 7919 % n is 77777.
    uint64_t id = 1;
    while (GeneratedSubject(id, kRows) != "Subject 077777")
        ++id;
    // The source's reads counter must not move: a FindRow on an instance key is answered from the
    // keys the table already holds.
    const size_t before = source_->reads;
    ASSERT_EQ(FindKey(KeyOf(id), BOOKMARK_BEGINNING), S_OK);
    EXPECT_EQ(source_->reads, before);
    EXPECT_EQ(Position(), 77777u);
    // Rows of instance keys only are made by the table itself.
    EXPECT_EQ(Read(50, TBL_NOADVANCE).size(), 50u);
    EXPECT_EQ(source_->reads, before);
    // Forward from beyond it, or backward from before it: not found.
    EXPECT_EQ(FindKey(KeyOf(id), BOOKMARK_CURRENT + 0, 0), S_OK);
    // From row 80000 a forward search cannot reach 77777, so it fails and leaves the cursor on
    // 80000. A backward search from there finds it.
    ASSERT_EQ(table_->SeekRow(BOOKMARK_BEGINNING, 80000, nullptr), S_OK);
    EXPECT_EQ(FindKey(KeyOf(id), BOOKMARK_CURRENT), MAPI_E_NOT_FOUND);
    EXPECT_EQ(Position(), 80000u);
    EXPECT_EQ(FindKey(KeyOf(id), BOOKMARK_CURRENT, DIR_BACKWARD), S_OK);
    EXPECT_EQ(Position(), 77777u);
    // kRows + 5 is not an object in the source, and "short" has 5 bytes where leaf keys have 8, so
    // neither key matches any row.
    EXPECT_EQ(FindKey(KeyOf(kRows + 5), BOOKMARK_BEGINNING), MAPI_E_NOT_FOUND);
    EXPECT_EQ(FindKey("short", BOOKMARK_BEGINNING), MAPI_E_NOT_FOUND);
    // Any other restriction reads rows: the first subject with "0999".
    SPropValue text{};
    text.ulPropTag = PR_SUBJECT;
    text.Value.lpszA = const_cast<char*>("0999");
    SRestriction content{};
    content.rt = RES_CONTENT;
    content.res.resContent = {FL_SUBSTRING, PR_SUBJECT, &text};
    ASSERT_EQ(table_->FindRow(&content, BOOKMARK_BEGINNING, 0), S_OK);
    EXPECT_EQ(Position(), 999u);
    ASSERT_EQ(table_->FindRow(&content, BOOKMARK_END, DIR_BACKWARD), S_OK);
    EXPECT_EQ(Position(), 99999u);
    // BOOKMARK_BEGINNING + 77 is not a bookmark this table made, so FindRow reports
    // MAPI_E_INVALID_BOOKMARK instead of searching.
    EXPECT_EQ(table_->FindRow(&content, BOOKMARK_BEGINNING + 77, 0), MAPI_E_INVALID_BOOKMARK);
}

// ---- restrictions ----------------------------------------------------

struct RestrictCase {
    // Carries the case name, a builder and the expected row count after Restrict.
    const char* name;
    // The builder gets storage for values and nested restrictions because an SRestriction only
    // points at its parts. The test owns that storage so it outlives the Restrict call.
    std::function<SRestriction(std::vector<SPropValue>&, std::vector<SRestriction>&)> make;
    ULONG count;
};

class TableRestrictTest : public TableTest, public ::testing::WithParamInterface<RestrictCase> {};

TEST_P(TableRestrictTest, KeepsTheMatchingRows)
{
    Open(SharedSource());
    // Both vectors are sized before the builder runs, so the addresses it stores stay valid.
    // p.data() serves as the contiguous array an AND or OR points to.
    std::vector<SPropValue> values(8);
    std::vector<SRestriction> parts(8);
    parts.reserve(8);
    SRestriction res = GetParam().make(values, parts);
    ASSERT_EQ(table_->Restrict(&res, 0), S_OK);
    EXPECT_EQ(Count(), GetParam().count);
}

// Builds a PT_LONG property comparison. The restriction keeps a pointer to value, so the caller's
// value must stay alive while the restriction is used.
SRestriction Property(SPropValue& value, ULONG relop, ULONG tag, LONG number)
{
    value.ulPropTag = tag;
    value.Value.l = number;
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty = {relop, tag, &value};
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TableRestrictTest,
    ::testing::Values(
        RestrictCase{"ImportanceHigh",
                     [](auto& v, auto&) { return Property(v[0], RELOP_EQ, PR_IMPORTANCE, 2); },
                     kRows / 3},
        RestrictCase{"UnreadAndNotLow",
                     [](auto& v, auto& p) {
                         // The AND below takes p[0] and p[1] as its two-entry array. The NOT's
                         // target is placed at p[2], outside that array, so it is not itself a
                         // term of the AND.
                         p[0].rt = RES_BITMASK;
                         p[0].res.resBitMask = {BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_READ};
                         p[2] = Property(v[0], RELOP_EQ, PR_IMPORTANCE, 0);
                         p[1].rt = RES_NOT;
                         p[1].res.resNot = {0, &p[2]};
                         SRestriction r{};
                         r.rt = RES_AND;
                         r.res.resAnd = {2, p.data()};
                         return r;
                     },
                     // ids divisible by 4 and not by 3
                     kRows / 4 - kRows / 12},
        RestrictCase{"WithARecipientOfTypeThree",
                     [](auto& v, auto& p) {
                         // RES_SUBRESTRICTION applies the inner comparison to each recipient of a
                         // message. A message matches when any of its recipients matches, and
                         // 25000 do.
                         p[0] = Property(v[0], RELOP_EQ, PR_TEST_RECIPIENT_TYPE, 3);
                         SRestriction r{};
                         r.rt = RES_SUBRESTRICTION;
                         r.res.resSub = {PR_MESSAGE_RECIPIENTS, &p[0]};
                         return r;
                     },
                     kRows / 4},
        RestrictCase{"NoRecipientOrKeywords",
                     [](auto& v, auto& p) {
                         // The OR's terms are p[0], NOT (any recipient with type ≥ 1), and p[1],
                         // keywords exist. p[2] and p[3] are only reached through pointers from
                         // those terms.
                         p[2] = Property(v[0], RELOP_GE, PR_TEST_RECIPIENT_TYPE, 1);
                         p[0].rt = RES_NOT;
                         p[3].rt = RES_SUBRESTRICTION;
                         p[3].res.resSub = {PR_MESSAGE_RECIPIENTS, &p[2]};
                         p[0].res.resNot = {0, &p[3]};
                         p[1].rt = RES_EXIST;
                         p[1].res.resExist = {0, PR_TEST_KEYWORDS, 0};
                         SRestriction r{};
                         r.rt = RES_OR;
                         r.res.resOr = {2, p.data()};
                         return r;
                     },
                     // id % 4 == 0 or id % 3 != 0
                     kRows / 4 + kRows - kRows / 3 - (kRows / 4 - kRows / 12)}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(TableTest, RestrictionFailuresAreReported)
{
    auto source = GeneratedSource(100);
    Open(source);
    SPropValue value{};
    SRestriction inner = Property(value, RELOP_EQ, PR_TEST_RECIPIENT_TYPE, 1);
    SRestriction sub{};
    sub.rt = RES_SUBRESTRICTION;
    // A sub-object tag other than the recipients table is refused at Restrict time with
    // MAPI_E_TOO_COMPLEX, before anything is read.
    sub.res.resSub = {PR_MESSAGE_ATTACHMENTS + 0x10000, &inner};
    EXPECT_EQ(table_->Restrict(&sub, 0), MAPI_E_TOO_COMPLEX);
    sub.res.resSub.ulSubObject = PR_MESSAGE_RECIPIENTS;
    // With recipients the call succeeds. Its rows are evaluated later: failures set on the source
    // only show up at GetRowCount.
    ASSERT_EQ(table_->Restrict(&sub, 0), S_OK);
    // Out of reach counts as no match; any other failure is the read's.
    source->subObjectFailure = MAPI_E_NETWORK_ERROR;
    EXPECT_EQ(Count(), 0u);
    // Restricting again unloads the table, so the next GetRowCount evaluates the restriction
    // afresh under the new failure.
    ASSERT_EQ(table_->Restrict(&sub, 0), S_OK);
    source->subObjectFailure = MAPI_E_CALL_FAILED;
    ULONG count = 0;
    // MAPI_E_CALL_FAILED is not treated as no match and comes back from GetRowCount unchanged.
    EXPECT_EQ(table_->GetRowCount(0, &count), MAPI_E_CALL_FAILED);
    // The table stayed unloaded: the next read loads again.
    source->subObjectFailure = S_OK;
    // With the failure cleared, the reload finds 75 of the 100 generated objects matching.
    EXPECT_EQ(Count(), 75u);
}

// ---- categories ------------------------------------------------------

TEST_F(TableTest, CategoriesExpandCollapseAndKeepTheirState)
{
    // Column indexes used below: 1 row type, 2 depth, 3 content count, 4 content unread, 5 sender,
    // 6 importance.
    Open(SharedSource(), {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, PR_CONTENT_COUNT,
                          PR_CONTENT_UNREAD, PR_SENDER_NAME, PR_IMPORTANCE});
    // Sender, then importance, then newest first; the first level expanded.
    ASSERT_EQ(SortBy({{PR_SENDER_NAME, TABLE_SORT_ASCEND},
                      {PR_IMPORTANCE, TABLE_SORT_ASCEND},
                      {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}},
                     2, 1),
              S_OK);
    ULONG count = 0;
    EXPECT_EQ(table_->GetRowCount(0, &count), MAPI_W_APPROX_COUNT);
    // 10 sender headings, each with 3 importance headings, gives 40 rows. No leaves show, because
    // only the first level starts expanded.
    EXPECT_EQ(count, 10u + 30u);  // sender headings and their importance headings

    LPSRowSet rows = nullptr;
    // The first two rows are the "Sender 0" heading and its first importance heading.
    ASSERT_EQ(table_->QueryRows(2, 0, &rows), S_OK);
    const SRow& sender = rows->aRow[0];
    EXPECT_EQ(sender.lpProps[1].Value.l, static_cast<LONG>(TBL_EXPANDED_CATEGORY));
    EXPECT_EQ(sender.lpProps[2].Value.l, 0);
    // Each sender heads kRows / 10 = 10000 messages, and 5000 of them are unread.
    EXPECT_EQ(sender.lpProps[3].Value.l, static_cast<LONG>(kRows / 10));
    EXPECT_EQ(sender.lpProps[4].Value.l, static_cast<LONG>(kRows / 20));  // ids 0 mod 20
    EXPECT_STREQ(sender.lpProps[5].Value.lpszA, "Sender 0");
    // The sender heading has no importance value: importance is a key of the level below, so the
    // column comes back as PT_ERROR.
    EXPECT_EQ(PROP_TYPE(sender.lpProps[6].ulPropTag), PT_ERROR);
    const SRow& importance = rows->aRow[1];
    EXPECT_EQ(importance.lpProps[1].Value.l, static_cast<LONG>(TBL_COLLAPSED_CATEGORY));
    EXPECT_EQ(importance.lpProps[2].Value.l, 1);
    // With importance ascending, the first importance heading under a sender is importance 0.
    EXPECT_EQ(importance.lpProps[6].Value.l, 0);
    const std::string senderKey(reinterpret_cast<char*>(sender.lpProps[0].Value.bin.lpb),
                                sender.lpProps[0].Value.bin.cb);
    std::string importanceKey(reinterpret_cast<char*>(importance.lpProps[0].Value.bin.lpb),
                              importance.lpProps[0].Value.bin.cb);
    // The importance heading's content count is the number of leaves that ExpandRow will put under
    // it.
    const ULONG leaves = static_cast<ULONG>(importance.lpProps[3].Value.l);
    FreeProws(rows);

    // Expanding the importance heading shows its leaves at depth 2.
    ULONG more = 0;
    // Asks for only 3 of the new leaves. more reports the rest, leaves - 3, and the leaves show at
    // depth 2.
    ASSERT_EQ(table_->ExpandRow(static_cast<ULONG>(importanceKey.size()),
                                reinterpret_cast<BYTE*>(importanceKey.data()), 3, 0, &rows, &more),
              S_OK);
    ASSERT_EQ(rows->cRows, 3u);
    EXPECT_EQ(more, leaves - 3);
    EXPECT_EQ(rows->aRow[0].lpProps[1].Value.l, static_cast<LONG>(TBL_LEAF_ROW));
    EXPECT_EQ(rows->aRow[0].lpProps[2].Value.l, 2);
    const std::string leafKey(reinterpret_cast<char*>(rows->aRow[0].lpProps[0].Value.bin.lpb),
                              rows->aRow[0].lpProps[0].Value.bin.cb);
    FreeProws(rows);
    EXPECT_EQ(Count(), 40u + leaves);
    // The cursor was on row 2 after reading two rows. The leaves are inserted at rows 2..leaves+1,
    // so the same row is now at 2 + leaves.
    EXPECT_EQ(Position(), 2u + leaves) << "the cursor stayed on its row, after the new ones";

    // A bookmark on a leaf lands after the category once it is collapsed.
    ASSERT_EQ(FindKey(leafKey, BOOKMARK_BEGINNING), S_OK);
    BOOKMARK mark = 0;
    ASSERT_EQ(table_->CreateBookmark(&mark), S_OK);
    ULONG state = 0;
    LPBYTE stateBytes = nullptr;
    ASSERT_EQ(table_->GetCollapseState(0, static_cast<ULONG>(leafKey.size()),
                                       reinterpret_cast<BYTE*>(const_cast<char*>(leafKey.data())),
                                       &state, &stateBytes),
              S_OK);
    ULONG hidden = 0;
    ASSERT_EQ(table_->CollapseRow(static_cast<ULONG>(senderKey.size()),
                                  reinterpret_cast<BYTE*>(const_cast<char*>(senderKey.data())), 0,
                                  &hidden),
              S_OK);
    // Collapsing "Sender 0" hides its 3 importance headings plus the expanded leaves, leaving 40 -
    // 3 rows.
    EXPECT_EQ(hidden, 3u + leaves);
    EXPECT_EQ(Count(), 40u - 3u);
    // The bookmarked leaf is hidden, so SeekRow lands on the next visible row, the "Sender 1"
    // heading at row 1, and warns with MAPI_W_POSITION_CHANGED.
    EXPECT_EQ(table_->SeekRow(mark, 0, nullptr), MAPI_W_POSITION_CHANGED);
    EXPECT_EQ(Position(), 1u);

    // The saved state survives a new sort order's reload.
    ASSERT_EQ(SortBy({{PR_SENDER_NAME, TABLE_SORT_ASCEND},
                      {PR_IMPORTANCE, TABLE_SORT_ASCEND},
                      {PR_SUBJECT, TABLE_SORT_ASCEND}},
                     2, 1),
              S_OK);
    BOOKMARK restored = 0;
    // Restoring re-expands the importance heading, giving back 40 + leaves rows, and returns a
    // bookmark on the saved leaf. The state bytes are then freed with MAPIFreeBuffer.
    ASSERT_EQ(table_->SetCollapseState(0, state, stateBytes, &restored), S_OK);
    MAPIFreeBuffer(stateBytes);
    EXPECT_EQ(Count(), 40u + leaves);
    EXPECT_EQ(table_->SeekRow(restored, 0, nullptr), S_OK);
    const std::vector<std::string> at = Read(1);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0], leafKey);
    BYTE junk[6] = {'T', 'S', 'C', 'S', 9, 0};
    // Bytes that GetCollapseState did not produce are refused with MAPI_E_CORRUPT_DATA.
    EXPECT_EQ(table_->SetCollapseState(0, sizeof junk, junk, &restored), MAPI_E_CORRUPT_DATA);
    // A leaf's key names no heading, so there is nothing to expand.
    EXPECT_EQ(table_->ExpandRow(8, reinterpret_cast<BYTE*>(const_cast<char*>(leafKey.data())), 1, 0,
                                nullptr, nullptr),
              MAPI_E_NOT_FOUND);
}

TEST_F(TableTest, CategoriesNeedATableThatHasThem)
{
    Open(GeneratedSource(10, false));
    // Categories are refused with MAPI_E_NO_SUPPORT by a source made with false as its second
    // argument.
    EXPECT_EQ(SortBy({{PR_SENDER_NAME, TABLE_SORT_ASCEND}}, 1, 1), MAPI_E_NO_SUPPORT);
    // Two categories over a single sort key is MAPI_E_INVALID_PARAMETER: cCategories may not
    // exceed cSorts.
    EXPECT_EQ(SortBy({{PR_SENDER_NAME, TABLE_SORT_ASCEND}}, 2, 0), MAPI_E_INVALID_PARAMETER);
    ULONG hidden = 0;
    EXPECT_EQ(table_->CollapseRow(0, nullptr, 0, &hidden), MAPI_E_NO_SUPPORT);
}

// ---- multi-valued instances ------------------------------------------

TEST_F(TableTest, MultiValuedInstanceColumnsMakeOneRowPerValue)
{
    Open(GeneratedSource(300));
    // MV_INSTANCE on the keywords column gives each value of an object its own row.
    const ULONG keywords = PR_TEST_KEYWORDS | MV_INSTANCE;
    ASSERT_EQ(Columns({PR_INSTANCE_KEY, keywords}), S_OK);
    ASSERT_EQ(SortBy({{keywords, TABLE_SORT_ASCEND}}), S_OK);
    // id % 3 keywords: 0, 1 or 2 values; none still makes one row.
    EXPECT_EQ(Count(), 100u + 100u + 200u);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table_->QueryRows(400, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 400u);
    std::vector<std::string> keys;
    size_t k0 = 0, k1 = 0, none = 0;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* p = rows->aRow[i].lpProps;
        keys.emplace_back(reinterpret_cast<char*>(p[0].Value.bin.lpb), p[0].Value.bin.cb);
        // These instance keys are 12 bytes, not a leaf's usual 8, so that the rows of one object
        // differ.
        EXPECT_EQ(p[0].Value.bin.cb, 12u);
        if (PROP_TYPE(p[1].ulPropTag) == PT_ERROR) {
            ++none;
            continue;
        }
        // Each row shows one value, so the column's tag has its multi-valued type replaced by
        // single-valued PT_STRING8.
        EXPECT_EQ(p[1].ulPropTag, CHANGE_PROP_TYPE(PR_TEST_KEYWORDS, PT_STRING8));
        (std::strcmp(p[1].Value.lpszA, "k0") == 0 ? k0 : k1)++;
    }
    FreeProws(rows);
    EXPECT_EQ(k0, 200u);
    EXPECT_EQ(k1, 100u);
    EXPECT_EQ(none, 100u);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, std::unique returns end() only if no two keys are equal.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "instance keys repeat";
    // The rows with a value come first, in value order; k1 ones last of them.
    ASSERT_EQ(FindKey(keys[250], BOOKMARK_BEGINNING), S_OK);
    EXPECT_EQ(Position(), 250u);
    EXPECT_EQ(FindKey(keys[250].substr(0, 8), BOOKMARK_BEGINNING), MAPI_E_NOT_FOUND);
}

// ---- changes while open ----------------------------------------------

class TableChangeTest : public TableTest {
protected:
    // Each change test gets its own source, because it puts and erases objects, and sorts by
    // subject so rows have known places.
    void SetUp() override
    {
        Open(GeneratedSource(kRows), {PR_INSTANCE_KEY, PR_SUBJECT});
        ASSERT_EQ(SortBy({{PR_SUBJECT, TABLE_SORT_ASCEND}}), S_OK);
        LPMAPIADVISESINK sink = nullptr;
        ASSERT_EQ(
            host::MakeAdviseSink(
                [this](ULONG count, const NOTIFICATION* n) {
                    batches.push_back(count);
                    for (ULONG i = 0; i < count; ++i) {
                        const TABLE_NOTIFICATION& t = n[i].info.tab;
                        Seen seen{t.ulTableEvent, {}, {}, {}};
                        // Keys are only copied when the tag is PR_INSTANCE_KEY. Otherwise they
                        // stay empty, which is how a notification with no prior row shows.
                        if (t.propIndex.ulPropTag == PR_INSTANCE_KEY)
                            seen.key.assign(reinterpret_cast<char*>(t.propIndex.Value.bin.lpb),
                                            t.propIndex.Value.bin.cb);
                        if (t.propPrior.ulPropTag == PR_INSTANCE_KEY)
                            seen.prior.assign(reinterpret_cast<char*>(t.propPrior.Value.bin.lpb),
                                              t.propPrior.Value.bin.cb);
                        // The subject is taken only from a two-column row whose second column is
                        // PR_SUBJECT, matching the columns opened here.
                        if (t.row.cValues == 2 && t.row.lpProps[1].ulPropTag == PR_SUBJECT)
                            seen.subject = t.row.lpProps[1].Value.lpszA;
                        events.push_back(seen);
                    }
                },
                &sink),
            S_OK);
        // sinkHolder owns the reference MakeAdviseSink returned, so the sink stays alive while the
        // table may call it.
        sinkHolder = host::ComPtr<IMAPIAdviseSink>::Attach(sink);
        ASSERT_EQ(table_->Advise(fnevTableModified, sink, &connection), S_OK);
        // Loads the table, then delivers and discards whatever the load queued, so tests see only
        // the events of their own steps.
        Count();  // loaded
        table_->DeliverNotifications();
        events.clear();
        batches.clear();
    }
    // Puts only a subject on the object and does not tell the table; callers follow it with
    // ObjectChanged.
    void PutSubject(uint64_t id, const char* subject)
    {
        SPropValue v{};
        v.ulPropTag = PR_SUBJECT;
        v.Value.lpszA = const_cast<char*>(subject);
        source_->Put(id, {v});
    }
    struct Seen {
        ULONG event;
        std::string key, prior, subject;
    };
    std::vector<Seen> events;
    std::vector<ULONG> batches;
    host::ComPtr<IMAPIAdviseSink> sinkHolder;
    ULONG connection = 0;
};

TEST_F(TableChangeTest, AddedModifiedAndDeletedRowsMoveAndNotify)
{
    // A bookmark on row 500 and the cursor on row 1000 follow their rows.
    ASSERT_EQ(table_->SeekRow(BOOKMARK_BEGINNING, 500, nullptr), S_OK);
    BOOKMARK mark = 0;
    ASSERT_EQ(table_->CreateBookmark(&mark), S_OK);
    const std::string marked = Read(1, TBL_NOADVANCE)[0];
    ASSERT_EQ(table_->SeekRow(BOOKMARK_BEGINNING, 1000, nullptr), S_OK);
    const std::string current = Read(1, TBL_NOADVANCE)[0];

    // Added before both: after "Subject 000010".
    PutSubject(kRows + 1, "Subject 000010a");
    ASSERT_EQ(table_->ObjectChanged(kRows + 1), S_OK);
    EXPECT_EQ(Count(), kRows + 1);
    EXPECT_EQ(Position(), 1001u);
    EXPECT_EQ(Read(1, TBL_NOADVANCE)[0], current);
    // Modified: the row moves to the end.
    PutSubject(kRows + 1, "Subject 999999");
    ASSERT_EQ(table_->ObjectChanged(kRows + 1), S_OK);
    EXPECT_EQ(Position(), 1000u);
    // The marked row goes: its bookmark lands on the row after it.
    const uint64_t markedId = IdOf(marked);
    // The marked row is removed, so its bookmark lands on the row that took index 500, with
    // MAPI_W_POSITION_CHANGED.
    source_->Erase(markedId);
    ASSERT_EQ(table_->ObjectDeleted(markedId), S_OK);
    EXPECT_EQ(table_->SeekRow(mark, 0, nullptr), MAPI_W_POSITION_CHANGED);
    EXPECT_EQ(Position(), 500u);
    EXPECT_EQ(FindKey(marked, BOOKMARK_BEGINNING), MAPI_E_NOT_FOUND);

    table_->DeliverNotifications();
    // One event per change, in the order the changes were made. The queue is empty after the
    // delivery.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, TABLE_ROW_ADDED);
    EXPECT_EQ(events[0].key, KeyOf(kRows + 1));
    EXPECT_EQ(events[0].subject, "Subject 000010a");
    EXPECT_EQ(events[1].event, TABLE_ROW_MODIFIED);
    EXPECT_EQ(events[1].subject, "Subject 999999");
    EXPECT_EQ(events[2].event, TABLE_ROW_DELETED);
    EXPECT_EQ(events[2].key, marked);
    EXPECT_EQ(table_->PendingNotifications(), 0u);
}

TEST_F(TableChangeTest, PriorRowIsTheOneBeforeAndFirstHasNone)
{
    // The first added row's prior key is that of "Subject 000010". "A first" sorts before every
    // "Subject ..." row, which pushes that prior row from 10 to 11.
    PutSubject(kRows + 1, "Subject 000010a");
    ASSERT_EQ(table_->ObjectChanged(kRows + 1), S_OK);
    PutSubject(kRows + 2, "A first");
    ASSERT_EQ(table_->ObjectChanged(kRows + 2), S_OK);
    table_->DeliverNotifications();
    ASSERT_EQ(events.size(), 2u);
    // The row before "Subject 000010a" is "Subject 000010".
    ASSERT_EQ(FindKey(events[0].prior, BOOKMARK_BEGINNING), S_OK);
    EXPECT_EQ(Position(), 11u);  // after "A first"
    EXPECT_TRUE(events[1].prior.empty());
}

// A client that lets its table go hears nothing more, even from a delivery
// already under way on another thread, or from the one that is calling it.
TEST_F(TableChangeTest, AClosedTableTellsItsSubscribersNothingMore)
{
    // The fixture's sink is removed, so only the blocking sink below is told anything.
    ASSERT_EQ(table_->Unadvise(connection), S_OK);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    LPMAPIADVISESINK raw = nullptr;
    ASSERT_EQ(host::MakeAdviseSink(
                  [&](ULONG, const NOTIFICATION*) {
                      if (calls++ == 0) {
                          entered.set_value();
                          released.wait();
                      }
                  },
                  &raw),
              S_OK);
    host::ComPtr<IMAPIAdviseSink> sink = host::ComPtr<IMAPIAdviseSink>::Attach(raw);
    ULONG second = 0;
    ASSERT_EQ(table_->Advise(fnevTableModified, raw, &second), S_OK);
    auto deleteRows = [&](uint64_t from) {
        for (uint64_t id = from; id < from + 300; ++id) {
            source_->Erase(id);
            ASSERT_EQ(table_->ObjectDeleted(id), S_OK);
        }
    };
    // 300 deletions make two batches, 256 and 44, so a second batch is still pending while the
    // first is held.
    deleteRows(1);  // two batches

    // Another thread delivers; the first batch holds the subscriber.
    std::thread delivery([&] { table_->DeliverNotifications(); });
    entered.get_future().wait();
    std::atomic<bool> closed{false};
    std::thread closing([&] {
        table_->Close();
        closed = true;
    });
    // The 50 ms pause gives Close time to return if it does not wait for the delivery under way.
    // closed must still be false after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed) << "Close returned while a subscriber was still being told";
    release.set_value();
    delivery.join();
    closing.join();
    EXPECT_TRUE(closed);
    // The second batch is dropped once Close has returned, so the sink is called only once.
    EXPECT_EQ(calls, 1) << "the second batch went to a closed table";
    // Deletions made after Close still return S_OK, but nothing reaches the sink and no
    // notification stays pending.
    deleteRows(301);
    table_->DeliverNotifications();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(table_->PendingNotifications(), 0u);
}

TEST_F(TableChangeTest, ASubscriberThatClosesTheTableStopsTheDelivery)
{
    ASSERT_EQ(table_->Unadvise(connection), S_OK);
    int calls = 0;
    LPMAPIADVISESINK raw = nullptr;
    ASSERT_EQ(host::MakeAdviseSink(
                  [&](ULONG, const NOTIFICATION*) {
                      // Close runs on the delivering thread, inside the sink. The second batch
                      // must then not be sent, and DeliverNotifications must still return.
                      if (calls++ == 0) table_->Close();
                  },
                  &raw),
              S_OK);
    host::ComPtr<IMAPIAdviseSink> sink = host::ComPtr<IMAPIAdviseSink>::Attach(raw);
    ULONG second = 0;
    ASSERT_EQ(table_->Advise(fnevTableModified, raw, &second), S_OK);
    for (uint64_t id = 1; id <= 300; ++id) {
        source_->Erase(id);
        ASSERT_EQ(table_->ObjectDeleted(id), S_OK);
    }
    table_->DeliverNotifications();  // returns: no deadlock on itself
    EXPECT_EQ(calls, 1);
}

TEST_F(TableChangeTest, NotificationsGoInBatchesOfAtMost256)
{
    for (uint64_t id = 1; id <= 300; ++id) {
        source_->Erase(id);
        ASSERT_EQ(table_->ObjectDeleted(id), S_OK);
    }
    // Deleted rows queue one notification each. Delivery splits the 300 into a batch of 256 and
    // one of 44.
    EXPECT_EQ(table_->PendingNotifications(), 300u);
    table_->DeliverNotifications();
    EXPECT_EQ(batches, (std::vector<ULONG>{256, 44}));
    EXPECT_EQ(Count(), kRows - 300);
    // A table not loaded takes no changes: the next read loads them.
    ASSERT_EQ(Columns({PR_INSTANCE_KEY, PR_SUBJECT, PR_IMPORTANCE}), S_OK);
    ASSERT_EQ(SortBy({{PR_IMPORTANCE, TABLE_SORT_ASCEND}}), S_OK);
    // Object 1 is put back while the table is unloaded, so it raises no row event. Only the two
    // events of the column change and the sort follow the 300 deletions.
    PutSubject(1, "back");
    ASSERT_EQ(table_->ObjectChanged(1), S_OK);
    table_->DeliverNotifications();
    ASSERT_EQ(events.size(), 300u + 2u);
    EXPECT_EQ(events[300].event, TABLE_SETCOL_DONE);
    EXPECT_EQ(events[301].event, TABLE_SORT_DONE);
    // The reload finds object 1 again: kRows - 300 + 1.
    EXPECT_EQ(Count(), kRows - 299);
    ASSERT_EQ(table_->Unadvise(connection), S_OK);
    // A connection can be removed only once; the second Unadvise is MAPI_E_NOT_FOUND.
    EXPECT_EQ(table_->Unadvise(connection), MAPI_E_NOT_FOUND);
}

// ---- values shown after changes --------------------------------------

class TableShownTest : public TableTest {
protected:
    // Reads every row and checks that each leaf shows, in each column,
    // what its object holds now; returns the number of leaves.
    size_t ExpectRowsShowTheirObjects(const std::vector<ULONG>& columns, ULONG depth = 0)
    {
        // Reads in pages of 1000 from the beginning until a page is empty or missing, and frees
        // each page before reading the next.
        EXPECT_EQ(table_->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        size_t leaves = 0;
        for (;;) {
            LPSRowSet rows = nullptr;
            EXPECT_EQ(table_->QueryRows(1000, 0, &rows), S_OK);
            if (!rows || rows->cRows == 0) {
                FreeProws(rows);
                return leaves;
            }
            for (ULONG r = 0; r < rows->cRows; ++r) {
                const SPropValue* p = rows->aRow[r].lpProps;
                EXPECT_EQ(rows->aRow[r].cValues, columns.size());
                EXPECT_EQ(p[0].ulPropTag, PR_INSTANCE_KEY);
                // Headings are recognised by a key that is not 8 bytes long, and their columns are
                // not checked.
                if (p[0].Value.bin.cb != 8) continue;  // a heading
                const uint64_t id =
                    IdOf(std::string(reinterpret_cast<char*>(p[0].Value.bin.lpb), 8));
                ++leaves;
                for (size_t c = 1; c < columns.size(); ++c) {
                    SPropValue* got = const_cast<SPropValue*>(&p[c]);
                    if (columns[c] == PR_ROW_TYPE) {
                        EXPECT_EQ(got->Value.l, static_cast<LONG>(TBL_LEAF_ROW));
                    } else if (columns[c] == PR_DEPTH) {
                        EXPECT_EQ(got->Value.l, static_cast<LONG>(depth));
                    } else if (const SPropValue* want = source_->Find(id, columns[c])) {
                        EXPECT_EQ(got->ulPropTag, want->ulPropTag) << "object " << id;
                        EXPECT_EQ(LPropCompareProp(got, const_cast<SPropValue*>(want)), 0)
                            << "object " << id << " column " << std::hex << columns[c];
                    } else {
                        EXPECT_EQ(got->ulPropTag, CHANGE_PROP_TYPE(columns[c], PT_ERROR))
                            << "object " << id;
                    }
                }
            }
            FreeProws(rows);
        }
    }
    // Sets subject and sender on the object, then tells the table with ObjectChanged so it updates
    // the row.
    void Put(uint64_t id, const char* subject, const char* sender)
    {
        SPropValue v[2]{};
        v[0].ulPropTag = PR_SUBJECT;
        v[0].Value.lpszA = const_cast<char*>(subject);
        v[1].ulPropTag = PR_SENDER_NAME;
        v[1].Value.lpszA = const_cast<char*>(sender);
        source_->Put(id, {v[0], v[1]});
        ASSERT_EQ(table_->ObjectChanged(id), S_OK);
    }
};

struct ShownStep {
    const char* name;
    std::vector<ULONG> columns;  // the columns after the step
    size_t rows;                 // the rows after the step
    size_t largeRows;            // rows whose values are too large to keep
    std::function<void()> step;
};

TEST_F(TableShownTest, RowsShowTheirObjectsAfterEveryKindOfChange)
{
    const std::vector<ULONG> subjectSender = {PR_INSTANCE_KEY, PR_SUBJECT, PR_SENDER_NAME};
    const std::vector<ULONG> others = {PR_INSTANCE_KEY,  PR_SENDER_NAME,
                                       PR_IMPORTANCE,    PR_MESSAGE_DELIVERY_TIME,
                                       PR_MESSAGE_FLAGS, PR_TEST_KEYWORDS};
    // Static so the lambda below can use it without a capture. Its 3000 characters are the value
    // counted in largeRows, the one the table does not keep.
    static const std::string large(3000, 'x');
    const std::vector<ShownStep> steps = {
        {"loaded", subjectSender, 500, 0, [] {}},
        {"a column change after the load", others, 500, 0,
         [&] { ASSERT_EQ(Columns(others), S_OK); }},
        {"a row changed and one added", others, 501, 0,
         [this] {
             // Object 7's subject and sender change, and object 501 is new, so the row count grows
             // from 500 to 501.
             Put(7, "Subject 000000a", "Sender changed");
             Put(501, "Added", "Sender new");
         }},
        {"a column change after changes", subjectSender, 501, 0,
         [&] { ASSERT_EQ(Columns(subjectSender), S_OK); }},
        {"a row changed again and one deleted", subjectSender, 500, 0,
         [this] {
             // One more change, then object 8 is erased from the source and the table, bringing
             // the count back to 500.
             Put(7, "Subject 000000b", "Sender again");
             source_->Erase(8);
             ASSERT_EQ(table_->ObjectDeleted(8), S_OK);
         }},
        {"a sort after the changes", subjectSender, 500, 0,
         [this] {
             ASSERT_EQ(SortBy({{PR_SENDER_NAME, TABLE_SORT_DESCEND}}), S_OK);
         }},
        {"a value too large to keep", subjectSender, 500, 1,
         [this] { Put(9, large.c_str(), "Sender large"); }},
    };
    // The steps above capture by reference and run only in the loop below, after this Open and
    // sort.
    Open(GeneratedSource(500), subjectSender);
    ASSERT_EQ(SortBy({{PR_SUBJECT, TABLE_SORT_ASCEND}}), S_OK);
    for (const ShownStep& s : steps) {
        SCOPED_TRACE(s.name);
        s.step();
        EXPECT_EQ(ExpectRowsShowTheirObjects(s.columns), s.rows);
        // A second read comes from the kept values: only rows too large
        // to keep go back to their objects.
        const size_t reads = source_->reads;
        EXPECT_EQ(ExpectRowsShowTheirObjects(s.columns), s.rows);
        EXPECT_EQ(source_->reads - reads, s.largeRows);
    }
}

TEST_F(TableShownTest, RowsOfASourceThatTellsNoChangesAreReadWhenShown)
{
    auto source = GeneratedSource(300);
    // This source does not report its changes, so the values shown must be read from the objects
    // on every pass.
    source->tellsChanges = false;
    const std::vector<ULONG> columns = {PR_INSTANCE_KEY, PR_SUBJECT, PR_IMPORTANCE};
    Open(source, columns);
    ASSERT_EQ(SortBy({{PR_SENDER_NAME, TABLE_SORT_ASCEND}}), S_OK);
    EXPECT_EQ(ExpectRowsShowTheirObjects(columns), 300u);
    // Objects change behind the table's back: the next read shows them.
    for (uint64_t id : {1, 150, 300}) {
        SPropValue v[2]{};
        v[0].ulPropTag = PR_SUBJECT;
        v[0].Value.lpszA = const_cast<char*>("changed quietly");
        v[1].ulPropTag = PR_SENDER_NAME;
        v[1].Value.lpszA = const_cast<char*>("Sender 0");
        source->Put(id, {v[0], v[1]});
    }
    EXPECT_EQ(ExpectRowsShowTheirObjects(columns), 300u);
    // Narrowing and then widening the columns must still show the objects' current values.
    ASSERT_EQ(Columns({PR_INSTANCE_KEY, PR_SUBJECT}), S_OK);
    EXPECT_EQ(ExpectRowsShowTheirObjects({PR_INSTANCE_KEY, PR_SUBJECT}), 300u);
    ASSERT_EQ(Columns(columns), S_OK);
    EXPECT_EQ(ExpectRowsShowTheirObjects(columns), 300u);
}

TEST_F(TableShownTest, CategoryLeavesShowTheirObjectsWhenExpandedAgain)
{
    const std::vector<ULONG> columns = {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, PR_SUBJECT,
                                        PR_IMPORTANCE};
    Open(GeneratedSource(200), {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, PR_SENDER_NAME});
    // One category level, expanded: 200 objects under 10 sender headings gives 210 rows.
    ASSERT_EQ(SortBy({{PR_SENDER_NAME, TABLE_SORT_ASCEND}, {PR_SUBJECT, TABLE_SORT_ASCEND}}, 1, 1),
              S_OK);
    EXPECT_EQ(Count(), 10u + 200u);
    // "Sender 1" is collapsed while its rows change and the columns do.
    LPSRowSet rows = nullptr;
    // Row 0 is the "Sender 0" heading and rows 1..20 are its 20 leaves, so row 21 is the "Sender
    // 1" heading.
    ASSERT_EQ(table_->SeekRow(BOOKMARK_BEGINNING, 21, nullptr), S_OK);
    ASSERT_EQ(table_->QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    ASSERT_EQ(rows->aRow[0].lpProps[1].Value.l, static_cast<LONG>(TBL_EXPANDED_CATEGORY));
    ASSERT_STREQ(rows->aRow[0].lpProps[3].Value.lpszA, "Sender 1");
    std::string heading(reinterpret_cast<char*>(rows->aRow[0].lpProps[0].Value.bin.lpb),
                        rows->aRow[0].lpProps[0].Value.bin.cb);
    FreeProws(rows);
    auto bytes = [&] { return reinterpret_cast<BYTE*>(heading.data()); };
    const ULONG cb = static_cast<ULONG>(heading.size());
    ULONG hidden = 0;
    ASSERT_EQ(table_->CollapseRow(cb, bytes(), 0, &hidden), S_OK);
    EXPECT_EQ(hidden, 20u);
    // Object 11 changes while its heading is collapsed, then the columns change, then object 21
    // changes.
    Put(11, "Subject changed", "Sender 1");
    ASSERT_EQ(Columns(columns), S_OK);
    Put(21, "Subject changed too", "Sender 1");
    ULONG more = 0;
    // Expanding again asks for 5 of the 20 leaves, so more reports 15.
    ASSERT_EQ(table_->ExpandRow(cb, bytes(), 5, 0, &rows, &more), S_OK);
    ASSERT_EQ(rows->cRows, 5u);
    EXPECT_EQ(more, 15u);
    FreeProws(rows);
    // Every leaf, including the hidden ones that changed, must show its object's current values at
    // depth 1.
    EXPECT_EQ(ExpectRowsShowTheirObjects(columns, 1), 200u);
    // Collapsed and expanded again after the values were kept anew.
    ASSERT_EQ(table_->CollapseRow(cb, bytes(), 0, &hidden), S_OK);
    // Zero rows and null outputs just expand, without returning any rows.
    ASSERT_EQ(table_->ExpandRow(cb, bytes(), 0, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(ExpectRowsShowTheirObjects(columns, 1), 200u);
}

// Every row a table shows, one text per row: the values of its columns,
// with a heading's instance key (a number of that table's own) left out.
std::vector<std::string> ShownRows(IMAPITable* table)
{
    // Each row is turned into a string of "|tag=value" parts. Two tables' rows can then be
    // compared as plain strings.
    std::vector<std::string> shown;
    EXPECT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    for (;;) {
        LPSRowSet rows = nullptr;
        EXPECT_EQ(table->QueryRows(1000, 0, &rows), S_OK);
        if (!rows || rows->cRows == 0) {
            FreeProws(rows);
            return shown;
        }
        for (ULONG r = 0; r < rows->cRows; ++r) {
            std::string text;
            for (ULONG c = 0; c < rows->aRow[r].cValues; ++c) {
                const SPropValue& v = rows->aRow[r].lpProps[c];
                char tag[16];
                // The tag prints as 8 hex digits between '|' and '=', 10 characters plus the
                // terminator, which fits the 16-byte buffer.
                std::snprintf(tag, sizeof tag, "|%08lx=", static_cast<unsigned long>(v.ulPropTag));
                text += tag;
                switch (PROP_TYPE(v.ulPropTag)) {
                case PT_STRING8: text += v.Value.lpszA; break;
                case PT_LONG: text += std::to_string(v.Value.l); break;
                case PT_ERROR: text += std::to_string(v.Value.err); break;
                case PT_SYSTIME:
                    // A FILETIME's two halves are joined into one 64-bit number.
                    text += std::to_string(uint64_t(v.Value.ft.dwHighDateTime) << 32 |
                                           v.Value.ft.dwLowDateTime);
                    break;
                case PT_BINARY:
                    // Only 8-byte binaries are written out. A heading's instance key, which is not
                    // 8 bytes, is left out, so rows of different tables can match.
                    if (v.Value.bin.cb == 8)
                        text.append(reinterpret_cast<const char*>(v.Value.bin.lpb), 8);
                    break;
                default: text += "?"; break;
                }
            }
            shown.push_back(std::move(text));
        }
        FreeProws(rows);
    }
}

struct ResortStep {
    const char* name;
    // Runs before the new sort, so the sort must take these changes into account.
    std::function<void()> before;  // changes ahead of the new order
    std::vector<Sort> keys;
    ULONG categories = 0;
    bool readsSource = false;  // whether the new order needs the source
};

// A new sort order made from the values the rows keep shows exactly what
// a table opened afresh with that order does, after changes of every kind;
// the source is read again only when the rows cannot tell the new keys.
TEST_F(TableShownTest, ANewSortOrderShowsWhatAFreshTableDoes)
{
    // Not const: the column-change step replaces it, and the fresh tables below are opened with
    // the new columns.
    std::vector<ULONG> columns = {PR_INSTANCE_KEY, PR_SUBJECT, PR_SENDER_NAME, PR_CONTENT_COUNT,
                                  PR_CONTENT_UNREAD};
    const std::vector<ULONG> fewer = {PR_INSTANCE_KEY, PR_SUBJECT, PR_CONTENT_UNREAD};
    const Sort senderUp{PR_SENDER_NAME, TABLE_SORT_ASCEND};
    const Sort senderDown{PR_SENDER_NAME, TABLE_SORT_DESCEND};
    const Sort timeUp{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_ASCEND};
    const Sort timeDown{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND};
    const Sort subjectDown{PR_SUBJECT, TABLE_SORT_DESCEND};
    const std::vector<ResortStep> steps = {
        {"the second key turned", [] {}, {senderUp, timeDown}},
        {"rows changed, added and deleted: they have no time now",
         [this] {
             // Objects 7 and 601 get new subject and sender values but no delivery time, so the
             // time keys of the next order have nothing to compare for them.
             Put(7, "Subject changed", "Sender 3");
             Put(601, "Subject added", "Sender 0");
             source_->Erase(8);
             ASSERT_EQ(table_->ObjectDeleted(8), S_OK);
         },
         {timeUp, senderDown}},
        {"categories, all collapsed", [] {}, {senderUp, timeUp}, 1},
        {"out of collapsed categories", [] {}, {subjectDown}},
        {"an object changed while the new order waits",
         [&] {
             // A sort that is set but not yet loaded, followed by a change to object 9, makes the
             // next sort need the source again.
             ASSERT_EQ(SortBy({senderDown}), S_OK);
             Put(9, "Subject waited", "Sender 9");
         },
         {senderUp, subjectDown},
         0,
         true},
        {"a column change",
         [&] {
             columns = fewer;
             ASSERT_EQ(Columns(columns), S_OK);
             // The read keeps the new columns' values.
             EXPECT_EQ(ShownRows(table_.Get()).size(), 600u);
         },
         {subjectDown}},
        {"a key neither shown nor kept", [] {}, {{PR_IMPORTANCE, TABLE_SORT_ASCEND}}, 0, true},
    };
    Open(GeneratedSource(600), columns);
    ASSERT_EQ(SortBy({senderUp, timeUp}), S_OK);
    EXPECT_EQ(Count(), 600u);
    for (const ResortStep& s : steps) {
        SCOPED_TRACE(s.name);
        s.before();
        // The loads counter shows whether the new order was built from the values the rows keep or
        // from a new read of the source.
        const size_t loads = source_->loads;
        ASSERT_EQ(SortBy(s.keys, s.categories), S_OK);
        const std::vector<std::string> shown = ShownRows(table_.Get());
        EXPECT_EQ(source_->loads - loads, s.readsSource ? 1u : 0u);
        CTable* made = nullptr;
        // A fresh table on the same source, columns and order gives the expected rows.
        ASSERT_EQ(CTable::Create(source_, columns, &made), S_OK);
        auto fresh = host::ComPtr<CTable>::Attach(made);
        // Swapping puts the fresh table in table_ just long enough for the SortBy helper to act on
        // it, then swaps back.
        std::swap(fresh, table_);
        ASSERT_EQ(SortBy(s.keys, s.categories), S_OK);
        std::swap(fresh, table_);
        const std::vector<std::string> want = ShownRows(fresh.Get());
        EXPECT_EQ(shown.size(), want.size());
        EXPECT_TRUE(shown == want);
        // Rows changed after the new order take their place in it.
        Put(11, "Subject moved", "Sender 5");
        std::swap(fresh, table_);
        ASSERT_EQ(table_->ObjectChanged(11), S_OK);
        std::swap(fresh, table_);
        EXPECT_TRUE(ShownRows(table_.Get()) == ShownRows(fresh.Get()));
    }
}

TEST_F(TableTest, HeadingsComeAndGoWithTheirRows)
{
    auto source = GeneratedSource(40);
    Open(source, {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_CONTENT_COUNT});
    ASSERT_EQ(SortBy({{PR_SENDER_NAME, TABLE_SORT_ASCEND}, {PR_SUBJECT, TABLE_SORT_ASCEND}}, 1, 1),
              S_OK);
    // 40 objects under 10 sender headings, all expanded, makes 50 rows.
    EXPECT_EQ(Count(), 10u + 40u);
    std::vector<ULONG> events;
    LPMAPIADVISESINK sink = nullptr;
    ASSERT_EQ(host::MakeAdviseSink(
                  [&](ULONG count, const NOTIFICATION* n) {
                      for (ULONG i = 0; i < count; ++i)
                          events.push_back(n[i].info.tab.ulTableEvent);
                  },
                  &sink),
              S_OK);
    auto holder = host::ComPtr<IMAPIAdviseSink>::Attach(sink);
    ULONG connection = 0;
    ASSERT_EQ(table_->Advise(fnevTableModified, sink, &connection), S_OK);
    SPropValue v[2]{};
    v[0].ulPropTag = PR_SENDER_NAME;
    v[0].Value.lpszA = const_cast<char*>("Zed");
    v[1].ulPropTag = PR_SUBJECT;
    v[1].Value.lpszA = const_cast<char*>("new");
    // The new sender "Zed" makes a new heading, so one object adds two rows; erasing it removes
    // both.
    source->Put(41, {v[0], v[1]});
    ASSERT_EQ(table_->ObjectChanged(41), S_OK);
    EXPECT_EQ(Count(), 52u);
    source->Erase(41);
    ASSERT_EQ(table_->ObjectDeleted(41), S_OK);
    EXPECT_EQ(Count(), 50u);
    // The sender's four rows go one by one; the heading goes with the last.
    for (uint64_t id : {3, 13, 23}) {
        source->Erase(id);
        ASSERT_EQ(table_->ObjectDeleted(id), S_OK);
    }
    // Objects 3, 13 and 23 share a sender heading. Each deletion removes a leaf and modifies that
    // heading, so the count falls by three.
    EXPECT_EQ(Count(), 47u);
    source->Erase(33);
    // Object 33 is the heading's last leaf, so the leaf and its heading go together, bringing the
    // count from 47 to 45.
    ASSERT_EQ(table_->ObjectDeleted(33), S_OK);
    EXPECT_EQ(Count(), 45u);
    table_->DeliverNotifications();
    const std::vector<ULONG> expected = {
        TABLE_ROW_ADDED,   TABLE_ROW_ADDED,    // the leaf, then its new heading
        TABLE_ROW_DELETED, TABLE_ROW_DELETED,  // both go
        TABLE_ROW_DELETED, TABLE_ROW_MODIFIED, TABLE_ROW_DELETED, TABLE_ROW_MODIFIED,
        TABLE_ROW_DELETED, TABLE_ROW_MODIFIED, TABLE_ROW_DELETED, TABLE_ROW_DELETED};
    EXPECT_EQ(events, expected);
}

}  // namespace
