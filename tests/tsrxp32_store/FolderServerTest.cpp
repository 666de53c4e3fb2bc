// The folder tree of the sample account against tsrx-refserver: built at
// the first logon, following another session's changes at the next tree
// synchronisation, and changed through the folder objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/Folder.h"
#include "mapi/tsrxp32/store/TreeSync.h"
#include "tsrxp32_store/ServerStoreTest.h"

namespace tsrx::test {
namespace {

class FolderServerTest : public ServerStoreTest {
protected:
    // The server's mailboxes of alice, as LIST names them.
    std::vector<std::string> ServerMailboxes()
    {
        std::vector<std::string> names;
        for (const std::string& line : Other()->Command("l", "LIST \"\" \"*\"")) {
            size_t quote = line.rfind("\"", line.size() - 2);
            if (line.rfind("* LIST", 0) == 0 && quote != std::string::npos)
                names.push_back(line.substr(quote + 1, line.size() - quote - 2));
        }
        return names;
    }
    static bool Has(const std::vector<std::string>& names, const std::string& name)
    {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // Display path -> mailbox name of every folder below the IPM subtree,
    // read through the hierarchy table with its depth.
    std::map<std::string, std::string> TableTree()
    {
        std::map<std::string, std::string> out;
        host::ComPtr<IMAPIFolder> subtree = Open(subtree_);
        if (!subtree) return out;
        host::ComPtr<IMAPITable> table;
        EXPECT_EQ(subtree->GetHierarchyTable(CONVENIENT_DEPTH, table.Out()), S_OK);
        SizedSPropTagArray<5> cols{
            5, {PR_DISPLAY_NAME_W, PR_DEPTH, PR_IMAP_MAILBOX, PR_PARENT_ENTRYID, PR_ENTRYID}};
        EXPECT_EQ(table->SetColumns(cols.get(), 0), S_OK);
        LPSRowSet rows = nullptr;
        EXPECT_EQ(table->QueryRows(1000, 0, &rows), S_OK);
        std::map<std::string, std::string> pathOf;  // entry id -> path
        pathOf[Store().EntryIdOf(subtree_)] = "";
        // Rows come in the table's order, not parents first: resolve paths
        // in as many passes as the tree is deep.
        std::vector<const SRow*> pending;
        for (ULONG i = 0; rows && i < rows->cRows; ++i)
            pending.push_back(&rows->aRow[i]);
        for (int pass = 0; pass < 8 && !pending.empty(); ++pass) {
            std::vector<const SRow*> later;
            for (const SRow* row : pending) {
                const SPropValue* p = row->lpProps;
                std::string parent(reinterpret_cast<char*>(p[3].Value.bin.lpb), p[3].Value.bin.cb);
                auto at = pathOf.find(parent);
                if (at == pathOf.end()) {
                    later.push_back(row);
                    continue;
                }
                std::string path = at->second + (at->second.empty() ? "" : "/") +
                                   host::Utf16ToUtf8(p[0].Value.lpszW);
                size_t depth = std::count(path.begin(), path.end(), '/');
                EXPECT_EQ(p[1].Value.ul, depth) << path;
                out[path] = PROP_TYPE(p[2].ulPropTag) == PT_ERROR ? "" : p[2].Value.lpszA;
                pathOf[std::string(reinterpret_cast<char*>(p[4].Value.bin.lpb),
                                   p[4].Value.bin.cb)] = path;
            }
            pending = later;
        }
        EXPECT_TRUE(pending.empty());
        FreeProws(rows);
        return out;
    }
};

TEST_F(FolderServerTest, TheFirstLogonBuildsTheTreeFromTheServersMailboxes)
{
    std::map<std::string, std::string> tree = TableTree();
    std::map<std::string, std::string> expected = {
        {"Inbox", "~alice/INBOX"},
        {"Outbox", ""},
        {"Sent Items", "~alice/Sent Items"},
        {"Drafts", "~alice/Drafts"},
        {"Deleted Items", "~alice/Deleted Items"},
        {"Calendar", "~alice/Calendar"},
        {"Contacts", "~alice/Contacts"},
        {"Tasks", "~alice/Tasks"},
        {"Notes", "~alice/Notes"},
        {"Journal", "~alice/Journal"},
        {"Projects", "~alice/Projects"},
        {"Projects/Launch", "~alice/Projects/Launch"},
    };
    EXPECT_EQ(tree, expected);
    // Classes and attributes come with the tree; the default class is not kept.
    struct Case {
        std::u16string name;
        ULONG tag;
        const char* value;  // null: absent
    };
    const Case cases[] = {
        {u"Journal", PR_CONTAINER_CLASS, "IPF.Journal"},
        {u"Calendar", PR_CONTAINER_CLASS, "IPF.Appointment"},
        {u"Projects", PR_CONTAINER_CLASS, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(host::Utf16ToUtf8(c.name));
        uint64_t id = Child(subtree_, c.name);
        ASSERT_NE(id, 0u);
        host::ComPtr<IMAPIFolder> folder = Open(id);
        LPSPropValue v = nullptr;
        HRESULT hr = HrGetOneProp(folder.Get(), c.tag, &v);
        if (!c.value) {
            EXPECT_NE(hr, S_OK);
        } else {
            ASSERT_EQ(hr, S_OK);
            EXPECT_STREQ(v->Value.lpszA, c.value);
        }
        MAPIFreeBuffer(v);
    }
    uint64_t launch = Child(Child(subtree_, u"Projects"), u"Launch");
    ASSERT_NE(launch, 0u);
    host::ComPtr<IMAPIFolder> folder = Open(launch);
    EXPECT_EQ(StoreBinary(folder.Get(), PR_PARENT_ENTRYID),
              Store().EntryIdOf(Child(subtree_, u"Projects")));
    EXPECT_EQ(StoreLong(folder.Get(), PR_OBJECT_TYPE), MAPI_FOLDER);
}

TEST_F(FolderServerTest, AnotherSessionsChangesShowAfterTheNextTreeSync)
{
    auto other = Other();
    ExpectOk(other->Command("c1", "CREATE \"~alice/Reports\""), "c1");
    ExpectOk(other->Command("c2", "CREATE \"~alice/Reports/2026\""), "c2");
    ExpectOk(other->Command("c3", "RENAME \"~alice/Projects/Launch\" \"~alice/Projects/Liftoff\""),
             "c3");
    ExpectOk(other->Command("c4", "DELETE \"~alice/Journal\""), "c4");
    uint64_t projects = Child(subtree_, u"Projects");
    uint64_t launch = Child(projects, u"Launch");
    ASSERT_NE(launch, 0u);
    // Nothing changes before the tree is synchronised.
    EXPECT_NE(Child(subtree_, u"Journal"), 0u);

    ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
    std::map<std::string, std::string> tree = TableTree();
    EXPECT_EQ(tree.count("Journal"), 0u);
    EXPECT_EQ(tree["Reports"], "~alice/Reports");
    EXPECT_EQ(tree["Reports/2026"], "~alice/Reports/2026");
    EXPECT_EQ(tree.count("Projects/Launch"), 0u);
    EXPECT_EQ(tree["Projects/Liftoff"], "~alice/Projects/Liftoff");
    // A rename keeps the folder: the same record under its new name.
    EXPECT_EQ(Child(projects, u"Liftoff"), launch);

    // A second run with nothing new writes nothing.
    uint64_t writes = Store().Cache().Writes();
    ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
    EXPECT_EQ(Store().Cache().Writes(), writes);
}

TEST_F(FolderServerTest, AnUnknownTokenFallsBackToAFullTreeNextTime)
{
    SPropValue bad = TextValue(PR_IMAP_SYNC_KEY, "999999");
    ASSERT_EQ(Store().SetObjectProps(subtree_, 1, &bad, false), S_OK);
    EXPECT_NE(SyncFolderTree(Store(), 0), S_OK);
    PropArray props;
    ASSERT_EQ(Store().ObjectProps(subtree_, props), S_OK);
    ASSERT_TRUE(props.Find(PR_IMAP_SYNC_KEY));
    EXPECT_STREQ(props.Find(PR_IMAP_SYNC_KEY)->Value.lpszA, "");
    ExpectOk(Other()->Command("c1", "CREATE \"~alice/Later\""), "c1");
    ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
    EXPECT_NE(Child(subtree_, u"Later"), 0u);
    EXPECT_EQ(TableTree().size(), 13u) << "the full tree again, nothing doubled";
}

TEST_F(FolderServerTest, CreateRenameAndDeleteReachTheServerInModifiedUtf7)
{
    host::ComPtr<IMAPIFolder> top = Open(subtree_);
    host::ComPtr<IMAPIFolder> books, deep;
    std::u16string name = u"B\u00FCcher";
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC_TYPE, reinterpret_cast<LPTSTR>(name.data()), nullptr,
                                nullptr, MAPI_UNICODE, books.Out()),
              S_OK);
    ASSERT_EQ(books->CreateFolder(FOLDER_GENERIC_TYPE, const_cast<char*>("Tom & Jerry"), nullptr,
                                  nullptr, 0, deep.Out()),
              S_OK);
    std::vector<std::string> names = ServerMailboxes();
    EXPECT_TRUE(Has(names, "~alice/B&APw-cher") || Has(names, "B&APw-cher"));
    EXPECT_TRUE(Has(names, "~alice/B&APw-cher/Tom &- Jerry") ||
                Has(names, "B&APw-cher/Tom &- Jerry"));

