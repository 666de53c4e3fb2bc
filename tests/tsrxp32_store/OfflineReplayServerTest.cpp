// Changes made while tsrx-refserver is stopped wait on the cached messages
// and reach the server, in order, before the next synchronisation once it
// is back; a step the server refuses asks the user.
#include <gtest/gtest.h>

#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/Folder.h"
#include "mapi/tsrxp32/store/MessageChanges.h"
#include "mapi/tsrxp32/store/OfflineReplay.h"
#include "support/RecordingInterface.h"
#include "tsrxp32_store/ServerStoreTest.h"

namespace tsrx::test {
namespace {

// Fixture on a server-backed store with Inbox and Projects/Launch synchronised. It can stop the
// server process and start it again on the same home directory, and its helpers read read-state
// and kept message state from the cache, the server and a contents table.
class OfflineReplayServerTest : public ServerStoreTest {
protected:
    void SetUp() override
    {
        ServerStoreTest::SetUp();
        inbox_ = Child(subtree_, u"Inbox");
        launch_ = Child(Child(subtree_, u"Projects"), u"Launch");
        for (uint64_t folder : {inbox_, launch_})
            ASSERT_EQ(SyncFolderContents(Store(), folder), S_OK);
    }
    // Dropping the process object is what takes the server down here.
    void StopServer() { server_.reset(); }
    // The same database served again, on a new port the profile is
    // pointed at.
    void RestartServer()
    {
        // The new process serves the same home directory; the port it reports in plain may differ,
        // so the account is pointed at it again.
        server_ = std::make_unique<ServerProcess>(home_.Path(), std::vector<std::string>{}, false);
        // A zero port means the server did not come up.
        ASSERT_NE(server_->plain, 0);
        account_->PointAt("127.0.0.1", server_->plain, "alice", "tsrx-demo-password");
    }
    // UID -> read, from the folder's contents table.
    std::map<ULONG, bool> CachedRead(uint64_t folder)
    {
        std::map<ULONG, bool> out;
        for (const auto& [uid, item] : Contents(Open(folder).Get()))
            out[uid] = (item.second & MSGFLAG_READ) != 0;
        return out;
    }
    // UID to whether the server has \Seen set.
    std::map<ULONG, bool> ServerRead(const std::string& mailbox)
    {
        std::map<ULONG, bool> out;
        for (const auto& [uid, flags] : ServerFlags(mailbox))
            out[uid] = HasFlag(flags, "\\Seen");
        return out;
    }
    // Walks the folder's message records in the cache to find the UID. A record without
    // PR_TSRX_MESSAGE_STATE counts as MSG_STATE_IN_STEP, and an unknown UID gives 0.
    ULONG State(uint64_t folder, ULONG uid)
    {
        std::vector<uint64_t> ids;
        EXPECT_EQ(Store().Cache().Children(folder, kMessageRecordType, ids), S_OK);
        for (uint64_t id : ids) {
            PropArray props;
            EXPECT_EQ(Store().Cache().ReadProps(id, props), S_OK);
            const SPropValue* u = props.Find(PR_IMAP_UID);
            const SPropValue* state = props.Find(PR_TSRX_MESSAGE_STATE);
            if (u && u->Value.ul == uid) return state ? state->Value.ul : MSG_STATE_IN_STEP;
        }
        return 0;
    }

