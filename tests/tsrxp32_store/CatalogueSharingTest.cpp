#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "mapi/tsrxp32/store/StoreCache.h"
#include "support/TestDirs.h"

namespace tsrx::test {
namespace {

// Two caches on one file, as two processes sharing an account's cache.
class CatalogueSharingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bool isNew = false;
        ASSERT_EQ(a_.Open(path_, false, isNew), S_OK);
        ASSERT_TRUE(isNew);
        MAPIUID uid{{4, 5, 6}};
        uint8_t settings[kSettingsRecordSize] = {};
        ASSERT_EQ(a_.CreateStore(uid, settings), S_OK);
        ASSERT_EQ(b_.Open(path_, false, isNew), S_OK);
        ASSERT_FALSE(isNew);
        root_ = a_.Header().rootFolder;
    }

    uint64_t Create(CStoreCache& cache, uint16_t type, uint64_t parent)
    {
        uint64_t id = 0;
        EXPECT_EQ(cache.CreateObject(type, parent, 0, nullptr, id), S_OK);
        return id;
    }
    std::vector<uint64_t> Kids(CStoreCache& cache, uint64_t parent, uint16_t type = 0)
    {
        std::vector<uint64_t> ids;
        EXPECT_EQ(cache.Children(parent, type, ids), S_OK);
        return ids;
    }
    // The catalogue stream's length as the file records it.
    uint32_t CatalogueLength()
    {
        CSharedStreamDatabase db;
        EXPECT_EQ(db.Init(path_, CStreamDatabase::kOpenExisting), S_OK);
        StreamHeader header;
        EXPECT_EQ(db.ReadStreamHeader(a_.Header().catalogue, header.raw, sizeof header.raw), S_OK);
        return header.Length();
    }
    void ExpectCleanFile()
    {
        CSharedStreamDatabase db;
        ASSERT_EQ(db.Init(path_, CStreamDatabase::kOpenExisting), S_OK);
        StreamCheckReport report;
        ASSERT_EQ(CheckStreamDatabase(db, WalkStoreStreams, report), S_OK);
        EXPECT_TRUE(report.leaked.empty()) << report.leaked.size() << " blocks leaked";
        EXPECT_TRUE(report.crossLinked.empty());
    }

    IsolatedHome home_;
    std::string path_ = home_.File("shared.dat");
    CStoreCache a_, b_;
    uint64_t root_ = 0;
};

TEST_F(CatalogueSharingTest, EachCacheSeesTheOthersCreationsDeletionsAndMoves)
{
    const uint64_t inbox = Create(a_, kFolderRecordType, root_);
    const uint64_t sent = Create(a_, kFolderRecordType, root_);
    const uint64_t m1 = Create(a_, kMessageRecordType, inbox);
    EXPECT_EQ(Kids(b_, root_, kFolderRecordType), (std::vector<uint64_t>{inbox, sent}));
    EXPECT_EQ(Kids(b_, inbox), std::vector<uint64_t>{m1});

    const uint64_t m2 = Create(b_, kMessageRecordType, inbox);
    EXPECT_EQ(Kids(a_, inbox, kMessageRecordType), (std::vector<uint64_t>{m1, m2}));

    ASSERT_EQ(b_.MoveObject(m1, sent), S_OK);
    EXPECT_EQ(Kids(a_, inbox), std::vector<uint64_t>{m2});
    EXPECT_EQ(Kids(a_, sent), std::vector<uint64_t>{m1});
    uint16_t type = 0;
    uint64_t parent = 0;
    ASSERT_EQ(a_.ObjectInfo(m1, type, parent), S_OK);
    EXPECT_EQ(parent, sent);

    ASSERT_EQ(a_.DeleteObject(m2), S_OK);
    EXPECT_TRUE(Kids(b_, inbox).empty());
    EXPECT_EQ(b_.DeleteObject(m2), MAPI_E_NOT_FOUND);
    EXPECT_EQ(b_.MoveObject(m2, sent), MAPI_E_NOT_FOUND);
    EXPECT_EQ(b_.ObjectInfo(m2, type, parent), MAPI_E_NOT_FOUND);
    ExpectCleanFile();
}

