// Moving folders against tsrx-refserver: the move is made on the server
// and the cache follows its rename events, subfolders and messages along.
#include <gtest/gtest.h>

#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/Folder.h"
#include "tsrxp32_store/ServerStoreTest.h"

namespace tsrx::test {
namespace {

class FolderMoveServerTest : public ServerStoreTest {
protected:
    HRESULT Move(uint64_t parent, uint64_t folder, uint64_t target, const char16_t* name = nullptr)
    {
        std::string entry = Store().EntryIdOf(folder);
        return Open(parent)->CopyFolder(
            static_cast<ULONG>(entry.size()), reinterpret_cast<LPENTRYID>(entry.data()), nullptr,
            Open(target).Get(), reinterpret_cast<LPTSTR>(const_cast<char16_t*>(name)), 0, nullptr,
            FOLDER_MOVE | (name ? MAPI_UNICODE : 0));
    }
    bool ServerHas(const std::string& mailbox)
    {
        auto lines = Other()->Command("l", "LIST \"\" \"" + mailbox + "\"");
        return lines.size() == 2;
    }
};

TEST_F(FolderMoveServerTest, AMovedFolderTakesItsSubfoldersAndMessagesAlong)
{
    uint64_t projects = Child(subtree_, u"Projects"), inbox = Child(subtree_, u"Inbox");
    uint64_t launch = Child(projects, u"Launch");
    ASSERT_EQ(SyncFolderContents(Store(), launch), S_OK);
    ASSERT_EQ(Move(subtree_, projects, inbox, u"Work"), S_OK);
    EXPECT_TRUE(ServerHas("~alice/INBOX/Work/Launch"));
    EXPECT_FALSE(ServerHas("~alice/Projects"));
    // The same records, now below the Inbox under the new name.
    EXPECT_EQ(Child(inbox, u"Work"), projects);
    EXPECT_EQ(Child(projects, u"Launch"), launch);
    EXPECT_EQ(Child(subtree_, u"Projects"), 0u);
    EXPECT_EQ(Contents(Open(launch).Get()).size(), 1u);
    PropArray props;
    ASSERT_EQ(Store().ObjectProps(launch, props), S_OK);
    EXPECT_EQ(FolderMailbox(props), "~alice/INBOX/Work/Launch");
}

TEST_F(FolderMoveServerTest, ACopyIsMadeThroughTheSupportObjectAsANewServerFolder)
{
    uint64_t journal = Child(subtree_, u"Journal"), projects = Child(subtree_, u"Projects");
    std::string entry = Store().EntryIdOf(journal);
    ASSERT_EQ(Open(subtree_)->CopyFolder(static_cast<ULONG>(entry.size()),
                                         reinterpret_cast<LPENTRYID>(entry.data()), nullptr,
                                         Open(projects).Get(), nullptr, 0, nullptr, 0),
              S_OK);
    EXPECT_TRUE(ServerHas("~alice/Projects/Journal"));
    EXPECT_TRUE(ServerHas("~alice/Journal")) << "the original stays";
    EXPECT_NE(Child(projects, u"Journal"), 0u);
}

TEST_F(FolderMoveServerTest, MovesThatCannotBeAreRefused)
{
    uint64_t projects = Child(subtree_, u"Projects"), inbox = Child(subtree_, u"Inbox");
    uint64_t launch = Child(projects, u"Launch"), outbox = Child(subtree_, u"Outbox");
    struct Case {
        const char* name;
        uint64_t parent, folder, target;
        const char16_t* newName;
        HRESULT expected;
    };
    const Case cases[] = {
        {"into itself", subtree_, projects, projects, nullptr, MAPI_E_FOLDER_CYCLE},
        {"below itself", subtree_, projects, launch, nullptr, MAPI_E_FOLDER_CYCLE},
        {"onto a taken name", projects, launch, subtree_, u"Projects", MAPI_E_COLLISION},
        {"a local folder", subtree_, outbox, inbox, nullptr, MAPI_E_NOT_FOUND},
        {"not a child", subtree_, launch, inbox, nullptr, MAPI_E_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Move(c.parent, c.folder, c.target, c.newName), c.expected);
    }
    EXPECT_TRUE(ServerHas("~alice/Projects/Launch")) << "nothing moved";
}

}  // namespace
}  // namespace tsrx::test