    // A contents table showing each message's UID and kept state.
    static host::ComPtr<IMAPITable> StateTable(IMAPIFolder* folder)
    {
        host::ComPtr<IMAPITable> table;
        EXPECT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
        // The two columns are fixed in this order so ShownStates can read them by position.
        SizedSPropTagArray<2> cols{2, {PR_IMAP_UID, PR_TSRX_MESSAGE_STATE}};
        if (table) {
            EXPECT_EQ(table->SetColumns(cols.get(), 0), S_OK);
        }
        return table;
    }
    // UID -> kept state, as the table shows it.
    static std::map<ULONG, ULONG> ShownStates(IMAPITable* table)
    {
        std::map<ULONG, ULONG> out;
        // Seeking back to the start lets the same open table be read again after changes.
        EXPECT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        LPSRowSet rows = nullptr;
        EXPECT_EQ(table->QueryRows(1000, 0, &rows), S_OK);
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            const SPropValue* v = rows->aRow[i].lpProps;
            // Rows without a UID are skipped, and a missing state column counts as in step, as in
            // State.
            if (v[0].ulPropTag == PR_IMAP_UID)
                out[v[0].Value.ul] =
                    v[1].ulPropTag == PR_TSRX_MESSAGE_STATE ? v[1].Value.ul : MSG_STATE_IN_STEP;
        }
        FreeProws(rows);
        return out;
    }