TEST_F(CatalogueSharingTest, TheCatalogueIsReadAgainOnlyAfterAnotherCacheWroteIt)
{
    const uint64_t folder = Create(a_, kFolderRecordType, root_);
    for (int i = 0; i < 20; ++i)
        Create(a_, kMessageRecordType, folder);
    std::vector<uint64_t> kids = Kids(a_, folder);
    ASSERT_EQ(kids.size(), 20u);
    ASSERT_EQ(a_.DeleteObject(kids[3]), S_OK);
    ASSERT_EQ(a_.MoveObject(kids[4], root_), S_OK);
    EXPECT_EQ(Kids(a_, folder).size(), 18u);
    EXPECT_EQ(a_.CatalogueLoads(), 1u) << "its own writes keep the index in step";

    const uint64_t loadsOfB = b_.CatalogueLoads();
    EXPECT_EQ(Kids(b_, folder).size(), 18u);
    EXPECT_EQ(Kids(b_, root_, kMessageRecordType), std::vector<uint64_t>{kids[4]});
    EXPECT_EQ(b_.CatalogueLoads(), loadsOfB + 1) << "one reload for the other cache's writes";

    ASSERT_EQ(b_.DeleteObject(kids[5]), S_OK);
    EXPECT_EQ(Kids(a_, folder).size(), 17u);
    EXPECT_EQ(a_.CatalogueLoads(), 2u);
    EXPECT_EQ(Kids(a_, folder).size(), 17u);
    EXPECT_EQ(a_.CatalogueLoads(), 2u);
}

TEST_F(CatalogueSharingTest, DeletedEntriesAreReusedSoChurnDoesNotGrowTheCatalogue)
{
    const uint64_t folder = Create(a_, kFolderRecordType, root_);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 50; ++i)
        ids.push_back(Create(a_, kMessageRecordType, folder));
    const uint32_t length = CatalogueLength();
    // Churn from both caches: every round deletes ten and creates ten.
    for (int round = 0; round < 6; ++round) {
        CStoreCache& cache = round % 2 ? b_ : a_;
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(cache.DeleteObject(ids.front()), S_OK);
            ids.erase(ids.begin());
        }
        for (int i = 0; i < 10; ++i)
            ids.push_back(Create(cache, kMessageRecordType, folder));
    }
    EXPECT_EQ(CatalogueLength(), length);
    std::vector<uint64_t> listed = Kids(b_, folder);
    std::sort(listed.begin(), listed.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(listed, ids);
    ExpectCleanFile();

    // A reopened file lists the same objects.
    a_.Close();
    bool isNew = true;
    ASSERT_EQ(a_.Open(path_, false, isNew), S_OK);
    listed = Kids(a_, folder);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, ids);
}

// Random creations, deletions and moves through both caches, checked after
// every step against a plain model of parent and type per object.
TEST_F(CatalogueSharingTest, RandomChangesFromBothCachesMatchAModel)
{
    struct Object {
        uint64_t parent;
        uint16_t type;
    };
    std::map<uint64_t, Object> model;
    std::vector<uint64_t> folders{root_};
    std::mt19937 random(20);
    for (int step = 0; step < 300; ++step) {
        CStoreCache& cache = random() % 3 ? a_ : b_;
        const int op = static_cast<int>(random() % 10);
        std::vector<uint64_t> messages;
        for (const auto& [id, o] : model)
            if (o.type == kMessageRecordType) messages.push_back(id);
        SCOPED_TRACE(step);
        if (op < 5 || messages.empty()) {
            const uint16_t type = op == 0 ? kFolderRecordType : kMessageRecordType;
            const uint64_t parent = folders[random() % folders.size()];
            const uint64_t id = Create(cache, type, parent);
            model[id] = {parent, type};
            if (type == kFolderRecordType) folders.push_back(id);
        } else if (op < 8) {
            const uint64_t id = messages[random() % messages.size()];
            ASSERT_EQ(cache.DeleteObject(id), S_OK);
            model.erase(id);
        } else {
            const uint64_t id = messages[random() % messages.size()];
            const uint64_t parent = folders[random() % folders.size()];
            ASSERT_EQ(cache.MoveObject(id, parent), S_OK);
            model[id].parent = parent;
        }
        CStoreCache& other = &cache == &a_ ? b_ : a_;
        for (uint64_t folder : folders) {
            for (uint16_t type : {0, int(kFolderRecordType), int(kMessageRecordType)}) {
                std::vector<uint64_t> expected;
                for (const auto& [id, o] : model)
                    if (o.parent == folder && (!type || o.type == type)) expected.push_back(id);
                std::vector<uint64_t> seen = Kids(other, folder, type);
                std::sort(seen.begin(), seen.end());
                ASSERT_EQ(seen, expected) << "folder " << folder << " type " << type;
            }
        }
    }
    ExpectCleanFile();
}

}  // namespace
}  // namespace tsrx::test
