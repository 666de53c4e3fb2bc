/*
 * Exercises a table-data object and the views made from it: sorting, restriction, cursor moves,
 * bookmarks, FindRow, column sets, notifications, concurrent writers, and key lookup as the table
 * grows and shrinks. The fixture builds a dynamic table indexed by PR_ROWID and fills it with five
 * people, so every test starts from the same data order. Tests take views through View() and read
 * them with Names(), which takes the display name from the second column of each row. A view
 * follows later HrModifyRow and HrDeleteRow calls on data_, so changes made after a view is opened
 * show up in it.
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/PropTestValues.h"
#include "mapi/host/AdviseSink.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/TableData.h"

using namespace tsrx::host;
using tsrx::test::Values;

namespace {

// A table of people keyed by PR_ROWID with a name, a department and an age.
constexpr ULONG kDept = PROP_TAG(PT_STRING8, 0x6710);
constexpr ULONG kAge = PROP_TAG(PT_LONG, 0x6711);

// Each test gets a fresh table in data_, so changes made in one test never reach another.
class TableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The column order matters: Names reads lpProps[1] as the display name, so PR_DISPLAY_NAME
        // must stay second unless a test sets its own columns.
        SizedSPropTagArray<4> columns{4, {PR_ROWID, PR_DISPLAY_NAME, kDept, kAge}};
        // PR_ROWID is the index column: HrModifyRow and HrDeleteRow find rows by its value, and a
        // row without it is refused.
        ASSERT_EQ(CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, TBLTYPE_DYNAMIC, PR_ROWID, columns.get(), data_.Out()),
                  S_OK);
        // The data order is Dora, abel, Carl, Bea, Emil. The lower-case "abel" and the two
        // 29-year-olds are there to show case-insensitive name ordering and how ties on age are
        // broken by the second sort key.
        Put(1, "Dora", "Sales", 41);
        Put(2, "abel", "IT", 29);
        Put(3, "Carl", "Sales", 35);
        Put(4, "Bea", "IT", 29);
        Put(5, "Emil", "HR", 50);
    }

    // Adds the row if no row has this PR_ROWID yet and replaces it otherwise; a replaced row keeps
    // its place in data order (RowsAreFoundByKeyAtEverySize depends on this).
    void Put(LONG id, const char* name, const char* dept, LONG age)
    {
        Values v;
        SPropValue props[] = {v.Long(PR_ROWID, id), v.Str(PR_DISPLAY_NAME, name),
                              v.Str(kDept, dept), v.Long(kAge, age)};
        // The first field is padding; 4 is the count of values in props.
        SRow row{0, 4, props};
        ASSERT_EQ(data_->HrModifyRow(&row), S_OK);
    }

    ComPtr<IMAPITable> View()
    {
        ComPtr<IMAPITable> view;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_EQ(data_->HrGetView(nullptr, nullptr, 0, view.Out()), S_OK);
        return view;
    }

    // The display names of the next rows (negative count: backward).
    static std::vector<std::string> Names(IMAPITable* view, LONG count, ULONG flags = 0)
    {
        LPSRowSet rows = nullptr;
        EXPECT_EQ(view->QueryRows(count, flags, &rows), S_OK);
        std::vector<std::string> names;
        // The rows check covers the case where QueryRows failed and left rows null. When fewer
        // rows remain than count asks for, only those rows are returned.
        for (ULONG i = 0; rows && i < rows->cRows; ++i)
            names.push_back(rows->aRow[i].lpProps[1].Value.lpszA);
        FreeProws(rows);
        return names;
    }

    static void SortBy(IMAPITable* view, std::vector<SSortOrder> keys)
    {
        // SSortOrderSet ends in a variable-length array, so it is built in a byte buffer of the
        // size CbNewSSortOrderSet reports for this many keys; keys[0] is the primary key.
        std::vector<char> buffer(CbNewSSortOrderSet(keys.size()));
        auto* set = reinterpret_cast<SSortOrderSet*>(buffer.data());
        set->cSorts = static_cast<ULONG>(keys.size());
        std::copy(keys.begin(), keys.end(), set->aSort);
        ASSERT_EQ(view->SortTable(set, 0), S_OK);
    }

    ComPtr<ITableData> data_;
};

using Strings = std::vector<std::string>;

TEST_F(TableTest, SortOnTwoKeysInBothDirections)
{
    ComPtr<IMAPITable> view = View();
    // Asking for 10 rows returns all 5, in the order they were put.
    EXPECT_EQ(Names(view.Get(), 10),
              (Strings{"Dora", "abel", "Carl", "Bea", "Emil"}));  // data order
    // Ages ascending give 29, 29, 35, 41, 50. Between the two 29s, names descend
    // case-insensitively: "Bea" comes before "abel". A plain byte compare would put "abel" first,
    // because 'a' > 'B'.
    SortBy(view.Get(), {{kAge, TABLE_SORT_ASCEND}, {PR_DISPLAY_NAME, TABLE_SORT_DESCEND}});
    EXPECT_EQ(Names(view.Get(), 10), (Strings{"Bea", "abel", "Carl", "Dora", "Emil"}));
    // Departments descending give Sales, IT, HR. Within Sales the order is Carl, Dora, and within
    // IT it is abel, Bea, which again shows the names are compared without regard to case.
    SortBy(view.Get(), {{kDept, TABLE_SORT_DESCEND}, {PR_DISPLAY_NAME, TABLE_SORT_ASCEND}});
    EXPECT_EQ(Names(view.Get(), 10), (Strings{"Carl", "Dora", "abel", "Bea", "Emil"}));
}

// A sorted, restricted view kept up to date through many additions,
// changes and deletions in mixed order stays what sorting the data anew
// gives.
TEST_F(TableTest, SortedViewFollowsManyChanges)
{
    ComPtr<IMAPITable> view = View();
    SortBy(view.Get(), {{kAge, TABLE_SORT_DESCEND}, {PR_DISPLAY_NAME, TABLE_SORT_ASCEND}});
    // And a view in the data's order, where new rows go at the end.
    ComPtr<IMAPITable> unsorted = View();
    // This mirrors the data order: new ids are appended, replaced ids keep their place, and
    // deleted ids are removed.
    std::vector<LONG> dataOrder = {1, 2, 3, 4, 5};
    Values v;
    SPropValue minimum = v.Long(kAge, 20);
    SRestriction adults{RES_PROPERTY, {}};
    adults.res.resProperty = {RELOP_GE, kAge, &minimum};
    ASSERT_EQ(view->Restrict(&adults, 0), S_OK);
    struct Person {
        std::string name;
        LONG age;
    };
    std::map<LONG, Person> model = {{1, {"Dora", 41}},
                                    {2, {"abel", 29}},
                                    {3, {"Carl", 35}},
                                    {4, {"Bea", 29}},
                                    {5, {"Emil", 50}}};
    // A fixed seed makes the 3000 steps the same on every run, so a failure reported "after step
    // N" can be reproduced.
    uint32_t random = 12345;
    auto next = [&random](uint32_t bound) {
        // This is a linear congruential step. The low 8 bits are dropped because they repeat with
        // a short period.
        random = random * 1103515245u + 12345u;
        return (random >> 8) % bound;
    };
    // Rebuilds what the sorted, restricted view should show from the model: ages of at least 20,
    // age descending, then strcasecmp on the name. Only names are compared, so two rows with equal
    // age and name give the same vector in either order.
    auto expected = [&model] {
        std::vector<std::pair<LONG, std::string>> rows;
        for (auto& [id, p] : model)
            if (p.age >= 20) rows.emplace_back(p.age, p.name);
        std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return strcasecmp(a.second.c_str(), b.second.c_str()) < 0;
        });
        Strings names;
        for (auto& row : rows)
            names.push_back(row.second);
        return names;
    };
    for (int step = 0; step < 3000; ++step) {
        // Ids fall in 1..400, so the same id is often hit again and the step becomes a replacement
        // rather than an addition.
        const LONG id = static_cast<LONG>(1 + next(400));
        // next(5) is drawn before the model lookup, so the random sequence advances the same way
        // whether or not the id exists. About one step in five deletes an existing row.
        if (next(5) == 0 && model.count(id)) {
            SPropValue index = v.Long(PR_ROWID, id);
            ASSERT_EQ(data_->HrDeleteRow(&index), S_OK);
            model.erase(id);
            dataOrder.erase(std::find(dataOrder.begin(), dataOrder.end(), id));
        } else {
            const std::string name = "p" + std::to_string(next(1000));
            // Ages range from 0 to 89, so some rows fall below the restriction's minimum of 20 and
            // must be missing from the sorted view.
            const LONG age = static_cast<LONG>(next(90));
            Put(id, name.c_str(), "Dept", age);
            if (!model.count(id)) dataOrder.push_back(id);
            model[id] = {name, age};
        }
        // Checks run at step 0, every 250 steps, and after the last step.
        if (step % 250 == 0 || step == 2999) {
            // Names leaves the cursor after the rows it read, so the view is rewound before each
            // full read.
            ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
            // 1000 is more than the table can hold, because ids never exceed 400, so this reads
            // the whole view.
            const Strings names = Names(view.Get(), 1000);
            ASSERT_EQ(names, expected()) << "after step " << step;
            ULONG count = 0;
            ASSERT_EQ(view->GetRowCount(0, &count), S_OK);
            EXPECT_EQ(count, names.size());
            Strings inDataOrder;
            for (LONG row : dataOrder)
                inDataOrder.push_back(model[row].name);
            ASSERT_EQ(unsorted->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
            ASSERT_EQ(Names(unsorted.Get(), 1000), inDataOrder) << "after step " << step;
        }
    }
}

TEST_F(TableTest, RestrictCountsAndReadsOnlyMatchingRows)
{
    ComPtr<IMAPITable> view = View();
    Values v;
    // The lower-case "it" matching the two "IT" rows shows that RELOP_EQ compares these strings
    // without regard to case.
    SPropValue it = v.Str(kDept, "it");
    SRestriction res{RES_PROPERTY, {}};
    res.res.resProperty = {RELOP_EQ, kDept, &it};
    ASSERT_EQ(view->Restrict(&res, 0), S_OK);
    ULONG count = 0;
    ASSERT_EQ(view->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Names(view.Get(), 10), (Strings{"abel", "Bea"}));
    // A null restriction removes the filter, and the count returns to all five rows.
    ASSERT_EQ(view->Restrict(nullptr, 0), S_OK);
    ASSERT_EQ(view->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 5u);
}

TEST_F(TableTest, CursorSeekBackwardReadsAndPosition)
{
    ComPtr<IMAPITable> view = View();
    EXPECT_EQ(Names(view.Get(), 2), (Strings{"Dora", "abel"}));
    // TBL_NOADVANCE reads the row at the cursor (row 2) and leaves the cursor there, so the next
    // read returns Carl again.
    EXPECT_EQ(Names(view.Get(), 1, TBL_NOADVANCE), (Strings{"Carl"}));
    EXPECT_EQ(Names(view.Get(), 1), (Strings{"Carl"}));
    // Backward: moves back, then reads forward; the cursor stays at the start.
    EXPECT_EQ(Names(view.Get(), -2), (Strings{"abel", "Carl"}));
    // From row 1 the cursor can only move back one row, to 0, so just Dora is read.
    EXPECT_EQ(Names(view.Get(), -5), (Strings{"Dora"}));
    EXPECT_TRUE(Names(view.Get(), -1).empty());

    LONG sought = 0;
    // Counting from the end, -2 lands on row 3 (Bea), and sought reports the rows actually moved.
    EXPECT_EQ(view->SeekRow(BOOKMARK_END, -2, &sought), S_OK);
    EXPECT_EQ(sought, -2);
    EXPECT_EQ(Names(view.Get(), 5), (Strings{"Bea", "Emil"}));
    EXPECT_TRUE(Names(view.Get(), 1).empty());
    // The move is clamped at the last position, 5, and sought reports the 5 rows actually moved,
    // not 99.
    EXPECT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 99, &sought), S_OK);
    EXPECT_EQ(sought, 5);  // clamped at the end
    // From 5, the move is clamped at the start, so sought is -5.
    EXPECT_EQ(view->SeekRow(BOOKMARK_CURRENT, -99, &sought), S_OK);
    EXPECT_EQ(sought, -5);

    // The fraction 3/5 of 5 rows gives row 3. QueryPosition then reports that row and the row
    // count as the denominator; the numerator is not checked.
    ASSERT_EQ(view->SeekRowApprox(3, 5), S_OK);
    ULONG row = 0, num = 0, denom = 0;
    ASSERT_EQ(view->QueryPosition(&row, &num, &denom), S_OK);
    EXPECT_EQ(row, 3u);
    EXPECT_EQ(denom, 5u);
    EXPECT_EQ(view->SeekRowApprox(1, 0), MAPI_E_INVALID_PARAMETER);
    LPSRowSet rows = nullptr;
    EXPECT_EQ(view->QueryRows(0, 0, &rows), MAPI_E_INVALID_PARAMETER);
}

TEST_F(TableTest, BookmarksFollowTheirRow)
{
    ComPtr<IMAPITable> view = View();
    SortBy(view.Get(), {{PR_DISPLAY_NAME, TABLE_SORT_ASCEND}});  // abel Bea Carl Dora Emil
    // In sorted order, row 2 is Carl.
    ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 2, nullptr), S_OK);
    BOOKMARK carl = 0;
    ASSERT_EQ(view->CreateBookmark(&carl), S_OK);
    // Aaron sorts first and pushes Carl down to row 3. The bookmark still leads to Carl, not to
    // row 2.
    Put(6, "Aaron", "IT", 20);  // sorts before Carl
    ASSERT_EQ(view->SeekRow(carl, 0, nullptr), S_OK);
    EXPECT_EQ(Names(view.Get(), 1), (Strings{"Carl"}));

    // The marked row goes: the bookmark lands on its old place.
    Values v;
    SPropValue three = v.Long(PR_ROWID, 3);
    ASSERT_EQ(data_->HrDeleteRow(&three), S_OK);
    // Carl's row has been deleted, so the seek returns a warning and lands on the row now in
    // Carl's old place, which is Dora.
    EXPECT_EQ(view->SeekRow(carl, 0, nullptr), MAPI_W_POSITION_CHANGED);
    EXPECT_EQ(Names(view.Get(), 1), (Strings{"Dora"}));

    ASSERT_EQ(view->FreeBookmark(carl), S_OK);
    EXPECT_EQ(view->SeekRow(carl, 0, nullptr), MAPI_E_INVALID_BOOKMARK);
    // A bookmark that has been freed is rejected by both SeekRow and a second FreeBookmark.
    EXPECT_EQ(view->FreeBookmark(carl), MAPI_E_INVALID_BOOKMARK);
}

TEST_F(TableTest, FindRowForwardAndBackward)
{
    ComPtr<IMAPITable> view = View();
    Values v;
    SPropValue sales = v.Str(kDept, "Sales");
    SRestriction res{RES_PROPERTY, {}};
    res.res.resProperty = {RELOP_EQ, kDept, &sales};
    // The search starts at row 0 and leaves the cursor on the first match, Dora, which the next
    // Names call reads and moves past.
    ASSERT_EQ(view->FindRow(&res, BOOKMARK_BEGINNING, 0), S_OK);
    EXPECT_EQ(Names(view.Get(), 1), (Strings{"Dora"}));
    // The search starts at the cursor (row 1, abel) and moves forward to the next Sales row, Carl,
    // at row 2.
    ASSERT_EQ(view->FindRow(&res, BOOKMARK_CURRENT, 0), S_OK);
    EXPECT_EQ(Names(view.Get(), 1), (Strings{"Carl"}));
    // After reading Carl the cursor is at row 3, and no Sales row follows.
    EXPECT_EQ(view->FindRow(&res, BOOKMARK_CURRENT, 0), MAPI_E_NOT_FOUND);
    // A backward search from the end finds the last Sales row in data order.
    ASSERT_EQ(view->FindRow(&res, BOOKMARK_END, DIR_BACKWARD), S_OK);
    EXPECT_EQ(Names(view.Get(), 1), (Strings{"Carl"}));
}

TEST_F(TableTest, ColumnsMissingValuesAndAddedColumns)
{
    ComPtr<IMAPITable> view = View();
    SizedSPropTagArray<2> cols{2, {PR_DISPLAY_NAME, PR_SUBJECT}};
    ASSERT_EQ(view->SetColumns(cols.get(), 0), S_OK);
    SizedSPropTagArray<2> extra{2, {kAge, PR_DISPLAY_NAME}};
    // HrAddColumns puts the added columns first and keeps the existing columns after them, without
    // repeating PR_DISPLAY_NAME. The result is kAge, PR_DISPLAY_NAME, PR_SUBJECT.
    ASSERT_EQ(HrAddColumns(view.Get(), extra.get(), MAPIAllocateBuffer, MAPIFreeBuffer), S_OK);
    LPSPropTagArray now = nullptr;
    ASSERT_EQ(view->QueryColumns(0, &now), S_OK);
    ASSERT_EQ(now->cValues, 3u);
    EXPECT_EQ(now->aulPropTag[0], kAge);
    EXPECT_EQ(now->aulPropTag[1], PR_DISPLAY_NAME);
    EXPECT_EQ(now->aulPropTag[2], PR_SUBJECT);
    MAPIFreeBuffer(now);

    LPSRowSet rows = nullptr;
    ASSERT_EQ(view->QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    // The first row in data order is Dora, and kAge is now the first column.
    EXPECT_EQ(rows->aRow[0].lpProps[0].Value.l, 41);
    // No row has a subject, so that column comes back with type PT_ERROR and the value
    // MAPI_E_NOT_FOUND instead of being left out.
    EXPECT_EQ(rows->aRow[0].lpProps[2].ulPropTag, CHANGE_PROP_TYPE(PR_SUBJECT, PT_ERROR));
    EXPECT_EQ(rows->aRow[0].lpProps[2].Value.err, MAPI_E_NOT_FOUND);
    FreeProws(rows);
}

TEST_F(TableTest, QueryAllRowsWithLimit)
{
    ComPtr<IMAPITable> view = View();
    SizedSPropTagArray<1> cols{1, {PR_DISPLAY_NAME}};
    LPSRowSet rows = nullptr;
    // A row limit of 0 means no limit, so all five rows are returned.
    ASSERT_EQ(HrQueryAllRows(view.Get(), cols.get(), nullptr, nullptr, 0, &rows), S_OK);
    EXPECT_EQ(rows->cRows, 5u);
    FreeProws(rows);
    // The view has five rows, which is more than the limit of 3, so the whole query fails rather
    // than returning three rows.
    EXPECT_EQ(HrQueryAllRows(view.Get(), cols.get(), nullptr, nullptr, 3, &rows),
              MAPI_E_TABLE_TOO_BIG);
}

// One table notification flattened for comparison. index and prior are the PR_ROWID values of the
// row and of the row just before it in the view. name is the row's second column, or empty when
// the row carries fewer than two values.
struct Seen {
    ULONG event;
    LONG index;
    ULONG priorTag;
    LONG prior;
    std::string name;
};

TEST_F(TableTest, RowNotificationsReachTheViewsSinks)
{
    ComPtr<IMAPITable> view = View();
    SortBy(view.Get(), {{PR_DISPLAY_NAME, TABLE_SORT_ASCEND}});  // abel Bea Carl Dora Emil
    Values v;
    SPropValue salesValue = v.Str(kDept, "Sales");
    SRestriction sales{RES_PROPERTY, {}};
    sales.res.resProperty = {RELOP_EQ, kDept, &salesValue};
    ComPtr<IMAPITable> salesView = View();
    ASSERT_EQ(salesView->Restrict(&sales, 0), S_OK);

    std::vector<Seen> seen, seenSales;
    auto recorder = [](std::vector<Seen>& into) {
        // Each sink appends to the vector passed to recorder, so the full view and the sales view
        // are recorded separately.
        return [&into](ULONG count, const NOTIFICATION* n) {
            for (ULONG i = 0; i < count; ++i) {
                const TABLE_NOTIFICATION& t = n[i].info.tab;
                into.push_back({t.ulTableEvent, t.propIndex.Value.l, t.propPrior.ulPropTag,
                                t.propPrior.Value.l,
                                t.row.cValues > 1 ? t.row.lpProps[1].Value.lpszA : ""});
            }
        };
    };
    ComPtr<IMAPIAdviseSink> sink, salesSink;
    ASSERT_EQ(MakeAdviseSink(recorder(seen), sink.Out()), S_OK);
    ASSERT_EQ(MakeAdviseSink(recorder(seenSales), salesSink.Out()), S_OK);
    ULONG conn = 0, salesConn = 0;
    ASSERT_EQ(view->Advise(fnevTableModified, sink.Get(), &conn), S_OK);
    ASSERT_EQ(salesView->Advise(fnevTableModified, salesSink.Get(), &salesConn), S_OK);

    // Bob sorts right after Bea, so the notification names Bea's PR_ROWID, 4, as the prior row.
    // Bob is in Sales, so the sales view sees the addition as well.
    Put(6, "Bob", "Sales", 30);   // added after Bea (row 4)
    // "Abel" still sorts first case-insensitively, so the full view reports a modified row with no
    // prior row. The sales view did not show this row before, so to it the change is an addition.
    Put(2, "Abel", "Sales", 29);  // modified; joins the sales view first
    SPropValue five = v.Long(PR_ROWID, 5);
    ASSERT_EQ(data_->HrDeleteRow(&five), S_OK);  // Emil: only the full view sees it

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].event, TABLE_ROW_ADDED);
    EXPECT_EQ(seen[0].index, 6);
    EXPECT_EQ(seen[0].prior, 4);
    EXPECT_EQ(seen[0].name, "Bob");
    EXPECT_EQ(seen[1].event, TABLE_ROW_MODIFIED);
    EXPECT_EQ(seen[1].priorTag, PR_NULL);  // first row now
    EXPECT_EQ(seen[1].name, "Abel");
    EXPECT_EQ(seen[2].event, TABLE_ROW_DELETED);
    EXPECT_EQ(seen[2].index, 5);

    ASSERT_EQ(seenSales.size(), 2u);
    EXPECT_EQ(seenSales[0].event, TABLE_ROW_ADDED);
    EXPECT_EQ(seenSales[0].index, 6);
    EXPECT_EQ(seenSales[1].event, TABLE_ROW_ADDED);  // a modified row new to this view
    EXPECT_EQ(seenSales[1].index, 2);

    ASSERT_EQ(view->Unadvise(conn), S_OK);
    // After Unadvise, this change reaches no recorder that is still counted. Zed is in IT, so the
    // sales view would not report it either.
    Put(7, "Zed", "IT", 1);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(view->Unadvise(conn), MAPI_E_NOT_FOUND);
}

TEST_F(TableTest, TableDataQueriesAndErrors)
{
    Values v;
    SPropValue three = v.Long(PR_ROWID, 3), nine = v.Long(PR_ROWID, 9);
    LPSRow row = nullptr;
    ULONG index = 0;
    // The index returned is the row's place in data order: id 3, Carl, is at index 2.
    ASSERT_EQ(data_->HrQueryRow(&three, &row, &index), S_OK);
    EXPECT_EQ(index, 2u);
    EXPECT_STREQ(PpropFindProp(row->lpProps, row->cValues, PR_DISPLAY_NAME)->Value.lpszA, "Carl");
    MAPIFreeBuffer(row);
    EXPECT_EQ(data_->HrQueryRow(&nine, &row, &index), MAPI_E_NOT_FOUND);
    EXPECT_EQ(data_->HrDeleteRow(&nine), MAPI_E_NOT_FOUND);
    // Enumerating past the last row succeeds and returns a row with no values rather than an
    // error.
    ASSERT_EQ(data_->HrEnumRow(10, &row), S_OK);
    EXPECT_EQ(row->cValues, 0u);
    MAPIFreeBuffer(row);
    SPropValue noIndex = v.Str(PR_DISPLAY_NAME, "nobody");
    SRow bad{0, 1, &noIndex};
    // A row without the PR_ROWID index value is refused.
    EXPECT_EQ(data_->HrModifyRow(&bad), MAPI_E_INVALID_PARAMETER);
}

TEST_F(TableTest, ReleasingAViewCallsTheCaller)
{
    // The variable is static so that the lambda needs no capture and can be passed as a plain
    // function pointer.
    static ULONG released = 0;
    ComPtr<IMAPITable> view;
    ASSERT_EQ(
        data_->HrGetView(
            nullptr, [](ULONG data, ITableData*, LPMAPITABLE) { released = data; }, 42, view.Out()),
        S_OK);
    // Releasing the last reference to the view calls the callback with the data value given to
    // HrGetView.
    view.Reset();
    EXPECT_EQ(released, 42u);
}

}  // namespace

namespace {

// A sink that reads its view from inside OnNotify, as a client refreshing
// its list does, and a second thread changing rows meanwhile.
TEST_F(TableTest, SinksMayReadTheViewWhileRowsChange)
{
    ComPtr<IMAPITable> view = View();
    std::atomic<int> notified{0};
    ComPtr<IMAPIAdviseSink> sink;
    IMAPITable* raw = view.Get();
    ASSERT_EQ(MakeAdviseSink(
                  [&](ULONG, const NOTIFICATION*) {
                      ULONG count = 0;
                      EXPECT_EQ(raw->GetRowCount(0, &count), S_OK);
                      LPSRowSet rows = nullptr;
                      EXPECT_EQ(raw->QueryRows(1, TBL_NOADVANCE, &rows), S_OK);
                      FreeProws(rows);
                      // The counter is atomic because notifications arrive from both the writer
                      // thread and the main thread.
                      ++notified;
                  },
                  sink.Out()),
              S_OK);
    ULONG conn = 0;
    ASSERT_EQ(view->Advise(fnevTableModified, sink.Get(), &conn), S_OK);
    // The two threads add disjoint id ranges (100..299 and 300..499), so every Put is an addition:
    // 400 notifications and 405 rows.
    std::thread writer([&] {
        for (LONG i = 100; i < 300; ++i)
            Put(i, "Writer", "IT", i);
    });
    for (LONG i = 300; i < 500; ++i)
        Put(i, "Main", "HR", i);
    writer.join();
    // This is checked after join, and it shows exactly one notification for each of the 400
    // additions.
    EXPECT_EQ(notified.load(), 400);
    ULONG count = 0;
    ASSERT_EQ(view->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 405u);
    ASSERT_EQ(view->Unadvise(conn), S_OK);
}

}  // namespace

// Rows are found by their index value the same way while a table is small
// and after it has grown past the size where it keeps an index of keys,
// and again as it shrinks.
TEST_F(TableTest, RowsAreFoundByKeyAtEverySize)
{
    Values v;
    std::vector<LONG> order = {1, 2, 3, 4, 5};
    // Checks every id from 1 to 40. Absent ids must give MAPI_E_NOT_FOUND. Present ids must be at
    // their place in order and have age equal to twice the id, which every Put below keeps true.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (LONG id = 1; id <= 40; ++id) {
            SPropValue index = v.Long(PR_ROWID, id);
            LPSRow row = nullptr;
            ULONG at = 0;
            auto it = std::find(order.begin(), order.end(), id);
            HRESULT hr = data_->HrQueryRow(&index, &row, &at);
            if (it == order.end()) {
                EXPECT_EQ(hr, MAPI_E_NOT_FOUND) << id;
                continue;
            }
            ASSERT_EQ(hr, S_OK) << id;
            EXPECT_EQ(at, static_cast<ULONG>(it - order.begin())) << id;
            EXPECT_EQ(PpropFindProp(row->lpProps, row->cValues, kAge)->Value.l, id * 2) << id;
            MAPIFreeBuffer(row);
        }
        ULONG count = 0;
        ASSERT_EQ(View()->GetRowCount(0, &count), S_OK);
        EXPECT_EQ(count, order.size());
    };
    // Replacing the five original rows sets each age to twice the id without changing positions.
    for (LONG id = 1; id <= 5; ++id)
        Put(id, "again", "Dept", id * 2);  // replaced in place
    check("small");
    for (LONG id = 6; id <= 30; ++id) {
        Put(id, "new", "Dept", id * 2);
        order.push_back(id);
        // These checks run one row at a time across the sizes where the table is expected to start
        // keeping its key index.
        if (id == 15 || id == 16 || id == 17) check("growing");
    }
    // The replacement in a large table must keep id 3 at position 2; its age stays 6.
    Put(3, "replaced", "Dept", 6);
    check("large");
    // This deletes ids 30, 27, and so on down to 3: ten rows, leaving twenty.
    for (LONG id = 30; id > 2; id -= 3) {
        SPropValue index = v.Long(PR_ROWID, id);
        ASSERT_EQ(data_->HrDeleteRow(&index), S_OK);
        order.erase(std::find(order.begin(), order.end(), id));
    }
    check("shrunk");
}