    // The tree synchronisation that follows finds the folders it already has.
    ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
    std::map<std::string, std::string> tree = TableTree();
    EXPECT_EQ(tree["B\xC3\xBC"
                   "cher"],
              "~alice/B&APw-cher");
    EXPECT_EQ(tree["B\xC3\xBC"
                   "cher/Tom & Jerry"],
              "~alice/B&APw-cher/Tom &- Jerry");
    EXPECT_EQ(tree.size(), 14u);

    // A rename through the display name renames the mailbox and its children.
    std::u16string renamed = u"\u65E5\u672C";
    SPropValue v{};
    v.ulPropTag = PR_DISPLAY_NAME_W;
    v.Value.lpszW = renamed.data();
    ASSERT_EQ(books->SetProps(1, &v, nullptr), S_OK);
    names = ServerMailboxes();
    EXPECT_FALSE(Has(names, "~alice/B&APw-cher") || Has(names, "B&APw-cher"));
    EXPECT_TRUE(Has(names, "~alice/&ZeVnLA-/Tom &- Jerry") || Has(names, "&ZeVnLA-/Tom &- Jerry"));
    ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
    tree = TableTree();
    EXPECT_EQ(tree["\xE6\x97\xA5\xE6\x9C\xAC"], "~alice/&ZeVnLA-");
    EXPECT_EQ(tree["\xE6\x97\xA5\xE6\x9C\xAC/Tom & Jerry"], "~alice/&ZeVnLA-/Tom &- Jerry");
    EXPECT_EQ(tree.size(), 14u);

