/*
 * Wraps each engine CTable in a COpenTable handed to the client and records the pair in
 * COpenTableList, keyed by folder. This lets changes made elsewhere reach every table open on that
 * folder. Every IMAPITable call on the wrapper is passed straight to the inner table, so columns,
 * restrictions, positions and subscriptions all live there. When the client's last reference goes,
 * the wrapper closes the inner table and removes itself from the list. The list holds its own
 * reference to each inner table, and ObjectsChanged copies those references under the lock and
 * then updates and notifies the tables outside it.
 */
#include "mapi/tsrxp32/store/OpenTables.h"

#include "mapi/Log.h"
#include "mapi/tsrxp32/store/MsgStore.h"

namespace tsrx {

// What the client holds: every call goes to the engine's table.
class COpenTable final : public host::CUnknown<COpenTable, IMAPITable> {
public:
    COpenTable(CMsgStore* store, COpenTableList* list, CTable* inner)
        : store_(store, true), list_(list), inner_(inner, true)
    {
    }
    // IID_IMAPITable is the only interface id this class answers true for.
    static bool IsInterface(REFIID iid) { return iid == IID_IMAPITable; }

    // Errors come from the inner table, which is the object that made them.
    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                           LPMAPIERROR* lppMAPIError) override
    {
        return inner_->GetLastError(hResult, ulFlags, lppMAPIError);
    }
    // Subscriptions live on the inner table. ObjectsChanged reaches them through the list and
    // delivers their notifications there.
    HRESULT STDMETHODCALLTYPE Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                     ULONG* lpulConnection) override
    {
        return inner_->Advise(ulEventMask, lpAdviseSink, lpulConnection);
    }
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG ulConnection) override
    {
        return inner_->Unadvise(ulConnection);
    }
    HRESULT STDMETHODCALLTYPE GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override
    {
        return inner_->GetStatus(lpulTableStatus, lpulTableType);
    }
    // Column, restriction and sort state all live on the inner table, so every wrapper has its own
    // independent view.
    HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override
    {
        return inner_->SetColumns(lpPropTagArray, ulFlags);
    }
    HRESULT STDMETHODCALLTYPE QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override
    {
        return inner_->QueryColumns(ulFlags, lpPropTagArray);
    }
    HRESULT STDMETHODCALLTYPE GetRowCount(ULONG ulFlags, ULONG* lpulCount) override
    {
        return inner_->GetRowCount(ulFlags, lpulCount);
    }
    HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK bkOrigin, LONG lRowCount,
                                      LONG* lplRowsSought) override
    {
        return inner_->SeekRow(bkOrigin, lRowCount, lplRowsSought);
    }
    HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) override
    {
        return inner_->SeekRowApprox(ulNumerator, ulDenominator);
    }
    HRESULT STDMETHODCALLTYPE QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator,
                                            ULONG* lpulDenominator) override
    {
        return inner_->QueryPosition(lpulRow, lpulNumerator, lpulDenominator);
    }
    HRESULT STDMETHODCALLTYPE FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin,
                                      ULONG ulFlags) override
    {
        return inner_->FindRow(lpRestriction, bkOrigin, ulFlags);
    }
    HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override
    {
        return inner_->Restrict(lpRestriction, ulFlags);
    }
    HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK* lpbkPosition) override
    {
        return inner_->CreateBookmark(lpbkPosition);
    }
    HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK bkPosition) override
    {
        return inner_->FreeBookmark(bkPosition);
    }
    HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override
    {
        return inner_->SortTable(lpSortCriteria, ulFlags);
    }
    HRESULT STDMETHODCALLTYPE QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override
    {
        return inner_->QuerySortOrder(lppSortCriteria);
    }
    // Rows are read from the inner table's current position and settings; the wrapper adds nothing
    // to them.
    HRESULT STDMETHODCALLTYPE QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override
    {
        return inner_->QueryRows(lRowCount, ulFlags, lppRows);
    }
    HRESULT STDMETHODCALLTYPE Abort() override { return inner_->Abort(); }
    HRESULT STDMETHODCALLTYPE ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount,
                                        ULONG ulFlags, LPSRowSet* lppRows,
                                        ULONG* lpulMoreRows) override
    {
        return inner_->ExpandRow(cbInstanceKey, pbInstanceKey, ulRowCount, ulFlags, lppRows,
                                 lpulMoreRows);
    }
    HRESULT STDMETHODCALLTYPE CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags,
                                          ULONG* lpulRowCount) override
    {
        return inner_->CollapseRow(cbInstanceKey, pbInstanceKey, ulFlags, lpulRowCount);
    }
    HRESULT STDMETHODCALLTYPE WaitForCompletion(ULONG ulFlags, ULONG ulTimeout,
                                                ULONG* lpulTableStatus) override
    {
        return inner_->WaitForCompletion(ulFlags, ulTimeout, lpulTableStatus);
    }
    HRESULT STDMETHODCALLTYPE GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey,
                                               LPBYTE lpbInstanceKey, ULONG* lpcbCollapseState,
                                               LPBYTE* lppbCollapseState) override
    {
        return inner_->GetCollapseState(ulFlags, cbInstanceKey, lpbInstanceKey, lpcbCollapseState,
                                        lppbCollapseState);
    }
    HRESULT STDMETHODCALLTYPE SetCollapseState(ULONG ulFlags, ULONG cbCollapseState,
                                               LPBYTE pbCollapseState,
                                               BOOKMARK* lpbkLocation) override
    {
        return inner_->SetCollapseState(ulFlags, cbCollapseState, pbCollapseState, lpbkLocation);
    }

