// The client's changes to messages against tsrx-refserver: read state,
// deletion in both modes, copy and move, emptying; checked on the server
// through a second plain session.
#include <gtest/gtest.h>

#include <set>

#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/Folder.h"
#include "mapi/tsrxp32/store/MessageChanges.h"
#include "support/RecordingInterface.h"
#include "tsrxp32_store/ServerStoreTest.h"

namespace tsrx::test {
namespace {

// Fixture for the message-change tests: after the base server setup it looks up the Inbox,
// Projects/Launch and Deleted Items folders by name and synchronises each, so every test starts
// with the server's messages already in the cache.
class MessageChangesServerTest : public ServerStoreTest {
protected:
    void SetUp() override
    {
        // The base setup runs first, because the folder lookups below read subtree_ and the store
        // that it prepares.
        ServerStoreTest::SetUp();
        inbox_ = Child(subtree_, u"Inbox");
        launch_ = Child(Child(subtree_, u"Projects"), u"Launch");
        trash_ = Child(subtree_, u"Deleted Items");
        // A fatal failure here ends SetUp early, and gtest then skips the test body instead of
        // running it on half-synchronised folders.
        for (uint64_t folder : {inbox_, launch_, trash_})
            ASSERT_EQ(SyncFolderContents(Store(), folder), S_OK);
    }
    // Cache record ids of the three folders; they stay zero until SetUp fills them in.
    uint64_t inbox_ = 0, launch_ = 0, trash_ = 0;
};

// Marks two listed messages read, then clears and sets the read state of the whole folder with a
// null entry list, and each time checks three things: the server's \Seen flag, the cached
// MSGFLAG_READ bit and PR_CONTENT_UNREAD.
TEST_F(MessageChangesServerTest, ReadFlagsReachTheServerForAListAndForTheWholeFolder)
{
    host::ComPtr<IMAPIFolder> folder = Open(inbox_);
    // Precondition: UID 3 starts unseen on the server, so a later \Seen can only come from the
    // client's call.
    ASSERT_FALSE(HasFlag(ServerFlags("~alice/INBOX")[3], "\\Seen"));
    // The list holds two entries, UIDs 3 and 4.
    EntryList three = Entries(inbox_, {3, 4});
    ASSERT_EQ(folder->SetReadFlags(three.Get(), 0, nullptr, 0), S_OK);
    auto server = ServerFlags("~alice/INBOX");
    EXPECT_TRUE(HasFlag(server[3], "\\Seen"));
    EXPECT_TRUE(HasFlag(server[4], "\\Seen"));
    EXPECT_EQ(Contents(folder.Get())[3].second & MSGFLAG_READ, MSGFLAG_READ);
    // The folder holds seven messages, as the count after clearing below shows. With 3 and 4 now
    // read, three unread means two of the other five were already read.
    EXPECT_EQ(StoreLong(folder.Get(), PR_CONTENT_UNREAD), 3u);

    // The whole folder unread, then read.
    ASSERT_EQ(folder->SetReadFlags(nullptr, 0, nullptr, CLEAR_READ_FLAG), S_OK);
    // A null list with CLEAR_READ_FLAG reached every server message, so none may keep \Seen.
    for (const auto& [uid, flags] : ServerFlags("~alice/INBOX"))
        EXPECT_FALSE(HasFlag(flags, "\\Seen")) << uid;
    EXPECT_EQ(StoreLong(folder.Get(), PR_CONTENT_UNREAD), 7u);
    // A null list with flags 0 marks the whole folder read again.
    ASSERT_EQ(folder->SetReadFlags(nullptr, 0, nullptr, 0), S_OK);
    for (const auto& [uid, flags] : ServerFlags("~alice/INBOX"))
        EXPECT_TRUE(HasFlag(flags, "\\Seen")) << uid;
    EXPECT_EQ(StoreLong(folder.Get(), PR_CONTENT_UNREAD), 0u);
    // Every cached row must agree with the server, not just the two messages touched first.
    for (const auto& [uid, item] : Contents(folder.Get()))
        EXPECT_EQ(item.second & MSGFLAG_READ, MSGFLAG_READ) << uid;
}

// Deletes one message per case. In erase mode the Inbox message leaves the server, and in mark
// mode it stays flagged. A trash message is erased even in mark mode, and the cached count drops
// by one in every case.
TEST_F(MessageChangesServerTest, DeletionErasesOrMarksByTheSettingAndTheTrashAlwaysErases)
{
    // The trash needs messages: two of the Inbox's go there first.
    EntryList moved = Entries(inbox_, {6, 7});
    // Flags 0 makes this a copy, so UIDs 6 and 7 stay in the Inbox while the server gives the
    // trash copies UIDs of its own.
    ASSERT_EQ(Open(inbox_)->CopyMessages(moved.Get(), nullptr, Open(trash_).Get(), 0, nullptr, 0),
              S_OK);
    // The trash's UIDs are only known after the copy, so they are read back from the server.
    std::set<ULONG> inTrash = Keys(ServerFlags("~alice/Deleted Items"));
    ASSERT_EQ(inTrash.size(), 2u);
    struct Case {
        const char* name;
        bool eraseMode;
        uint64_t folder;
        std::string mailbox;
        ULONG uid;
        bool erased;
    };
    // The trash case deletes the lowest UID there, because std::set is ordered, and it expects an
    // erase although the setting is mark mode.
    const Case cases[] = {
        {"erase mode", true, inbox_, "~alice/INBOX", 1, true},
        {"mark mode", false, inbox_, "~alice/INBOX", 2, false},
        {"trash in mark mode", false, trash_, "~alice/Deleted Items", *inTrash.begin(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The erase-mode setting is switched before each deletion it governs.
        SetSetting(PR_TSRX_ERASE_MODE, c.eraseMode);
        host::ComPtr<IMAPIFolder> folder = Open(c.folder);
        EntryList one = Entries(c.folder, {c.uid});
        // The count is taken before deleting, so the last check can expect exactly one fewer.
        ULONG before = StoreLong(folder.Get(), PR_CONTENT_COUNT);
        ASSERT_EQ(folder->DeleteMessages(one.Get(), 0, nullptr, 0), S_OK);
        auto server = ServerFlags(c.mailbox);
        EXPECT_EQ(server.count(c.uid), c.erased ? 0u : 1u);
        if (!c.erased) {
            // The flag text is compared whole: a marked message carries \Seen as well as \Deleted.
            EXPECT_EQ(server[c.uid], "\\Deleted \\Seen");
        }
        // A message marked deleted keeps its row in the cached contents, while an erased one loses
        // it.
        EXPECT_EQ(Contents(folder.Get()).count(c.uid), c.erased ? 0u : 1u);
        // PR_CONTENT_COUNT drops by one in all three cases, even in mark mode where the row
        // remains.
        EXPECT_EQ(StoreLong(folder.Get(), PR_CONTENT_COUNT), before - 1);
    }
}

// Nine appends bring the Inbox to sixteen messages. Deleting all sixteen asks once: the first
// answer, no, deletes nothing, and the second, yes, empties the folder on both the server and the
// cache.
TEST_F(MessageChangesServerTest, SixteenMessagesAreDeletedOnlyWhenTheUserSaysYes)
{
    // A second, plain session writes straight to the server, and the store sees nothing of it
    // until the sync below.
    auto client = Other();
    for (int i = 0; i < 9; ++i) {
        const std::string mail = "Subject: Bulk " + std::to_string(i) + "\r\n\r\nx\r\n";
        // The {n+} literal sends the message with its byte count and no wait for a continuation, n
        // being mail.size().
        ExpectOk(client->Command("a", "APPEND \"~alice/INBOX\" () {" + std::to_string(mail.size()) +
                                          "+}\r\n" + mail),
                 "a");
    }
    // The cache must know the nine new UIDs before entry ids can be built for them.
    ASSERT_EQ(SyncFolderContents(Store(), inbox_), S_OK);
    std::set<ULONG> all = Keys(ServerFlags("~alice/INBOX"));
    // Seven starting messages plus the nine appended ones.
    ASSERT_EQ(all.size(), 16u);
    host::ComPtr<IMAPIFolder> folder = Open(inbox_);
    EntryList sixteen = Entries(inbox_, all);
    RecordingInterface ui;
    // The answers go to the prompts in turn: no for the first deletion, yes for the second.
    ui.answers = {platform::IDNO, platform::IDYES};
    ASSERT_EQ(folder->DeleteMessages(sixteen.Get(), 0, nullptr, 0), S_OK);
    ASSERT_EQ(ui.shown.size(), 1u);
    // The prompt names how many messages would be deleted.
    EXPECT_NE(ui.shown[0].text.find("16 messages"), std::string::npos);
    EXPECT_EQ(ServerFlags("~alice/INBOX").size(), 16u) << "no: nothing deleted";
    ASSERT_EQ(folder->DeleteMessages(sixteen.Get(), 0, nullptr, 0), S_OK);
    EXPECT_TRUE(ServerFlags("~alice/INBOX").empty());
    EXPECT_TRUE(Contents(folder.Get()).empty());
    // Fifteen are not asked about.
    EXPECT_EQ(ui.shown.size(), 2u);
}

// Copies UID 1, moves UID 2 in erase mode and moves UID 3 in mark mode into Projects/Launch. Each
// case adds one message to the target, both on the server and in the target's cache without a
// sync.
TEST_F(MessageChangesServerTest, CopiesAndMovesLandOnTheServerAndInTheTargetsCache)
{
    host::ComPtr<IMAPIFolder> inbox = Open(inbox_), launch = Open(launch_);
    // The target's server count before any copy; each case adds one on top of it.
    const size_t launchBefore = ServerFlags("~alice/Projects/Launch").size();
    struct Case {
        const char* name;
        ULONG flags;
        bool eraseMode;
        ULONG uid;
        bool leftInSource;  // on the server
    };
    const Case cases[] = {
        {"copy", 0, true, 1, true},
        {"move in erase mode", MESSAGE_MOVE, true, 2, false},
        {"move in mark mode", MESSAGE_MOVE, false, 3, true},
    };
    // Running total of messages put into the target; the cases build on one another.
    size_t copies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSetting(PR_TSRX_ERASE_MODE, c.eraseMode);
        EntryList one = Entries(inbox_, {c.uid});
        ASSERT_EQ(inbox->CopyMessages(one.Get(), nullptr, launch.Get(), 0, nullptr, c.flags), S_OK);
        ++copies;
        auto source = ServerFlags("~alice/INBOX");
        EXPECT_EQ(source.count(c.uid), c.leftInSource ? 1u : 0u);
        // After a mark-mode move the source message stays on the server with \Deleted set.
        if ((c.flags & MESSAGE_MOVE) && c.leftInSource) {
            EXPECT_TRUE(HasFlag(source[c.uid], "\\Deleted"));
        }
        EXPECT_EQ(ServerFlags("~alice/Projects/Launch").size(), launchBefore + copies);
        EXPECT_EQ(Contents(launch.Get()).size(), launchBefore + copies) << "the target's cache";
        // The source's cached row follows the server: it is gone only after an erase-mode move.
        EXPECT_EQ(Contents(inbox.Get()).count(c.uid), c.leftInSource ? 1u : 0u);
    }
}

// EmptyFolder erases every server message and cached row and zeroes the count. A second call on
// the now empty folder still returns S_OK.
TEST_F(MessageChangesServerTest, EmptyingAFolderErasesItsMailbox)
{
    host::ComPtr<IMAPIFolder> folder = Open(inbox_);
    ASSERT_EQ(folder->EmptyFolder(0, nullptr, 0), S_OK);
    EXPECT_TRUE(ServerFlags("~alice/INBOX").empty());
    EXPECT_TRUE(Contents(folder.Get()).empty());
    EXPECT_EQ(StoreLong(folder.Get(), PR_CONTENT_COUNT), 0u);
    // Already empty: nothing to erase is no failure.
    EXPECT_EQ(folder->EmptyFolder(0, nullptr, 0), S_OK);
}

// Sets a remote-download mark on UID 2 and a remote-delete mark on UID 3. The delete-marked
// message leaves the client's view at once and is erased at the next sync. The download mark
// survives that sync without undoing another session's flag, and it is cleared by setting status
// 0.
TEST_F(MessageChangesServerTest, RemoteStatusMarksWaitOnTheMessageAndADeletionMarkIsCarriedOut)
{
    host::ComPtr<IMAPIFolder> folder = Open(inbox_);
    EntryList two = Entries(inbox_, {2}), three = Entries(inbox_, {3});
    // Hands the first entry id of a one-message list to the status calls, which take it with a
    // length of 32.
    auto id = [](EntryList& list) { return reinterpret_cast<LPENTRYID>(list.ids[0].data()); };
    // With both remote bits in the mask, each set replaces both of them by the new value.
    const ULONG both = MSGSTATUS_REMOTE_DOWNLOAD | MSGSTATUS_REMOTE_DELETE;
    // The sentinels differ from every expected result, so a missing write would show.
    ULONG old = 0xFFFF, status = 0xFFFF;
    ASSERT_EQ(folder->SetMessageStatus(32, id(two), MSGSTATUS_REMOTE_DOWNLOAD, both, &old), S_OK);
    EXPECT_EQ(old, 0u);
    ASSERT_EQ(folder->GetMessageStatus(32, id(two), 0, &status), S_OK);
    EXPECT_EQ(status, MSGSTATUS_REMOTE_DOWNLOAD);
    ASSERT_EQ(folder->SetMessageStatus(32, id(three), MSGSTATUS_REMOTE_DELETE, both, &old), S_OK);
    ASSERT_EQ(folder->GetMessageStatus(32, id(three), 0, &status), S_OK);
    EXPECT_EQ(status, MSGSTATUS_REMOTE_DELETE);
    auto contents = Contents(folder.Get());
    EXPECT_EQ(contents.count(2), 1u) << "marked for download: still shown";
    EXPECT_EQ(contents.count(3), 0u) << "marked for deletion: gone for the client";
    // Seven messages minus the one marked for remote deletion.
    EXPECT_EQ(StoreLong(folder.Get(), PR_CONTENT_COUNT), 6u);

    // Meanwhile another session flags the message marked for download: the
    // mark alone sends no flags that would take that back.
    auto client = Other();
    // The other session selects the Inbox and adds \Flagged to UID 2 by UID.
    ExpectOk(client->Command("s", "SELECT \"~alice/INBOX\""), "s");
    ExpectOk(client->Command("f", "UID STORE 2 +FLAGS (\\Flagged)"), "f");
    // This sync is where the remote-delete mark on UID 3 is carried out on the server.
    ASSERT_EQ(SyncFolderContents(Store(), inbox_), S_OK);
    auto server = ServerFlags("~alice/INBOX");
    EXPECT_EQ(server.count(3), 0u) << "the deletion mark was carried out";
    ASSERT_EQ(server.count(2), 1u);
    EXPECT_TRUE(HasFlag(server[2], "\\Flagged")) << server[2];
    ASSERT_EQ(folder->GetMessageStatus(32, id(two), 0, &status), S_OK);
    EXPECT_EQ(status, MSGSTATUS_REMOTE_DOWNLOAD) << "waits for the message to be fetched";
    // Clearing with the same mask reports the download mark as the previous status.
    ASSERT_EQ(folder->SetMessageStatus(32, id(two), 0, both, &old), S_OK);
    EXPECT_EQ(old, MSGSTATUS_REMOTE_DOWNLOAD);
    ASSERT_EQ(folder->GetMessageStatus(32, id(two), 0, &status), S_OK);
    EXPECT_EQ(status, 0u);
    std::string junk(32, '\0');
    EXPECT_EQ(folder->GetMessageStatus(32, reinterpret_cast<LPENTRYID>(junk.data()), 0, &status),
              MAPI_E_INVALID_ENTRYID);
}

// UidSetText sorts the UIDs, drops duplicates and joins consecutive runs into a:b ranges separated
// by commas, giving an empty string for none. For example, {3,1,2} gives "1:3" and {7,7,8} gives
// "7:8". The largest ULONG sorts last, with no wrap to 0.
TEST(UidSetTextTest, RunsAreJoined)
{
    struct Case {
        std::vector<ULONG> uids;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},           {{5}, "5"},
        {{3, 1, 2}, "1:3"}, {{1, 3, 4, 9}, "1,3:4,9"},
        {{7, 7, 8}, "7:8"}, {{4294967295u, 1}, "1,4294967295"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UidSetText(c.uids), c.text);
}

}  // namespace
}  // namespace tsrx::test