    // Deleting needs DEL_FOLDERS while subfolders exist; then both go,
    // on the server and in the store.
    std::string id = StoreBinary(books.Get(), PR_ENTRYID);
    books.Reset();
    deep.Reset();
    EXPECT_EQ(top->DeleteFolder(static_cast<ULONG>(id.size()),
                                reinterpret_cast<LPENTRYID>(id.data()), 0, nullptr, 0),
              MAPI_E_HAS_FOLDERS);
    ASSERT_EQ(top->DeleteFolder(static_cast<ULONG>(id.size()),
                                reinterpret_cast<LPENTRYID>(id.data()), 0, nullptr,
                                DEL_FOLDERS | DEL_MESSAGES),
              S_OK);
    names = ServerMailboxes();
    for (const std::string& n : names)
        EXPECT_EQ(n.find("ZeVnLA"), std::string::npos) << n;
    EXPECT_EQ(TableTree().size(), 12u);
    ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
    EXPECT_EQ(TableTree().size(), 12u);
}

TEST_F(FolderServerTest, CreateFolderRefusesWhatItCannotMakeAndSendsNothingForLocalNames)
{
    host::ComPtr<IMAPIFolder> top = Open(subtree_);
    CImapXP* session = Store().Session();
    struct Case {
        const char* name;
        ULONG type, flags;
        HRESULT result;
        bool sends;
    };
    const Case cases[] = {
        {"a/b", FOLDER_GENERIC_TYPE, 0, MAPI_E_BAD_VALUE, false},
        {"Projects", FOLDER_GENERIC_TYPE, 0, MAPI_E_COLLISION, false},
        {"projects", FOLDER_GENERIC_TYPE, OPEN_IF_EXISTS, S_OK, false},
        {"~MAPISP(Internal)", FOLDER_GENERIC_TYPE, 0, S_OK, false},
        {"Searching", 2, 0, E_ACCESSDENIED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG before = session->TagCounter();
        host::ComPtr<IMAPIFolder> made;
        EXPECT_EQ(top->CreateFolder(c.type, const_cast<char*>(c.name), nullptr, nullptr, c.flags,
                                    made.Out()),
                  c.result);
        EXPECT_EQ(session->TagCounter() != before, c.sends);
        EXPECT_EQ(made.Get() != nullptr, c.result == S_OK);
    }
    EXPECT_FALSE(Has(ServerMailboxes(), "~alice/Searching"));
    // The local folder is in the store, and a later tree leaves it alone.
    ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
    std::map<std::string, std::string> tree = TableTree();
    ASSERT_EQ(tree.count("~MAPISP(Internal)"), 1u);
    EXPECT_EQ(tree["~MAPISP(Internal)"], "");
}

TEST_F(FolderServerTest, SettingAFoldersClassSendsTheServersNameForIt)
{
    uint64_t projects = Child(subtree_, u"Projects");
    host::ComPtr<IMAPIFolder> folder = Open(projects);
    auto serverClass = [&] {
        for (const std::string& line :
             Other()->Command("l", "LIST (CLASS) \"\" \"~alice/Projects\""))
            if (line.rfind("* LIST", 0) == 0) return line;
        return std::string();
    };
    struct Case {
        const char* cls;
        const char* onServer;
    };
    const Case cases[] = {{"IPF.Task", "IPF.Task"}, {"IPF.Note", "default"}, {"", "default"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        SPropValue v = TextValue(PR_CONTAINER_CLASS, c.cls);
        ASSERT_EQ(folder->SetProps(1, &v, nullptr), S_OK);
        std::string line = serverClass();
        EXPECT_NE(line.find(std::string("\"") + c.onServer + "\""), std::string::npos) << line;
    }
}

TEST_F(FolderServerTest, ContentsFollowTheMailboxThroughSyncRoundsAndChanges)
{
    uint64_t inbox = Child(subtree_, u"Inbox");
    ASSERT_NE(inbox, 0u);
    host::ComPtr<IMAPIFolder> folder = Open(inbox);
    EXPECT_TRUE(Contents(folder.Get()).empty()) << "nothing cached before the first sync";
    ULONG before = Store().Session()->TagCounter();
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    EXPECT_GE(Store().Session()->TagCounter() - before, 4u) << "SELECT and three SYNC rounds";
    auto contents = Contents(folder.Get());
    ASSERT_EQ(contents.size(), 7u);
    EXPECT_EQ(contents[1].second & MSGFLAG_READ, MSGFLAG_READ);
    EXPECT_EQ(contents[2].second & MSGFLAG_READ, 0u);
    for (const auto& [uid, item] : contents)
        EXPECT_FALSE(item.first.empty()) << "subject of " << uid;
    EXPECT_EQ(StoreLong(folder.Get(), PR_CONTENT_COUNT), 7u);
    EXPECT_EQ(StoreLong(folder.Get(), PR_CONTENT_UNREAD), 5u);

    // Another session appends, reads and erases.
    auto other = Other();
    ExpectOk(other->Command("s", "SELECT \"~alice/INBOX\""), "s");
    const std::string mail = "Subject: Later\r\nFrom: b@example.com\r\n\r\nHello\r\n";
    ExpectOk(other->Command("a", "APPEND \"~alice/INBOX\" () {" + std::to_string(mail.size()) +
                                     "+}\r\n" + mail),
             "a");
    ExpectOk(other->Command("f", "UID STORE 2 +FLAGS (\\Seen)"), "f");
    ExpectOk(other->Command("d", "UID STORE 3 +FLAGS (\\Deleted)"), "d");
    ExpectOk(other->Command("e", "EXPUNGE"), "e");
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    contents = Contents(folder.Get());
    EXPECT_EQ(contents.size(), 7u);
    EXPECT_EQ(contents.count(3), 0u);
    EXPECT_EQ(contents[2].second & MSGFLAG_READ, MSGFLAG_READ);
    ASSERT_EQ(contents.count(8), 1u);
    EXPECT_EQ(contents[8].first, "Later");
    EXPECT_EQ(StoreLong(folder.Get(), PR_CONTENT_COUNT), 7u);
    EXPECT_EQ(StoreLong(folder.Get(), PR_CONTENT_UNREAD), 4u);

    // In step: another round writes nothing.
    uint64_t writes = Store().Cache().Writes();
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    EXPECT_EQ(Store().Cache().Writes(), writes);
}

TEST_F(FolderServerTest, AKeyTheServerNoLongerKnowsRefillsTheFolder)
{
    uint64_t inbox = Child(subtree_, u"Inbox");
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    SPropValue bad = TextValue(PR_IMAP_SYNC_KEY, "1.999999");
    ASSERT_EQ(Store().SetObjectProps(inbox, 1, &bad, false), S_OK);
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    host::ComPtr<IMAPIFolder> folder = Open(inbox);
    EXPECT_EQ(Contents(folder.Get()).size(), 7u) << "refilled, nothing doubled";
}

TEST_F(FolderServerTest, AFullTreeSyncKeepsTheInboxMessagesAndDropsTheOthers)
{
    uint64_t inbox = Child(subtree_, u"Inbox");
    uint64_t launch = Child(Child(subtree_, u"Projects"), u"Launch");
    ASSERT_EQ(SyncFolderContents(Store(), inbox), S_OK);
    ASSERT_EQ(SyncFolderContents(Store(), launch), S_OK);
    ASSERT_EQ(Contents(Open(launch).Get()).size(), 1u);
    // An incremental tree leaves every folder's messages alone.
    ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
    EXPECT_EQ(Contents(Open(launch).Get()).size(), 1u);
    SPropValue empty = TextValue(PR_IMAP_SYNC_KEY, "");
    ASSERT_EQ(Store().SetObjectProps(subtree_, 1, &empty, false), S_OK);
    ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
    EXPECT_EQ(Contents(Open(inbox).Get()).size(), 7u);
    EXPECT_TRUE(Contents(Open(launch).Get()).empty());
    EXPECT_EQ(StoreLong(Open(launch).Get(), PR_CONTENT_COUNT), 0u);
    EXPECT_EQ(TableTree().size(), 12u);
    // The dropped messages come back with the folder's next synchronisation.
    ASSERT_EQ(SyncFolderContents(Store(), launch), S_OK);
    EXPECT_EQ(Contents(Open(launch).Get()).size(), 1u);
}

TEST_F(FolderServerTest, AFolderMovedByAnotherSessionMovesWithItsSubfolders)
{
    uint64_t projects = Child(subtree_, u"Projects");
    uint64_t launch = Child(projects, u"Launch");
    auto other = Other();
    ExpectOk(other->Command("c1", "CREATE \"~alice/Archive\""), "c1");
    ExpectOk(other->Command("c2", "RENAME \"~alice/Projects\" \"~alice/Archive/Old Projects\""),
             "c2");
    ASSERT_EQ(SyncFolderTree(Store(), 0), S_OK);
    std::map<std::string, std::string> tree = TableTree();
    EXPECT_EQ(tree.count("Projects"), 0u);
    EXPECT_EQ(tree["Archive/Old Projects"], "~alice/Archive/Old Projects");
    EXPECT_EQ(tree["Archive/Old Projects/Launch"], "~alice/Archive/Old Projects/Launch");
    uint64_t archive = Child(subtree_, u"Archive");
    EXPECT_EQ(Child(archive, u"Old Projects"), projects);
    EXPECT_EQ(Child(projects, u"Launch"), launch);
}

}  // namespace
}  // namespace tsrx::test
