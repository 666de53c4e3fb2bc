// Open hierarchy tables follow the folder tree: changes another session
// makes reach them at the next tree synchronisation, local ones at once,
// as added, modified and deleted rows that their subscribers hear of.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "mapi/host/AdviseSink.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/Folder.h"
#include "mapi/tsrxp32/store/TreeSync.h"
#include "tsrxp32_store/ServerStoreTest.h"

namespace tsrx::test {
namespace {

// One open hierarchy table with its rows loaded, counting the table events
// its subscriber hears.
class WatchedHierarchy {
public:
    // Opens the table and sets the four columns that Rows reads. It then subscribes a sink that
    // counts only fnevTableModified notifications, keyed by their table event. The row count read
    // here is not checked; that call only has to succeed.
    WatchedHierarchy(IMAPIFolder* folder, ULONG flags)
    {
        EXPECT_EQ(folder->GetHierarchyTable(flags, table_.Out()), S_OK);
        // If opening failed, the EXPECT has recorded it and the rest is skipped, leaving Table()
        // null.
        if (!table_) return;
        EXPECT_EQ(table_->SetColumns(Columns(), 0), S_OK);
        ULONG rows = 0, connection = 0;
        EXPECT_EQ(table_->GetRowCount(0, &rows), S_OK);
        LPMAPIADVISESINK sink = nullptr;
        // The counters are guarded by lock_ because the callback may run apart from the test's own
        // calls to Heard and Forget.
        EXPECT_EQ(host::MakeAdviseSink(
                      [this](ULONG count, const NOTIFICATION* n) {
                          std::lock_guard<std::mutex> guard(lock_);
                          for (ULONG i = 0; i < count; ++i)
                              if (n[i].ulEventType == fnevTableModified)
                                  ++events_[n[i].info.tab.ulTableEvent];
                      },
                      &sink),
                  S_OK);
        // Attach adopts the reference MakeAdviseSink handed out, so it is released when advise
        // leaves scope at the end of the constructor.
        auto advise = host::ComPtr<IMAPIAdviseSink>::Attach(sink);
        EXPECT_EQ(table_->Advise(fnevTableModified, advise.Get(), &connection), S_OK);
    }
    // Count since the last Forget; operator[] yields zero for an event not heard.
    int Heard(ULONG event)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return events_[event];
    }
    // Clears every count, so that later checks concern only what happens after this call.
    void Forget()
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.clear();
    }
    IMAPITable* Table() { return table_.Get(); }

    // Rows depends on this column order: name, depth, subfolders, content count.
    static LPSPropTagArray Columns()
    {
        static SizedSPropTagArray<4> cols{
            4, {PR_DISPLAY_NAME_W, PR_DEPTH, PR_SUBFOLDERS, PR_CONTENT_COUNT}};
        return cols.get();
    }
    // The rows as text, display name first, in name order.
    static std::map<std::string, std::string> Rows(IMAPITable* table)
    {
        // Seeks to the beginning first, so earlier reads do not shift the start, then takes up to
        // 1000 rows. Each row becomes "depth/subfolders/count/", with "-/" for a column in error;
        // for example, Inbox at depth 0 with no subfolders and 7 messages gives "0/0/7/". Because
        // rows are keyed by name, two folders with the same name collapse into one entry.
        std::map<std::string, std::string> out;
        LPSRowSet rows = nullptr;
        EXPECT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        EXPECT_EQ(table->QueryRows(1000, 0, &rows), S_OK);
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            const SPropValue* p = rows->aRow[i].lpProps;
            std::string text;
            // Column 2 is PR_SUBFOLDERS, a boolean read from Value.b; the other two are read as
            // ULONG.
            for (int c = 1; c < 4; ++c)
                text += PROP_TYPE(p[c].ulPropTag) == PT_ERROR
                            ? std::string("-/")
                            : std::to_string(c == 2 ? ULONG(p[c].Value.b) : p[c].Value.ul) + "/";
            out[host::Utf16ToUtf8(p[0].Value.lpszW)] = text;
        }
        FreeProws(rows);
        return out;
    }

private:
    host::ComPtr<IMAPITable> table_;
    std::mutex lock_;
    std::map<ULONG, int> events_;
};

class HierarchyTablesServerTest : public ServerStoreTest {
protected:
    // What a table opened now would show.
    std::map<std::string, std::string> Fresh(uint64_t folder, ULONG flags)
    {
        // Each call opens a new table, so the result is what the store shows now, independent of
        // any open table.
        host::ComPtr<IMAPIFolder> f = Open(folder);
        host::ComPtr<IMAPITable> table;
        EXPECT_EQ(f->GetHierarchyTable(flags, table.Out()), S_OK);
        EXPECT_EQ(table->SetColumns(WatchedHierarchy::Columns(), 0), S_OK);
        return WatchedHierarchy::Rows(table.Get());
    }
};

