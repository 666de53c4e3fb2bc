// Table notifications: prepared under the table's lock when rows change,
// handed to the subscribers outside it.
#include <algorithm>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/tables/Table.h"

namespace tsrx {

bool CTable::HasTableSinks() const
{
    return std::any_of(sinks_.begin(), sinks_.end(),
                       [](const auto& s) { return (s.second.mask & fnevTableModified) != 0; });
}

void CTable::Prepare(ULONG event, const Row* row)
{
    NOTIFICATION* n = nullptr;
    if (TSRX_FAILED(host::MapiAlloc(sizeof(NOTIFICATION), nullptr, &n))) return;
    host::MapiPtr<NOTIFICATION> owned(n);
    n->ulEventType = fnevTableModified;
    TABLE_NOTIFICATION& tab = n->info.tab;
    tab.ulTableEvent = event;
    auto setKey = [&](SPropValue& prop, const Row& of) {
        const std::string key = InstanceKey(of);
        SPropValue value{};
        value.ulPropTag = PR_INSTANCE_KEY;
        value.Value.bin.cb = static_cast<ULONG>(key.size());
        value.Value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(key.data()));
        return PropCopyMore(&prop, &value, MAPIAllocateMore, n);
    };
    if (TSRX_FAILED(setKey(tab.propIndex, *row))) return;
    tab.propPrior.ulPropTag = PR_NULL;
    if (event == TABLE_ROW_ADDED || event == TABLE_ROW_MODIFIED) {
        // The prior row is the one a reader sees right before it: the
        // previous row or the heading the row sits under.
        const size_t at = VisiblePosition(*row);
        // The prior key is copied only when the row is visible and not first; at 0 or past the
        // end, propPrior stays PR_NULL.
        if (at > 0 && at < visible_.size() && TSRX_FAILED(setKey(tab.propPrior, *visible_[at - 1])))
            return;
        // Only added and modified rows carry their shown values; a deleted row is named by its
        // instance key alone.
        if (TSRX_FAILED(BuildRow(PlaceOf(*row), tab.row, n))) return;
    }
    // pending_ takes the notification only once every part is filled; an early return frees it,
    // and that change goes unreported.
    pending_.push_back(std::move(owned));
}

void CTable::PrepareDone(ULONG event, HRESULT hr)
{
    // With no table sinks, nothing is queued.
    if (!HasTableSinks()) return;
    NOTIFICATION* n = nullptr;
    if (TSRX_FAILED(host::MapiAlloc(sizeof(NOTIFICATION), nullptr, &n))) return;
    n->ulEventType = fnevTableModified;
    n->info.tab.ulTableEvent = event;
    n->info.tab.hResult = hr;
    n->info.tab.propIndex.ulPropTag = PR_NULL;
    n->info.tab.propPrior.ulPropTag = PR_NULL;
    // This notification carries no row keys, only the event and its result code; pending_ takes
    // ownership of n.
    pending_.emplace_back(n);
}

size_t CTable::PendingNotifications() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return pending_.size();
}

void CTable::DeliverNotifications()
{
    // deliveryLock_ keeps deliveries from running at the same time, so batches arrive in order.
    // deliverer_ lets a Close called from inside OnNotify on this thread skip that lock, which
    // this thread already holds; Done clears deliverer_ on every return.
    std::lock_guard<std::mutex> order(deliveryLock_);
    if (closed_) return;
    deliverer_ = std::this_thread::get_id();
    struct Done {
        std::atomic<std::thread::id>& deliverer;
        ~Done() { deliverer = std::thread::id(); }
    } done{deliverer_};
    std::vector<host::MapiPtr<NOTIFICATION>> batch;
    std::vector<host::ComPtr<IMAPIAdviseSink>> sinks;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The queue is taken and the sinks are copied under lock_, so OnNotify runs without it and
        // a sink may call back into the table.
        batch.swap(pending_);
        for (const auto& [connection, s] : sinks_)
            if (s.mask & fnevTableModified) sinks.push_back(s.sink);
    }
    if (batch.empty() || sinks.empty()) return;
    // OnNotify takes one contiguous array. flat holds shallow copies whose memory batch keeps
    // alive until this method returns.
    std::vector<NOTIFICATION> flat;
    flat.reserve(batch.size());
    for (const auto& n : batch)
        flat.push_back(*n);
    // Each sink gets the notifications in slices of kTableNotificationBatch; with n queued and a
    // slice size of b, the last call carries n - b * floor((n - 1) / b).
    for (size_t first = 0; first < flat.size(); first += kTableNotificationBatch) {
        const ULONG count =
            static_cast<ULONG>(std::min(kTableNotificationBatch, flat.size() - first));
        for (const auto& sink : sinks) {
            // Checked before each call, so a Close from another thread or from a sink stops
            // delivery at the next call.
            if (closed_) return;
            sink->OnNotify(count, flat.data() + first);
        }
    }
}

void CTable::Close()
{
    // Set first, so a delivery on another thread stops at its next check while this call waits for
    // deliveryLock_.
    closed_ = true;
    std::unique_lock<std::mutex> order(deliveryLock_, std::defer_lock);
    if (deliverer_.load() != std::this_thread::get_id()) order.lock();
    // gone and dropped are declared before guard, so they are destroyed after it unlocks lock_.
    std::map<ULONG, Sink> gone;  // released outside the table's lock
    std::vector<host::MapiPtr<NOTIFICATION>> dropped;
    std::lock_guard<std::mutex> guard(lock_);
    gone.swap(sinks_);
    dropped.swap(pending_);
}

}  // namespace tsrx
