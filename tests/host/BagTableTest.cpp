/*
 * Checks tables built by CreateBagTable, whose rows read values from shared property bags, against
 * tables built by CreateTable from copied rows. The fixture fills five bags, pairs each bag with a
 * PR_ROWID value, and builds both tables with kSecret kept out of the rows; the copied table takes
 * the bag table's full column set. Tests then compare default columns, row contents, enumerated
 * and looked-up rows, restrictions, FindRow and sorts between the two, with fixed expected row ids
 * as the anchor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/PropTestValues.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropBag.h"
#include "mapi/host/PropDump.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/TableData.h"

using namespace tsrx::host;
using tsrx::test::Values;

namespace {

constexpr ULONG kDept = PROP_TAG(PT_STRING8, 0x6710);
constexpr ULONG kAge = PROP_TAG(PT_LONG, 0x6711);
constexpr ULONG kSecret = PROP_TAG(PT_LONG, 0x6712);  // left out of the rows
constexpr ULONG kTags = PROP_TAG(PT_MV_STRING8, 0x6713);

// The same people twice: once in a table whose rows read shared bags, once
// in a table that holds a copy of every row, as tables were made before.
class BagTableTest : public ::testing::Test {
protected:
    // The rows differ in shape on purpose: Carl lacks a department, Bea a secret, Emil an age, and
    // only Dora and Carl have tags, so missing values show up in every comparison.
    void SetUp() override
    {
        Add(1, {v_.Str(PR_DISPLAY_NAME, "Dora"), v_.Str(kDept, "Sales"), v_.Long(kAge, 41),
                v_.Long(kSecret, 1), v_.MvStr(kTags, {"lead", "remote"})});
        Add(2, {v_.Str(PR_DISPLAY_NAME, "abel"), v_.Str(kDept, "IT"), v_.Long(kAge, 29),
                v_.Long(kSecret, 2)});
        Add(3, {v_.Str(PR_DISPLAY_NAME, "Carl"), v_.Long(kAge, 35), v_.Long(kSecret, 3),
                v_.MvStr(kTags, {"remote"})});
        Add(4, {v_.Str(PR_DISPLAY_NAME, "Bea"), v_.Str(kDept, "IT"), v_.Long(kAge, 29)});
        Add(5, {v_.Str(PR_DISPLAY_NAME, "Emil"), v_.Str(kDept, "HR"), v_.Long(kSecret, 5)});

        std::vector<BagRow> rows;
        for (size_t i = 0; i < bags_.size(); ++i)
            rows.push_back(BagRow{std::span<const SPropValue>(&ids_[i], 1), bags_[i]});
        static constexpr ULONG first[] = {PR_ROWID};
        static constexpr ULONG leftOut[] = {kSecret};
        // PR_ROWID is the index column and also the first default column; kSecret is the tag left
        // out of every row.
        ASSERT_EQ(CreateBagTable(PR_ROWID, first, leftOut, rows, shared_.Out()), S_OK);

        LPSPropTagArray columns = nullptr;
        // The copied table is created with the bag table's full column list, so both tables start
        // from the same columns.
        ASSERT_EQ(View(shared_.Get())->QueryColumns(TBL_ALL_COLUMNS, &columns), S_OK);
        MapiPtr<SPropTagArray> owned(columns);
        ASSERT_EQ(CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, TBLTYPE_DYNAMIC, PR_ROWID, columns, copied_.Out()),
                  S_OK);
        for (size_t i = 0; i < bags_.size(); ++i) {
            std::vector<SPropValue> row{ids_[i]};
            // The copied row mirrors what the bag table shows: the row id, then the bag's values
            // in ForEach order, minus the left-out tag.
            bags_[i]->ForEach([&row](const SPropValue& value) {
                if (value.ulPropTag != kSecret) row.push_back(value);
            });
            SRow r{0, static_cast<ULONG>(row.size()), row.data()};
            ASSERT_EQ(copied_->HrModifyRow(&r), S_OK);
        }
    }

    // A failed ASSERT here returns only from Add, not from the test; the bag and its id are pushed
    // together, so index i matches in both vectors.
    void Add(LONG id, std::vector<SPropValue> values)
    {
        auto bag = std::make_shared<CPropBag>();
        for (const SPropValue& value : values)
            ASSERT_EQ(bag->Put(value), S_OK);
        bags_.push_back(std::move(bag));
        ids_.push_back(v_.Long(PR_ROWID, id));
    }

    static ComPtr<IMAPITable> View(ITableData* data)
    {
        ComPtr<IMAPITable> view;
        EXPECT_EQ(data->HrGetView(nullptr, nullptr, 0, view.Out()), S_OK);
        return view;
    }

    // Every row the view shows from its cursor on, value by value.
    static std::vector<std::string> Shown(IMAPITable* view)
    {
        LPSRowSet rows = nullptr;
        // Reads up to 100 rows, which covers every table here, and leaves the cursor after the
        // last row read, so a second call without SeekRow shows nothing.
        EXPECT_EQ(view->QueryRows(100, 0, &rows), S_OK);
        std::vector<std::string> shown;
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            shown.push_back("row");
            for (const std::string& line :
                 FormatProps(rows->aRow[i].cValues, rows->aRow[i].lpProps, false))
                shown.push_back(line);
        }
        FreeProws(rows);
        return shown;
    }

    // The PR_ROWID (first column) of every row from the cursor on.
    static std::string Ids(IMAPITable* view)
    {
        LPSRowSet rows = nullptr;
        EXPECT_EQ(view->QueryRows(100, 0, &rows), S_OK);
        std::string ids;
        for (ULONG i = 0; rows && i < rows->cRows; ++i)
            ids += (i ? " " : "") + std::to_string(rows->aRow[i].lpProps[0].Value.l);
        FreeProws(rows);
        return ids;
    }

    // Takes ownership of a row from HrEnumRow or HrQueryRow and frees it after formatting.
    static std::vector<std::string> Copied(LPSRow row)
    {
        std::vector<std::string> lines = FormatProps(row->cValues, row->lpProps, false);
        MAPIFreeBuffer(row);
        return lines;
    }

    Values v_;
    std::vector<std::shared_ptr<CPropBag>> bags_;
    std::vector<SPropValue> ids_;
    ComPtr<ITableData> shared_;
    ComPtr<ITableData> copied_;
};

// The restriction points at the caller's value rather than holding a copy, so the value must
// outlive every use of the restriction.
SRestriction Property(ULONG relop, const SPropValue& value)
{
    SRestriction r{RES_PROPERTY, {}};
    r.res.resProperty =
        SPropertyRestriction{relop, value.ulPropTag, const_cast<SPropValue*>(&value)};
    return r;
}

SRestriction Exist(ULONG tag)
{
    SRestriction r{RES_EXIST, {}};
    r.res.resExist = SExistRestriction{0, tag, 0};
    return r;
}

// The default columns are those of the rows the table was made with, even
// when it is asked for them only after a row of another shape came in.
TEST_F(BagTableTest, DefaultColumnsAreTheFixedOnesThenEveryTagInOrder)
{
    // A row added after creation, with a tag the table has never seen and without the department,
    // age or tags.
    SPropValue extra[] = {v_.Long(PR_ROWID, 6), v_.Long(PROP_TAG(PT_LONG, 0x6714), 1),
                          v_.Str(PR_DISPLAY_NAME, "Fay")};
    SRow row{0, 3, extra};
    ASSERT_EQ(shared_->HrModifyRow(&row), S_OK);
    ComPtr<IMAPITable> view = View(shared_.Get());
    const std::vector<ULONG> expected{PR_ROWID, PR_DISPLAY_NAME, kDept, kAge, kTags};
    // Zero and TBL_ALL_COLUMNS give the same list, and the new tag appears in neither.
    for (ULONG flags : {0u, ULONG(TBL_ALL_COLUMNS)}) {
        LPSPropTagArray columns = nullptr;
        ASSERT_EQ(view->QueryColumns(flags, &columns), S_OK);
        const std::vector<ULONG> got(columns->aulPropTag, columns->aulPropTag + columns->cValues);
        MAPIFreeBuffer(columns);
        EXPECT_EQ(got, expected);
    }
    // Moves to the last row, which is the row just added.
    ASSERT_EQ(view->SeekRow(BOOKMARK_END, -1, nullptr), S_OK);
    EXPECT_EQ(
        Shown(view.Get()),
        (std::vector<std::string>{"row", "ROWID = 6 (0x00000006)", "DISPLAY_NAME = \"Fay\"",
                                  "0x6710000A = error 0x8004010F", "0x6711000A = error 0x8004010F",
                                  "0x6713000A = error 0x8004010F"}))
        << "the row's own columns that are not among the default ones stay hidden";
}

TEST_F(BagTableTest, RowsAndRowCopiesAgreeWithACopiedTable)
{
    ComPtr<IMAPITable> shared = View(shared_.Get()), copied = View(copied_.Get());
    // With default columns on fresh views, both tables show all five rows alike.
    EXPECT_EQ(Shown(shared.Get()), Shown(copied.Get()));
    // The untyped column uses the property id of PR_DISPLAY_NAME, and kSecret is asked for even
    // though no row carries it.
    SizedSPropTagArray<4> some{4, {kAge, PROP_TAG(PT_UNSPECIFIED, 0x3001), kSecret, kTags}};
    ASSERT_EQ(shared->SetColumns(some.get(), 0), S_OK);
    ASSERT_EQ(copied->SetColumns(some.get(), 0), S_OK);
    // Shown left each cursor at the end, so both views go back to the first row before reading
    // again.
    ASSERT_EQ(shared->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    ASSERT_EQ(copied->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    const std::vector<std::string> shown = Shown(shared.Get());
    EXPECT_EQ(shown, Shown(copied.Get()));
    EXPECT_NE(std::find(shown.begin(), shown.end(), "DISPLAY_NAME = \"Carl\""), shown.end())
        << "an untyped column reads the value as stored";

    // n runs one past the last row, so both tables are also compared at the end of the rows.
    for (ULONG n = 0; n <= bags_.size(); ++n) {
        SCOPED_TRACE(n);
        LPSRow a = nullptr, b = nullptr;
        ASSERT_EQ(shared_->HrEnumRow(n, &a), S_OK);
        ASSERT_EQ(copied_->HrEnumRow(n, &b), S_OK);
        EXPECT_EQ(Copied(a), Copied(b));
    }
    SPropValue id = v_.Long(PR_ROWID, 3);
    LPSRow a = nullptr, b = nullptr;
    ULONG at = 0;
    ASSERT_EQ(shared_->HrQueryRow(&id, &a, &at), S_OK);
    // Carl, id 3, is the third row, at zero-based index 2.
    EXPECT_EQ(at, 2u);
    ASSERT_EQ(copied_->HrQueryRow(&id, &b, nullptr), S_OK);
    const std::vector<std::string> row = Copied(a);
    EXPECT_EQ(row, Copied(b));
    // Carl's row holds id, name, age and tags: four values, with his secret dropped.
    EXPECT_EQ(row.size(), 4u) << "the left-out value is not part of the row";
}

TEST_F(BagTableTest, RestrictionsAndSortsAgreeWithACopiedTable)
{
    SPropValue carl = v_.Str(PR_DISPLAY_NAME, "Carl"), thirty = v_.Long(kAge, 30),
               two = v_.Long(PR_ROWID, 2), remote = v_.Str(kTags, "remote"),
               secret = v_.Long(kSecret, 2), it = v_.Str(kDept, "it");
    SRestriction byName = Property(RELOP_EQ, carl), older = Property(RELOP_GT, thirty),
                 fromTwo = Property(RELOP_GE, two), tagged = Property(RELOP_EQ, remote),
                 bySecret = Property(RELOP_EQ, secret), hasDept = Exist(kDept),
                 hasSecret = Exist(kSecret);
    SRestriction content{RES_CONTENT, {}};
    content.res.resContent = SContentRestriction{FL_SUBSTRING | FL_IGNORECASE, kDept, &it};
    SRestriction both[] = {older, hasDept};
    SRestriction olderWithDept{RES_AND, {}};
    olderWithDept.res.resAnd = SAndRestriction{2, both};
    SRestriction noSecret{RES_NOT, {}};
    noSecret.res.resNot = SNotRestriction{0, &hasSecret};

    struct Case {
        const char* name;
        const SRestriction* restriction;
        std::vector<SSortOrder> sort;
        const char* ids;  // the rows shown, by PR_ROWID
    };
    // Worked examples: ages above thirty are Dora 41 and Carl 35, giving "1 3". The name sort puts
    // "abel" before "Bea", so it ignores case. Rows without the sort value come last going up and
    // first going down, as Emil in the age sort and Carl in the department sort show.
    const Case cases[] = {
        {"name equals", &byName, {}, "3"},
        {"older than thirty", &older, {}, "1 3"},
        {"own index value", &fromTwo, {}, "2 3 4 5"},
        {"one of many values", &tagged, {}, "1 3"},
        {"a left-out value", &bySecret, {}, ""},
        {"exists", &hasDept, {}, "1 2 4 5"},
        {"a left-out value never exists", &noSecret, {}, "1 2 3 4 5"},
        {"content", &content, {}, "2 4"},
        {"and", &olderWithDept, {}, "1"},
        {"by name", nullptr, {{PR_DISPLAY_NAME, TABLE_SORT_ASCEND}}, "2 4 3 1 5"},
        {"by age down, then name",
         nullptr,
         {{kAge, TABLE_SORT_DESCEND}, {PR_DISPLAY_NAME, TABLE_SORT_ASCEND}},
         "5 1 3 2 4"},
        {"by a value some rows lack", nullptr, {{kDept, TABLE_SORT_ASCEND}}, "5 2 4 1 3"},
        {"by a left-out value", nullptr, {{kSecret, TABLE_SORT_DESCEND}}, "1 2 3 4 5"},
        {"restricted and sorted", &hasDept, {{kAge, TABLE_SORT_ASCEND}}, "2 4 1 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Per table: the rows shown, their ids, and with a restriction the
        // result of FindRow on the unrestricted view and the rows from there.
        struct Seen {
            std::vector<std::string> rows, fromFound;
            std::string ids;
            HRESULT found = S_OK;
        };
        std::vector<Seen> seen;
        for (ITableData* data : {shared_.Get(), copied_.Get()}) {
            Seen& s = seen.emplace_back();
            ComPtr<IMAPITable> view = View(data);
            SizedSPropTagArray<2> columns{2, {PR_ROWID, PR_DISPLAY_NAME}};
            ASSERT_EQ(view->SetColumns(columns.get(), 0), S_OK);
            if (c.restriction) {
                ASSERT_EQ(view->Restrict(const_cast<SRestriction*>(c.restriction), 0), S_OK);
            }
            if (!c.sort.empty()) {
                std::vector<char> buffer(CbNewSSortOrderSet(c.sort.size()));
                auto* set = reinterpret_cast<SSortOrderSet*>(buffer.data());
                set->cSorts = static_cast<ULONG>(c.sort.size());
                std::copy(c.sort.begin(), c.sort.end(), set->aSort);
                ASSERT_EQ(view->SortTable(set, 0), S_OK);
            }
            s.rows = Shown(view.Get());
            // Shown moved the cursor past the last row; Ids needs it back at the start.
            ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
            s.ids = Ids(view.Get());
            if (c.restriction) {
                // The restriction is lifted first so FindRow searches every row and leaves the
                // cursor on the first match, from which fromFound is read.
                ASSERT_EQ(view->Restrict(nullptr, 0), S_OK);
                s.found =
                    view->FindRow(const_cast<SRestriction*>(c.restriction), BOOKMARK_BEGINNING, 0);
                s.fromFound = Shown(view.Get());
            }
        }
        ASSERT_EQ(seen.size(), 2u);
        // Only the bag table is checked against the fixed ids; the copied table must then agree
        // with it in every field.
        EXPECT_EQ(seen[0].ids, c.ids);
        EXPECT_EQ(seen[0].ids, seen[1].ids);
        EXPECT_EQ(seen[0].rows, seen[1].rows);
        EXPECT_EQ(seen[0].found, seen[1].found);
        EXPECT_EQ(seen[0].fromFound, seen[1].fromFound);
    }
}

}  // namespace
