/*
 * Two store caches open the same file in turn, and each must see the other's catalogue changes:
 * creations, deletions and moves, child counts, UID lookups and the entries with kept changes. The
 * checks compare against a plain model or against a reading of every record, and most tests end by
 * walking the file for leaked or cross-linked blocks. A reload counter shows that the catalogue is
 * read again only after the other cache wrote to it. The last test clears the summaries in the
 * file and expects the answers to be learned from the records, then kept.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "mapi/tsrxp32/session/ImapTags.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/MessageChanges.h"
#include "mapi/tsrxp32/store/RecordSummary.h"
#include "mapi/tsrxp32/store/StoreCache.h"
#include "support/TestDirs.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

// Two caches on one file, as two processes sharing an account's cache.
class CatalogueSharingTest : public ::testing::Test {
protected:
    // a_ has to create the store before b_ opens the file, and the isNew checks assert that order.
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

    // Creates the object with no properties. On failure the EXPECT records it and 0 is returned.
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
        // Reads through a separate database of its own, so the length is what the file holds, not
        // what either cache believes.
        EXPECT_EQ(db.ReadStreamHeader(a_.Header().catalogue, header.raw, sizeof header.raw), S_OK);
        return header.Length();
    }
    void ExpectCleanFile()
    {
        CSharedStreamDatabase db;
        ASSERT_EQ(db.Init(path_, CStreamDatabase::kOpenExisting), S_OK);
        StreamCheckReport report;
        // Both the leaked and the cross-linked block lists from the check must be empty.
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
    // Children are listed in creation order here.
    EXPECT_EQ(Kids(b_, root_, kFolderRecordType), (std::vector<uint64_t>{inbox, sent}));
    EXPECT_EQ(Kids(b_, inbox), std::vector<uint64_t>{m1});

    const uint64_t m2 = Create(b_, kMessageRecordType, inbox);
    EXPECT_EQ(Kids(a_, inbox, kMessageRecordType), (std::vector<uint64_t>{m1, m2}));

    // A move made through b_ must show in a_'s child lists and in the parent that a_'s ObjectInfo
    // reports.
    ASSERT_EQ(b_.MoveObject(m1, sent), S_OK);
    EXPECT_EQ(Kids(a_, inbox), std::vector<uint64_t>{m2});
    EXPECT_EQ(Kids(a_, sent), std::vector<uint64_t>{m1});
    uint16_t type = 0;
    uint64_t parent = 0;
    ASSERT_EQ(a_.ObjectInfo(m1, type, parent), S_OK);
    EXPECT_EQ(parent, sent);

    ASSERT_EQ(a_.DeleteObject(m2), S_OK);
    EXPECT_TRUE(Kids(b_, inbox).empty());
    // Once a_ has deleted m2, each operation b_ tries on it must report MAPI_E_NOT_FOUND.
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
    // Twenty creations, one deletion and one move, all through a_, leave 18 children in folder.
    ASSERT_EQ(a_.DeleteObject(kids[3]), S_OK);
    ASSERT_EQ(a_.MoveObject(kids[4], root_), S_OK);
    EXPECT_EQ(Kids(a_, folder).size(), 18u);
    EXPECT_EQ(a_.CatalogueLoads(), 1u) << "its own writes keep the index in step";

    const uint64_t loadsOfB = b_.CatalogueLoads();
    EXPECT_EQ(Kids(b_, folder).size(), 18u);
    EXPECT_EQ(Kids(b_, root_, kMessageRecordType), std::vector<uint64_t>{kids[4]});
    // Two queries after a_'s writes cost b_ only one reload.
    EXPECT_EQ(b_.CatalogueLoads(), loadsOfB + 1) << "one reload for the other cache's writes";

    ASSERT_EQ(b_.DeleteObject(kids[5]), S_OK);
    EXPECT_EQ(Kids(a_, folder).size(), 17u);
    // b_'s deletion makes a_ reload once, and the repeated query right after causes no further
    // reload.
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
    // The length after 50 creations, the baseline that the churn must not exceed.
    const uint32_t length = CatalogueLength();
    // Churn from both caches: every round deletes ten and creates ten.
    for (int round = 0; round < 6; ++round) {
        // Even rounds use a_ and odd rounds use b_. Each round deletes the ten oldest ids,
        // whichever cache made them.
        CStoreCache& cache = round % 2 ? b_ : a_;
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(cache.DeleteObject(ids.front()), S_OK);
            ids.erase(ids.begin());
        }
        for (int i = 0; i < 10; ++i)
            ids.push_back(Create(cache, kMessageRecordType, folder));
    }
    // The length is unchanged after 60 more creations, because each round frees ten entries before
    // it creates ten.
    EXPECT_EQ(CatalogueLength(), length);
    std::vector<uint64_t> listed = Kids(b_, folder);
    // Both lists are sorted because a reused slot can put a new object ahead of older ones in the
    // listing.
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
        // a_ makes the change in two steps out of three.
        CStoreCache& cache = random() % 3 ? a_ : b_;
        // op 0 creates a folder, 1 to 4 create a message, 5 to 7 delete a message, and 8 and 9
        // move one. Only messages are ever deleted or moved, so the folders list stays valid.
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
        // Checks through the cache that did not make the change, so every step tests picking up
        // the other cache's write.
        CStoreCache& other = &cache == &a_ ? b_ : a_;
        for (uint64_t folder : folders) {
            // Type 0 asks for children of every type.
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

// What a synchronisation asks of a folder: the message of a UID, the counts
// and the messages with kept changes, always as a reading of every record would give them,
// whichever cache changed what.
TEST_F(CatalogueSharingTest, UidLookupAndCountsFollowEveryRecordWrite)
{
    const uint64_t folder = Create(a_, kFolderRecordType, root_);
    std::mt19937 random(7);
    std::vector<uint64_t> messages;
    // State 0 lacks MSG_STATE_IN_STEP, so a message in that state counts as kept.
    const ULONG states[] = {MSG_STATE_IN_STEP, MSG_MARK_DELETE, MSG_MARK_COPY, MSG_MARKS, 0};
    for (int step = 0; step < 200; ++step) {
        SCOPED_TRACE(step);
        CStoreCache& cache = random() % 2 ? a_ : b_;
        const int op = static_cast<int>(random() % 8);
        if (op < 2 || messages.empty()) {
            // UIDs range from 1 to 40, so messages often share one.
            SPropValue v[2] = {LongValue(PR_IMAP_UID, 1 + random() % 40),
                               LongValue(PR_IMAP_FLAGS, random() % 8)};
            uint64_t id = 0;
            ASSERT_EQ(cache.CreateObject(kMessageRecordType, folder, 2, v, id), S_OK);
            messages.push_back(id);
        } else if (op == 2) {
            const size_t at = random() % messages.size();
            ASSERT_EQ(cache.DeleteObject(messages[at]), S_OK);
            messages.erase(messages.begin() + static_cast<ptrdiff_t>(at));
        } else if (op == 3) {
            // Removing the UID must take the message out of the key lookup.
            SizedSPropTagArray<1> tags{1, {PR_IMAP_UID}};
            ASSERT_EQ(cache.RemoveProps(messages[random() % messages.size()],
                                        reinterpret_cast<SPropTagArray&>(tags)),
                      S_OK);
        } else {
            SPropValue v[3] = {LongValue(PR_IMAP_FLAGS, random() % 8),
                               LongValue(PR_TSRX_MESSAGE_STATE, states[random() % 5]),
                               LongValue(PR_IMAP_UID, 1 + random() % 40)};
            // Merges the first 1, 2 or 3 values of v: the flags alone, the flags with the state,
            // or all three with a new UID.
            ASSERT_EQ(cache.MergeProps(messages[random() % messages.size()],
                                       1 + static_cast<ULONG>(random() % 3), v),
                      S_OK);
        }
        // The answers a reading of every record gives.
        size_t counted = 0, unread = 0;
        std::map<ULONG, uint64_t> byUid;
        std::vector<uint64_t> kept;
        // Always reads through a_, in listing order. When messages share a UID, the later one
        // overwrites byUid, so the expected id is the last in order.
        for (uint64_t id : Kids(a_, folder, kMessageRecordType)) {
            PropArray props;
            ASSERT_EQ(a_.ReadProps(id, props), S_OK);
            const SPropValue* flags = props.Find(PR_IMAP_FLAGS);
            const SPropValue* state = props.Find(PR_TSRX_MESSAGE_STATE);
            const SPropValue* uid = props.Find(PR_IMAP_UID);
            const ULONG bits = flags ? flags->Value.ul : 0;
            if (uid) byUid[uid->Value.ul] = id;
            // A message with no state property counts as in step with no marks.
            const ULONG marks = state ? state->Value.ul : MSG_STATE_IN_STEP;
            if (!(marks & MSG_STATE_IN_STEP) || (marks & MSG_MARKS)) kept.push_back(id);
            // Deleted or hidden messages are neither counted nor unread, but they can still be
            // kept.
            if ((bits & IMAP_FLAG_DELETED) || (state && HiddenByMarks(state->Value.ul))) continue;
            ++counted;
            unread += !(bits & IMAP_FLAG_SEEN);
        }
        CStoreCache& other = &cache == &a_ ? b_ : a_;
        size_t seenCounted = 0, seenUnread = 0;
        ASSERT_EQ(other.ChildCounts(folder, kMessageRecordType, seenCounted, seenUnread), S_OK);
        EXPECT_EQ(seenCounted, counted);
        EXPECT_EQ(seenUnread, unread);
        std::vector<uint64_t> seenKept;
        ASSERT_EQ(other.ChildrenWith(folder, kMessageRecordType, kSummaryKept, seenKept), S_OK);
        EXPECT_EQ(seenKept, kept);
        for (ULONG uid = 1; uid <= 40; ++uid) {
            uint64_t id = 0;
            const HRESULT hr = other.ChildByKey(folder, kMessageRecordType, uid, id);
            auto want = byUid.find(uid);
            // ChildByKey returns S_FALSE, not an error, when no message has the UID.
            ASSERT_EQ(hr, want == byUid.end() ? S_FALSE : S_OK) << "uid " << uid;
            if (want != byUid.end()) {
                EXPECT_EQ(id, want->second) << "uid " << uid;
            }
        }
    }
    ExpectCleanFile();
}

// A file whose catalogue holds no summaries, as files written before them:
// the answers come from the records, and the summaries are kept for later.
TEST_F(CatalogueSharingTest, EntriesWithoutSummaryAreLearnedFromTheirRecords)
{
    const uint64_t folder = Create(a_, kFolderRecordType, root_);
    const ULONG flags[] = {IMAP_FLAG_SEEN, 0, IMAP_FLAG_DELETED, 0};
    std::vector<uint64_t> ids;
    for (ULONG i = 0; i < 4; ++i) {
        SPropValue v[2] = {LongValue(PR_IMAP_UID, 100 + i), LongValue(PR_IMAP_FLAGS, flags[i])};
        uint64_t id = 0;
        ASSERT_EQ(a_.CreateObject(kMessageRecordType, folder, 2, v, id), S_OK);
        ids.push_back(id);
    }
    // Both caches are closed so the file can be edited directly.
    a_.Close();
    b_.Close();
    {
        // Every entry back to a live flag word of 1 and no key.
        CSharedStreamDatabase db;
        ASSERT_EQ(db.Init(path_, CStreamDatabase::kOpenExisting), S_OK);
        StreamRef root = 0;
        ASSERT_EQ(db.GetRootBlock(&root), S_OK);
        uint8_t store[168] = {};
        ASSERT_EQ(db.ReadStreamHeader(root, store, sizeof store), S_OK);
        StreamRef catalogue = 0;
        // Assembles the catalogue reference from store bytes 64 to 71, least significant byte
        // first.
        for (int i = 7; i >= 0; --i)
            catalogue = catalogue << 8 | store[64 + i];
        StreamHeader header;
        ASSERT_EQ(db.ReadStreamHeader(catalogue, header.raw, sizeof header.raw), S_OK);
        // Steps over whole 24-byte entries and writes the 6 bytes at offset 18 of each one.
        for (uint32_t at = 0; at + 24 <= header.Length(); at += 24) {
            const uint8_t old[6] = {1, 0, 0, 0, 0, 0};
            ASSERT_EQ(db.WriteStream(catalogue, at + 18, old, sizeof old, false, nullptr), S_OK);
        }
    }
    bool isNew = true;
    ASSERT_EQ(a_.Open(path_, false, isNew), S_OK);
    size_t counted = 0, unread = 0;
    ASSERT_EQ(a_.ChildCounts(folder, kMessageRecordType, counted, unread), S_OK);
    // The flags are SEEN, 0, DELETED and 0. The deleted message is left out, giving 3 counted, of
    // which 2 are unread.
    EXPECT_EQ(counted, 3u);
    EXPECT_EQ(unread, 2u);
    uint64_t id = 0;
    // UID 102 belongs to the deleted message, and the key lookup still finds it.
    ASSERT_EQ(a_.ChildByKey(folder, kMessageRecordType, 102, id), S_OK);
    EXPECT_EQ(id, ids[2]);
    // The UIDs ran from 100 to 103, so 104 finds nothing.
    EXPECT_EQ(a_.ChildByKey(folder, kMessageRecordType, 104, id), S_FALSE);
    // Learned once: asking again writes nothing.
    const uint64_t writes = a_.Writes();
    ASSERT_EQ(a_.ChildCounts(folder, kMessageRecordType, counted, unread), S_OK);
    ASSERT_EQ(a_.ChildByKey(folder, kMessageRecordType, 101, id), S_OK);
    EXPECT_EQ(id, ids[1]);
    EXPECT_EQ(a_.Writes(), writes);
    ExpectCleanFile();
}

}  // namespace
}  // namespace tsrx::test
