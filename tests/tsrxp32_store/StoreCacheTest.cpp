/*
 * Tests the store cache's own formats and files. A property block round-trips narrow, wide and
 * binary values, and every damaged copy fails with MAPI_E_CORRUPT_DATA and an empty result.
 * Objects are tracked by type and parent, deleted ones become unknown, and a reopened file keeps
 * its header. A store test then creates a named property, closes the store, and runs the stream
 * database checker and free-list repair over the cache file. It then reopens the store to show it
 * still reads.
 */
#include <gtest/gtest.h>

#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "mapi/tsrxp32/store/StoreCache.h"
#include "support/TestDirs.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

TEST(StoreCacheTest, PropertyBlocksRoundTripAndRejectDamage)
{
    // Non-ASCII text checks that wide strings survive as UTF-16, not just as ASCII.
    std::u16string wide = u"Grüße";
    // The zero byte in the middle shows binaries are kept by length, not cut at a terminator.
    BYTE bytes[] = {1, 2, 3, 0, 5};
    SPropValue values[3] = {TextValue(PR_DISPLAY_NAME, "Inbox"), LongValue(PR_FOLDER_TYPE, 1), {}};
    values[2].ulPropTag = 0x3004001F;
    values[2].Value.lpszW = wide.data();
    SPropValue bin{};
    bin.ulPropTag = PR_ENTRYID;
    bin.Value.bin = SBinary{5, bytes};
    std::vector<SPropValue> all(values, values + 3);
    all.push_back(bin);
    std::string block;
    // Encodes all four values into one contiguous block.
    ASSERT_EQ(EncodePropBlock(4, all.data(), block), S_OK);
    PropArray back;
    ASSERT_EQ(DecodePropBlock(block.data(), block.size(), back), S_OK);
    ASSERT_EQ(back.count, 4u);
    EXPECT_STREQ(back.Find(PR_DISPLAY_NAME)->Value.lpszA, "Inbox");
    EXPECT_EQ(std::u16string(back.Find(0x3004001F)->Value.lpszW), wide);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.Find(PR_ENTRYID)->Value.bin.lpb), 5),
              std::string(reinterpret_cast<char*>(bytes), 5));

    struct Damage {
        const char* what;
        std::function<void(std::string&)> apply;
    };
    // The offsets assume a layout. Byte 0 holds the size field, byte 4 the count, and the
    // SPropValue array starts at byte 8. Byte 8+8+5 lies inside the first value's Value field,
    // which holds the narrow string's offset; setting it to 0x7F pushes that offset outside the
    // block.
    const Damage damages[] = {
        {"cut short", [](std::string& b) { b.resize(b.size() - 3); }},
        {"size field too large", [](std::string& b) { b[0] = static_cast<char>(b[0] + 1); }},
        {"count beyond the array", [](std::string& b) { b[4] = 100; }},
        {"string offset outside", [](std::string& b) { b[8 + 8 + 5] = static_cast<char>(0x7F); }},
        {"string without terminator",
         [](std::string& b) {
             // The narrow string's bytes run into the binary's: no NUL left.
             for (size_t i = 8 + 4 * sizeof(SPropValue); i < b.size(); ++i)
                 if (b[i] == 0) b[i] = 'x';
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::string bad = block;
        d.apply(bad);
        PropArray out;
        EXPECT_EQ(DecodePropBlock(bad.data(), bad.size(), out), MAPI_E_CORRUPT_DATA);
        // A failed decode leaves count at 0, so no partial array is ever seen.
        EXPECT_EQ(out.count, 0u);
    }
}

TEST(StoreCacheTest, ChildrenAndDeletedObjects)
{
    IsolatedHome home;
    CStoreCache cache;
    bool isNew = false;
    // A fresh isolated home has no such file, so Open reports it as new.
    ASSERT_EQ(cache.Open(home.File("c.dat"), false, isNew), S_OK);
    ASSERT_TRUE(isNew);
    // The remaining uid bytes are zero; all 16 are compared after reopening.
    MAPIUID uid{{9, 8, 7}};
    uint8_t settings[kSettingsRecordSize] = {};
    // CreateStore sets up the header, including the root folder that the objects below are created
    // under.
    ASSERT_EQ(cache.CreateStore(uid, settings), S_OK);
    uint64_t a = 0, b = 0, c = 0;
    uint64_t root = cache.Header().rootFolder;
    ASSERT_EQ(cache.CreateObject(kFolderRecordType, root, 0, nullptr, a), S_OK);
    ASSERT_EQ(cache.CreateObject(kFolderRecordType, root, 0, nullptr, b), S_OK);
    ASSERT_EQ(cache.CreateObject(kMessageRecordType, a, 0, nullptr, c), S_OK);
    std::vector<uint64_t> ids;
    ASSERT_EQ(cache.Children(root, kFolderRecordType, ids), S_OK);
    // Children filters by type and lists a and b in the order they were created.
    EXPECT_EQ(ids, (std::vector<uint64_t>{a, b}));
    // Type 0 still returns the message child, so here it does not narrow by type.
    ASSERT_EQ(cache.Children(a, 0, ids), S_OK);
    EXPECT_EQ(ids, std::vector<uint64_t>{c});
    uint16_t type = 0;
    uint64_t parent = 0;
    ASSERT_EQ(cache.ObjectInfo(c, type, parent), S_OK);
    EXPECT_EQ(type, kMessageRecordType);
    EXPECT_EQ(parent, a);
    // After deletion, a is gone from its parent's children and from ObjectInfo. A second delete
    // fails with MAPI_E_NOT_FOUND rather than succeeding quietly.
    ASSERT_EQ(cache.DeleteObject(a), S_OK);
    ASSERT_EQ(cache.Children(root, kFolderRecordType, ids), S_OK);
    EXPECT_EQ(ids, std::vector<uint64_t>{b});
    EXPECT_EQ(cache.ObjectInfo(a, type, parent), MAPI_E_NOT_FOUND);
    EXPECT_EQ(cache.DeleteObject(a), MAPI_E_NOT_FOUND);
    // The file opens again with the same store.
    cache.Close();
    ASSERT_EQ(cache.Open(home.File("c.dat"), false, isNew), S_OK);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(cache.Header().rootFolder, root);
    EXPECT_EQ(std::memcmp(cache.Header().uid.ab, uid.ab, 16), 0);
}

}  // namespace
}  // namespace tsrx::test

