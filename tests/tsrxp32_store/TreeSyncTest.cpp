// Tree synchronisation rows applied to a store's folders, without a server.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/TreeSync.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

// One TREESYNC row as the engine parses it.
struct TreeRow {
    // An empty mailbox, parent or class means the property is left out of the row. For example, an
    // empty parent gives a folder at the top.
    TreeRow(ULONG e, std::string i, std::string m = {}, std::string p = {}, std::string c = {})
        : event(e), ident(std::move(i)), mailbox(std::move(m)), parent(std::move(p)),
          cls(std::move(c))
    {
    }
    ULONG event;
    std::string ident, mailbox, parent, cls;
    // Owns the values the ImapRow points into.
    std::vector<SPropValue> props;
    // Rebuilds props on every call, so an ImapRow from an earlier call no longer points at valid
    // data. The values point into this row's strings, so the TreeRow must outlive the ImapRow. A
    // key row carries only the key, held in ident; every other row carries ident as the mailbox
    // id.
    ImapRow Row()
    {
        props = {LongValue(PR_IMAP_SYNC_EVENT, event)};
        if (event == IMAP_SYNC_KEY) {
            props.push_back(TextValue(PR_IMAP_SYNC_KEY, ident.c_str()));
        } else {
            props.push_back(TextValue(PR_IMAP_MAILBOX_ID, ident.c_str()));
            if (!mailbox.empty()) props.push_back(TextValue(PR_IMAP_MAILBOX, mailbox.c_str()));
            if (!parent.empty()) props.push_back(TextValue(PR_IMAP_PARENT_ID, parent.c_str()));
            if (!cls.empty()) props.push_back(TextValue(PR_CONTAINER_CLASS, cls.c_str()));
        }
        return ImapRow{IMAP_SYNC, static_cast<ULONG>(props.size()), props.data()};
    }
};

class TreeSyncTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        store_ = OpenStore();
        ASSERT_TRUE(store_);
        ASSERT_EQ(IpmSubtree(*store_, subtree_), S_OK);
    }
    // The rows are taken by value, and made points into those copies, so they stay alive through
    // ApplyTreeRows.
    HRESULT Apply(std::vector<TreeRow> rows)
    {
        std::vector<ImapRow> made;
        for (TreeRow& r : rows)
            made.push_back(r.Row());
        return ApplyTreeRows(*store_, made.data(), static_cast<ULONG>(made.size()));
    }
    // Every folder below the IPM subtree as "parent path/name" -> mailbox.
    std::map<std::string, std::string> Tree()
    {
        std::map<std::string, std::string> out;
        std::vector<FolderEntry> folders;
        EXPECT_EQ(ListFolders(*store_, subtree_, true, folders), S_OK);
        // Paths are built parent first, so this needs each folder to come after its parent. A
        // parent not seen yet gets an empty prefix through operator[]. Example: Projects gives
        // "Projects", and Launch, whose parent is Projects, gives "Projects/Launch".
        std::map<uint64_t, std::string> paths = {{subtree_, ""}};
        for (const FolderEntry& f : folders) {
            uint16_t type = 0;
            uint64_t parent = 0;
            EXPECT_EQ(store_->Cache().ObjectInfo(f.id, type, parent), S_OK);
            std::string path = paths[parent] + (paths[parent].empty() ? "" : "/") +
                               host::Utf16ToUtf8(FolderName(*store_, f.id));
            paths[f.id] = path;
            out[path] = FolderMailbox(f.props);
        }
        return out;
    }
    // The tree's sync key is stored on the subtree, and "(none)" means no key row has been
    // applied.
    std::string Token()
    {
        PropArray props;
        EXPECT_EQ(store_->ObjectProps(subtree_, props), S_OK);
        const SPropValue* key = props.Find(PR_IMAP_SYNC_KEY);
        return key ? key->Value.lpszA : "(none)";
    }

    StorePtr store_;
    uint64_t subtree_ = 0;
};

TEST_F(TreeSyncTest, AFullTreeBuildsFoldersUnderTheirParentsAndKeepsTheInbox)
{
    ASSERT_EQ(Apply({{IMAP_SYNC_CREATE, "1", "~alice/INBOX", "", ""},
                     {IMAP_SYNC_CREATE, "2", "~alice/Projects", "", ""},
                     {IMAP_SYNC_CREATE, "3", "~alice/Projects/Launch", "2", ""},
                     // An unknown parent puts the folder at the top.
                     {IMAP_SYNC_CREATE, "4", "~alice/Orphan", "99", ""},
                     {IMAP_SYNC_CREATE, "5", "~alice/B&APw-cher", "", "IPF.Contact"},
                     {IMAP_SYNC_KEY, "17"}}),
              S_OK);
    // Mailbox id 1 reuses the existing Inbox. Outbox is local, with an empty mailbox. Orphan's
    // unknown parent 99 puts it at the top. The encoded mailbox name becomes the display name
    // shown here.
    std::map<std::string, std::string> expected = {
        {"Inbox", "~alice/INBOX"},  // the existing Inbox, not a second one
        {"Outbox", ""},
        {"Projects", "~alice/Projects"},
        {"Projects/Launch", "~alice/Projects/Launch"},
        {"Orphan", "~alice/Orphan"},
        {"B\xC3\xBC"
         "cher",
         "~alice/B&APw-cher"},
    };
    EXPECT_EQ(Tree(), expected);
    EXPECT_EQ(Token(), "17");
    uint64_t contacts = 0;
    ASSERT_EQ(store_->FindChildFolder(subtree_, u"B\u00FCcher", contacts), S_OK);
    PropArray props;
    ASSERT_EQ(store_->ObjectProps(contacts, props), S_OK);
    ASSERT_TRUE(props.Find(PR_CONTAINER_CLASS));
    EXPECT_STREQ(props.Find(PR_CONTAINER_CLASS)->Value.lpszA, "IPF.Contact");
    ASSERT_TRUE(props.Find(PR_IMAP_MAILBOX_ID));
    // The mailbox id is kept as text on the folder.
    EXPECT_STREQ(props.Find(PR_IMAP_MAILBOX_ID)->Value.lpszA, "5");
}

