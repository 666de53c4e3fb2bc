#pragma once
// Advise sinks around callbacks, and the subscription list behind the
// support object's Subscribe, Unsubscribe and Notify.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "mapi/host/ComBase.h"

using NOTIFCALLBACK = LONG(LPVOID lpvContext, ULONG cNotification, LPNOTIFICATION lpNotifications);
using LPNOTIFCALLBACK = NOTIFCALLBACK*;

HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext,
                          LPMAPIADVISESINK* lppAdviseSink);

namespace tsrx::host {

using NotifyFunction = std::function<void(ULONG count, const NOTIFICATION* notifications)>;
HRESULT MakeAdviseSink(NotifyFunction callback, LPMAPIADVISESINK* sink);

// Subscribers by key (an entry identifier or a provider UID). Notify hands
// each subscriber of the key the notifications whose event its mask takes,
// synchronously and outside the list's lock, so a sink may subscribe,
// unsubscribe or notify from inside OnNotify.
class CNotifier {
public:
    ~CNotifier();
    HRESULT Subscribe(const void* key, size_t cb, ULONG eventMask, LPMAPIADVISESINK sink,
                      ULONG* connection);
    HRESULT Unsubscribe(ULONG connection);
    HRESULT Notify(const void* key, size_t cb, ULONG count, const NOTIFICATION* notifications);
    size_t SubscriptionCount() const;

private:
    struct Subscription {
        std::string key;
        ULONG mask;
        ComPtr<IMAPIAdviseSink> sink;
    };
    mutable std::mutex lock_;
    std::map<ULONG, Subscription> subscriptions_;
    ULONG next_ = 1;
};

}  // namespace tsrx::host
