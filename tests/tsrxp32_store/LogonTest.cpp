/*
 * Drives the store provider's logon entry points directly, through the fixture's profile, session
 * and isolated home. The Logon helper makes a fresh support object for each call, runs the client
 * or the spooler logon, and gathers the result code, store, logon object, spooler security bytes
 * and error text into a Result, freeing each MAPI buffer it gets back. The tests check provider
 * start-up and store identifier comparison, how logons share or split open stores, re-creation
 * through the logon object, shared-folder stores, failure codes and texts, cache file naming and
 * placement, and the identity shown in the status table and in receipts. TearDown requires that
 * each test releases every store it opened, which in practice happens when its Result values go
 * out of scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mapi/Text.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/host/Malloc.h"
#include "mapi/tsrxp32/store/MSLogon.h"
#include "mapi/tsrxp32/store/OpenStores.h"
#include "platform/Folders.h"
#include "support/RecordingInterface.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

namespace fs = std::filesystem;

class LogonTest : public StoreFixture {
protected:
    // TearDown only checks; the Result values that hold stores must be gone by the end of each
    // test body.
    void TearDown() override { EXPECT_EQ(OpenStoreCount(), 0u) << "a store outlived its test"; }

    // A logon through a support object of its own, as each MAPI logon has.
    struct Result {
        // Starts at E_FAIL so a Result that was never filled reads as a failure.
        HRESULT hr = E_FAIL;
        host::ComPtr<IMsgStore> store;
        host::ComPtr<IMSLogon> logon;
        // Filled only on the client path, from the security bytes MSLogon hands back.
        std::string spoolSecurity;
        std::string errorText;
    };
    Result Logon(bool spooler, const std::string& entryId = "", ULONG flags = 0)
    {
        Result r;
        host::ComPtr<IMAPISupport> support;
        EXPECT_EQ(session_->CreateSupport(kStoreSection, MAPI_STORE_PROVIDER, support.Out()), S_OK);
        host::ComPtr<IMalloc> malloc = host::ComPtr<IMalloc>::Attach(MAPIGetDefaultMalloc());
        std::string id = entryId;
        // An empty identifier goes in as a null pointer with a size of 0.
        LPENTRYID raw = id.empty() ? nullptr : reinterpret_cast<LPENTRYID>(id.data());
        LPMAPIERROR error = nullptr;
        // The same name appears as the folder under the app-data folder in CacheFile.
        char profile[] = "store-test";
        if (spooler) {
            r.hr = MSSpoolerLogon(malloc.Get(), support.Get(), 0, profile,
                                  static_cast<ULONG>(id.size()), raw, flags, nullptr, 0, nullptr,
                                  &error, r.logon.Out(), r.store.Out());
        } else {
            ULONG cb = 0;
            LPBYTE security = nullptr;
            r.hr =
                MSLogon(malloc.Get(), support.Get(), 0, profile, static_cast<ULONG>(id.size()), raw,
                        flags, nullptr, &cb, &security, &error, r.logon.Out(), r.store.Out());
            // Copied with its byte count because the bytes need not end in a terminator.
            if (security) r.spoolSecurity.assign(reinterpret_cast<char*>(security), cb);
            MAPIFreeBuffer(security);
        }
        // The text is copied out before the error buffer is freed.
        if (error) r.errorText = error->lpszError;
        MAPIFreeBuffer(error);
        return r;
    }
    // For "alice" this gives <AppDataFolder>/store-test/alice.dat.
    std::string CacheFile(const std::string& account) const
    {
        return platform::AppDataFolder() + "/store-test/" + account + ".dat";
    }
};

TEST_F(LogonTest, ProviderInitChecksItsCallerAndComparesStoreIdentifiers)
{
    host::ComPtr<IMalloc> malloc = host::ComPtr<IMalloc>::Attach(MAPIGetDefaultMalloc());
    ULONG version = 0;
    IMSProvider* provider = nullptr;
    // A null version pointer is refused with E_INVALIDARG.
    EXPECT_EQ(MSProviderInit(nullptr, malloc.Get(), MAPIAllocateBuffer, MAPIAllocateMore,
                             MAPIFreeBuffer, 0, kStoreSpiVersion, nullptr, &provider),
              E_INVALIDARG);
    // A version other than kStoreSpiVersion gives MAPI_E_VERSION and leaves the provider pointer
    // null.
    EXPECT_EQ(MSProviderInit(nullptr, malloc.Get(), MAPIAllocateBuffer, MAPIAllocateMore,
                             MAPIFreeBuffer, 0, 0x0001000F, &version, &provider),
              MAPI_E_VERSION);
    EXPECT_EQ(provider, nullptr);
    ASSERT_EQ(MSProviderInit(nullptr, malloc.Get(), MAPIAllocateBuffer, MAPIAllocateMore,
                             MAPIFreeBuffer, 0, kStoreSpiVersion, &version, &provider),
              S_OK);
    EXPECT_EQ(version, kStoreSpiVersion);
    struct Case {
        std::string a, b;
        ULONG same;
    };
    const Case cases[] = {
        {"abcd", "abcd", TRUE}, {"abcd", "abce", FALSE}, {"abcd", "abc", FALSE}, {"", "", TRUE}};
    for (const Case& c : cases) {
        std::string a = c.a, b = c.b;
        // Preset to 2, neither TRUE nor FALSE, so a call that writes nothing cannot pass as either
        // answer.
        ULONG same = 2;
        EXPECT_EQ(provider->CompareStoreIDs(static_cast<ULONG>(a.size()),
                                            reinterpret_cast<LPENTRYID>(a.data()),
                                            static_cast<ULONG>(b.size()),
                                            reinterpret_cast<LPENTRYID>(b.data()), 0, &same),
                  S_OK);
        EXPECT_EQ(same, c.same);
    }
    // The provider came back as a raw pointer, so the test releases it itself.
    provider->Release();
}

TEST_F(LogonTest, ClientLogonsShareAStoreAndTheSpoolerGetsItsOwn)
{
    // Two client logons and one spooler logon, each through its own support object.
    Result first = Logon(false), second = Logon(false), spooler = Logon(true);
    ASSERT_EQ(first.hr, S_OK);
    ASSERT_EQ(second.hr, S_OK);
    ASSERT_EQ(spooler.hr, S_OK);
    EXPECT_EQ(first.store.Get(), second.store.Get());
    EXPECT_NE(first.store.Get(), spooler.store.Get());
    EXPECT_TRUE(first.logon && second.logon && spooler.logon);
    // The two client logons share one store and the spooler adds the second.
    EXPECT_EQ(OpenStoreCount(), 2u);
    EXPECT_TRUE(fs::exists(CacheFile("alice")));
    EXPECT_EQ(DefaultAccount(), "alice");
    // Both kinds of store read one cache: one store UID.
    EXPECT_EQ(StoreBinary(first.store.Get(), PR_RECORD_KEY),
              StoreBinary(spooler.store.Get(), PR_RECORD_KEY));
}

TEST_F(LogonTest, TheLogonObjectReopensAStoreThatWentAway)
{
    Result r = Logon(false);
    ASSERT_EQ(r.hr, S_OK);
    std::string root = StoreBinary(r.store.Get(), PR_IPM_SUBTREE_ENTRYID);
    // The logon object keeps its support object, so it can still work after its store is gone.
    r.store.Reset();
    EXPECT_EQ(OpenStoreCount(), 0u) << "the last release leaves the list";
    ULONG same = 0;
    // Comparing needs a store, so the logon object re-creates one from the same cache.
    EXPECT_EQ(r.logon->CompareEntryIDs(32, reinterpret_cast<LPENTRYID>(root.data()), 32,
                                       reinterpret_cast<LPENTRYID>(root.data()), 0, &same),
              S_OK);
    EXPECT_EQ(same, TRUE) << "the re-created store reads the same cache";
    EXPECT_EQ(r.logon->OpenStatusEntry(nullptr, 0, nullptr, nullptr), MAPI_E_NO_SUPPORT);
    // After Logoff the logon keeps no support object and cannot re-create.
    ULONG flags = 0;
    // Logoff drops the support object, so the same comparison afterwards fails with
    // MAPI_E_CALL_FAILED.
    EXPECT_EQ(r.logon->Logoff(&flags), S_OK);
    EXPECT_EQ(r.logon->CompareEntryIDs(32, reinterpret_cast<LPENTRYID>(root.data()), 32,
                                       reinterpret_cast<LPENTRYID>(root.data()), 0, &same),
              MAPI_E_CALL_FAILED);
}

TEST_F(LogonTest, ASharedFolderStoreOpensFromItsEntryIdentifier)
{
    // MAPI gives a shared-folder store a section of its own, not the default.
    DeleteFromSection(PR_ACCOUNT);
    SetSection({LongValue(PR_RESOURCE_FLAGS, 0x40)});
    std::string id = MakeStoreEntryId("bob");
    Result r = Logon(false, id);
    ASSERT_EQ(r.hr, S_OK) << r.errorText;
    // The client logon hands the entry identifier itself back as the spooler's security data.
    EXPECT_EQ(r.spoolSecurity, id);
    EXPECT_TRUE(fs::exists(CacheFile("bob")));
    host::ComPtr<IProfSect> section;
    ASSERT_EQ(profile_->OpenSection(kStoreSection, false, section.Out()), S_OK);
    // The logon rewrites the section as a shared-folder store: the shared store type as provider,
    // and the shared section UID in both the extra UIDs and the second settings section.
    EXPECT_EQ(StoreBinary(section.Get(), PR_MDB_PROVIDER), std::string(UidBytes(kSharedStoreType)));
    EXPECT_EQ(StoreBinary(section.Get(), PR_SERVICE_EXTRA_UIDS),
              std::string(UidBytes(kSharedStoreSection)));
    EXPECT_EQ(StoreBinary(section.Get(), PR_TSRX_SETTINGS_SECTION2),
              std::string(UidBytes(kSharedStoreSection)));
    LPSPropValue value = nullptr;
    ASSERT_EQ(HrGetOneProp(section.Get(), PR_PROVIDER_DISPLAY, &value), S_OK);
    EXPECT_STREQ(value->Value.lpszA, "Tessaro Pro Shared Folder");
    MAPIFreeBuffer(value);
    // A second logon with the same identifier finds the open store.
    Result again = Logon(false, id);
    ASSERT_EQ(again.hr, S_OK);
    EXPECT_EQ(again.store.Get(), r.store.Get());
}

TEST_F(LogonTest, LogonFailuresCarryTheirCodeAndText)
{
    // Twenty-four bytes of one repeated value, which parse as no store identifier.
    std::string unknown(24, '\x5A');
    struct Case {
        const char* what;
        bool dropAccount;
        std::string entryId;
        ULONG flags;
        HRESULT hr;
        std::string text;
    };
    const Case cases[] = {
        {"no account, unknown store", true, unknown, 0, MAPI_E_UNCONFIGURED, "Unconfigured."},
        // Refused before any work: no error object either.
        {"wide strings", false, "", MAPI_UNICODE, MAPI_E_BAD_CHARWIDTH, ""},
        {"account that is no file name", false, MakeStoreEntryId("../etc"), 0,
         MAPI_E_INVALID_PARAMETER, host::MapiErrorText(MAPI_E_INVALID_PARAMETER)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the first case removes the account, so the unknown identifier is all the logon has
        // to go on.
        if (c.dropAccount) DeleteFromSection(PR_ACCOUNT);
        Result r = Logon(false, c.entryId, c.flags);
        EXPECT_EQ(r.hr, c.hr);
        EXPECT_FALSE(r.store);
        EXPECT_FALSE(r.logon);
        EXPECT_TRUE(r.spoolSecurity.empty());
        EXPECT_EQ(r.errorText, c.text);
        // The spooler logon must fail with the same code.
        EXPECT_EQ(Logon(true, c.entryId, c.flags).hr, c.hr);
        // Restores the account after each case, so the next case starts from a configured section.
        SetSection({TextValue(PR_ACCOUNT, "alice")});
    }
    // The "../etc" account would resolve <AppDataFolder>/store-test/../etc.dat to
    // <AppDataFolder>/etc.dat; that file must not exist.
    EXPECT_FALSE(fs::exists(platform::AppDataFolder() + "/etc.dat"));
}

TEST_F(LogonTest, AnOldCacheNameIsMovedToTheNewOne)
{
    std::string uid;
    {
        Result r = Logon(false);
        ASSERT_EQ(r.hr, S_OK);
        uid = StoreBinary(r.store.Get(), PR_RECORD_KEY);
    }
    // Strips ".dat" (four characters) and appends ".sdb", so .../alice.dat becomes .../alice.sdb.
    std::string old = CacheFile("alice").substr(0, CacheFile("alice").size() - 4) + ".sdb";
    fs::rename(CacheFile("alice"), old);
    Result r = Logon(false);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_TRUE(fs::exists(CacheFile("alice")));
    EXPECT_FALSE(fs::exists(old));
    // The same record key shows that the moved file's contents were kept, not rebuilt.
    EXPECT_EQ(StoreBinary(r.store.Get(), PR_RECORD_KEY), uid);
}

TEST_F(LogonTest, TheDataFolderSettingExpandsVariables)
{
    // ScopedEnv sets the variable only for the length of this test.
    ScopedEnv where("TSRX_TEST_CACHE_HOME", home_.File("elsewhere"));
    SetSection({TextValue(PR_TSRX_DATA_FOLDER, "%TSRX_TEST_CACHE_HOME%/caches")});
    Result r = Logon(false);
    ASSERT_EQ(r.hr, S_OK);
    // %TSRX_TEST_CACHE_HOME% expands to <home>/elsewhere, and the profile folder and account file
    // go below caches.
    EXPECT_TRUE(fs::exists(home_.File("elsewhere/caches/store-test/alice.dat")));
}

TEST_F(LogonTest, TheProviderAsStoreTypeIsReplacedAndTheUserToldOnce)
{
    // Records the messages shown to the user during this test.
    RecordingInterface ui;
    Result client = Logon(false);
    ASSERT_EQ(client.hr, S_OK);
    std::string expected(UidBytes(kPrivateStoreType));
    EXPECT_EQ(StoreBinary(client.store.Get(), PR_MDB_PROVIDER), expected);
    host::ComPtr<IProfSect> section;
    ASSERT_EQ(profile_->OpenSection(kStoreSection, false, section.Out()), S_OK);
    EXPECT_EQ(StoreBinary(section.Get(), PR_MDB_PROVIDER), expected);
    // The spooler store of the same run sees the original type again.
    SetSection({BinaryValue(PR_MDB_PROVIDER, std::string(UidBytes(kStoreProviderUid)))});
    Result spooler = Logon(true);
    ASSERT_EQ(spooler.hr, S_OK);
    // Earlier tests of this process may have shown it already.
    ASSERT_LE(ui.shown.size(), 1u) << "the restart message is shown at most once per process";
    for (const auto& box : ui.shown)
        EXPECT_EQ(box.text, LoadText(10069));
}

TEST_F(LogonTest, TheStatusRowAndReceiptsNameTheUser)
{
    SetSection(
        {TextValue(PR_EMAIL_ADDRESS, "alice@example.org"), TextValue(0x3006001E, "Tessaro Pro")});
    Result r = Logon(false);
    ASSERT_EQ(r.hr, S_OK);
    host::ComPtr<IMAPITable> status;
    ASSERT_EQ(session_->GetStatusTable(status.Out()), S_OK);
    LPSRowSet rows = nullptr;
    // Asks for up to 10 rows; exactly one is expected, this logon's.
    ASSERT_EQ(status->QueryRows(10, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SRow& row = rows->aRow[0];
    auto find = [&](ULONG tag) { return PpropFindProp(row.lpProps, row.cValues, tag); };
    ASSERT_TRUE(find(PR_STATUS_CODE));
    EXPECT_EQ(find(PR_STATUS_CODE)->Value.ul, STATUS_AVAILABLE);
    ASSERT_TRUE(find(PR_IDENTITY_DISPLAY));
    EXPECT_STREQ(find(PR_IDENTITY_DISPLAY)->Value.lpszA, "alice");
    ASSERT_TRUE(find(PR_IDENTITY_SEARCH_KEY));
    // The search key is "SMTP:" followed by the address in upper case.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(find(PR_IDENTITY_SEARCH_KEY)->Value.bin.lpb)),
              "SMTP:ALICE@EXAMPLE.ORG");
    ASSERT_TRUE(find(PR_IDENTITY_ENTRYID));
    host::OneOffEntry entry;
    ASSERT_EQ(host::ParseOneOffEntryId(find(PR_IDENTITY_ENTRYID)->Value.bin.lpb,
                                       find(PR_IDENTITY_ENTRYID)->Value.bin.cb, entry),
              S_OK);
    EXPECT_EQ(entry.address, "alice@example.org");
    ASSERT_TRUE(find(PR_PROVIDER_DISPLAY));
    EXPECT_STREQ(find(PR_PROVIDER_DISPLAY)->Value.lpszA, "Tessaro Pro");
    FreeProws(rows);

    CMsgStore* store = nullptr;
    // The test gets a reference of its own, which it releases at the end.
    ASSERT_EQ(FindOpenStore("ALICE", false, &store), S_OK) << "accounts compare without case";
    ULONG count = 0;
    LPSPropValue receipt = nullptr;
    ASSERT_EQ(store->ReceiptProps(&count, &receipt), S_OK);
    const SPropValue* address = PpropFindProp(receipt, count, PR_RECEIVED_BY_EMAIL_ADDRESS);
    ASSERT_TRUE(address);
    EXPECT_STREQ(address->Value.lpszA, "alice@example.org");
    const SPropValue* id = PpropFindProp(receipt, count, PR_RECEIVED_BY_ENTRYID);
    ASSERT_TRUE(id);
    // The parse result is checked only for success, not for its address.
    EXPECT_EQ(host::ParseOneOffEntryId(id->Value.bin.lpb, id->Value.bin.cb, entry), S_OK)
        << "without an address book in the service the identity is a one-off entry";
    MAPIFreeBuffer(receipt);
    store->Release();
}

TEST_F(LogonTest, ConcurrentLogonsEndWithOneStorePerKind)
{
    constexpr int kThreads = 8;
    std::vector<Result> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { results[i] = Logon(i % 2 == 1); });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(results[i].hr, S_OK) << i << ": " << results[i].errorText;
        // Every even result must hold result 0's store and every odd one result 1's.
        EXPECT_EQ(results[i].store.Get(), results[i % 2].store.Get()) << i;
    }
    EXPECT_NE(results[0].store.Get(), results[1].store.Get());
    EXPECT_EQ(OpenStoreCount(), 2u);
    // Destroying the Results releases every store reference they hold, so the count drops to zero.
    results.clear();
    EXPECT_EQ(OpenStoreCount(), 0u);
}

}  // namespace
}  // namespace tsrx::test
