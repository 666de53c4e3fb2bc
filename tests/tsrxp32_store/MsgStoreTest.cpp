/*
 * Tests the message store over a local cache file and a profile section. They cover which standard
 * folders a new cache gets for each resource-flag value, how the store writes its identity into
 * the profile, reopening or recreating a cache, the entry-id checks in OpenEntry and
 * CompareEntryIDs, computed store properties, and the reset of profile state when the profile
 * names a cache that is gone. Most cases first delete the cache file and the section's record key
 * and store entry id, so OpenStore builds a new store. A replaceable object opener lets OpenEntry
 * be observed without opening real objects.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "mapi/Version.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/tables/Table.h"
#include "platform/Registry.h"
#include "support/RecordingInterface.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

using MsgStoreTest = StoreFixture;

// Parses an object entry id against this store's uid into a cache record id. A failed parse
// records a non-fatal failure and yields 0.
uint64_t IdOf(CMsgStore& store, const std::string& entryId)
{
    uint64_t id = 0;
    EXPECT_TRUE(ParseObjectEntryId(store.Uid(), entryId.data(), entryId.size(), id));
    return id;
}

// Names of the folder records directly under parent, in the order Children gives them; callers
// compare ordered vectors, so that order matters.
std::vector<std::u16string> ChildNames(CMsgStore& store, uint64_t parent)
{
    std::vector<uint64_t> ids;
    EXPECT_EQ(store.Cache().Children(parent, kFolderRecordType, ids), S_OK);
    std::vector<std::u16string> names;
    for (uint64_t id : ids)
        names.push_back(FolderName(store, id));
    return names;
}

// Resource flags 0 give a store with Inbox and Outbox under IPM Subtree, receive folders and mask
// 0x8F. Flags 0x40 and 0x80 each give an empty subtree, no receive folder and mask 0x89. The root
// always holds the same three folders.
TEST_F(MsgStoreTest, NewCacheHoldsTheStandardFoldersOfMainAndSecondStores)
{
    struct Case {
        ULONG resourceFlags;
        ULONG validMask;
        std::vector<std::u16string> ipm;
        bool receiveFolders;
    };
    const Case cases[] = {
        {0, 0x8F, {u"Inbox", u"Outbox"}, true},
        {0x40, 0x89, {}, false},
        {0x80, 0x89, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resourceFlags);
        // Removing the cache file and the section's identity each round makes OpenStore build
        // afresh rather than reopen the last round's store.
        std::remove(CachePath().c_str());
        DeleteFromSection(PR_RECORD_KEY);
        DeleteFromSection(PR_STORE_ENTRYID);
        StorePtr store = OpenStore(c.resourceFlags);
        ASSERT_TRUE(store);
        EXPECT_EQ(
            ChildNames(*store, store->RootFolder()),
            (std::vector<std::u16string>{u"IPM Subtree", u"Search Root", u"Deferred Action"}));
        std::string subtree = StoreBinary(store.get(), PR_IPM_SUBTREE_ENTRYID);
        ASSERT_EQ(subtree.size(), 32u);
        EXPECT_EQ(FolderName(*store, IdOf(*store, subtree)), u"IPM Subtree");
        EXPECT_EQ(FolderName(*store, IdOf(*store, StoreBinary(store.get(), PR_FINDER_ENTRYID))),
                  u"Search Root");
        EXPECT_EQ(
            FolderName(*store, IdOf(*store, StoreBinary(store.get(), PR_TSRX_DEFERRED_ACTION))),
            u"Deferred Action");
        EXPECT_EQ(ChildNames(*store, IdOf(*store, subtree)), c.ipm);
        EXPECT_EQ(StoreLong(store.get(), PR_VALID_FOLDER_MASK), c.validMask);
        EXPECT_EQ(StoreBinary(store.get(), PR_IPM_OUTBOX_ENTRYID).size(),
                  c.receiveFolders ? 32u : 0u);
        // The special folders are recorded on the root folder too.
        PropArray root;
        ASSERT_EQ(store->ObjectProps(store->RootFolder(), root), S_OK);
        ASSERT_TRUE(root.Find(PR_IPM_SUBTREE_ENTRYID));
        // The root folder's copy of the subtree entry id holds the same 32 bytes as the store
        // property.
        EXPECT_EQ(
            std::string(reinterpret_cast<char*>(root.Find(PR_IPM_SUBTREE_ENTRYID)->Value.bin.lpb),
                        32),
            subtree);
        ULONG cb = 0;
        LPENTRYID id = nullptr;
        // A null message class with flags 0 asks for the default receive folder, which is the
        // Inbox in the first case and is not found in the others.
        HRESULT hr = store->GetReceiveFolder(nullptr, 0, &cb, &id, nullptr);
        if (c.receiveFolders) {
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(
                FolderName(*store, IdOf(*store, std::string(reinterpret_cast<char*>(id), cb))),
                u"Inbox");
            // The returned entry id is the caller's to free.
            MAPIFreeBuffer(id);
        } else {
            EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
        }
    }
}

// Opening writes the store uid into the section's record key and a wrapped store entry id into
// PR_STORE_ENTRYID. Unwrapping it gives the plain entry id for the account, and the store reports
// the wrapped bytes as both PR_STORE_ENTRYID and PR_ENTRYID.
TEST_F(MsgStoreTest, InitWritesTheStoreIntoItsProfileSection)
{
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(SectionBinary(PR_RECORD_KEY), std::string(UidBytes(store->Uid())));
    std::string entry = SectionBinary(PR_STORE_ENTRYID);
    EXPECT_EQ(entry, store->StoreEntryId());
    std::string inner;
    ASSERT_TRUE(host::UnwrapStoreEntryId(entry.data(), entry.size(), inner));
    EXPECT_EQ(inner, MakeStoreEntryId("alice"));
    EXPECT_EQ(StoreBinary(store.get(), PR_STORE_ENTRYID), entry);
    EXPECT_EQ(StoreBinary(store.get(), PR_ENTRYID), entry);
    // The entry-identifier template names the store record.
    EXPECT_EQ(store->EntryIdTemplate(),
              MakeObjectEntryId(store->Uid(), store->Cache().StoreRecord()));
}

// A second open over the same cache and profile keeps the uid and subtree id, and the reopened
// store writes nothing to the cache.
TEST_F(MsgStoreTest, ReopeningAnExistingCacheKeepsItsStoreAndWritesNothingToIt)
{
    MAPIUID uid{};
    std::string subtree;
    {
        // The first store is released at the end of this block, before the second open, so the
        // second call reopens the cache instead of sharing a live store.
        StorePtr store = OpenStore();
        ASSERT_TRUE(store);
        uid = store->Uid();
        subtree = StoreBinary(store.get(), PR_IPM_SUBTREE_ENTRYID);
    }
    StorePtr again = OpenStore();
    ASSERT_TRUE(again);
    EXPECT_EQ(std::memcmp(again->Uid().ab, uid.ab, 16), 0);
    EXPECT_EQ(StoreBinary(again.get(), PR_IPM_SUBTREE_ENTRYID), subtree);
    EXPECT_EQ(again->Cache().Writes(), 0u);
}

// Without the record key and store entry id in the section, the next open gets a different uid
// even though the first open's cache file is still on disk.
TEST_F(MsgStoreTest, AProfileThatNeverSawTheStoreStartsAFreshCache)
{
    MAPIUID first{};
    {
        StorePtr store = OpenStore();
        ASSERT_TRUE(store);
        first = store->Uid();
    }
    DeleteFromSection(PR_RECORD_KEY);
    DeleteFromSection(PR_STORE_ENTRYID);
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_NE(std::memcmp(store->Uid().ab, first.ab, 16), 0);
}

// With either PR_ACCOUNT or PR_MDB_PROVIDER missing, the open fails with MAPI_E_UNCONFIGURED and
// returns no store. Putting both values back lets the next open build the root with all three
// standard folders.
TEST_F(MsgStoreTest, AProfileWithoutAccountOrProviderLeavesNoHalfMadeStore)
{
    for (ULONG missing : {PR_ACCOUNT, PR_MDB_PROVIDER}) {
        SCOPED_TRACE(missing);
        std::remove(CachePath().c_str());
        DeleteFromSection(PR_RECORD_KEY);
        DeleteFromSection(PR_STORE_ENTRYID);
        DeleteFromSection(missing);
        HRESULT hr = S_OK;
        EXPECT_FALSE(OpenStore(0, &hr));
        EXPECT_EQ(hr, MAPI_E_UNCONFIGURED);
        // A later logon with the value in place builds the whole store.
        SetSection({BinaryValue(PR_MDB_PROVIDER, std::string(UidBytes(kStoreProviderUid))),
                    TextValue(PR_ACCOUNT, "alice")});
        StorePtr store = OpenStore();
        ASSERT_TRUE(store);
        EXPECT_EQ(ChildNames(*store, store->RootFolder()).size(), 3u);
    }
}

// Opens whatever it is asked for as the store itself, and records the call.
std::atomic<uint64_t> g_openedId{0};
std::atomic<uint16_t> g_openedType{0};
// Object opener for the OpenEntry test: it stores the requested id and type in the globals and
// returns the store itself, with a reference added for the caller to release.
HRESULT RecordingOpener(CMsgStore* store, uint64_t id, uint16_t type, LPCIID, ULONG, LPUNKNOWN* out)
{
    g_openedId = id;
    g_openedType = type;
    store->AddRef();
    *out = static_cast<IMsgStore*>(store);
    return S_OK;
}

// Empty and valid folder ids open through the opener. An id that is truncated, extended, carries
// another store's uid, names the receive-table record, has a wrong check value, or is the entry-id
// template is refused before the opener is called.
TEST_F(MsgStoreTest, OpenEntryChecksTheIdentifierBeforeOpening)
{
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    // The opener is installed after the store opens and removed at the end, and only non-fatal
    // checks run between the two.
    CMsgStore::SetObjectOpener(RecordingOpener);
    std::string foreign = store->EntryIdOf(store->RootFolder());
    // Byte 4 is the first after an entry id's four flag bytes, so flipping it alters the store uid
    // the id carries.
    foreign[4] ^= 1;
    // The receive table's record has an entry id of its own, yet OpenEntry must refuse it.
    std::string receiveTable = store->EntryIdOf(store->Cache().Header().receiveTable);
    std::string stale = store->EntryIdOf(store->RootFolder() ^ 0x10);  // wrong check value
    std::string subtree = StoreBinary(store.get(), PR_IPM_SUBTREE_ENTRYID);
    struct Case {
        std::string id;
        HRESULT result;
        uint64_t opened;
    };
    const Case cases[] = {
        {"", S_OK, store->RootFolder()},
        {subtree, S_OK, IdOf(*store, subtree)},
        {subtree.substr(0, 31), MAPI_E_INVALID_ENTRYID, 0},
        {subtree + "x", MAPI_E_INVALID_ENTRYID, 0},
        {foreign, MAPI_E_INVALID_ENTRYID, 0},
        {receiveTable, MAPI_E_INVALID_ENTRYID, 0},
        {stale, MAPI_E_INVALID_ENTRYID, 0},
        {store->EntryIdTemplate(), MAPI_E_INVALID_ENTRYID, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(host::HexString(c.id.data(), c.id.size()));
        // The global is reset before each case, so a 0 afterwards shows the opener was never
        // reached.
        g_openedId = 0;
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        // OpenEntry takes a non-const pointer, so each case works on its own copy of the id.
        std::string id = c.id;
        EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()),
                                   reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0, &type,
                                   &object),
                  c.result);
        EXPECT_EQ(g_openedId.load(), c.opened);
        if (c.result == S_OK) {
            EXPECT_EQ(type, MAPI_FOLDER);
            EXPECT_EQ(g_openedType.load(), kFolderRecordType);
            // Balances the reference the opener added.
            object->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    CMsgStore::SetObjectOpener(nullptr);
}

// Two equal ids compare TRUE and two different ids of this store compare FALSE. An id with a byte
// changed at offset 10 or cut to 20 bytes gives MAPI_E_UNKNOWN_ENTRYID and leaves the result
// untouched.
TEST_F(MsgStoreTest, CompareEntryIDsAcceptsOnlyThisStoresIdentifiers)
{
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    std::string a = store->EntryIdOf(store->RootFolder());
    std::string b = StoreBinary(store.get(), PR_IPM_SUBTREE_ENTRYID);
    std::string foreign = a;
    foreign[10] ^= 0x55;
    struct Case {
        std::string x, y;
        HRESULT result;
        ULONG same;
    };
    const Case cases[] = {
        {a, a, S_OK, TRUE},
        {a, b, S_OK, FALSE},
        {a, foreign, MAPI_E_UNKNOWN_ENTRYID, 2},
        {a, a.substr(0, 20), MAPI_E_UNKNOWN_ENTRYID, 2},
    };
    for (const Case& c : cases) {
        // 2 is neither TRUE nor FALSE, so an output the call never wrote stays visible.
        ULONG same = 2;
        std::string x = c.x, y = c.y;
        EXPECT_EQ(store->CompareEntryIDs(static_cast<ULONG>(x.size()),
                                         reinterpret_cast<LPENTRYID>(x.data()),
                                         static_cast<ULONG>(y.size()),
                                         reinterpret_cast<LPENTRYID>(y.data()), 0, &same),
                  c.result);
        EXPECT_EQ(same, c.same);
    }
}

// PR_STORE_SUPPORT_MASK follows the store kind and the ClientVersion registry value: 0x80 appears
// only with resource flags 0, and version 16.0 adds 0x40000 where 11.0 adds 0x20000. Object type,
// access level, rights and record key are checked against fixed values.
TEST_F(MsgStoreTest, ComputedPropertiesFollowTheStoreKindAndClientVersion)
{
    struct Case {
        ULONG resourceFlags;
        const char* clientVersion;
        ULONG mask;
    };
    const Case cases[] = {
        {0, "16.0", 0x377D | 0x40000 | 0x80},
        {0x40, "16.0", 0x377D | 0x40000},
        {0, "11.0", 0x377D | 0x20000 | 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientVersion);
        std::remove(CachePath().c_str());
        DeleteFromSection(PR_RECORD_KEY);
        DeleteFromSection(PR_STORE_ENTRYID);
        // ClientVersion goes under the connector key for the current user, and ResetClientVersion
        // follows so the store reads the value just written.
        platform::CRegistry registry(platform::RegRoot::CurrentUser);
        ASSERT_EQ(registry.SetValue(kConnectorRegistryKey, "ClientVersion",
                                    platform::RegValue::Text(c.clientVersion)),
                  S_OK);
        ResetClientVersion();
        StorePtr store = OpenStore(c.resourceFlags);
        ASSERT_TRUE(store);
        EXPECT_EQ(StoreLong(store.get(), PR_STORE_SUPPORT_MASK), c.mask);
        EXPECT_EQ(StoreLong(store.get(), PR_OBJECT_TYPE), MAPI_STORE);
        EXPECT_EQ(StoreLong(store.get(), PR_ACCESS_LEVEL), 1u);
        EXPECT_EQ(StoreLong(store.get(), PR_RIGHTS), 0x1FBu);
        EXPECT_EQ(StoreBinary(store.get(), PR_RECORD_KEY), std::string(UidBytes(store->Uid())));
    }
    // Resets once more so later tests do not see the last case's version.
    ResetClientVersion();
}

}  // namespace
}  // namespace tsrx::test

namespace tsrx::test {
namespace {

// After an open with the cache present, the profile is left alone. Once the cache file is removed,
// the next open writes 2 to the client section's 0x03980003 and clears the low 16 bits of
// 0x0340000B. It also removes 0x66201102 from the section listed in PR_AB_PROVIDERS and records
// the new uid.
TEST_F(MsgStoreTest, ACacheTheProfileDoesNotKnowResetsTheClientsProfileState)
{
    const MAPIUID global = {{0x92, 0x07, 0xF3, 0xE0, 0xA3, 0xB1, 0x10, 0x19, 0x90, 0x8B, 0x08, 0x00,
                             0x2B, 0x2A, 0x56, 0xC2}};
    const MAPIUID client = {{0x0A, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x46}};
    const MAPIUID book = {{0xB0, 0x0C}};
    ASSERT_EQ(profile_->CreateSection(global), S_OK);
    ASSERT_EQ(profile_->CreateSection(book), S_OK);
    // Opens a section for writing and sets one property on it.
    auto set = [&](const MAPIUID& uid, SPropValue value) {
        host::ComPtr<IProfSect> section;
        ASSERT_EQ(profile_->OpenSection(uid, true, section.Out()), S_OK);
        ASSERT_EQ(section->SetProps(1, &value, nullptr), S_OK);
    };
    set(global,
        BinaryValue(PR_AB_PROVIDERS, std::string(reinterpret_cast<const char*>(book.ab), 16)));
    // A multi-valued binary property holding one 3-byte value, so the later check can see it
    // removed.
    SPropValue cached{};
    BYTE blob[] = {1, 2, 3};
    SBinary one{3, blob};
    cached.ulPropTag = 0x66201102;
    cached.Value.MVbin = SBinaryArray{1, &one};
    set(book, cached);
    // Reports whether a section holds the tag, optionally reading it as a long; a section that
    // fails to open counts as not having it.
    auto has = [&](const MAPIUID& uid, ULONG tag, LONG* value = nullptr) {
        host::ComPtr<IProfSect> section;
        profile_->OpenSection(uid, false, section.Out());  // a missing section has nothing
        LPSPropValue v = nullptr;
        bool found = section && HrGetOneProp(section.Get(), tag, &v) == S_OK;
        if (found && value) *value = v->Value.l;
        MAPIFreeBuffer(v);
        return found;
    };

    {
        StorePtr first = OpenStore();
        ASSERT_TRUE(first);
    }
    EXPECT_FALSE(has(client, 0x03980003)) << "a profile that knows its cache is left alone";
    EXPECT_TRUE(has(book, 0x66201102));
    // The cache is gone; the profile still names the old one.
    std::remove(CachePath().c_str());
    RecordingInterface ui;
    StorePtr second = OpenStore();
    ASSERT_TRUE(second);
    // The sentinels differ from the expected values, so the reads must really write them.
    LONG state = 0, cachedState = 1;
    ASSERT_TRUE(has(client, 0x03980003, &state));
    EXPECT_EQ(state, 2);
    ASSERT_TRUE(has(client, 0x0340000B, &cachedState));
    EXPECT_EQ(cachedState & 0xFFFF, 0);
    EXPECT_FALSE(has(book, 0x66201102));
    // At most one prompt may be shown during the reset.
    EXPECT_LE(ui.shown.size(), 1u);
    EXPECT_EQ(SectionBinary(PR_RECORD_KEY), std::string(UidBytes(second->Uid())));
}

}  // namespace
}  // namespace tsrx::test