// Each step is made by another session and taken in by a tree
// synchronisation; the open tables must then hold what a fresh table holds,
// having told their subscribers of the rows that came, changed and went.
TEST_F(HierarchyTablesServerTest, AnotherSessionsTreeChangesMoveTheRowsOfOpenTables)
{
    // Counts are minimums, since one change may send more than one event for a row.
    struct Step {
        const char* command;
        // Events the subtree's whole-depth table must hear at least once.
        int added, modified, deleted;
    } steps[] = {
        {"CREATE \"~alice/Reports\"", 1, 0, 0},
        {"CREATE \"~alice/Reports/2026\"", 1, 1, 0},  // and Reports has subfolders
        {"RENAME \"~alice/Reports\" \"~alice/Records\"", 0, 1, 0},
        {"RENAME \"~alice/Records\" \"~alice/Projects/Records\"", 0, 1, 0},  // moved down
        {"DELETE \"~alice/Projects/Records/2026\"", 0, 0, 1},
        {"DELETE \"~alice/Projects/Records\"", 0, 0, 1},
    };
    // Projects must exist in the sample tree; the fourth step moves Records below it.
    const uint64_t projects = Child(subtree_, u"Projects");
    ASSERT_NE(projects, 0u);
    host::ComPtr<IMAPIFolder> subtree = Open(subtree_), projectsFolder = Open(projects);
    // Three open tables are watched: the whole depth under the subtree, its top level only, and
    // the children of Projects. The move in the fourth step has to take the row out of top and put
    // it into below.
    WatchedHierarchy whole(subtree.Get(), CONVENIENT_DEPTH), top(subtree.Get(), 0),
        below(projectsFolder.Get(), 0);
    auto other = Other();
    int tag = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        // Counts are cleared before each step, so the minimums checked below belong to that step
        // alone.
        for (WatchedHierarchy* t : {&whole, &top, &below})
            t->Forget();
        // Each command gets its own tag, c1, c2 and so on.
        const std::string t = "c" + std::to_string(++tag);
        ExpectOk(other->Command(t, step.command), t);
        // Only the tree synchronisation brings the other session's change into the store's tables.
        ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
        EXPECT_EQ(WatchedHierarchy::Rows(whole.Table()), Fresh(subtree_, CONVENIENT_DEPTH));
        EXPECT_EQ(WatchedHierarchy::Rows(top.Table()), Fresh(subtree_, 0));
        EXPECT_EQ(WatchedHierarchy::Rows(below.Table()), Fresh(projects, 0));
        EXPECT_GE(whole.Heard(TABLE_ROW_ADDED), step.added);
        EXPECT_GE(whole.Heard(TABLE_ROW_MODIFIED), step.modified);
        EXPECT_GE(whole.Heard(TABLE_ROW_DELETED), step.deleted);
    }
}

