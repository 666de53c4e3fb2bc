// Watched folders against tsrx-refserver: another session's appends, flag
// changes and erasures reach the cache, the open contents table and the
// store's subscribers through the server's pushes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "mapi/host/AdviseSink.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/Folder.h"
#include "mapi/tsrxp32/store/OpenTables.h"
#include "mapi/tsrxp32/store/Watch.h"
#include "tsrxp32_store/ServerStoreTest.h"

namespace tsrx::test {
namespace {

// Notifications a sink received, by event; table events by table event.
class Recorded {
public:
    // The callback can run on another thread, so each count it adds is taken under lock_, and so
    // is every read. Table events are counted under the key 0x10000 | ulTableEvent in the same map
    // as plain event types, and TableCount reads them back under that key.
    LPMAPIADVISESINK MakeSink()
    {
        LPMAPIADVISESINK sink = nullptr;
        EXPECT_EQ(host::MakeAdviseSink(
                      [this](ULONG count, const NOTIFICATION* n) {
                          std::lock_guard<std::mutex> guard(lock_);
                          for (ULONG i = 0; i < count; ++i) {
                              ULONG event = n[i].ulEventType == fnevTableModified
                                                ? 0x10000 | n[i].info.tab.ulTableEvent
                                                : n[i].ulEventType;
                              ++events_[event];
                              // The parent entry ID is copied byte for byte into a string, so it
                              // can be compared later with Store().EntryIdOf.
                              if (n[i].ulEventType == fnevNewMail)
                                  newMailParents_.emplace_back(
                                      reinterpret_cast<const char*>(n[i].info.newmail.lpParentID),
                                      n[i].info.newmail.cbParentID);
                          }
                      },
                      &sink),
                  S_OK);
        return sink;
    }
    int Count(ULONG event)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // operator[] inserts a zero for an event never seen, so unseen events count as 0.
        return events_[event];
    }
    int TableCount(ULONG tableEvent) { return Count(0x10000 | tableEvent); }
    std::vector<std::string> NewMailParents()
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Returns a copy, so the caller can read it without holding the lock.
        return newMailParents_;
    }

private:
    std::mutex lock_;
    std::map<ULONG, int> events_;
    std::vector<std::string> newMailParents_;
};

class WatchServerTest : public ServerStoreTest {
protected:
    // An open contents table of the folder, its rows loaded and its
    // notifications going to sink.
    host::ComPtr<IMAPITable> WatchedTable(IMAPIFolder* folder, Recorded& sink)
    {
        // The rows are loaded by GetRowCount before Advise, so later notifications describe
        // changes to a loaded table. The connection number is dropped, so the table is never
        // unadvised here.
        host::ComPtr<IMAPITable> table;
        EXPECT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
        // Returns an empty pointer when GetContentsTable failed, so no calls are made on a null
        // table.
        if (!table) return table;
        // Marks reads p[0], p[1] and p[2] in this column order: UID, then flag status, then icon.
        SizedSPropTagArray<3> cols{3, {PR_IMAP_UID, mmconv::kFlagStatus, mmconv::kIconIndex}};
        EXPECT_EQ(table->SetColumns(cols.get(), 0), S_OK);
        ULONG rows = 0, connection = 0;
        EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
        host::ComPtr<IMAPIAdviseSink> advise =
            host::ComPtr<IMAPIAdviseSink>::Attach(sink.MakeSink());
        EXPECT_EQ(table->Advise(fnevTableModified, advise.Get(), &connection), S_OK);
        return table;
    }
    static ULONG Rows(IMAPITable* table)
    {
        ULONG rows = 0;
        EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
        return rows;
    }
    // A table row's flag status and icon by UID, read through the table.
    static std::map<ULONG, std::pair<ULONG, ULONG>> Marks(IMAPITable* table)
    {
        std::map<ULONG, std::pair<ULONG, ULONG>> out;
        LPSRowSet rows = nullptr;
        // Seeks back to the start first, so every call reads the table from its first row and not
        // from where the last QueryRows stopped.
        EXPECT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        EXPECT_EQ(table->QueryRows(1000, 0, &rows), S_OK);
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            const SPropValue* p = rows->aRow[i].lpProps;
            // A column that is not PT_LONG, such as one whose value is missing, is recorded as
            // 0xFFFF, so it cannot match a real mark.
            out[p[0].Value.ul] = {PROP_TYPE(p[1].ulPropTag) == PT_LONG ? p[1].Value.ul : 0xFFFF,
                                  PROP_TYPE(p[2].ulPropTag) == PT_LONG ? p[2].Value.ul : 0xFFFF};
        }
        FreeProws(rows);
        return out;
    }
    // Returns only the final, tagged reply line, which callers check with rfind(..., 0).
    static std::string Append(RawClient& client, const std::string& mailbox,
                              const std::string& subject)
    {
        const std::string mail = "Subject: " + subject + "\r\nFrom: b@example.com\r\n\r\nHi\r\n";
        return client
            .Command("a", "APPEND \"" + mailbox + "\" () {" + std::to_string(mail.size()) +
                              "+}\r\n" + mail)
            .back();
    }
};

