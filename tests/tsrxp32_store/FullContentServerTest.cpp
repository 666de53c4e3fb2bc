// Folders whose messages come whole during synchronisation, against
// tsrx-refserver: the content goes through the MIME reader into the
// records; mail folders keep headers only unless the settings ask.
#include <gtest/gtest.h>

#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/MessageChanges.h"
#include "tsrxp32_store/ServerStoreTest.h"

namespace tsrx::test {
namespace {

class FullContentServerTest : public ServerStoreTest {
protected:
    // How many of the folder's cached messages have a body: plain, HTML or
    // RTF.
    size_t WithBody(uint64_t folder)
    {
        std::vector<uint64_t> ids;
        EXPECT_EQ(Store().Cache().Children(folder, kMessageRecordType, ids), S_OK);
        size_t n = 0;
        for (uint64_t id : ids) {
            PropArray props;
            EXPECT_EQ(Store().Cache().ReadProps(id, props), S_OK);
            const SPropValue* body = props.Find(0x1000001F);
            n += (body && body->Value.lpszW && body->Value.lpszW[0]) || props.Find(0x10130102) ||
                 props.Find(0x10090102);
        }
        return n;
    }
};

TEST_F(FullContentServerTest, MessagesComeWholeWhenTheSettingsAskAndInOtherFolders)
{
    uint64_t inbox = Child(subtree_, u"Inbox");
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    EXPECT_EQ(WithBody(inbox), 0u) << "mail folders keep headers";

    // Asked for: a fresh fill brings the content.
    SetSetting(PR_TSRX_FULL_CONTENT, true);
    SPropValue empty = TextValue(PR_IMAP_SYNC_KEY, "");
    ASSERT_EQ(RemoveFolder(Store(), inbox, FolderRemoval::Messages), S_OK);
    ASSERT_EQ(Store().SetObjectProps(inbox, 1, &empty, false), S_OK);
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    EXPECT_EQ(WithBody(inbox), 7u);

    // A folder of another class takes it without the setting.
    SetSetting(PR_TSRX_FULL_CONTENT, false);
    uint64_t notes = Child(subtree_, u"Notes");
    auto client = Other();
    const std::string note = "Subject: Note\r\nFrom: a@example.com\r\n\r\nRemember this\r\n";
    ExpectOk(client->Command("a", "APPEND \"~alice/Notes\" () {" + std::to_string(note.size()) +
                                      "+}\r\n" + note),
             "a");
    ASSERT_EQ(SyncFolderContents(Store(), notes), S_OK);
    EXPECT_EQ(WithBody(notes), 2u) << "the sample's note and the new one";
}

}  // namespace
}  // namespace tsrx::test
