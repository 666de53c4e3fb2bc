// Logons of the sample account against tsrx-refserver on a loopback port.
#include <gtest/gtest.h>

#include "mapi/host/MapiSession.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/session/ProviderSections.h"
#include "mapi/tsrxp32/store/OpenStores.h"
#include "mapi/tsrxp32/store/StoreService.h"
#include "support/AccountSection.h"
#include "support/ServerProcess.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

// Before each test this fixture starts a server process in an isolated home, points an account
// section at the server's plain port with the sample credentials, and configures the store service
// in that account's profile. TearDown drops the session and expects no open store to remain.
class LogonServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registers the store provider module first; MapiSessionTest shows that a logon naming a
        // module nobody registered fails with MAPI_E_NOT_FOUND.
        RegisterStoreModule();
        server_ = std::make_unique<ServerProcess>(home_.Path());
        // A zero port leaves nothing to connect to, so SetUp stops here and the test body does not
        // run.
        ASSERT_NE(server_->plain, 0);
        account_ = std::make_unique<AccountSection>("server-test", kAccountSection);
        account_->PointAt("127.0.0.1", server_->plain, "alice", "tsrx-demo-password");
        ASSERT_EQ(ConfigureStoreService(*account_->Profile()), S_OK);
    }
    void TearDown() override
    {
        // The session is dropped first so that the stores it holds are released before they are
        // counted.
        session_.reset();
        EXPECT_EQ(OpenStoreCount(), 0u);
    }

    // Logs the profile on; the commands its store's session sent.
    ULONG Logon(host::ComPtr<IMsgStore>& store)
    {
        // Logon may leave session_ empty on failure, so its error text is streamed only when a
        // session exists.
        EXPECT_EQ(host::CMapiSession::Logon(account_->Profile(), 0, session_), S_OK)
            << (session_ ? session_->LastErrorText() : "");
        // Returns 0 when the logon or the default store fails, which the callers' ASSERT_GT treats
        // as a failure.
        if (!session_ || session_->OpenDefaultStore(store.Out()) != S_OK) return 0;
        // The cast assumes the default store is this provider's CMsgStore.
        return static_cast<CMsgStore*>(store.Get())->Session()->TagCounter();
    }
    // Reads the binary entry identifier stored under tag, parses it against this store's Uid into
    // an object number and looks up that folder's name; an identifier that does not parse gives
    // "(none)".
    static std::u16string NameOf(IMsgStore* store, ULONG tag)
    {
        auto* s = static_cast<CMsgStore*>(store);
        std::string id = StoreBinary(store, tag);
        uint64_t object = 0;
        if (!ParseObjectEntryId(s->Uid(), id.data(), id.size(), object)) return u"(none)";
        return FolderName(*s, object);
    }

    // Declared first so it is destroyed last, after the session, account and server that work
    // inside its path.
    IsolatedHome home_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<AccountSection> account_;
    std::unique_ptr<host::CMapiSession> session_;
};

