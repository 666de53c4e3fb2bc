/*
 * Tests CNotifier's routing of notification batches and the two advise-sink factories. Each test
 * builds sinks whose callbacks record what they receive. It subscribes them under byte keys with
 * event masks, then sends batches through Notify. It checks that delivery matches both key and
 * mask, that unsubscribing stops it, and that a sink may unsubscribe itself during its own
 * callback.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mapi/host/AdviseSink.h"

using namespace tsrx::host;

namespace {

TEST(NotifierTest, DeliversByKeyAndEventMask)
{
    CNotifier notifier;
    std::vector<ULONG> a, b;
    ComPtr<IMAPIAdviseSink> sinkA, sinkB;
    ASSERT_EQ(MakeAdviseSink(
                  [&](ULONG n, const NOTIFICATION* x) {
                      for (ULONG i = 0; i < n; ++i)
                          a.push_back(x[i].ulEventType);
                  },
                  sinkA.Out()),
              S_OK);
    ASSERT_EQ(MakeAdviseSink(
                  [&](ULONG n, const NOTIFICATION* x) {
                      for (ULONG i = 0; i < n; ++i)
                          b.push_back(x[i].ulEventType);
                  },
                  sinkB.Out()),
              S_OK);
    const char keyA[] = "folder-A", keyB[] = "folder-B";
    ULONG connA = 0, connB = 0;
    // sizeof keyA counts the trailing NUL, so the key is 9 bytes, and Notify must pass the same
    // length to match.
    ASSERT_EQ(notifier.Subscribe(keyA, sizeof keyA, fnevNewMail | fnevObjectModified, sinkA.Get(),
                                 &connA),
              S_OK);
    ASSERT_EQ(notifier.Subscribe(keyB, sizeof keyB, fnevExtended, sinkB.Get(), &connB), S_OK);

    NOTIFICATION batch[3] = {};
    batch[0].ulEventType = fnevNewMail;
    batch[1].ulEventType = fnevObjectDeleted;
    batch[2].ulEventType = fnevObjectModified;
    ASSERT_EQ(notifier.Notify(keyA, sizeof keyA, 3, batch), S_OK);
    // Of the three events only NewMail and ObjectModified fit A's mask, so ObjectDeleted is
    // dropped and the rest arrive in batch order.
    EXPECT_EQ(a, (std::vector<ULONG>{fnevNewMail, fnevObjectModified}));
    EXPECT_TRUE(b.empty());
    // A key that is a prefix of another is a different key.
    ASSERT_EQ(notifier.Notify(keyA, sizeof keyA - 2, 3, batch), S_OK);
    // Seven bytes, "folder-", match no subscription, so a keeps its two entries.
    EXPECT_EQ(a.size(), 2u);

    ASSERT_EQ(notifier.Unsubscribe(connA), S_OK);
    ASSERT_EQ(notifier.Notify(keyA, sizeof keyA, 3, batch), S_OK);
    EXPECT_EQ(a.size(), 2u);
    // A second unsubscribe of the same id reports not found, leaving only B's subscription.
    EXPECT_EQ(notifier.Unsubscribe(connA), MAPI_E_NOT_FOUND);
    EXPECT_EQ(notifier.SubscriptionCount(), 1u);
}

TEST(NotifierTest, SinkMayUnsubscribeItselfWhileNotified)
{
    CNotifier notifier;
    ULONG conn = 0;
    int calls = 0;
    ComPtr<IMAPIAdviseSink> sink;
    ASSERT_EQ(MakeAdviseSink(
                  [&](ULONG, const NOTIFICATION*) {
                      ++calls;
                      // This unsubscribes while the notifier is still calling this sink, and the
                      // subscription holds the sink's only reference.
                      notifier.Unsubscribe(conn);
                  },
                  sink.Out()),
              S_OK);
    const char key[] = "k";
    ASSERT_EQ(notifier.Subscribe(key, 1, fnevExtended, sink.Get(), &conn), S_OK);
    sink.Reset();  // the subscription holds the only reference
    NOTIFICATION n{};
    n.ulEventType = fnevExtended;
    ASSERT_EQ(notifier.Notify(key, 1, 1, &n), S_OK);
    ASSERT_EQ(notifier.Notify(key, 1, 1, &n), S_OK);
    // The second Notify finds no subscription, so the callback ran exactly once.
    EXPECT_EQ(calls, 1);
}

TEST(NotifierTest, CallbackSinkPassesItsContext)
{
    struct Ctx {
        ULONG count = 0;
    } ctx;
    LPMAPIADVISESINK sink = nullptr;
    ASSERT_EQ(HrAllocAdviseSink(
                  [](LPVOID c, ULONG n, LPNOTIFICATION) -> LONG {
                      static_cast<Ctx*>(c)->count += n;
                      return 0;
                  },
                  &ctx, &sink),
              S_OK);
    NOTIFICATION two[2] = {};
    sink->OnNotify(2, two);
    EXPECT_EQ(ctx.count, 2u);
    sink->Release();
    // A null callback is rejected with MAPI_E_INVALID_PARAMETER.
    EXPECT_EQ(HrAllocAdviseSink(nullptr, nullptr, &sink), MAPI_E_INVALID_PARAMETER);
}

}  // namespace
