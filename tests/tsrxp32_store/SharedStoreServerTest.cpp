// Another account's folders shared with the user, in a shared-folder
// store against tsrx-refserver: their contents synchronise, and the
// server's reports for them reach that store, not the user's own.
#include <gtest/gtest.h>

#include "mapi/host/HostSession.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "mapi/tsrxp32/store/Watch.h"
#include "tsrxp32_store/ServerStoreTest.h"

namespace tsrx::test {
namespace {

// Adds helpers for a second account, bob, whose mailboxes are shared with the fixture's user,
// alice.
class SharedStoreServerTest : public ServerStoreTest {
protected:
    std::unique_ptr<RawClient> Bob()
    {
        auto client = std::make_unique<RawClient>();
        EXPECT_TRUE(client->Connect(server_->plain));
        // Reads the greeting and discards it unchecked.
        client->ReadLine();
        EXPECT_EQ(client->Command("L", "LOGIN bob tsrx-demo-bob").back().rfind("L OK", 0), 0u);
        return client;
    }
    static void AppendTo(RawClient& client, const std::string& mailbox, const std::string& subject)
    {
        // Builds a header, a blank line and a one-line body; the size counts every CRLF. The
        // "{n+}" non-synchronising literal lets the whole APPEND go out without waiting for a
        // continuation.
        const std::string mail = "Subject: " + subject + "\r\n\r\nx\r\n";
        ExpectOk(client.Command("a", "APPEND \"" + mailbox + "\" () {" +
                                         std::to_string(mail.size()) + "+}\r\n" + mail),
                 "a");
    }
    // The folder of a store whose mailbox is name; 0 when none.
    static uint64_t FolderOf(CMsgStore& store, const std::string& name)
    {
        // Lists every folder under the store's root and returns the first whose mailbox name
        // matches.
        std::vector<FolderEntry> all;
        EXPECT_EQ(ListFolders(store, store.RootFolder(), true, all), S_OK);
        for (const FolderEntry& f : all)
            if (FolderMailbox(f.props) == name) return f.id;
        return 0;
    }
};

TEST_F(SharedStoreServerTest, ASharedInboxSynchronisesAndFollowsTheOwnersChanges)
{
    auto bob = Bob();
    // Grants alice lookup, read and seen-flag rights on bob's INBOX, so the mailbox becomes
    // visible to her.
    ExpectOk(bob->Command("s", "SETACL \"INBOX\" alice lrs"), "s");
    AppendTo(*bob, "INBOX", "For Alice too");

    // The store entry ID is built from the owner's name and wrapped for the session to open.
    std::string entry = host::WrapStoreEntryId(MakeStoreEntryId("bob"));
    host::ComPtr<IMsgStore> shared;
    ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(entry.size()),
                                     reinterpret_cast<LPENTRYID>(entry.data()), nullptr, 0,
                                     shared.Out()),
              S_OK)
        << session_->LastErrorText();
    CMsgStore& bobs = *static_cast<CMsgStore*>(shared.Get());
    uint64_t inbox = FolderOf(bobs, "~bob/INBOX");
    ASSERT_NE(inbox, 0u) << "the shared mailbox is in the shared store's tree";
    EXPECT_EQ(FolderOf(Store(), "~bob/INBOX"), 0u) << "and not in alice's own";
    // Fills the shared store's cache before its contents table is read; the one message appended
    // above should appear.
    ASSERT_EQ(SyncFolderContents(bobs, inbox), S_OK);

    std::string folderEntry = bobs.EntryIdOf(inbox);
    ULONG type = 0;
    host::ComPtr<IMAPIFolder> folder;
    ASSERT_EQ(shared->OpenEntry(static_cast<ULONG>(folderEntry.size()),
                                reinterpret_cast<LPENTRYID>(folderEntry.data()), nullptr, 0, &type,
                                reinterpret_cast<LPUNKNOWN*>(folder.Out())),
              S_OK);
    ASSERT_EQ(Contents(folder.Get()).size(), 1u);
    // The watch is kept under the owner's mailbox name in bob's store. Alice's own store has no
    // watch by that name, so reports for it reach only the shared store.
    ASSERT_NE(bobs.Watches().Find("INBOX"), nullptr) << "watched under the owner's store";
    EXPECT_EQ(Store().Watches().Find("INBOX"), nullptr);

    // IdleSoon reconnects the default store's session with short idle periods. Bob's second append
    // is then expected to appear as a second row within WaitFor's ten seconds.
    IdleSoon();
    AppendTo(*bob, "INBOX", "Later");
    EXPECT_TRUE(WaitFor([&] { return Contents(folder.Get()).size() == 2; }));
    // Releases the shared folder and store before TearDown, which expects no store to remain open.
    folder.Reset();
    shared.Reset();
}

}  // namespace
}  // namespace tsrx::test