TEST_F(TreeSyncTest, IncrementalRowsRenameDeleteAndIgnoreUnknownIdentifiers)
{
    ASSERT_EQ(Apply({{IMAP_SYNC_CREATE, "2", "~alice/Projects", "", ""},
                     {IMAP_SYNC_CREATE, "3", "~alice/Projects/Launch", "2", ""},
                     {IMAP_SYNC_CREATE, "6", "~alice/Old", "", ""},
                     {IMAP_SYNC_CREATE, "7", "~alice/Old/Deep", "6", ""},
                     {IMAP_SYNC_KEY, "5"}}),
              S_OK);
    // The cache's write counter before the repeat, to show that an unchanged tree costs nothing.
    uint64_t writes = store_->Cache().Writes();
    // The same tree again changes nothing, so costs no writes.
    ASSERT_EQ(Apply({{IMAP_SYNC_CREATE, "2", "~alice/Projects", "", ""}, {IMAP_SYNC_KEY, "5"}}),
              S_OK);
    EXPECT_EQ(store_->Cache().Writes(), writes);

    // A move under a folder's own subfolder would cut the branch off.
    ASSERT_EQ(Apply({{IMAP_SYNC_RENAME, "6", "~alice/Old/Deep/Old", "7", ""}}), S_OK);
    EXPECT_EQ(Tree().count("Old/Deep"), 1u);

    // Ids 42 and 43 are unknown and change nothing. Deleting 6 removes Old together with Deep
    // below it.
    ASSERT_EQ(Apply({{IMAP_SYNC_RENAME, "3", "~alice/Projects/Liftoff", "2", ""},
                     {IMAP_SYNC_RENAME, "42", "~alice/Ghost", "", ""},
                     {IMAP_SYNC_DELETE, "6"},
                     {IMAP_SYNC_DELETE, "43"},
                     {IMAP_SYNC_KEY, "9"}}),
              S_OK);
    std::map<std::string, std::string> expected = {
        {"Inbox", "~alice/INBOX"},
        {"Outbox", ""},
        {"Projects", "~alice/Projects"},
        {"Projects/Liftoff", "~alice/Projects/Liftoff"},
    };
    EXPECT_EQ(Tree(), expected);
    EXPECT_EQ(Token(), "9");

    // A new parent moves the folder, with what lies below it.
    uint64_t liftoff = 0;
    // liftoff first holds the Projects id, then the Liftoff id found under it.
    ASSERT_EQ(store_->FindChildFolder(subtree_, u"Projects", liftoff), S_OK);
    ASSERT_EQ(store_->FindChildFolder(liftoff, u"Liftoff", liftoff), S_OK);
    // Creates 8 under 3 and 9 at the top, then moves 3 under 9. Notes goes along with 3 and keeps
    // 3 as its parent in the last row.
    ASSERT_EQ(Apply({{IMAP_SYNC_CREATE, "8", "~alice/Projects/Liftoff/Notes", "3", ""},
                     {IMAP_SYNC_CREATE, "9", "~alice/Archive", "", ""},
                     {IMAP_SYNC_RENAME, "3", "~alice/Archive/Liftoff", "9", ""},
                     {IMAP_SYNC_RENAME, "8", "~alice/Archive/Liftoff/Notes", "3", ""}}),
              S_OK);
    expected.erase("Projects/Liftoff");
    expected["Archive"] = "~alice/Archive";
    expected["Archive/Liftoff"] = "~alice/Archive/Liftoff";
    expected["Archive/Liftoff/Notes"] = "~alice/Archive/Liftoff/Notes";
    EXPECT_EQ(Tree(), expected);
    uint64_t archive = 0, moved = 0;
    ASSERT_EQ(store_->FindChildFolder(subtree_, u"Archive", archive), S_OK);
    ASSERT_EQ(store_->FindChildFolder(archive, u"Liftoff", moved), S_OK);
    EXPECT_EQ(moved, liftoff) << "the same record, moved";
}

TEST_F(TreeSyncTest, NamesMapToMailboxLevelsBothWays)
{
    struct Case {
        std::u16string name;
        const char* level;  // null: no mailbox level
    };
    // Names containing "/", names starting with "~", an empty name and a lone high surrogate have
    // no level. "&" is written as "&-".
    const Case cases[] = {
        {u"Projects", "Projects"},
        {u"B\u00FCcher", "B&APw-cher"},
        {u"Tom & Jerry", "Tom &- Jerry"},
        {u"\u65E5\u672C\u8A9E", "&ZeVnLIqe-"},
        {u"a/b", nullptr},
        {u"~home", nullptr},
        {u"", nullptr},
        {std::u16string(1, char16_t(0xD800)), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(host::Utf16ToUtf8(c.name));
        std::string level;
        EXPECT_EQ(EncodeMailboxLevel(c.name, level), c.level != nullptr);
        if (!c.level) continue;
        EXPECT_EQ(level, c.level);
        // Round trip: decoding the level under a home and parent prefix gives back the original
        // name.
        EXPECT_EQ(MailboxDisplayName("~alice/Top/" + level), c.name);
    }
}

}  // namespace
}  // namespace tsrx::test
