// SYNC rows applied to a folder's cache without a server: flags become
// MAPI flags, icons and follow-up state, the server's "MAPI-" attributes
// become properties, erasures and keys do what they say.
#include <gtest/gtest.h>

#include <map>

#include "mapi/mmconv/MMTags.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/MessageChanges.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

// One SYNC row: the event, the UID and the row's other values.
struct Row {
    ULONG event;
    ULONG uid;
    std::vector<SPropValue> values;
};

// Prepends the event and UID to each row's values in place, then points each ImapRow at that
// vector's data. The rows must stay alive and unmodified while the result is used, and calling
// this twice on the same rows would prepend the pair again.
std::vector<ImapRow> MakeRows(std::vector<Row>& rows)
{
    std::vector<ImapRow> out;
    for (Row& r : rows) {
        r.values.insert(r.values.begin(), {LongValue(PR_IMAP_SYNC_EVENT, r.event),
                                           LongValue(PR_IMAP_ORIGUID, r.uid)});
        out.push_back({IMAP_SYNC, static_cast<ULONG>(r.values.size()), r.values.data()});
    }
    return out;
}

SPropValue Flags(ULONG bits) { return LongValue(PR_IMAP_FLAGS, bits); }
// Builds a boolean value, used for the flag that more rows follow.
SPropValue BoolValue(ULONG tag, bool on)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.b = on;
    return v;
}

class SyncRowsTest : public StoreFixture {
protected:
    // Each test starts with a fresh store and the object id of the Inbox under the IPM subtree.
    // ApplySyncRows and the folder counters below work on that id.
    void SetUp() override
    {
        StoreFixture::SetUp();
        store_ = OpenStore();
        ASSERT_NE(store_, nullptr);
        uint64_t subtree = 0;
        ASSERT_EQ(IpmSubtree(*store_, subtree), S_OK);
        ASSERT_EQ(store_->FindChildFolder(subtree, u"Inbox", inbox_), S_OK);
    }
    // The cached messages by UID.
    std::map<ULONG, PropArray> Cached()
    {
        std::map<ULONG, PropArray> out;
        std::vector<uint64_t> ids;
        EXPECT_EQ(store_->Cache().Children(inbox_, kMessageRecordType, ids), S_OK);
        for (uint64_t id : ids) {
            PropArray props;
            EXPECT_EQ(store_->Cache().ReadProps(id, props), S_OK);
            const SPropValue* uid = props.Find(PR_IMAP_UID);
            // Records without a UID property are skipped. A later record with the same UID would
            // replace an earlier one in the map.
            if (uid) out[uid->Value.ul] = std::move(props);
        }
        return out;
    }
    // A missing property gives 0xDEAD, so it cannot pass for an expected 0.
    static ULONG Number(const PropArray& props, ULONG tag)
    {
        const SPropValue* v = props.Find(tag);
        return v ? v->Value.ul : 0xDEAD;
    }
    // Reads one number from the Inbox folder's own properties.
    ULONG FolderNumber(ULONG tag)
    {
        PropArray props;
        EXPECT_EQ(store_->ObjectProps(inbox_, props), S_OK);
        return Number(props, tag);
    }

    StorePtr store_;
    uint64_t inbox_ = 0;
};