TEST_F(LogonServerTest, AFirstLogonMapsTheSpecialFoldersFromTheAccountsSettings)
{
    host::ComPtr<IMsgStore> store;
    ASSERT_GT(Logon(store), 0u);
    struct Case {
        ULONG tag;
        std::u16string folder;
        const char* cls;
    };
    // The settings asked for name no journal folder.
    EXPECT_EQ(NameOf(store.Get(), PR_IPM_JOURNAL_ENTRYID), u"(none)");
    // Each case gives a store property, the folder it should name and the expected container
    // class; a null class expects the folder to carry no PR_CONTAINER_CLASS, or an empty one.
    const Case cases[] = {
        {PR_IPM_SENTMAIL_ENTRYID, u"Sent Items", nullptr},
        {PR_IPM_WASTEBASKET_ENTRYID, u"Deleted Items", nullptr},
        {PR_IPM_DRAFTS_ENTRYID, u"Drafts", nullptr},
        {PR_IPM_APPOINTMENT_ENTRYID, u"Calendar", "IPF.Appointment"},
        {PR_IPM_CONTACT_ENTRYID, u"Contacts", "IPF.Contact"},
        {PR_IPM_NOTE_ENTRYID, u"Notes", "IPF.StickyNote"},
        {PR_IPM_TASK_ENTRYID, u"Tasks", "IPF.Task"},
    };
    auto* s = static_cast<CMsgStore*>(store.Get());
    PropArray root;
    // The root folder's properties are read once, before the loop, and each case looks up its own
    // tag in them.
    ASSERT_EQ(s->ObjectProps(s->RootFolder(), root), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(host::Utf16ToUtf8(c.folder));
        EXPECT_EQ(NameOf(store.Get(), c.tag), c.folder);
        // The root folder carries the same identifiers.
        const SPropValue* onRoot = root.Find(c.tag);
        ASSERT_TRUE(onRoot);
        // A byte-for-byte comparison of the root folder's copy with the store's own property.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(onRoot->Value.bin.lpb), onRoot->Value.bin.cb),
                  StoreBinary(store.Get(), c.tag));
        std::string id = StoreBinary(store.Get(), c.tag);
        uint64_t object = 0;
        ASSERT_TRUE(ParseObjectEntryId(s->Uid(), id.data(), id.size(), object));
        PropArray folder;
        ASSERT_EQ(s->ObjectProps(object, folder), S_OK);
        const SPropValue* cls = folder.Find(PR_CONTAINER_CLASS);
        EXPECT_EQ(cls ? std::string(cls->Value.lpszA) : "", c.cls ? c.cls : "");
        const SPropValue* mailbox = folder.Find(PR_IMAP_MAILBOX);
        ASSERT_TRUE(mailbox);
        // For example, the Sent Items case expects the mailbox "~alice/Sent Items".
        EXPECT_EQ(std::string(mailbox->Value.lpszA), "~alice/" + host::Utf16ToUtf8(c.folder));
    }
    // The identity from the settings lands in the store's profile section.
    host::ComPtr<IProfSect> section;
    // Opened without create, so a missing store provider section fails the assertion instead of
    // being made empty.
    ASSERT_EQ(account_->Profile()->OpenSection(kStoreProviderSection, false, section.Out()), S_OK);
    LPSPropValue organization = nullptr;
    ASSERT_EQ(HrGetOneProp(section.Get(), PR_IMAP_ORGANIZATION, &organization), S_OK);
    EXPECT_STREQ(organization->Value.lpszA, "Example Trading Ltd");
    MAPIFreeBuffer(organization);
    LPSPropValue address = nullptr;
    ASSERT_EQ(HrGetOneProp(section.Get(), PR_EMAIL_ADDRESS, &address), S_OK);
    // Only checks that the address contains the account name.
    EXPECT_NE(std::string(address->Value.lpszA).find("alice"), std::string::npos);
    MAPIFreeBuffer(address);
}

TEST_F(LogonServerTest, ASecondRunOpensTheCacheWithoutFurtherCommands)
{
    ULONG first = 0, second = 0;
    // Kept so the second run can show it opened the same cache rather than a new one.
    MAPIUID uid{};
    {
        host::ComPtr<IMsgStore> store;
        first = Logon(store);
        ASSERT_GT(first, 0u);
        uid = static_cast<CMsgStore*>(store.Get())->Uid();
        // The store is released before the session so that nothing holds it; the count check below
        // then proves the second logon must reopen the cache from disk.
        store.Reset();
        session_.reset();
    }
    ASSERT_EQ(OpenStoreCount(), 0u);
    host::ComPtr<IMsgStore> store;
    second = Logon(store);
    auto* s = static_cast<CMsgStore*>(store.Get());
    EXPECT_EQ(std::memcmp(s->Uid().ab, uid.ab, 16), 0) << "the same cache";
    // TagCounter counts the commands that the store's session sent, so equal counts mean the
    // second run sent no more than the first.
    EXPECT_EQ(second, first) << "login and settings again, nothing more";
    EXPECT_EQ(s->Cache().Writes(), 0u) << "the settings did not change: nothing to write";
    EXPECT_EQ(NameOf(store.Get(), PR_IPM_SENTMAIL_ENTRYID), u"Sent Items");
    std::vector<uint64_t> children;
    std::string subtree = StoreBinary(store.Get(), PR_IPM_SUBTREE_ENTRYID);
    uint64_t id = 0;
    ASSERT_TRUE(ParseObjectEntryId(s->Uid(), subtree.data(), subtree.size(), id));
    // Lists the folder records under the subtree's object number; folders created again on the
    // second run would push the count past 11.
    ASSERT_EQ(s->Cache().Children(id, kFolderRecordType, children), S_OK);
    EXPECT_EQ(children.size(), 11u)
        << "Inbox, Outbox and the account's nine other top mailboxes, made once";
}

TEST_F(LogonServerTest, AWrongPasswordFailsTheLogonWithTheServersText)
{
    // The password is changed in the profile before the logon reads it.
    account_->Set(PR_TSRX_PASSWORD, "wrong");
    EXPECT_NE(host::CMapiSession::Logon(account_->Profile(), 0, session_), S_OK);
    // The session object exists even after a failed logon, which is how its error text can be
    // read.
    ASSERT_TRUE(session_);
    EXPECT_FALSE(session_->LastErrorText().empty());
}

}  // namespace
}  // namespace tsrx::test