TEST_F(WatchServerTest, AnotherSessionsChangesReachTheCacheTheTableAndTheSubscribers)
{
    uint64_t inbox = Child(subtree_, u"Inbox");
    uint64_t launch = Child(Child(subtree_, u"Projects"), u"Launch");
    // Both folders are synchronised before their tables open, so the tables start at 7 and 1 rows.
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    ASSERT_EQ(SyncFolderContents(Store(), launch), S_OK);
    host::ComPtr<IMAPIFolder> inboxFolder = Open(inbox), launchFolder = Open(launch);
    Recorded inboxTable, launchTable, store;
    host::ComPtr<IMAPITable> table = WatchedTable(inboxFolder.Get(), inboxTable);
    host::ComPtr<IMAPITable> other = WatchedTable(launchFolder.Get(), launchTable);
    ASSERT_EQ(Rows(table.Get()), 7u);
    ASSERT_EQ(Rows(other.Get()), 1u);
    ULONG connection = 0;
    host::ComPtr<IMAPIAdviseSink> advise = host::ComPtr<IMAPIAdviseSink>::Attach(store.MakeSink());
    // A null entry ID with a size of 0 subscribes to the whole store for these four event types.
    ASSERT_EQ(
        store_->Advise(0, nullptr,
                       fnevNewMail | fnevObjectCreated | fnevObjectModified | fnevObjectDeleted,
                       advise.Get(), &connection),
        S_OK);
    // The watches were sent on the old connection: the new one renews them.
    IdleSoon();

    auto client = Other();
    EXPECT_EQ(Append(*client, "~alice/INBOX", "Pushed").rfind("a OK", 0), 0u);
    // WaitFor polls until the pushed append has reached the table: 7 rows plus the new one gives
    // 8.
    ASSERT_TRUE(WaitFor([&] { return Rows(table.Get()) == 8; })) << Rows(table.Get());
    EXPECT_EQ(Contents(inboxFolder.Get())[8].first, "Pushed");
    EXPECT_TRUE(WaitFor([&] { return inboxTable.TableCount(TABLE_ROW_ADDED) >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return store.Count(fnevNewMail) == 1; }));
    // The one new-mail notification names the Inbox's entry ID as its parent.
    EXPECT_EQ(store.NewMailParents().front(), Store().EntryIdOf(inbox));
    EXPECT_TRUE(WaitFor([&] { return store.Count(fnevObjectCreated) >= 1; }));

    // Flags set elsewhere become the follow-up flag and the reply icon.
    ExpectOk(client->Command("s", "SELECT \"~alice/INBOX\""), "s");
    ExpectOk(client->Command("f", "UID STORE 2 +FLAGS (\\Flagged \\Answered)"), "f");
    ASSERT_TRUE(WaitFor([&] {
        // Both marks must change together, so WaitFor keeps polling until the row's flag status
        // and its icon both match.
        return Marks(table.Get())[2] == std::make_pair(kFollowUpFlagged, kIconReplied);
    })) << Marks(table.Get())[2].first;
    EXPECT_TRUE(WaitFor([&] { return inboxTable.TableCount(TABLE_ROW_MODIFIED) >= 1; }));

    ExpectOk(client->Command("d", "UID STORE 3 +FLAGS (\\Deleted)"), "d");
    ExpectOk(client->Command("e", "EXPUNGE"), "e");
    // Expunging UID 3 takes the table back from 8 rows to 7, and the folder's contents and
    // PR_CONTENT_COUNT must agree.
    ASSERT_TRUE(WaitFor([&] { return Rows(table.Get()) == 7; }));
    EXPECT_EQ(Contents(inboxFolder.Get()).count(3), 0u);
    EXPECT_TRUE(WaitFor([&] { return inboxTable.TableCount(TABLE_ROW_DELETED) >= 1; }));
    EXPECT_TRUE(WaitFor([&] { return store.Count(fnevObjectDeleted) >= 1; }));
    EXPECT_EQ(StoreLong(inboxFolder.Get(), PR_CONTENT_COUNT), 7u);

    // An unseen message outside the Inbox is no new mail.
    EXPECT_EQ(Append(*client, "~alice/Projects/Launch", "Elsewhere").rfind("a OK", 0), 0u);
    // The Launch table grows from 1 row to 2 and hears exactly one added row.
    ASSERT_TRUE(WaitFor([&] { return Rows(other.Get()) == 2; }));
    EXPECT_TRUE(WaitFor([&] { return launchTable.TableCount(TABLE_ROW_ADDED) == 1; }));
    EXPECT_EQ(inboxTable.TableCount(TABLE_ROW_ADDED), 1) << "the Inbox's table heard nothing";
    // Still only the single new-mail notification from the Inbox append.
    EXPECT_EQ(store.Count(fnevNewMail), 1);
    ASSERT_EQ(store_->Unadvise(connection), S_OK);
}