TEST_F(SyncRowsTest, RowsBecomeMessagesWithTheMapiValuesOfTheirFlags)
{
    const char* key = "7.42";
    std::vector<Row> rows = {
        {IMAP_SYNC_NEW, 1, {Flags(IMAP_FLAG_SEEN)}},
        {IMAP_SYNC_NEW, 2, {Flags(IMAP_FLAG_DRAFT | IMAP_FLAG_FLAGGED)}},
        {IMAP_SYNC_NEW, 3, {Flags(IMAP_FLAG_ANSWERED | IMAP_FLAG_SEEN)}},
        {IMAP_SYNC_NEW, 4, {Flags(IMAP_FLAG_FORWARDED)}},
        {IMAP_SYNC_NEW, 5, {Flags(IMAP_FLAG_DELETED)}},
        // The server's attributes: a MAPI property is kept, the store's own
        // bookkeeping is not the server's to set.
        {IMAP_SYNC_NEW,
         6,
         {Flags(IMAP_FLAG_SEEN), LongValue(PR_SENSITIVITY, 2),
          LongValue(PR_TSRX_MESSAGE_STATE, 0)}},
        // Contradictions: an update of a message never seen makes it; an
        // erasure of one never seen does nothing.
        {IMAP_SYNC_UPDATED, 7, {Flags(IMAP_FLAG_SEEN)}},
        {IMAP_SYNC_ERASE, 99, {}},
        // Later rows win: flags taken away take their marks away.
        {IMAP_SYNC_UPDATED, 3, {Flags(IMAP_FLAG_SEEN)}},
        {IMAP_SYNC_ERASE, 2, {}},
        {IMAP_SYNC_KEY, 0, {TextValue(PR_IMAP_SYNC_KEY, key), BoolValue(PR_IMAP_SYNC_MORE, true)}},
    };
    std::vector<ImapRow> imapRows = MakeRows(rows);
    bool more = false;
    std::vector<ULONG> created;
    // more comes back true because the key row carries the more flag set.
    ASSERT_EQ(ApplySyncRows(*store_, inbox_, imapRows.data(), static_cast<ULONG>(imapRows.size()),
                            more, &created),
              S_OK);
    EXPECT_TRUE(more);
    // UIDs 1 to 6 are new, and 7 is created by an update of a message never seen. The erasure of
    // 99 adds nothing, and the later update of 3 does not create it again. UID 2 stays in the list
    // because it was created earlier in the same batch, before its erasure.
    EXPECT_EQ(created, (std::vector<ULONG>{1, 2, 3, 4, 5, 6, 7}));

    struct Expected {
        ULONG uid;
        ULONG mapiFlags, icon, followUp;
    };
    // After its later update to SEEN alone, UID 3 is read with the default icon, since the
    // answered mark left with its flag. UID 5's deleted flag gives no MAPI flags.
    const Expected expected[] = {
        {1, MSGFLAG_READ, kIconDefault, 0}, {3, MSGFLAG_READ, kIconDefault, 0},
        {4, 0, kIconForwarded, 0},          {5, 0, kIconDefault, 0},
        {6, MSGFLAG_READ, kIconDefault, 0}, {7, MSGFLAG_READ, kIconDefault, 0},
    };
    std::map<ULONG, PropArray> cached = Cached();
    // 7 created minus 1 erased leaves 6 records.
    ASSERT_EQ(cached.size(), std::size(expected)) << "uid 2 erased";
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.uid);
        ASSERT_EQ(cached.count(e.uid), 1u);
        const PropArray& props = cached[e.uid];
        EXPECT_EQ(Number(props, PR_MESSAGE_FLAGS), e.mapiFlags);
        EXPECT_EQ(Number(props, mmconv::kIconIndex), e.icon);
        EXPECT_EQ(Number(props, mmconv::kFlagStatus), e.followUp);
    }
    EXPECT_EQ(Number(cached[6], PR_SENSITIVITY), 2u);
    // The store's own state attribute sent by the server is dropped, while the sensitivity value
    // is kept.
    EXPECT_EQ(cached[6].Find(PR_TSRX_MESSAGE_STATE), nullptr);
    // Five counted (uid 5 is flagged deleted); uid 4 is the one unread.
    EXPECT_EQ(FolderNumber(PR_CONTENT_COUNT), 5u);
    EXPECT_EQ(FolderNumber(PR_CONTENT_UNREAD), 1u);
    PropArray folder;
    ASSERT_EQ(store_->ObjectProps(inbox_, folder), S_OK);
    // The sync key from the key row is stored on the folder.
    ASSERT_NE(folder.Find(PR_IMAP_SYNC_KEY), nullptr);
    EXPECT_STREQ(folder.Find(PR_IMAP_SYNC_KEY)->Value.lpszA, key);
}

TEST_F(SyncRowsTest, TheServersFlagsOfAMessageMapOneByOne)
{
    struct Case {
        ULONG flags;
        ULONG mapiFlags, icon, followUp;
    };
    // Answered together with forwarded gives the replied icon. Draft sets MSGFLAG_UNSENT. Flagged
    // sets only the follow-up state and leaves the message flags to SEEN.
    const Case cases[] = {
        {0, 0, kIconDefault, 0},
        {IMAP_FLAG_SEEN, MSGFLAG_READ, kIconDefault, 0},
        {IMAP_FLAG_DRAFT, MSGFLAG_UNSENT, kIconDefault, 0},
        {IMAP_FLAG_ANSWERED, 0, kIconReplied, 0},
        {IMAP_FLAG_FORWARDED, 0, kIconForwarded, 0},
        {IMAP_FLAG_ANSWERED | IMAP_FLAG_FORWARDED, 0, kIconReplied, 0},
        {IMAP_FLAG_FLAGGED | IMAP_FLAG_SEEN, MSGFLAG_READ, kIconDefault, kFollowUpFlagged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::vector<SPropValue> values;
        ServerFlagValues(c.flags, values);
        // operator[] reads a tag that ServerFlagValues left out as 0, so a missing value matches
        // an expected 0.
        std::map<ULONG, ULONG> byTag;
        for (const SPropValue& v : values)
            byTag[v.ulPropTag] = v.Value.ul;
        EXPECT_EQ(byTag[PR_MESSAGE_FLAGS], c.mapiFlags);
        EXPECT_EQ(byTag[mmconv::kIconIndex], c.icon);
        EXPECT_EQ(byTag[mmconv::kFlagStatus], c.followUp);
    }
}

}  // namespace
}  // namespace tsrx::test
