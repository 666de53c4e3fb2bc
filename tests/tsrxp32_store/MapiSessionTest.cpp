/*
 * Runs the host session against a profile whose account is set offline, so no server is needed.
 * SetUp registers the store module, creates the "session-test" profile with an account section,
 * writes the account's properties and configures the store service; each test then logs the
 * session on itself, and TearDown drops the session and expects every store to be closed. The
 * tests follow stores through the session's store table and its opening by entry identifier, route
 * folder entry identifiers back to their store, open shared-folder stores alone or together with
 * the main one, carry store notifications to client sinks, and fail a logon whose provider module
 * was never registered.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "mapi/host/MapiSession.h"
#include "mapi/host/ProviderEntries.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/session/ProviderSections.h"
#include "mapi/tsrxp32/store/OpenStores.h"
#include "mapi/tsrxp32/store/StoreService.h"
#include "platform/Folders.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

class MapiSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterStoreModule();
        ASSERT_EQ(host::CProfile::Open("session-test", true, profile_), S_OK);
        ASSERT_EQ(profile_->CreateSection(kAccountSection), S_OK);
        host::ComPtr<IProfSect> account;
        ASSERT_EQ(profile_->OpenSection(kAccountSection, true, account.Out()), S_OK);
        // Offline: these tests need no server.
        SPropValue values[] = {TextValue(PR_TSRX_ACCOUNT, "alice"), LongValue(PR_TSRX_STATE, 0),
                               TextValue(PR_TSRX_SERVER, "127.0.0.1"),
                               TextValue(PR_TSRX_PASSWORD, "unused")};
        // The count 4 must match the length of the values array.
        ASSERT_EQ(account->SetProps(4, values, nullptr), S_OK);
        ASSERT_EQ(ConfigureStoreService(*profile_), S_OK);
    }
    void TearDown() override
    {
        session_.reset();
        EXPECT_EQ(OpenStoreCount(), 0u);
    }
    static std::string Binary(const SRow& row, ULONG tag)
    {
        const SPropValue* v = PpropFindProp(row.lpProps, row.cValues, tag);
        // Gives an empty string when the row lacks the property.
        return v ? std::string(reinterpret_cast<char*>(v->Value.bin.lpb), v->Value.bin.cb) : "";
    }

    IsolatedHome home_;
    std::shared_ptr<host::CProfile> profile_;
    std::unique_ptr<host::CMapiSession> session_;
};

TEST_F(MapiSessionTest, TheProfilesStoreIsListedAndOpensByItsEntryIdentifier)
{
    ASSERT_EQ(host::CMapiSession::Logon(profile_, 0, session_), S_OK);
    host::ComPtr<IMAPITable> table;
    ASSERT_EQ(session_->GetMsgStoresTable(0, table.Out()), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
    // The profile holds one store provider, so the table has one row.
    ASSERT_EQ(rows->cRows, 1u);
    std::string entry = Binary(rows->aRow[0], PR_ENTRYID);
    const SPropValue* isDefault =
        PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, PR_DEFAULT_STORE);
    ASSERT_TRUE(isDefault);
    EXPECT_TRUE(isDefault->Value.b);
    FreeProws(rows);

    host::ComPtr<IMsgStore> byDefault, byEntry;
    ASSERT_EQ(session_->OpenDefaultStore(byDefault.Out()), S_OK);
    // The open store's own identifier must match the identifier in the table row.
    EXPECT_EQ(StoreBinary(byDefault.Get(), PR_STORE_ENTRYID), entry);
    ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(entry.size()),
                                     reinterpret_cast<LPENTRYID>(entry.data()), nullptr, 0,
                                     byEntry.Out()),
              S_OK);
    // Opening by identifier finds the default store that is already open instead of making a
    // second one.
    EXPECT_EQ(byEntry.Get(), byDefault.Get());
    EXPECT_TRUE(std::filesystem::exists(platform::AppDataFolder() + "/session-test/alice.dat"));
}

TEST_F(MapiSessionTest, EntryIdentifiersOfTheStoreOpenThroughTheSession)
{
    ASSERT_EQ(host::CMapiSession::Logon(profile_, 0, session_), S_OK);
    host::ComPtr<IMsgStore> store;
    ASSERT_EQ(session_->OpenDefaultStore(store.Out()), S_OK);
    std::string subtree = StoreBinary(store.Get(), PR_IPM_SUBTREE_ENTRYID);
    // Replaces the folder opener with one that hands back the store itself, with a reference
    // added, so the test checks routing without opening a real folder.
    CMsgStore::SetObjectOpener([](CMsgStore* s, uint64_t, uint16_t, LPCIID, ULONG, LPUNKNOWN* out) {
        s->AddRef();
        *out = static_cast<IMsgStore*>(s);
        return S_OK;
    });
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    EXPECT_EQ(session_->OpenEntry(32, reinterpret_cast<LPENTRYID>(subtree.data()), nullptr, 0,
                                  &type, &object),
              S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
    EXPECT_EQ(object, static_cast<IUnknown*>(store.Get()));
    if (object) object->Release();
    // Resets the opener so that later tests get the normal one again.
    CMsgStore::SetObjectOpener(nullptr);
    // An identifier of no logged-on provider.
    std::string other = subtree;
    // Byte 4 is the first byte after the four ENTRYID flag bytes; flipping it gives an identifier
    // that no logged-on provider claims.
    other[4] ^= 0x77;
    EXPECT_EQ(session_->OpenEntry(32, reinterpret_cast<LPENTRYID>(other.data()), nullptr, 0, &type,
                                  &object),
              MAPI_E_UNKNOWN_ENTRYID);
}

TEST_F(MapiSessionTest, ASharedFolderStoreOpensInATemporarySection)
{
    ASSERT_EQ(host::CMapiSession::Logon(profile_, 0, session_), S_OK);
    // The provider's store identifier is wrapped in the form the session accepts for OpenMsgStore.
    std::string wrapped = host::WrapStoreEntryId(MakeStoreEntryId("bob"));
    host::ComPtr<IMsgStore> shared, again, main;
    ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(wrapped.size()),
                                     reinterpret_cast<LPENTRYID>(wrapped.data()), nullptr, 0,
                                     shared.Out()),
              S_OK)
        << session_->LastErrorText();
    ASSERT_EQ(session_->OpenDefaultStore(main.Out()), S_OK);
    EXPECT_NE(shared.Get(), main.Get());
    EXPECT_EQ(StoreLong(shared.Get(), PR_VALID_FOLDER_MASK), 0x89u) << "not a main store";
    ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(wrapped.size()),
                                     reinterpret_cast<LPENTRYID>(wrapped.data()), nullptr, 0,
                                     again.Out()),
              S_OK);
    // A second open with the same identifier returns the store that is already open.
    EXPECT_EQ(again.Get(), shared.Get());
    std::string junk = "not a store";
    EXPECT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(junk.size()),
                                     reinterpret_cast<LPENTRYID>(junk.data()), nullptr, 0,
                                     again.Out()),
              MAPI_E_INVALID_ENTRYID);
}

TEST_F(MapiSessionTest, TheMainStoreLogsTheServicesSharedStoresOn)
{
    // A section UID that differs from the profile's other sections.
    const MAPIUID shared = {{0x5A, 0x5A, 1}};
    std::string entry = host::WrapStoreEntryId(MakeStoreEntryId("bob"));
    ASSERT_EQ(profile_->CreateSection(shared), S_OK);
    host::ComPtr<IProfSect> section;
    ASSERT_EQ(profile_->OpenSection(shared, true, section.Out()), S_OK);
    std::string serviceUid(UidBytes(kStoreServiceSection));
    // Two 16-byte UIDs back to back: the main provider's section first, then the shared store's.
    std::string both = std::string(UidBytes(kStoreProviderSection)) + std::string(UidBytes(shared));
    SPropValue values[] = {
        TextValue(PR_PROVIDER_DLL_NAME, kProviderModule),
        LongValue(PR_RESOURCE_TYPE, MAPI_STORE_PROVIDER), LongValue(PR_RESOURCE_FLAGS, 0x40),
        BinaryValue(PR_SERVICE_UID, serviceUid), BinaryValue(PR_STORE_ENTRYID, entry)};
    // The count 5 must match the length of the values array.
    ASSERT_EQ(section->SetProps(5, values, nullptr), S_OK);
    host::ComPtr<IProfSect> service;
    ASSERT_EQ(profile_->OpenSection(kStoreServiceSection, true, service.Out()), S_OK);
    SPropValue providers = BinaryValue(PR_STORE_PROVIDERS, both);
    ASSERT_EQ(service->SetProps(1, &providers, nullptr), S_OK);

    ASSERT_EQ(host::CMapiSession::Logon(profile_, 0, session_), S_OK) << session_->LastErrorText();
    EXPECT_TRUE(std::filesystem::exists(platform::AppDataFolder() + "/session-test/bob.dat"))
        << "the shared store was logged on with the main one";
    // The main store and the shared store.
    EXPECT_EQ(OpenStoreCount(), 2u);
    host::ComPtr<IMsgStore> bob, main;
    ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(entry.size()),
                                     reinterpret_cast<LPENTRYID>(entry.data()), nullptr, 0,
                                     bob.Out()),
              S_OK);
    ASSERT_EQ(session_->OpenDefaultStore(main.Out()), S_OK);
    EXPECT_NE(bob.Get(), main.Get());
    // The shared store was opened during logon, so opening it by identifier adds no store.
    EXPECT_EQ(OpenStoreCount(), 2u) << "opening it again logs nothing new on";
    host::ComPtr<IMAPITable> table;
    ASSERT_EQ(session_->GetMsgStoresTable(0, table.Out()), S_OK);
    ULONG rows = 0;
    ASSERT_EQ(table->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 2u);
}

TEST_F(MapiSessionTest, StoreNotificationsReachTheClientsSinks)
{
    ASSERT_EQ(host::CMapiSession::Logon(profile_, 0, session_), S_OK);
    host::ComPtr<IMsgStore> store;
    ASSERT_EQ(session_->OpenDefaultStore(store.Out()), S_OK);
    std::vector<ULONG> events;
    host::ComPtr<IMAPIAdviseSink> sink;
    ASSERT_EQ(host::MakeAdviseSink(
                  [&](ULONG count, const NOTIFICATION* n) {
                      for (ULONG i = 0; i < count; ++i)
                          events.push_back(n[i].ulEventType);
                  },
                  sink.Out()),
              S_OK);
    ULONG connection = 0;
    // A null entry identifier subscribes to the store object itself.
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectModified, sink.Get(), &connection), S_OK);
    SPropValue comment = TextValue(0x3004001E, "hello");
    ASSERT_EQ(store->SetProps(1, &comment, nullptr), S_OK);
    // Checked straight after SetProps, so the notification must already have been delivered when
    // SetProps returns.
    EXPECT_EQ(events, std::vector<ULONG>{fnevObjectModified});
    // The store's subscription is registered with the host's notifier, and Unadvise removes it.
    EXPECT_EQ(session_->Host().Notifier().SubscriptionCount(), 1u);
    ASSERT_EQ(store->Unadvise(connection), S_OK);
    EXPECT_EQ(session_->Host().Notifier().SubscriptionCount(), 0u);
}

TEST_F(MapiSessionTest, AProviderModuleNobodyRegisteredFailsTheLogon)
{
    host::ComPtr<IProfSect> provider;
    ASSERT_EQ(profile_->OpenSection(kStoreProviderSection, true, provider.Out()), S_OK);
    SPropValue module = TextValue(PR_PROVIDER_DLL_NAME, "missing.dll");
    // Points the provider section at a module name that no test registered.
    ASSERT_EQ(provider->SetProps(1, &module, nullptr), S_OK);
    EXPECT_EQ(host::CMapiSession::Logon(profile_, 0, session_), MAPI_E_NOT_FOUND);
}

}  // namespace
}  // namespace tsrx::test