namespace tsrx::test {
namespace {

using StoreCheckTest = StoreFixture;

TEST_F(StoreCheckTest, TheCheckerFindsEveryStreamOfAStoreAndRepairFreesNone)
{
    {
        // The store is opened in a scope, so it is closed before the checker opens the database
        // directly.
        StorePtr store = OpenStore();
        ASSERT_TRUE(store);
        const GUID custom = MakeOleGuid(0x77);
        MAPINAMEID name{const_cast<GUID*>(&custom), MNID_ID, {5}};
        LPMAPINAMEID names[] = {&name};
        LPSPropTagArray tags = nullptr;
        // MAPI_CREATE allocates an ID for the new name, so the check runs over a store that has
        // done so.
        ASSERT_EQ(store->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
        MAPIFreeBuffer(tags);
    }
    CSharedStreamDatabase db;
    ASSERT_EQ(db.Init(CachePath(), CStreamDatabase::kOpenExisting), S_OK);
    StreamCheckReport report;
    // WalkStoreStreams tells the checker which streams the store uses. Both lists must be empty
    // before the repair runs.
    ASSERT_EQ(CheckStreamDatabase(db, WalkStoreStreams, report), S_OK);
    EXPECT_TRUE(report.leaked.empty()) << report.leaked.size() << " blocks seen as leaked";
    EXPECT_TRUE(report.crossLinked.empty());
    // Store record, catalogue, two tables, root and five folders.
    EXPECT_EQ(report.liveStreams, 10u);
    uint32_t before = report.freeBlocks;
    // If the free-block count is unchanged after rebuilding the free list, no block in use was
    // added to it.
    ASSERT_EQ(RepairFreeList(db, report), S_OK);
    ASSERT_EQ(CheckStreamDatabase(db, WalkStoreStreams, report), S_OK);
    EXPECT_EQ(report.freeBlocks, before) << "repair must not free a block the store uses";
    // Done lets go of the file before the store is reopened; the subtree entry ID must still read
    // back as 32 bytes.
    db.Done();
    StorePtr again = OpenStore();
    ASSERT_TRUE(again);
    EXPECT_EQ(StoreBinary(again.get(), PR_IPM_SUBTREE_ENTRYID).size(), 32u);
}

}  // namespace
}  // namespace tsrx::test