    uint64_t inbox_ = 0, launch_ = 0;
};

// While the server is stopped, UID 3 is read, 4 deleted, 5 moved and 6 copied to Launch, and the
// cache shows all of it at once. After a restart and sync the server matches, 1, 2 and 7 keep
// their read state, and the open table shows every message in step without marks. Launch gains two
// messages, and a later sync sends no more than two commands.
TEST_F(OfflineReplayServerTest, ChangesMadeWhileTheServerIsStoppedAreReplayedAndNothingIsLost)
{
    host::ComPtr<IMAPIFolder> inbox = Open(inbox_), launch = Open(launch_);
    host::ComPtr<IMAPITable> table = StateTable(inbox.Get());
    ASSERT_EQ(ShownStates(table.Get()).size(), 7u);
    // Launch's UIDs before the changes, for the count of new ones after replay.
    const std::set<ULONG> inLaunch = Keys(ServerFlags("~alice/Projects/Launch"));
    const std::map<ULONG, bool> before = ServerRead("~alice/INBOX");
    ASSERT_EQ(before.size(), 7u);
    ASSERT_FALSE(before.at(3));
    StopServer();

    EntryList read = Entries(inbox_, {3}), erased = Entries(inbox_, {4}),
              moved = Entries(inbox_, {5}), copied = Entries(inbox_, {6});
    EXPECT_EQ(inbox->SetReadFlags(read.Get(), 0, nullptr, 0), S_OK);
    EXPECT_EQ(inbox->DeleteMessages(erased.Get(), 0, nullptr, 0), S_OK);
    EXPECT_EQ(inbox->CopyMessages(moved.Get(), nullptr, launch.Get(), 0, nullptr, MESSAGE_MOVE),
              S_OK);
    EXPECT_EQ(inbox->CopyMessages(copied.Get(), nullptr, launch.Get(), 0, nullptr, 0), S_OK);
    // The cache shows the changes at once; the deleted and moved are gone.
    std::map<ULONG, bool> cached = CachedRead(inbox_);
    EXPECT_TRUE(cached[3]);
    EXPECT_EQ(cached.count(4), 0u);
    EXPECT_EQ(cached.count(5), 0u);
    // Seven minus the deleted and the moved message.
    EXPECT_EQ(StoreLong(inbox.Get(), PR_CONTENT_COUNT), 5u);
    // Without the in-step bit the change is still waiting to be sent.
    EXPECT_EQ(State(inbox_, 3) & MSG_STATE_IN_STEP, 0u) << "waiting for the server";

    RestartServer();
    // The Inbox sync sends the waiting changes; the Launch sync then brings the copied and moved
    // messages into Launch's cache.
    ASSERT_EQ(SyncFolderContents(Store(), inbox_), S_OK);
    ASSERT_EQ(SyncFolderContents(Store(), launch_), S_OK);
    std::map<ULONG, bool> server = ServerRead("~alice/INBOX");
    EXPECT_TRUE(server[3]);
    EXPECT_EQ(server.count(4), 0u);
    EXPECT_EQ(server.count(5), 0u);
    EXPECT_EQ(server.count(6), 1u);
    for (ULONG uid : {1u, 2u, 7u})
        EXPECT_EQ(server[uid], before.at(uid)) << uid;
    EXPECT_EQ(CachedRead(inbox_), server) << "the cache and the server agree";
    EXPECT_EQ(State(inbox_, 3) & MSG_STATE_IN_STEP, MSG_STATE_IN_STEP);
    // The table open all along shows every message in step again.
    const std::map<ULONG, ULONG> shown = ShownStates(table.Get());
    EXPECT_EQ(Keys(shown), Keys(server));
    for (const auto& [uid, state] : shown) {
        EXPECT_EQ(state & MSG_STATE_IN_STEP, MSG_STATE_IN_STEP) << uid;
        EXPECT_EQ(state & MSG_MARKS, 0u) << uid << ": the copy is done";
    }
    std::set<ULONG> launchNow = Keys(ServerFlags("~alice/Projects/Launch"));
    EXPECT_EQ(launchNow.size(), inLaunch.size() + 2) << "the moved and the copied message";
    EXPECT_EQ(Keys(ServerFlags("~alice/Projects/Launch")), [&] {
        std::set<ULONG> keys;
        for (const auto& [uid, isRead] : CachedRead(launch_))
            keys.insert(uid);
        return keys;
    }());
    // Replayed once: another round sends nothing again.
    ULONG tags = Store().Session()->TagCounter();
    ASSERT_EQ(SyncFolderContents(Store(), inbox_), S_OK);
    EXPECT_LE(Store().Session()->TagCounter() - tags, 2u) << "SELECT and one SYNC";
}

// A copy made while the server is stopped meets a deleted target after the restart. On cancel, the
// sync returns S_FALSE and the copy mark stays. On yes, the step is passed over and its mark
// cleared, and the next sync does not ask again.
TEST_F(OfflineReplayServerTest, AStepTheServerRefusesAsksTheUser)
{
    host::ComPtr<IMAPIFolder> inbox = Open(inbox_), launch = Open(launch_);
    StopServer();
    EntryList copied = Entries(inbox_, {7});
    EXPECT_EQ(inbox->CopyMessages(copied.Get(), nullptr, launch.Get(), 0, nullptr, 0), S_OK);
    RestartServer();
    // The target goes away before the copy reaches the server.
    auto client = Other();
    ExpectOk(client->Command("d", "DELETE \"~alice/Projects/Launch\""), "d");
    RecordingInterface ui;
    // Cancel answers the first prompt and yes the second.
    ui.answers = {platform::IDCANCEL, platform::IDYES};
    EXPECT_EQ(SyncFolderContents(Store(), inbox_), S_FALSE) << "cancel: synchronise later";
    ASSERT_EQ(ui.shown.size(), 1u);
    // The prompt names the step with its source and target mailboxes.
    EXPECT_NE(ui.shown[0].text.find("copying a message from '~alice/INBOX' to "
                                    "'~alice/Projects/Launch'"),
              std::string::npos)
        << ui.shown[0].text;
    EXPECT_EQ(State(inbox_, 7) & MSG_MARKS, MSG_MARK_COPY) << "the change stays";
    EXPECT_EQ(SyncFolderContents(Store(), inbox_), S_OK) << "yes: go on";
    EXPECT_EQ(ui.shown.size(), 2u);
    EXPECT_EQ(State(inbox_, 7) & MSG_MARKS, 0u);
    EXPECT_EQ(SyncFolderContents(Store(), inbox_), S_OK);
    EXPECT_EQ(ui.shown.size(), 2u) << "passed over once, not asked again";
}

// While offline, the one Launch message is marked unread. Meanwhile another session recreates
// Launch with one \Seen message. Going online, the sync asks about the changed UIDVALIDITY: cancel
// keeps the change waiting, and yes drops it, so the cache shows the new message as the server has
// it.
TEST_F(OfflineReplayServerTest, AChangedUidValidityAsksAndDropsWhatNoLongerFits)
{
    host::ComPtr<IMAPIFolder> launch = Open(launch_);
    ASSERT_EQ(Contents(launch.Get()).size(), 1u);
    const ULONG uid = Contents(launch.Get()).begin()->first;
    // Offline, the unread change waits in the cache instead of reaching the server.
    ASSERT_EQ(SetStoreOffline(Store(), true), S_OK);
    EntryList unread = Entries(launch_, {uid});
    EXPECT_EQ(launch->SetReadFlags(unread.Get(), 0, nullptr, CLEAR_READ_FLAG), S_OK);
    // Elsewhere the mailbox is made anew: its UIDs start again.
    auto client = Other();
    ExpectOk(client->Command("d", "DELETE \"~alice/Projects/Launch\""), "d");
    ExpectOk(client->Command("c", "CREATE \"~alice/Projects/Launch\""), "c");
    const std::string mail = "Subject: Fresh\r\n\r\nx\r\n";
    // The fresh message is appended already \Seen, so an unread flag afterwards could only come
    // from the old change.
    ExpectOk(client->Command("a", "APPEND \"~alice/Projects/Launch\" (\\Seen) {" +
                                      std::to_string(mail.size()) + "+}\r\n" + mail),
             "a");
    ASSERT_EQ(SetStoreOffline(Store(), false), S_OK);
    RecordingInterface ui;
    ui.answers = {platform::IDCANCEL, platform::IDYES};
    EXPECT_EQ(SyncFolderContents(Store(), launch_), S_FALSE) << "cancel: later";
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_NE(ui.shown[0].text.find("UIDVALIDITY attribute of the '~alice/Projects/Launch'"),
              std::string::npos)
        << ui.shown[0].text;
    // After cancel the unread change is still waiting.
    EXPECT_EQ(State(launch_, uid) & MSG_STATE_IN_STEP, 0u) << "the change stays";
    EXPECT_EQ(SyncFolderContents(Store(), launch_), S_OK);
    EXPECT_EQ(ui.shown.size(), 2u);
    // The new message as the server has it: the old change touched nothing.
    auto server = ServerFlags("~alice/Projects/Launch");
    ASSERT_EQ(server.size(), 1u);
    EXPECT_TRUE(HasFlag(server.begin()->second, "\\Seen"));
    auto cached = Contents(launch.Get());
    ASSERT_EQ(cached.size(), 1u);
    // The first member of a contents entry holds the subject, so this row is the new message.
    EXPECT_EQ(cached.begin()->second.first, "Fresh");
    EXPECT_EQ(cached.begin()->second.second & MSGFLAG_READ, MSGFLAG_READ);
}

// In offline mode a deletion stays in the cache, and syncing returns S_FALSE with the server
// untouched. Once the store is back online, the sync erases UID 2 on the server and in the cache.
TEST_F(OfflineReplayServerTest, OfflineModeKeepsChangesUntilTheStoreGoesOnline)
{
    host::ComPtr<IMAPIFolder> inbox = Open(inbox_);
    ASSERT_EQ(SetStoreOffline(Store(), true), S_OK);
    EXPECT_TRUE(StoreIsOffline(Store()));
    EntryList erased = Entries(inbox_, {2});
    EXPECT_EQ(inbox->DeleteMessages(erased.Get(), 0, nullptr, 0), S_OK);
    // Offline, the sync serves from the cache and reports S_FALSE.
    EXPECT_EQ(SyncFolderContents(Store(), inbox_), S_FALSE) << "offline: from the cache";
    EXPECT_EQ(ServerFlags("~alice/INBOX").count(2), 1u);
    ASSERT_EQ(SetStoreOffline(Store(), false), S_OK);
    ASSERT_EQ(SyncFolderContents(Store(), inbox_), S_OK);
    EXPECT_EQ(ServerFlags("~alice/INBOX").count(2), 0u);
    EXPECT_EQ(CachedRead(inbox_).count(2), 0u);
}

}  // namespace
}  // namespace tsrx::test
