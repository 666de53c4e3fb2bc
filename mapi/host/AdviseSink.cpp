/*
 * Wraps a callback in a reference-counted IMAPIAdviseSink and keeps the subscriptions a support
 * object hands out. Subscribe stores a copy of the key, the event mask and its own reference on
 * the sink under a new connection id. Notify copies the matching sinks out under lock_ and calls
 * them after releasing it. HrAllocAdviseSink adapts a C callback and its context to
 * MakeAdviseSink.
 */
#include "mapi/host/AdviseSink.h"

#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"

namespace tsrx::host {

namespace {

class CAdviseSink final : public CUnknown<CAdviseSink, IMAPIAdviseSink> {
public:
    explicit CAdviseSink(NotifyFunction callback) : callback_(std::move(callback)) {}
    static bool IsInterface(REFIID iid) { return iid == IID_IMAPIAdviseSink; }
    ULONG STDMETHODCALLTYPE OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override
    {
        // A call with no notifications or a null array never reaches the callback, and the result
        // is always 0.
        if (callback_ && cNotif && lpNotifications) callback_(cNotif, lpNotifications);
        return 0;
    }

private:
    NotifyFunction callback_;
};

}  // namespace

HRESULT MakeAdviseSink(NotifyFunction callback, LPMAPIADVISESINK* sink)
{
    if (!sink || !callback) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *sink = new CAdviseSink(std::move(callback));
    return S_OK;
}

CNotifier::~CNotifier() = default;

HRESULT CNotifier::Subscribe(const void* key, size_t cb, ULONG eventMask, LPMAPIADVISESINK sink,
                             ULONG* connection)
{
    if (!key || !cb || !sink || !connection || !eventMask)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER,
                         "subscription needs a key, an event mask and a sink");
    std::lock_guard<std::mutex> guard(lock_);
    // Ids start at 1 and rise with each subscription, so the first connection is 1.
    ULONG id = next_++;
    // The key is copied as bytes, so the caller's buffer need not outlive the call, and the sink
    // gets its own AddRef.
    subscriptions_.emplace(id, Subscription{std::string(static_cast<const char*>(key), cb),
                                            eventMask, ComPtr<IMAPIAdviseSink>(sink, true)});
    *connection = id;
    return S_OK;
}

HRESULT CNotifier::Unsubscribe(ULONG connection)
{
    // Declared before the guard, so it is destroyed after the unlock and a last Release that
    // deletes the sink runs with lock_ free.
    ComPtr<IMAPIAdviseSink> released;  // released after the lock
    std::lock_guard<std::mutex> guard(lock_);
    auto it = subscriptions_.find(connection);
    if (it == subscriptions_.end()) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such subscription");
    released = std::move(it->second.sink);
    subscriptions_.erase(it);
    return S_OK;
}

HRESULT CNotifier::Notify(const void* key, size_t cb, ULONG count,
                          const NOTIFICATION* notifications)
{
    // A zero cb is allowed but finds nothing, since Subscribe refuses empty keys.
    if (!key || (count && !notifications))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::string wanted(static_cast<const char*>(key), cb);
    std::vector<std::pair<ULONG, ComPtr<IMAPIAdviseSink>>> targets;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [id, s] : subscriptions_)
            if (s.key == wanted) targets.emplace_back(s.mask, s.sink);
    }
    std::vector<NOTIFICATION> chosen;
    for (auto& [mask, sink] : targets) {
        chosen.clear();
        for (ULONG i = 0; i < count; ++i)
            if (notifications[i].ulEventType & mask) chosen.push_back(notifications[i]);
        if (!chosen.empty()) sink->OnNotify(static_cast<ULONG>(chosen.size()), chosen.data());
    }
    return S_OK;
}

size_t CNotifier::SubscriptionCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return subscriptions_.size();
}

}  // namespace tsrx::host

HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext,
                          LPMAPIADVISESINK* lppAdviseSink)
{
    if (!lpfnCallback) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    return tsrx::host::MakeAdviseSink(
        [lpfnCallback, lpvContext](ULONG count, const NOTIFICATION* n) {
            // The cast only fits the C callback's non-const pointer type; the context is captured
            // by value.
            lpfnCallback(lpvContext, count, const_cast<LPNOTIFICATION>(n));
        },
        lppAdviseSink);
}