TEST_F(HierarchyTablesServerTest, ALocalCreateRenameAndDeleteReachOpenTablesAtOnce)
{
    host::ComPtr<IMAPIFolder> subtree = Open(subtree_);
    WatchedHierarchy top(subtree.Get(), 0), whole(subtree.Get(), CONVENIENT_DEPTH);
    const size_t before = WatchedHierarchy::Rows(top.Table()).size();
    host::ComPtr<IMAPIFolder> plans, q3;
    std::u16string name = u"Plans";
    // The events are read right after CreateFolder returns, so local changes must have notified
    // the tables by then. The name is UTF-16 because MAPI_UNICODE is passed.
    ASSERT_EQ(subtree->CreateFolder(FOLDER_GENERIC_TYPE, reinterpret_cast<LPTSTR>(name.data()),
                                    nullptr, nullptr, MAPI_UNICODE, plans.Out()),
              S_OK);
    EXPECT_EQ(top.Heard(TABLE_ROW_ADDED), 1);
    EXPECT_EQ(whole.Heard(TABLE_ROW_ADDED), 1);
    EXPECT_EQ(WatchedHierarchy::Rows(top.Table()).size(), before + 1);
    EXPECT_EQ(WatchedHierarchy::Rows(top.Table()), Fresh(subtree_, 0));

    // With flags 0 the name is passed as an 8-bit string, the other path through CreateFolder.
    ASSERT_EQ(plans->CreateFolder(FOLDER_GENERIC_TYPE, const_cast<char*>("Q3"), nullptr, nullptr, 0,
                                  q3.Out()),
              S_OK);
    // The parent's row now tells of a subfolder; only the whole-depth table
    // shows the new one.
    EXPECT_EQ(top.Heard(TABLE_ROW_ADDED), 1);
    // Plans' row in top changes because its subfolder column now holds true.
    EXPECT_GE(top.Heard(TABLE_ROW_MODIFIED), 1);
    EXPECT_EQ(whole.Heard(TABLE_ROW_ADDED), 2);
    EXPECT_EQ(WatchedHierarchy::Rows(top.Table()), Fresh(subtree_, 0));
    EXPECT_EQ(WatchedHierarchy::Rows(whole.Table()), Fresh(subtree_, CONVENIENT_DEPTH));

    // A rename through the display name changes the row in place.
    top.Forget();
    whole.Forget();
    // Zero-initialised so that only the tag and the value are set.
    SPropValue renamed{};
    renamed.ulPropTag = PR_DISPLAY_NAME_W;
    renamed.Value.lpszW = const_cast<char16_t*>(u"Schemes");
    ASSERT_EQ(plans->SetProps(1, &renamed, nullptr), S_OK);
    EXPECT_GE(top.Heard(TABLE_ROW_MODIFIED), 1);
    // A rename must modify the row in place, not delete it and add it again.
    EXPECT_EQ(top.Heard(TABLE_ROW_ADDED) + top.Heard(TABLE_ROW_DELETED), 0);
    EXPECT_EQ(WatchedHierarchy::Rows(top.Table()).count("Schemes"), 1u);
    EXPECT_EQ(WatchedHierarchy::Rows(top.Table()), Fresh(subtree_, 0));
    EXPECT_EQ(WatchedHierarchy::Rows(whole.Table()), Fresh(subtree_, CONVENIENT_DEPTH));

    top.Forget();
    whole.Forget();
    // The entry ID is read before the two folder objects are released.
    std::string id = StoreBinary(plans.Get(), PR_ENTRYID);
    plans.Reset();
    q3.Reset();
    // DEL_FOLDERS takes Q3 along with Schemes, which is why the whole-depth table hears two
    // deletions and top hears one.
    ASSERT_EQ(subtree->DeleteFolder(static_cast<ULONG>(id.size()),
                                    reinterpret_cast<LPENTRYID>(id.data()), 0, nullptr,
                                    DEL_FOLDERS | DEL_MESSAGES),
              S_OK);
    EXPECT_EQ(top.Heard(TABLE_ROW_DELETED), 1);
    EXPECT_EQ(whole.Heard(TABLE_ROW_DELETED), 2) << "the folder and its subfolder";
    // Top is back to the row count it had before Plans was created.
    EXPECT_EQ(WatchedHierarchy::Rows(top.Table()).size(), before);
    EXPECT_EQ(WatchedHierarchy::Rows(whole.Table()), Fresh(subtree_, CONVENIENT_DEPTH));
}

// A contents synchronisation changes the counts a hierarchy row shows.
TEST_F(HierarchyTablesServerTest, CountsChangedByAContentsSyncReachOpenTables)
{
    const uint64_t inbox = Child(subtree_, u"Inbox");
    ASSERT_NE(inbox, 0u);
    host::ComPtr<IMAPIFolder> subtree = Open(subtree_);
    WatchedHierarchy top(subtree.Get(), 0);
    // The first contents synchronisation fills Inbox from the server, changing its count column in
    // top's row.
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    EXPECT_GE(top.Heard(TABLE_ROW_MODIFIED), 1);
    EXPECT_EQ(WatchedHierarchy::Rows(top.Table()), Fresh(subtree_, 0));
    // Depth 0, subfolders false shown as 0, and the sample's 7 messages.
    EXPECT_EQ(WatchedHierarchy::Rows(top.Table())["Inbox"], "0/0/7/") << "depth, subfolders, count";

    top.Forget();
    auto other = Other();
    const std::string mail = "Subject: Later\r\nFrom: b@example.com\r\n\r\nHello\r\n";
    // The literal uses "+" (non-synchronising), so the whole command goes in one write; its length
    // is the exact byte count of the mail.
    ExpectOk(other->Command("a", "APPEND \"~alice/INBOX\" () {" + std::to_string(mail.size()) +
                                     "+}\r\n" + mail),
             "a");
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    // One new message yields exactly one modification of Inbox's row.
    EXPECT_EQ(top.Heard(TABLE_ROW_MODIFIED), 1);
    EXPECT_EQ(WatchedHierarchy::Rows(top.Table())["Inbox"], "0/0/8/");
}

}  // namespace
}  // namespace tsrx::test