private:
    // The base's release logic needs the private destructor, which the client cannot call
    // directly.
    friend class host::CUnknown<COpenTable, IMAPITable>;
    // Leaves the list before its members go, so that a synchronisation
    // never reaches a table the client has let go; one that already holds
    // the table tells its subscribers nothing more.
    ~COpenTable()
    {
        // The inner table is closed before the list entry goes. A synchronisation that copied the
        // table's reference earlier may then still call it, but nothing reaches the subscribers.
        inner_->Close();
        list_->Remove(this);
    }

    // The store reference keeps the list reachable for the Remove call in the destructor.
    host::ComPtr<CMsgStore> store_;  // keeps the list alive
    // Not owned. The store reference above keeps the object it points to alive.
    COpenTableList* list_;
    // The wrapper's own reference to the inner table, separate from the list's reference.
    host::ComPtr<CTable> inner_;
};

// Creates the inner table, wraps it, registers the pair under folder, and only then hands the
// wrapper to the client, so changes can reach it from the start.
HRESULT COpenTableList::Open(CMsgStore* store, uint64_t folder,
                             std::shared_ptr<CTableSource> source, std::vector<ULONG> columns,
                             LPMAPITABLE* table)
{
    if (!table) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *table = nullptr;
    CTable* inner = nullptr;
    HRESULT hr = CTable::Create(std::move(source), columns, &inner);
    if (TSRX_FAILED(hr)) return hr;
    // Attach takes over the reference that Create returned without adding another; held becomes
    // the list's reference.
    host::ComPtr<CTable> held = host::ComPtr<CTable>::Attach(inner);
    auto* outer = new COpenTable(store, this, inner);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A multimap entry, so several tables can be open on the same folder at once.
        tables_.emplace(folder, std::make_pair(outer, held));
    }
    *table = outer;
    return S_OK;
}

// Matches on the wrapper pointer and removes only the first matching entry.
void COpenTableList::Remove(const COpenTable* table)
{
    // Declared before the guard, so it is destroyed after the guard unlocks. The inner table's
    // final release therefore runs outside lock_.
    host::ComPtr<CTable> last;  // released after the lock
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = tables_.begin(); it != tables_.end(); ++it)
        if (it->second.first == table) {
            last = std::move(it->second.second);
            tables_.erase(it);
            return;
        }
}

void COpenTableList::ObjectsChanged(uint64_t folder, const std::vector<uint64_t>& changed,
                                    const std::vector<uint64_t>& deleted)
{
    // The copied references keep each inner table alive even if its wrapper is removed while the
    // changes are being applied.
    std::vector<host::ComPtr<CTable>> open;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto [first, last] = tables_.equal_range(folder);
        for (auto it = first; it != last; ++it)
            open.push_back(it->second.second);
    }
    // Tables are updated outside lock_, so Remove, which takes the same non-recursive mutex, can
    // still run from a wrapper released during notification.
    for (const host::ComPtr<CTable>& table : open) {
        // A row that cannot be read again stays as it was; the next load
        // reads it afresh.
        for (uint64_t id : changed)
            (void)table->ObjectChanged(id);
        // Deletions are applied after the changed rows for each table.
        for (uint64_t id : deleted)
            (void)table->ObjectDeleted(id);
        // Notifications are delivered once per table, after all of that table's changes are
        // applied.
        table->DeliverNotifications();
    }
}

// The count of open tables on folder, which is 0 when none is registered.
size_t COpenTableList::OpenCount(uint64_t folder)
{
    std::lock_guard<std::mutex> guard(lock_);
    return tables_.count(folder);
}

// True when no table is open on any folder.
bool COpenTableList::Empty()
{
    std::lock_guard<std::mutex> guard(lock_);
    return tables_.empty();
}

}  // namespace tsrx
