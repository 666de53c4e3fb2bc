/*
 * Tests of store notifications and of error text. Each test opens a store through the fixture and
 * subscribes Recorder sinks with Advise, either store-wide with no entry identifier or on one
 * 32-byte entry identifier. It then triggers changes through SetObjectProps, SetProps, NotifyBatch
 * or NotifyNewMail and compares what each sink recorded. The checks follow the triggering call
 * directly, so they depend on delivery having finished when that call returns. The last test
 * attaches a session to the store to check the text GetLastError reports and the cap on its
 * length.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "mapi/host/ErrorObject.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

using StoreNotifyTest = StoreFixture;

// Records each call's event types and the entry identifiers they name.
struct Recorder {
    // The sink callback takes this lock around each update of calls and events.
    std::mutex lock;
    // One pair per notification, in order of arrival across all calls: the event type and the
    // bytes of the entry identifier.
    std::vector<std::pair<ULONG, std::string>> events;
    // Counts callback invocations, not notifications, which makes batching visible: 600
    // notifications arrive in 3 calls.
    size_t calls = 0;
    host::ComPtr<IMAPIAdviseSink> sink;
    // The lambda captures this. The mutex member already makes Recorder neither copyable nor
    // movable, so that pointer keeps naming this object.
    Recorder()
    {
        EXPECT_EQ(host::MakeAdviseSink(
                      [this](ULONG count, const NOTIFICATION* n) {
                          std::lock_guard<std::mutex> guard(lock);
                          ++calls;
                          for (ULONG i = 0; i < count; ++i)
                              events.emplace_back(n[i].ulEventType,
                                                  std::string(reinterpret_cast<const char*>(
                                                                  n[i].info.obj.lpEntryID),
                                                              n[i].info.obj.cbEntryID));
                      },
                      sink.Out()),
                  S_OK);
    }
};

TEST_F(StoreNotifyTest, AChangeReachesStoreWideAndObjectSubscribersOnceEach)
{
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    std::string subtree = StoreBinary(store.get(), PR_IPM_SUBTREE_ENTRYID);
    Recorder storeWide, onFolder, onOther;
    ULONG c1 = 0, c2 = 0, c3 = 0;
    // A zero length with a null identifier subscribes to the whole store.
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectModified, storeWide.sink.Get(), &c1), S_OK);
    // 32 is the length of the entry identifiers these tests read from the store. A 31-byte
    // identifier is refused in the next test.
    ASSERT_EQ(store->Advise(32, reinterpret_cast<LPENTRYID>(subtree.data()), fnevObjectModified,
                            onFolder.sink.Get(), &c2),
              S_OK);
    // A subscription on a different folder must stay silent when the subtree changes.
    std::string finder = StoreBinary(store.get(), PR_FINDER_ENTRYID);
    ASSERT_EQ(store->Advise(32, reinterpret_cast<LPENTRYID>(finder.data()), fnevObjectModified,
                            onOther.sink.Get(), &c3),
              S_OK);
    uint64_t id = 0;
    // Turns the subtree's entry identifier into the internal object id that SetObjectProps takes.
    ASSERT_TRUE(ParseObjectEntryId(store->Uid(), subtree.data(), 32, id));
    SPropValue comment = TextValue(0x3004001E, "changed");
    ASSERT_EQ(store->SetObjectProps(id, 1, &comment, true), S_OK);
    // Exactly one event reaches the store-wide sink, even though the change also matches the
    // folder subscription, and the folder sink receives the same single event.
    EXPECT_EQ(storeWide.events,
              (std::vector<std::pair<ULONG, std::string>>{{fnevObjectModified, subtree}}));
    EXPECT_EQ(onFolder.events, storeWide.events);
    EXPECT_TRUE(onOther.events.empty());

    // A change of the store itself is keyed on the store alone: once.
    storeWide.events.clear();
    SPropValue name = TextValue(PR_DISPLAY_NAME, "Alice's mail");
    ASSERT_EQ(store->SetProps(1, &name, nullptr), S_OK);
    EXPECT_EQ(storeWide.events.size(), 1u);
    EXPECT_EQ(storeWide.events[0].second, store->EntryIdTemplate());
    EXPECT_EQ(store->Unadvise(c1), S_OK);
    EXPECT_EQ(store->Unadvise(c2), S_OK);
    EXPECT_EQ(store->Unadvise(c3), S_OK);
}

TEST_F(StoreNotifyTest, AdviseTakesNoIdentifierOrA32ByteOne)
{
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    Recorder r;
    // 31 bytes, one short of the length Advise accepts for an object.
    std::string id(31, '\0');
    ULONG connection = 0;
    EXPECT_EQ(store->Advise(31, reinterpret_cast<LPENTRYID>(id.data()), fnevObjectModified,
                            r.sink.Get(), &connection),
              MAPI_E_INVALID_ENTRYID);
}

TEST_F(StoreNotifyTest, ManyNotificationsGoOutInCallsOfAtMost256)
{
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    Recorder r;
    ULONG connection = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevTableModified, r.sink.Get(), &connection), S_OK);
    // The vector value-initialises each NOTIFICATION, so every field other than the event type set
    // below is zero. That includes the entry identifier, which the Recorder copies with length 0.
    std::vector<NOTIFICATION> batch(600);
    for (NOTIFICATION& n : batch)
        n.ulEventType = fnevTableModified;
    // 600 = 256 + 256 + 88, so the store-wide sink is called three times and receives all 600
    // notifications.
    ASSERT_EQ(store->NotifyBatch(store->EntryIdTemplate(), 600, batch.data()), S_OK);
    EXPECT_EQ(r.events.size(), 600u);
    EXPECT_EQ(r.calls, 3u);
}

TEST_F(StoreNotifyTest, NewMailIsKeyedOnTheStoreAndOnItsFolder)
{
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    std::string folder = StoreBinary(store.get(), PR_IPM_SUBTREE_ENTRYID);
    Recorder storeWide, onFolder;
    ULONG c1 = 0, c2 = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevNewMail, storeWide.sink.Get(), &c1), S_OK);
    ASSERT_EQ(store->Advise(32, reinterpret_cast<LPENTRYID>(folder.data()), fnevNewMail,
                            onFolder.sink.Get(), &c2),
              S_OK);
    // Builds a 32-byte identifier for object id 12345 without the test creating such a message.
    std::string message = store->EntryIdOf(12345);
    NOTIFICATION n{};
    n.ulEventType = fnevNewMail;
    n.info.newmail.cbEntryID = 32;
    n.info.newmail.lpEntryID = reinterpret_cast<LPENTRYID>(message.data());
    n.info.newmail.cbParentID = 32;
    // The parent is the subtree's identifier, which is what the folder subscription is keyed on.
    n.info.newmail.lpParentID = reinterpret_cast<LPENTRYID>(folder.data());
    ASSERT_EQ(store->NotifyNewMail(&n), S_OK);
    EXPECT_EQ(storeWide.events.size(), 1u);
    EXPECT_EQ(onFolder.events.size(), 1u);
    // An object-created event is refused by NotifyNewMail.
    n.ulEventType = fnevObjectCreated;
    EXPECT_EQ(store->NotifyNewMail(&n), MAPI_E_INVALID_PARAMETER);
}

TEST_F(StoreNotifyTest, ASecondStoreRefusesANewIpmSubtree)
{
    StorePtr store = OpenStore(0x40);
    ASSERT_TRUE(store);
    std::string before = StoreBinary(store.get(), PR_IPM_SUBTREE_ENTRYID);
    std::string other = store->EntryIdOf(1);
    SPropValue values[] = {BinaryValue(PR_IPM_SUBTREE_ENTRYID, other),
                           TextValue(PR_DISPLAY_NAME, "shared")};
    LPSPropProblemArray problems = nullptr;
    // SetProps still succeeds overall. The refused subtree value is reported in the problem array
    // at index 0 with MAPI_E_COMPUTED, and the display name at index 1 raises no problem.
    ASSERT_EQ(store->SetProps(2, values, &problems), S_OK);
    ASSERT_TRUE(problems);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
    MAPIFreeBuffer(problems);
    EXPECT_EQ(StoreBinary(store.get(), PR_IPM_SUBTREE_ENTRYID), before);
}

TEST_F(StoreNotifyTest, GetLastErrorGivesTheSessionsTextForServerAndNetworkFailures)
{
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    // A session object used only to carry the recorded server text.
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    session.RecordErrorText("NO Mailbox is over quota");
    store->SetSession(&session);
    struct Case {
        HRESULT hr;
        std::string text;
    };
    // Extended and network errors take the session's recorded text. The other two codes take the
    // generic text for their code.
    const Case cases[] = {
        {MAPI_E_EXTENDED_ERROR, "NO Mailbox is over quota"},
        {MAPI_E_NETWORK_ERROR, "NO Mailbox is over quota"},
        {MAPI_E_NOT_FOUND, "The requested information could not be found."},
        {MAPI_E_INVALID_ENTRYID, host::MapiErrorText(MAPI_E_INVALID_ENTRYID)},
    };
    for (const Case& c : cases) {
        LPMAPIERROR error = nullptr;
        ASSERT_EQ(store->GetLastError(c.hr, 0, &error), S_OK);
        EXPECT_EQ(std::string(error->lpszError), c.text);
        EXPECT_EQ(std::string(error->lpszComponent), "Tessaro Pro Connector");
        MAPIFreeBuffer(error);
    }
    // A long server text is cut to 260 characters.
    session.RecordErrorText(std::string(1000, 'x'));
    // 1000 characters are recorded, and 260 come out.
    EXPECT_EQ(StoreErrorText(MAPI_E_EXTENDED_ERROR, &session).size(), 260u);
    // The session is declared after the store, so it is destroyed first. Detaching it here means
    // the store holds no pointer to it when StorePtr releases the store.
    store->SetSession(nullptr);
}

}  // namespace
}  // namespace tsrx::test