// While the test holds the session, the worker cannot run; two reports arrive but only one task is
// queued. After release the table must reach 9 rows (7 + 2) with exactly one more run of the
// watch.
TEST_F(WatchServerTest, ReportsBeforeTheWorkerRunsLeadToOneSynchronisation)
{
    uint64_t inbox = Child(subtree_, u"Inbox");
    host::ComPtr<IMAPIFolder> folder = Open(inbox);
    Recorded events;
    host::ComPtr<IMAPITable> table = WatchedTable(folder.Get(), events);
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    std::shared_ptr<CWatch> watch = Store().Watches().Find("INBOX");
    ASSERT_NE(watch, nullptr);
    // Snapshot taken after the initial synchronisation, so only runs caused by the two appends are
    // counted.
    const uint32_t runs = watch->runs;
    CImapXP& session = *Store().Session();
    auto client = Other();
    {
        // Holding the session, the test reads the server's reports itself:
        // two appends, each answered with a new count and a modification.
        CImapGuard guard(session);
        for (const char* subject : {"One", "Two"}) {
            EXPECT_EQ(Append(*client, "~alice/INBOX", subject).rfind("a OK", 0), 0u);
            ULONG final = 0;
            // NOOP draws the server's pending reports; ReadReply reads them on this thread and
            // queues the work for the worker.
            ASSERT_EQ(session.SendCommand("NOOP"), S_OK);
            ASSERT_EQ(session.ReadReply(&final, 0, nullptr), S_OK);
            ASSERT_EQ(final, IMAP_OK);
        }
        // Two appends, yet one queued task: the second report joins the first.
        EXPECT_EQ(session.QueuedTasks(), 1u);
    }
    ASSERT_TRUE(WaitFor([&] { return Rows(table.Get()) == 9; }));
    ASSERT_TRUE(WaitFor([&] { return session.QueuedTasks() == 0; }));
    EXPECT_EQ(watch->runs, runs + 1);
}

TEST_F(WatchServerTest, RenamingOrDeletingAWatchedFolderEndsItsWatch)
{
    // The folder is created through the store, so the store knows its ID and its mailbox name.
    host::ComPtr<IMAPIFolder> subtree = Open(subtree_), made;
    ASSERT_EQ(subtree->CreateFolder(FOLDER_GENERIC_TYPE,
                                    reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Watched")),
                                    nullptr, nullptr, MAPI_UNICODE, made.Out()),
              S_OK);
    uint64_t id = Child(subtree_, u"Watched");
    Recorded events;
    host::ComPtr<IMAPITable> table = WatchedTable(made.Get(), events);
    // Opening the contents table is enough to start the folder's watch.
    ASSERT_NE(Store().Watches().FindFolder(id), nullptr);
    // A rename changes the mailbox's name: the watch of the old name ends,
    // and the next table watches the new one.
    SPropValue name{};
    name.ulPropTag = PR_DISPLAY_NAME_W;
    name.Value.lpszW = const_cast<char16_t*>(u"Renamed");
    // Renaming through PR_DISPLAY_NAME_W must end the watch at once, before any new table is
    // opened.
    ASSERT_EQ(made->SetProps(1, &name, nullptr), S_OK);
    EXPECT_EQ(Store().Watches().FindFolder(id), nullptr);
    // Replacing the table opens a new one on the renamed folder, which starts a watch keyed by the
    // new name.
    table = WatchedTable(made.Get(), events);
    ASSERT_NE(Store().Watches().Find("Renamed"), nullptr);
    std::string entry = Store().EntryIdOf(id);
    ASSERT_EQ(subtree->DeleteFolder(static_cast<ULONG>(entry.size()),
                                    reinterpret_cast<LPENTRYID>(entry.data()), 0, nullptr,
                                    DEL_MESSAGES),
              S_OK);
    // Deleting the folder, with its messages, also ends the watch found by folder ID.
    EXPECT_EQ(Store().Watches().FindFolder(id), nullptr);
    // The server still knows the session: a command after the deletion
    // works, and the mailbox is gone.
    auto lines = Other()->Command("l", "LIST \"\" \"~alice/Renamed\"");
    // A LIST that matches no mailbox answers with the tagged line alone, so a single line means
    // the mailbox is gone.
    EXPECT_EQ(lines.size(), 1u) << lines.front();
}

// The server's word that it idles is queued for the worker, whose task
// waits for the session's holder to finish and does nothing more; the same
// word behind the watch prefix is not the watch object's.
TEST_F(WatchServerTest, AnIdlingReportQueuesATaskThatOnlyWaitsForTheSession)
{
    const uint64_t inbox = Child(subtree_, u"Inbox");
    // The Inbox is watched, so the session holds a watch for ~alice/INBOX when the reports arrive.
    ASSERT_TRUE(SUCCEEDED(WatchOn(Store(), inbox)));
    CImapXP* session = Store().Session();
    ASSERT_NE(session, nullptr);
    SPropValue mailbox{};
    mailbox.ulPropTag = PR_IMAP_MAILBOX;
    mailbox.Value.lpszA = const_cast<char*>("~alice/INBOX");
    ImapRow idling{IMAP_IDLING, 1, &mailbox};
    ImapRow prefixed{IMAP_WATCH_BIT | IMAP_IDLING, 1, &mailbox};
    // With FALSE, the plain idling row is taken (1) and the row with IMAP_WATCH_BIT set is not
    // (0).
    EXPECT_EQ(StoreResponseHandler(0, session, &idling, FALSE), 1u);
    EXPECT_EQ(StoreResponseHandler(0, session, &prefixed, FALSE), 0u);

    const uint64_t writes = Store().Cache().Writes();
    const ULONG tags = session->TagCounter();
    std::promise<void> locked;
    std::atomic<bool> released{false};
    // The holder keeps the session for 100 ms; the promise makes sure it holds the session before
    // the handler runs.
    std::thread holder([&] {
        CImapGuard guard(*session);
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
    });
    locked.get_future().wait();
    // With TRUE the handler must block until the holder lets go, which the released flag shows
    // once it returns.
    EXPECT_EQ(StoreResponseHandler(0, session, &idling, TRUE), 0u);
    EXPECT_TRUE(released.load()) << "the task returned while another thread held the session";
    holder.join();
    // An unchanged tag counter and cache write count show that the task sent no command and wrote
    // nothing.
    EXPECT_EQ(session->TagCounter(), tags) << "no command was sent";
    EXPECT_EQ(Store().Cache().Writes(), writes);
}

TEST(WatchKeyTest, MailboxesOfTheStoresAccountLoseTheirPrefix)
{
    struct Case {
        const char* mailbox;
        const char* key;
        bool inbox;
    };
    // Only the exact prefix "~alice/" is removed; "~Alice" also matches, so the user name is
    // compared without case. A name that merely starts with "~alice", or has no slash after it,
    // stays whole. Only the account's own INBOX, in any case, counts as the Inbox, and not its
    // subfolders.
    const Case cases[] = {
        {"~alice/INBOX", "INBOX", true},
        {"~Alice/inbox", "inbox", true},
        {"~alice/Projects/Launch", "Projects/Launch", false},
        {"~alice/INBOX/Sub", "INBOX/Sub", false},
        {"~alicex/INBOX", "~alicex/INBOX", false},
        {"~bob/INBOX", "~bob/INBOX", false},
        {"~alice", "~alice", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailbox);
        EXPECT_EQ(WatchKey(c.mailbox, "alice"), c.key);
        EXPECT_EQ(IsInboxMailbox(c.mailbox, "alice"), c.inbox);
    }
}

}  // namespace
}  // namespace tsrx::test
