/*
 * Keeps a MAPI table in memory as a CTableData and serves it through any number of CTableView
 * objects, each with its own columns, restriction, sort order, cursor and bookmarks. The data
 * holds each row once as an immutable RowData, found by the bytes of its index column value. Each
 * view holds a filtered, sorted sequence of those same row objects. Every change goes through
 * Upsert or Remove under the data's single mutex, which also guards all view state. Changed then
 * has each view update its sequence and prepare notifications, which Deliver sends only after the
 * lock is released. Bag tables built by CreateBagTable share read-only property bags among rows
 * and name their default columns on first use.
 */
#include "mapi/host/TableData.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropBag.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Restriction.h"
#include "mapi/host/RowSequence.h"
#include "mapi/host/Utf16.h"

namespace tsrx::host {

namespace {

// One row as the table data holds it; immutable once made, so views may
// keep it while the data replaces it. A row has values of its own and may
// read more from a shared property bag that never changes (a snapshot of
// an object's properties, free to take), less the tags the table leaves
// out (PT_UNSPECIFIED: of any type).
struct RowData {
    // The row's own values, a copy made by MakeRow with MAPIAllocateBuffer; count is their number.
    MapiPtr<SPropValue> props;
    ULONG count = 0;
    // Null for rows added through the ITableData methods; only CreateBagTable passes a bag.
    std::shared_ptr<const CPropBag> bag;
    // Set only together with a bag. It points at the table's leftOut_, which CreateBagTable fills
    // before adding any row and nothing changes afterwards.
    std::span<const ULONG> leftOut;  // owned by the table data
    // The KeyOf bytes of the index value. The data and its views match a row by this key across
    // replacements.
    std::string key;
    uint64_t seq = 0;  // order of arrival, the tie-breaker of sorting

    // Own values win over bag values of the same tag. A bag value is hidden when its tag is left
    // out. For example, a left-out tag with id 0x1000 and type PT_UNSPECIFIED hides the bag's
    // 0x1000 value of any type. Own values are never filtered.
    const SPropValue* Find(ULONG tag) const
    {
        if (const SPropValue* own = PpropFindProp(props.get(), count, tag)) return own;
        if (!bag) return nullptr;
        const SPropValue* shared = bag->Find(tag);
        return shared && !LeftOut(leftOut, shared->ulPropTag) ? shared : nullptr;
    }
    // All values as one array, for what reads the whole row (restrictions,
    // copies). A bag row gathers it once, under the table's lock; its
    // values point into the bag, which the row keeps.
    std::span<const SPropValue> Whole() const
    {
        // Without a bag the own array is already the whole row, so nothing is copied.
        if (!bag) return {props.get(), count};
        // The cache is filled once and never refreshed; that is enough because neither the row nor
        // its bag ever changes. A tag present both in the own values and in the bag appears twice,
        // with the own value first.
        if (!gathered) {
            whole.reserve(count + bag->Count());
            whole.assign(props.get(), props.get() + count);
            bag->ForEach([this](const SPropValue& v) {
                if (!LeftOut(leftOut, v.ulPropTag)) whole.push_back(v);
            });
            gathered = true;
        }
        return whole;
    }
    // Matches the exact tag, or only the id when the left-out entry has type PT_UNSPECIFIED. It is
    // static so CTableData::Columns can test the table's list with it.
    static bool LeftOut(std::span<const ULONG> leftOut, ULONG tag)
    {
        for (ULONG out : leftOut)
            if (out == tag || (PROP_TYPE(out) == PT_UNSPECIFIED && PROP_ID(out) == PROP_ID(tag)))
                return true;
        return false;
    }

private:
    // Shallow copies: the values still point into the own array and into the bag.
    mutable std::vector<SPropValue> whole;
    mutable bool gathered = false;
};
using RowRef = std::shared_ptr<const RowData>;

// The bytes that identify a row by its index value.
bool KeyOf(const SPropValue& value, std::string& key)
{
    const char* p = nullptr;
    size_t n = 0;
    // Only these five types can become keys. Any other type returns false, which callers report as
    // an invalid parameter.
    switch (PROP_TYPE(value.ulPropTag)) {
    case PT_LONG: p = reinterpret_cast<const char*>(&value.Value.l), n = 4; break;
    case PT_I8: p = reinterpret_cast<const char*>(&value.Value.li), n = 8; break;
    case PT_BINARY:
        p = reinterpret_cast<const char*>(value.Value.bin.lpb), n = value.Value.bin.cb;
        break;
    // A null narrow string yields the empty key.
    case PT_STRING8: p = value.Value.lpszA, n = p ? std::strlen(p) : 0; break;
    case PT_UNICODE:
        p = reinterpret_cast<const char*>(value.Value.lpszW),
        n = p ? 2 * WideLength(value.Value.lpszW) : 0;
        break;
    default: return false;
    }
    // A binary value with a nonzero cb but a null lpb is rejected; cb 0 with a null lpb gives the
    // empty key.
    if (n && !p) return false;
    key.assign(p ? p : "", n);
    return true;
}

}  // namespace

class CTableView;

// The ITableData object: it owns the rows in data order and the list of open views, and all of its
// state is guarded by lock_.
class CTableData final : public CUnknown<CTableData, ITableData> {
public:
    CTableData(ULONG indexTag, std::vector<ULONG> columns)
        : indexTag_(indexTag), columns_(std::move(columns))
    {
    }
    static bool IsInterface(REFIID iid) { return iid == IID_IMAPITableData; }

    HRESULT STDMETHODCALLTYPE HrGetView(LPSSortOrderSet lpSSortOrderSet,
                                        CALLERRELEASE* lpfCallerRelease, ULONG ulCallerData,
                                        LPMAPITABLE* lppMAPITable) override;
    HRESULT STDMETHODCALLTYPE HrModifyRow(LPSRow lpSRow) override;
    HRESULT STDMETHODCALLTYPE HrDeleteRow(LPSPropValue lpSPropValue) override;
    HRESULT STDMETHODCALLTYPE HrQueryRow(LPSPropValue lpsPropValue, LPSRow* lppSRow,
                                         ULONG* lpuliRow) override;
    HRESULT STDMETHODCALLTYPE HrEnumRow(ULONG ulRowNumber, LPSRow* lppSRow) override;
    HRESULT STDMETHODCALLTYPE HrNotify(ULONG ulFlags, ULONG cValues,
                                       LPSPropValue lpSPropValue) override;
    HRESULT STDMETHODCALLTYPE HrInsertRow(ULONG uliRow, LPSRow lpSRow) override;
    HRESULT STDMETHODCALLTYPE HrModifyRows(ULONG ulFlags, LPSRowSet lpSRowSet) override;
    HRESULT STDMETHODCALLTYPE HrDeleteRows(ULONG ulFlags, LPSRowSet lprowsetToDelete,
                                           ULONG* cRowsDeleted) override;

private:
    friend class CTableView;
    friend class CUnknown<CTableData, ITableData>;
    // Needs direct access to leftOut_, rows_, Upsert and columnsPending_ to fill a table before
    // anyone sees it.
    friend HRESULT CreateBagTable(ULONG, std::span<const ULONG>, std::span<const ULONG>,
                                  std::span<const BagRow>, LPTABLEDATA*);
    // Private, so only CUnknown, a friend, can destroy it.
    ~CTableData() = default;

    // A delivery prepared under the lock and made after it.
    struct Delivery {
        ComPtr<IMAPIAdviseSink> sink;
        // Shared by every sink of one event. Notify gives it a deleter that calls MAPIFreeBuffer
        // once the last delivery holding it goes away.
        std::shared_ptr<NOTIFICATION> notification;
    };

    HRESULT MakeRow(const SRow& row, std::shared_ptr<const CPropBag> bag, RowRef& out,
                    std::string& key);
    // insertAt matters only for a new key; a replaced row stays where it was.
    HRESULT Upsert(const SRow& row, std::shared_ptr<const CPropBag> bag, size_t insertAt,
                   std::vector<Delivery>& deliveries);
    HRESULT Remove(const SPropValue& index, std::vector<Delivery>& deliveries);
    void Changed(const RowRef& before, const RowRef& after, std::vector<Delivery>& deliveries);
    static void Deliver(std::vector<Delivery>& deliveries);
    HRESULT CopyRow(const RowData& row, LPSRow* out) const;
    // A linear walk in data order; returns rows_.size() when no row has the key.
    size_t PositionOf(const std::string& key) const;
    // The row of the key, null when there is none; valid until the rows
    // change.
    const RowRef* FindKey(const std::string& key) const;

    // Guards this object and every field of every view: the view methods lock data_->lock_, not a
    // lock of their own.
    std::mutex lock_;
    // The column whose value gives each row its key; MakeRow fails for a row that lacks it.
    ULONG indexTag_;
    // The default columns of the views; under the lock. A bag table names
    // them from the rows it was made with only when first asked, as most
    // callers set columns of their own.
    const std::vector<ULONG>& Columns();
    std::vector<ULONG> columns_;
    // Set by CreateBagTable only after the initial rows are in; cleared by the first call to
    // Columns.
    bool columnsPending_ = false;
    std::vector<ULONG> leftOut_;  // of the bags of bag rows
    // Data order: HrInsertRow places new rows at the requested index, and the other adders append
    // them.
    std::vector<RowRef> rows_;
    // Rows by key, kept once the table has grown to kIndexedFrom rows: a
    // table of a few rows (a message's recipients or attachments, made
    // and dropped by the thousand) is searched in order instead.
    static constexpr size_t kIndexedFrom = 16;
    // Once set it stays set, even if deletions shrink the table below kIndexedFrom.
    bool indexed_ = false;
    std::unordered_map<std::string, RowRef> byKey_;
    // Raw pointers. HrGetView adds a view and the view's destructor removes it, so Changed never
    // reaches a destroyed view.
    std::vector<CTableView*> views_;
    // Starts at 1 and only grows. A row's seq orders it among rows that compare equal on every
    // sort key.
    uint64_t nextSeq_ = 1;
};

// One IMAPITable over a CTableData. It keeps its own row sequence up to date as the data calls
// OnChanged under the shared lock.
class CTableView final : public CUnknown<CTableView, IMAPITable> {
public:
    CTableView(CTableData* data, CALLERRELEASE* release, ULONG callerData)
        : data_(data, true), release_(release), callerData_(callerData)
    {
    }
    static bool IsInterface(REFIID iid) { return iid == IID_IMAPITable; }

    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                           LPMAPIERROR* lppMAPIError) override;
    HRESULT STDMETHODCALLTYPE Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                     ULONG* lpulConnection) override;
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG ulConnection) override;
    HRESULT STDMETHODCALLTYPE GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override;
    HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override;
    HRESULT STDMETHODCALLTYPE GetRowCount(ULONG ulFlags, ULONG* lpulCount) override;
    HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK bkOrigin, LONG lRowCount,
                                      LONG* lplRowsSought) override;
    HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) override;
    HRESULT STDMETHODCALLTYPE QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator,
                                            ULONG* lpulDenominator) override;
    HRESULT STDMETHODCALLTYPE FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin,
                                      ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK* lpbkPosition) override;
    HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK bkPosition) override;
    HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override;
    HRESULT STDMETHODCALLTYPE QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;
    // Nothing runs in the background, so there is nothing to abort.
    HRESULT STDMETHODCALLTYPE Abort() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) override
    {
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "categories are not supported");
    }
    HRESULT STDMETHODCALLTYPE CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override
    {
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "categories are not supported");
    }
    HRESULT STDMETHODCALLTYPE WaitForCompletion(ULONG, ULONG, ULONG* lpulTableStatus) override
    {
        // A view is complete as soon as it exists, because Rebuild and OnChanged run
        // synchronously.
        if (lpulTableStatus) *lpulTableStatus = TBLSTAT_COMPLETE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override
    {
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "categories are not supported");
    }
    HRESULT STDMETHODCALLTYPE SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override
    {
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "categories are not supported");
    }

    // Called by the data under its lock.
    void Rebuild();
    void OnChanged(const RowRef& before, const RowRef& after,
                   std::vector<CTableData::Delivery>& deliveries);
    // parent is the buffer that out's values are chained to with MapiAlloc; null makes a buffer of
    // its own.
    HRESULT BuildRow(const RowData& row, SRow& out, void* parent) const;

private:
    friend class CUnknown<CTableView, IMAPITable>;
    ~CTableView();

    struct Bookmark {
        std::string key;     // the row it marks; empty at the end of the table
        size_t position;     // used only without a key
        bool moved = false;  // its row left the view; it marks the next one
    };

    // A view with no restriction passes every row.
    bool Passes(const RowData& row) const { return !restriction_ || Matches(*restriction_, row); }
    // Evaluates against the whole row, including bag values, whatever columns the view has set.
    static bool Matches(const SRestriction& res, const RowData& row)
    {
        const std::span<const SPropValue> values = row.Whole();
        return EvaluateRestriction(res, values.data(), static_cast<ULONG>(values.size()));
    }
    bool Before(const RowData& a, const RowData& b) const;
    size_t InsertPosition(const RowData& row) const;
    // Looks up the data's current row for the key, then its place in this view's sequence.
    size_t Find(const std::string& key) const;
    HRESULT Origin(BOOKMARK bk, size_t& position, bool& moved) const;
    void Notify(ULONG event, const RowRef& row, size_t position,
                std::vector<CTableData::Delivery>& deliveries);

    // The columns set on the view; none: the data's default columns.
    const std::vector<ULONG>& Columns() const { return columns_ ? *columns_ : data_->Columns(); }
    ComPtr<CTableData> data_;
    // Empty until SetColumns; until then the view shows the data's default columns.
    std::optional<std::vector<ULONG>> columns_;
    // The view's own copy, made by Restrict; null means no filter.
    MapiPtr<SRestriction> restriction_;
    // Empty means the view keeps the data's order.
    std::vector<SSortOrder> sort_;
    CRowSequence<RowData> rows_;
    // An index into rows_; it equals rows_.size() when the cursor is past the last row.
    size_t cursor_ = 0;
    std::map<BOOKMARK, Bookmark> bookmarks_;
    // Starts past the predefined bookmarks. FreeBookmark treats every id up to BOOKMARK_END as
    // predefined, so numbering from 3 keeps real bookmarks clear of them.
    BOOKMARK nextBookmark_ = 3;
    struct Sink {
        ULONG mask;
        ComPtr<IMAPIAdviseSink> sink;
    };
    // Keyed by the connection number that Advise handed out.
    std::map<ULONG, Sink> sinks_;
    ULONG nextConnection_ = 1;
    // May be null. When set, the destructor calls it with callerData_, the data and the view.
    CALLERRELEASE* release_;
    ULONG callerData_;
};

// ---- table data ---------------------------------------------------------

HRESULT CTableData::MakeRow(const SRow& row, std::shared_ptr<const CPropBag> bag, RowRef& out,
                            std::string& key)
{
    // A row with no values at all passes this check and then fails the index lookup below.
    if (!row.lpProps && row.cValues)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "row without values");
    const SPropValue* index = PpropFindProp(row.lpProps, row.cValues, indexTag_);
    if (!index || !KeyOf(*index, key))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "row lacks its index column");
    auto made = std::make_shared<RowData>();
    LPSPropValue copy = nullptr;
    // The copy holds every value given, the index column included, in one buffer.
    HRESULT hr =
        ScDupPropset(static_cast<int>(row.cValues), row.lpProps, MAPIAllocateBuffer, &copy);
    if (TSRX_FAILED(hr)) return hr;
    made->props.reset(copy);
    made->count = row.cValues;
    // The span refers to leftOut_ itself, which stays unchanged for the table's life once rows
    // exist.
    if (bag) made->bag = std::move(bag), made->leftOut = leftOut_;
    made->key = key;
    // The seq is used up even if Upsert then replaces it with the older row's seq.
    made->seq = nextSeq_++;
    out = std::move(made);
    return S_OK;
}

size_t CTableData::PositionOf(const std::string& key) const
{
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i]->key == key) return i;
    return rows_.size();
}

// The pointer points into byKey_ or rows_, so any insert or erase invalidates it.
const RowRef* CTableData::FindKey(const std::string& key) const
{
    if (indexed_) {
        auto it = byKey_.find(key);
        return it == byKey_.end() ? nullptr : &it->second;
    }
    size_t at = PositionOf(key);
    return at < rows_.size() ? &rows_[at] : nullptr;
}

HRESULT CTableData::Upsert(const SRow& row, std::shared_ptr<const CPropBag> bag, size_t insertAt,
                           std::vector<Delivery>& deliveries)
{
    // For a bag table whose columns are still pending, this names them from the current rows
    // before this change alters them.
    Columns();  // of the rows the table was made with
    RowRef made;
    std::string key;
    HRESULT hr = MakeRow(row, std::move(bag), made, key);
    if (TSRX_FAILED(hr)) return hr;
    RowRef before;
    if (const RowRef* found = FindKey(key)) {
        before = *found;
        // A replaced row keeps its place in the data and among equals.
        const_cast<RowData&>(*made).seq = before->seq;
        // PositionOf walks the rows even when the table is indexed, because byKey_ gives the row
        // but not its index.
        rows_[PositionOf(key)] = made;
        if (indexed_) byKey_[key] = made;
    } else {
        // An index past the end appends: uliRow 99 on a table of 3 rows inserts at position 3.
        rows_.insert(rows_.begin() + static_cast<ptrdiff_t>(std::min(insertAt, rows_.size())),
                     made);
        if (indexed_) {
            byKey_.emplace(std::move(key), made);
        } else if (rows_.size() >= kIndexedFrom) {
            for (const RowRef& held : rows_)
                byKey_.emplace(held->key, held);
            indexed_ = true;
        }
    }
    // before is null for a new row, which the views treat as an addition.
    Changed(before, made, deliveries);
    return S_OK;
}

HRESULT CTableData::Remove(const SPropValue& index, std::vector<Delivery>& deliveries)
{
    Columns();  // of the rows the table was made with
    std::string key;
    if (!KeyOf(index, key))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "index value of a type that cannot be a key");
    const RowRef* found = FindKey(key);
    if (!found) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no row with that index value");
    RowRef before = *found;
    // byKey_ is erased first, while key still names the row; the row object stays alive in before
    // for the views.
    if (indexed_) byKey_.erase(key);
    rows_.erase(rows_.begin() + static_cast<ptrdiff_t>(PositionOf(key)));
    // A null after tells the views that the row is gone.
    Changed(before, nullptr, deliveries);
    return S_OK;
}

void CTableData::Changed(const RowRef& before, const RowRef& after,
                         std::vector<Delivery>& deliveries)
{
    TSRX_LOG(LOG_TABLE, "table row %s", !before ? "inserted" : after ? "changed" : "deleted");
    for (CTableView* view : views_)
        view->OnChanged(before, after, deliveries);
}

void CTableData::Deliver(std::vector<Delivery>& deliveries)
{
    for (Delivery& d : deliveries)
        d.sink->OnNotify(1, d.notification.get());
    deliveries.clear();
}

HRESULT CTableData::CopyRow(const RowData& row, LPSRow* out) const
{
    // Copies every value of the row, not the columns of any view.
    const std::span<const SPropValue> values = row.Whole();
    LPSRow result = nullptr;
    HRESULT hr = MapiAlloc(sizeof(SRow), nullptr, &result);
    if (TSRX_FAILED(hr)) return hr;
    // At least one slot is allocated, so a row with no values still gets a valid array. Each
    // value's strings and binaries are chained to result.
    hr = MapiAlloc(sizeof(SPropValue) * std::max<size_t>(values.size(), 1), result,
                   &result->lpProps);
    for (size_t i = 0; SUCCEEDED(hr) && i < values.size(); ++i)
        hr = PropCopyMore(&result->lpProps[i], const_cast<SPropValue*>(&values[i]),
                          MAPIAllocateMore, result);
    if (TSRX_FAILED(hr)) {
        // Freeing result also frees whatever MAPIAllocateMore chained to it.
        MAPIFreeBuffer(result);
        return hr;
    }
    result->cValues = static_cast<ULONG>(values.size());
    *out = result;
    return S_OK;
}

HRESULT CTableData::HrGetView(LPSSortOrderSet lpSSortOrderSet, CALLERRELEASE* lpfCallerRelease,
                              ULONG ulCallerData, LPMAPITABLE* lppMAPITable)
{
    if (!lppMAPITable) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppMAPITable = nullptr;
    // The view is registered before sorting, so it receives any change made from that point on.
    auto* view = new CTableView(this, lpfCallerRelease, ulCallerData);
    {
        std::lock_guard<std::mutex> guard(lock_);
        views_.push_back(view);
    }
    if (lpSSortOrderSet) {
        // SortTable takes lock_ itself, so it is called outside the guard. It also rebuilds the
        // view.
        HRESULT hr = view->SortTable(lpSSortOrderSet, 0);
        if (TSRX_FAILED(hr)) {
            // On a failed sort the view is released and no table is returned.
            view->Release();
            return hr;
        }
    } else {
        std::lock_guard<std::mutex> guard(lock_);
        // Rebuild reads rows_ and must run under the lock.
        view->Rebuild();
    }
    *lppMAPITable = view;
    return S_OK;
}

HRESULT CTableData::HrModifyRow(LPSRow lpSRow)
{
    if (!lpSRow) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::vector<Delivery> deliveries;
    HRESULT hr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A new key is appended; an existing key is replaced in its place.
        hr = Upsert(*lpSRow, nullptr, rows_.size(), deliveries);
    }
    Deliver(deliveries);
    return hr;
}

HRESULT CTableData::HrInsertRow(ULONG uliRow, LPSRow lpSRow)
{
    if (!lpSRow) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::vector<Delivery> deliveries;
    HRESULT hr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        hr = Upsert(*lpSRow, nullptr, uliRow, deliveries);
    }
    Deliver(deliveries);
    return hr;
}

HRESULT CTableData::HrModifyRows(ULONG, LPSRowSet lpSRowSet)
{
    if (!lpSRowSet) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::vector<Delivery> deliveries;
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Stops at the first failing row. Earlier rows stay changed, and their notifications are
        // still delivered.
        for (ULONG i = 0; i < lpSRowSet->cRows && SUCCEEDED(hr); ++i)
            hr = Upsert(lpSRowSet->aRow[i], nullptr, rows_.size(), deliveries);
    }
    Deliver(deliveries);
    return hr;
}

HRESULT CTableData::HrDeleteRow(LPSPropValue lpSPropValue)
{
    if (!lpSPropValue) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::vector<Delivery> deliveries;
    HRESULT hr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        hr = Remove(*lpSPropValue, deliveries);
    }
    Deliver(deliveries);
    return hr;
}

HRESULT CTableData::HrDeleteRows(ULONG, LPSRowSet lprowsetToDelete, ULONG* cRowsDeleted)
{
    if (!lprowsetToDelete) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::vector<Delivery> deliveries;
    ULONG deleted = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (ULONG i = 0; i < lprowsetToDelete->cRows; ++i) {
            const SRow& row = lprowsetToDelete->aRow[i];
            const SPropValue* index = PpropFindProp(row.lpProps, row.cValues, indexTag_);
            // Rows without the index column, or with a key the table lacks, are skipped and not
            // counted. With 3 rows given and one unknown, the count is 2, and the result is still
            // S_OK.
            if (index && SUCCEEDED(Remove(*index, deliveries))) ++deleted;
        }
    }
    Deliver(deliveries);
    if (cRowsDeleted) *cRowsDeleted = deleted;
    return S_OK;
}

HRESULT CTableData::HrQueryRow(LPSPropValue lpsPropValue, LPSRow* lppSRow, ULONG* lpuliRow)
{
    if (!lpsPropValue || !lppSRow) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppSRow = nullptr;
    std::string key;
    // The key is computed before locking, since it needs nothing from the table.
    if (!KeyOf(*lpsPropValue, key))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "index value of a type that cannot be a key");
    std::lock_guard<std::mutex> guard(lock_);
    const RowRef* found = FindKey(key);
    if (!found) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no row with that index value");
    // The position is in data order, not in the order of any view.
    if (lpuliRow) *lpuliRow = static_cast<ULONG>(PositionOf(key));
    return CopyRow(**found, lppSRow);
}

HRESULT CTableData::HrEnumRow(ULONG ulRowNumber, LPSRow* lppSRow)
{
    if (!lppSRow) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppSRow = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    if (ulRowNumber >= rows_.size()) {
        // Past the end: an empty row, as MAPI answers.
        return MapiAlloc(sizeof(SRow), nullptr, lppSRow);
    }
    // Returns a copy made under the lock, so the caller's row stays valid whatever changes follow.
    return CopyRow(*rows_[ulRowNumber], lppSRow);
}

// The flags are ignored. The values only locate the row, which stays as it is; each view that
// shows it reports a modification.
HRESULT CTableData::HrNotify(ULONG, ULONG cValues, LPSPropValue lpSPropValue)
{
    const SPropValue* index = PpropFindProp(lpSPropValue, cValues, indexTag_);
    std::string key;
    if (!index || !KeyOf(*index, key))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "notification lacks the index column");
    std::vector<Delivery> deliveries;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const RowRef* found = FindKey(key);
        if (!found) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no row with that index value");
        RowRef row = *found;
        // Passing the same row as before and after makes each view take it out and put it back at
        // the same place, then send TABLE_ROW_MODIFIED. A view whose restriction hides the row
        // sends nothing.
        Changed(row, row, deliveries);
    }
    Deliver(deliveries);
    return S_OK;
}

// Gathers tags in row order, each tag once, after the columns the table was made with; own tags
// come before bag tags. With first columns [A], a row whose own values are [K,B] and whose bag
// holds [B,C] gives [A,K,B,C].
const std::vector<ULONG>& CTableData::Columns()
{
    if (!columnsPending_) return columns_;
    columnsPending_ = false;
    auto add = [this](ULONG tag) {
        if (std::find(columns_.begin(), columns_.end(), tag) == columns_.end())
            columns_.push_back(tag);
    };
    for (const RowRef& row : rows_) {
        for (ULONG i = 0; i < row->count; ++i)
            add(row->props.get()[i].ulPropTag);
        if (row->bag)
            row->bag->ForEachTag([&](ULONG tag) {
                // Left-out tags are filtered only among bag tags; own tags are always listed.
                if (!RowData::LeftOut(leftOut_, tag)) add(tag);
            });
    }
    return columns_;
}

HRESULT CreateBagTable(ULONG indexTag, std::span<const ULONG> firstColumns,
                       std::span<const ULONG> leftOut, std::span<const BagRow> rows,
                       LPTABLEDATA* data)
{
    if (!data) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *data = nullptr;
    // If a row fails, the early return lets made release the half-filled table, so nothing is
    // handed out.
    ComPtr<CTableData> made(
        new CTableData(indexTag, std::vector<ULONG>(firstColumns.begin(), firstColumns.end())),
        false);
    made->leftOut_.assign(leftOut.begin(), leftOut.end());
    std::vector<CTableData::Delivery> none;  // no view can see the rows yet
    for (const BagRow& row : rows) {
        // The const_cast only satisfies SRow; MakeRow copies the values and never writes through
        // the pointer.
        SRow own{0, static_cast<ULONG>(row.own.size()), const_cast<SPropValue*>(row.own.data())};
        // Upsert calls Columns, which does nothing here because columnsPending_ is still false.
        HRESULT hr = made->Upsert(own, row.bag, made->rows_.size(), none);
        if (TSRX_FAILED(hr)) return hr;
    }
    // Set only after every row is in. Setting it earlier would make the first Upsert name the
    // columns from an empty table.
    made->columnsPending_ = true;
    *data = made.Detach();
    return S_OK;
}

// ---- views ----------------------------------------------------------------

CTableView::~CTableView()
{
    {
        // Unregistering under the lock ensures that no concurrent change calls OnChanged on this
        // view once destruction has begun.
        std::lock_guard<std::mutex> guard(data_->lock_);
        auto& views = data_->views_;
        views.erase(std::remove(views.begin(), views.end(), this), views.end());
    }
    // The callback runs after the lock is released, so it may use the data.
    if (release_) release_(callerData_, data_.Get(), this);
}

bool CTableView::Before(const RowData& a, const RowData& b) const
{
    for (const SSortOrder& s : sort_) {
        const SPropValue* va = a.Find(s.ulPropTag);
        const SPropValue* vb = b.Find(s.ulPropTag);
        LONG c;
        if (!va || !vb)
            c = (va ? 0 : 1) - (vb ? 0 : 1);  // a missing value sorts last
        else
            c = LPropCompareProp(const_cast<SPropValue*>(va), const_cast<SPropValue*>(vb));
        // Equal values fall through to the next sort key. TABLE_SORT_DESCEND flips the sense of
        // the comparison.
        if (c) return (s.ulOrder & TABLE_SORT_DESCEND) ? c > 0 : c < 0;
    }
    // Different rows never have the same seq, so the order is strict and equal rows keep their
    // order of arrival.
    return a.seq < b.seq;
}

// Recomputes the whole view, and the lock must be held. The cursor returns to the top, and every
// bookmark now marks the beginning.
void CTableView::Rebuild()
{
    std::vector<RowRef> passing;
    passing.reserve(data_->rows_.size());
    for (const RowRef& row : data_->rows_)
        if (Passes(*row)) passing.push_back(row);
    if (!sort_.empty())
        std::sort(passing.begin(), passing.end(),
                  [this](const RowRef& a, const RowRef& b) { return Before(*a, *b); });
    rows_.assign(std::move(passing));
    cursor_ = 0;
    for (auto& [id, mark] : bookmarks_)
        mark = Bookmark{std::string(), 0};
}

size_t CTableView::InsertPosition(const RowData& row) const
{
    if (sort_.empty()) {
        // Unsorted views follow the data's order; a row added at the end of
        // the data, the usual case, goes at the end without a walk.
        if (!data_->rows_.empty() && data_->rows_.back()->key == row.key) return rows_.size();
        size_t i = 0;
        for (const RowRef& r : data_->rows_) {
            if (r->key == row.key) break;
            // i counts the view rows that come before the new row in data order. With data
            // [A,B,C,D] and a view [A,C], inserting B stops the walk with i = 1, between A and C.
            if (i < rows_.size() && rows_[i]->key == r->key) ++i;
        }
        return i;
    }
    // This lands after every row that sorts before the new one; seq breaks any tie.
    return rows_.upperBound(row,
                            [this](const RowData& a, const RowData& b) { return Before(a, b); });
}

size_t CTableView::Find(const std::string& key) const
{
    const RowRef* found = data_->FindKey(key);
    return found ? rows_.find(found->get()) : rows_.size();
}

void CTableView::OnChanged(const RowRef& before, const RowRef& after,
                           std::vector<CTableData::Delivery>& deliveries)
{
    // The view is searched for the old row object, because the new one has not been added yet.
    size_t old = before ? rows_.find(before.get()) : rows_.size();
    bool wasIn = old < rows_.size();
    if (wasIn) {
        rows_.erase(old);
        // The cursor stays on the same row: with the cursor at 5 and row 2 removed, it becomes 4.
        // A cursor on the removed row now points to the row that followed it.
        if (cursor_ > old) --cursor_;
    }
    bool isIn = after && Passes(*after);
    if (isIn) {
        size_t at = InsertPosition(*after);
        rows_.insert(at, after);
        // A cursor at exactly the insert point now rests on the new row.
        if (cursor_ > at) ++cursor_;
        // A row that was already in the view counts as modified even if its position changed;
        // there is one event per change.
        Notify(wasIn ? TABLE_ROW_MODIFIED : TABLE_ROW_ADDED, after, at, deliveries);
    } else if (wasIn) {
        // Bookmarks on a row that left the view move to the row now at its place, or to the end,
        // and are marked moved. SeekRow and FindRow from such a bookmark then return
        // MAPI_W_POSITION_CHANGED. Bookmarks on a row that stays follow it by key.
        for (auto& [id, mark] : bookmarks_)
            if (mark.key == before->key)
                mark = Bookmark{old < rows_.size() ? rows_[old]->key : std::string(), old, true};
        Notify(TABLE_ROW_DELETED, before, old, deliveries);
    }
}

HRESULT CTableView::BuildRow(const RowData& row, SRow& out, void* parent) const
{
    // The row's values are gathered first and then copied, with all they
    // point to, into one block: one allocation per row however many
    // strings it has.
    const std::vector<ULONG>& columns = Columns();
    // Up to 16 columns are gathered on the stack. Wider views allocate on the heap, and the loop
    // below assigns every element.
    SPropValue few[16];
    std::unique_ptr<SPropValue[]> many;
    SPropValue* gathered = few;
    if (columns.size() > std::size(few)) {
        many = std::make_unique_for_overwrite<SPropValue[]>(columns.size());
        gathered = many.get();
    }
    for (size_t i = 0; i < columns.size(); ++i) {
        if (const SPropValue* value = row.Find(columns[i])) {
            gathered[i] = *value;
        } else {
            // A missing column keeps its id, gets type PT_ERROR, and carries MAPI_E_NOT_FOUND.
            gathered[i] = SPropValue{CHANGE_PROP_TYPE(columns[i], PT_ERROR), 0, {}};
            gathered[i].Value.err = MAPI_E_NOT_FOUND;
        }
    }
    const int count = static_cast<int>(columns.size());
    ULONG bytes = 0;
    // The count includes the bytes the values point to, so one allocation holds the whole copy.
    HRESULT hr = ScCountProps(count, gathered, &bytes);
    if (TSRX_FAILED(hr)) return hr;
    // At least one SPropValue is allocated, so a view with no columns still gets a buffer.
    hr = MapiAlloc(std::max<size_t>(bytes, sizeof(SPropValue)), parent, &out.lpProps);
    if (TSRX_FAILED(hr)) return hr;
    out.cValues = static_cast<ULONG>(count);
    return ScCopyProps(count, gathered, out.lpProps, nullptr);
}

void CTableView::Notify(ULONG event, const RowRef& row, size_t position,
                        std::vector<CTableData::Delivery>& deliveries)
{
    std::vector<ComPtr<IMAPIAdviseSink>> targets;
    // Only sinks that asked for fnevTableModified receive anything.
    for (auto& [id, s] : sinks_)
        if (s.mask & fnevTableModified) targets.push_back(s.sink);
    // With no sinks, nothing is allocated or built.
    if (targets.empty()) return;
    NOTIFICATION* n = nullptr;
    // If allocation fails the event is dropped for this view; the change itself stands.
    if (TSRX_FAILED(MapiAlloc(sizeof(NOTIFICATION), nullptr, &n))) return;
    std::shared_ptr<NOTIFICATION> owned(n, [](NOTIFICATION* p) { MAPIFreeBuffer(p); });
    n->ulEventType = fnevTableModified;
    TABLE_NOTIFICATION& tab = n->info.tab;
    tab.ulTableEvent = event;
    const SPropValue* index = row->Find(data_->indexTag_);
    if (index) PropCopyMore(&tab.propIndex, const_cast<SPropValue*>(index), MAPIAllocateMore, n);
    // PR_NULL stays when the row is first in the view, when the row above lacks the index, and for
    // every deletion.
    tab.propPrior.ulPropTag = PR_NULL;
    if (event != TABLE_ROW_DELETED) {
        // position is where the row now sits, so position - 1 is the row just above it.
        if (position > 0)
            if (const SPropValue* prior = rows_[position - 1]->Find(data_->indexTag_))
                PropCopyMore(&tab.propPrior, const_cast<SPropValue*>(prior), MAPIAllocateMore, n);
        // If the row can't be built, returning drops owned, so the notification is freed and no
        // sink receives the event.
        if (TSRX_FAILED(BuildRow(*row, tab.row, n))) return;
    }
    for (auto& sink : targets)
        deliveries.push_back({sink, owned});
}

HRESULT CTableView::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError)
{
    return BuildMapiError(hResult, ulFlags, lppMAPIError);
}

HRESULT CTableView::Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection)
{
    if (!lpAdviseSink || !lpulConnection)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::mutex> guard(data_->lock_);
    *lpulConnection = nextConnection_++;
    sinks_.emplace(*lpulConnection, Sink{ulEventMask, ComPtr<IMAPIAdviseSink>(lpAdviseSink, true)});
    return S_OK;
}

HRESULT CTableView::Unadvise(ULONG ulConnection)
{
    // Declared before the guard, so it is destroyed after the guard unlocks: the sink's last
    // release happens outside the lock.
    ComPtr<IMAPIAdviseSink> released;
    std::lock_guard<std::mutex> guard(data_->lock_);
    auto it = sinks_.find(ulConnection);
    if (it == sinks_.end()) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such connection");
    released = std::move(it->second.sink);
    sinks_.erase(it);
    return S_OK;
}

HRESULT CTableView::GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType)
{
    if (!lpulTableStatus || !lpulTableType)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lpulTableStatus = TBLSTAT_COMPLETE;
    *lpulTableType = TBLTYPE_DYNAMIC;
    return S_OK;
}

HRESULT CTableView::SetColumns(LPSPropTagArray lpPropTagArray, ULONG)
{
    if (!lpPropTagArray) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::mutex> guard(data_->lock_);
    // The list is copied. It shapes rows built afterwards, both those from QueryRows and those in
    // notifications.
    columns_.emplace(lpPropTagArray->aulPropTag,
                     lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
    return S_OK;
}

HRESULT CTableView::QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray)
{
    if (!lpPropTagArray) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::mutex> guard(data_->lock_);
    // With TBL_ALL_COLUMNS this answers with the data's default columns, which for a bag table
    // means the tags its rows carry.
    return NewTagArray((ulFlags & TBL_ALL_COLUMNS) ? data_->Columns() : Columns(), lpPropTagArray);
}

HRESULT CTableView::GetRowCount(ULONG, ULONG* lpulCount)
{
    if (!lpulCount) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::mutex> guard(data_->lock_);
    *lpulCount = static_cast<ULONG>(rows_.size());
    return S_OK;
}

HRESULT CTableView::Origin(BOOKMARK bk, size_t& position, bool& moved) const
{
    moved = false;
    switch (bk) {
    case BOOKMARK_BEGINNING: position = 0; return S_OK;
    case BOOKMARK_CURRENT: position = cursor_; return S_OK;
    case BOOKMARK_END: position = rows_.size(); return S_OK;
    default: break;
    }
    auto it = bookmarks_.find(bk);
    if (it == bookmarks_.end()) return TSRX_FAIL(MAPI_E_INVALID_BOOKMARK, "unknown bookmark");
    const Bookmark& mark = it->second;
    // A keyed bookmark follows its row through re-sorting; a keyless one, at the end or after
    // Rebuild, uses the stored index, clamped to the current size.
    position = mark.key.empty() ? std::min(mark.position, rows_.size()) : Find(mark.key);
    moved = mark.moved;
    return S_OK;
}

HRESULT CTableView::SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought)
{
    std::lock_guard<std::mutex> guard(data_->lock_);
    size_t start = 0;
    bool moved = false;
    HRESULT hr = Origin(bkOrigin, start, moved);
    if (TSRX_FAILED(hr)) return hr;
    // The target is clamped to the table's bounds, and the reported count is what was actually
    // moved. From row 3 by -5 the cursor lands on 0 and reports -3; from row 8 of 10 by +5 it
    // lands on 10 and reports 2.
    int64_t target = std::clamp<int64_t>(int64_t(start) + lRowCount, 0, int64_t(rows_.size()));
    cursor_ = static_cast<size_t>(target);
    if (lplRowsSought) *lplRowsSought = static_cast<LONG>(target - int64_t(start));
    return moved ? MAPI_W_POSITION_CHANGED : S_OK;
}

HRESULT CTableView::SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator)
{
    if (!ulDenominator || ulNumerator > ulDenominator)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "position fraction out of range");
    std::lock_guard<std::mutex> guard(data_->lock_);
    // The product is computed in 64 bits. For 10 rows at 1/3 the cursor lands on 3; a fraction of
    // 1 puts it at the end.
    cursor_ = static_cast<size_t>(uint64_t(rows_.size()) * ulNumerator / ulDenominator);
    return S_OK;
}

HRESULT CTableView::QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator)
{
    if (!lpulRow || !lpulNumerator || !lpulDenominator)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::mutex> guard(data_->lock_);
    *lpulRow = static_cast<ULONG>(cursor_);
    *lpulNumerator = static_cast<ULONG>(cursor_);
    *lpulDenominator = static_cast<ULONG>(std::max<size_t>(rows_.size(), 1));
    return S_OK;
}

HRESULT CTableView::FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags)
{
    // The restriction is checked before the lock is taken.
    HRESULT hr = ValidateRestriction(lpRestriction);
    if (TSRX_FAILED(hr)) return hr;
    std::lock_guard<std::mutex> guard(data_->lock_);
    size_t start;
    bool moved;
    hr = Origin(bkOrigin, start, moved);
    if (TSRX_FAILED(hr)) return hr;
    if (ulFlags & DIR_BACKWARD) {
        // Backward searching starts at the row before the origin: from 3 it tests 2, 1 and 0.
        // Forward searching includes the origin row. If no row matches, the cursor does not move.
        for (size_t i = start; i-- > 0;)
            if (Matches(*lpRestriction, *rows_[i])) {
                cursor_ = i;
                return moved ? MAPI_W_POSITION_CHANGED : S_OK;
            }
    } else {
        for (size_t i = start; i < rows_.size(); ++i)
            if (Matches(*lpRestriction, *rows_[i])) {
                cursor_ = i;
                return moved ? MAPI_W_POSITION_CHANGED : S_OK;
            }
    }
    return TSRX_FAIL(MAPI_E_NOT_FOUND, "no row matches");
}

HRESULT CTableView::Restrict(LPSRestriction lpRestriction, ULONG)
{
    // The copy is made before locking; a null restriction clears the filter.
    LPSRestriction copy = nullptr;
    if (lpRestriction) {
        HRESULT hr = CopyRestriction(lpRestriction, &copy);
        if (TSRX_FAILED(hr)) return hr;
    }
    std::lock_guard<std::mutex> guard(data_->lock_);
    restriction_.reset(copy);
    // Changing the filter resets the cursor and every bookmark.
    Rebuild();
    return S_OK;
}

HRESULT CTableView::CreateBookmark(BOOKMARK* lpbkPosition)
{
    if (!lpbkPosition) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::mutex> guard(data_->lock_);
    BOOKMARK id = nextBookmark_++;
    // At the end of the table the bookmark has no key and keeps the cursor's index.
    bookmarks_[id] =
        Bookmark{cursor_ < rows_.size() ? rows_[cursor_]->key : std::string(), cursor_};
    *lpbkPosition = id;
    return S_OK;
}

HRESULT CTableView::FreeBookmark(BOOKMARK bkPosition)
{
    std::lock_guard<std::mutex> guard(data_->lock_);
    // Freeing a predefined bookmark does nothing and succeeds.
    if (bkPosition <= BOOKMARK_END) return S_OK;
    return bookmarks_.erase(bkPosition) ? S_OK
                                        : TSRX_FAIL(MAPI_E_INVALID_BOOKMARK, "unknown bookmark");
}

HRESULT CTableView::SortTable(LPSSortOrderSet lpSortCriteria, ULONG)
{
    if (!lpSortCriteria) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // The flags are ignored; the sort keys are copied and the view rebuilt at once.
    if (lpSortCriteria->cCategories)
        return TSRX_FAIL(MAPI_E_TOO_COMPLEX, "categorized sorting is not supported");
    std::lock_guard<std::mutex> guard(data_->lock_);
    sort_.assign(lpSortCriteria->aSort, lpSortCriteria->aSort + lpSortCriteria->cSorts);
    Rebuild();
    return S_OK;
}

HRESULT CTableView::QuerySortOrder(LPSSortOrderSet* lppSortCriteria)
{
    if (!lppSortCriteria) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::mutex> guard(data_->lock_);
    HRESULT hr =
        MapiAlloc(CbNewSSortOrderSet(std::max<size_t>(sort_.size(), 1)), nullptr, lppSortCriteria);
    if (TSRX_FAILED(hr)) return hr;
    (*lppSortCriteria)->cSorts = static_cast<ULONG>(sort_.size());
    std::copy(sort_.begin(), sort_.end(), (*lppSortCriteria)->aSort);
    return S_OK;
}

HRESULT CTableView::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows)
{
    // A count of zero is rejected. A negative count reads backwards from the cursor.
    if (!lppRows || lRowCount == 0)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "QueryRows needs a row count");
    *lppRows = nullptr;
    std::lock_guard<std::mutex> guard(data_->lock_);
    size_t first, count;
    if (lRowCount > 0) {
        first = cursor_;
        // Forward reading is capped at the rows left. With 10 rows, the cursor at 8 and a count of
        // 5, two rows come back.
        count = std::min<size_t>(size_t(lRowCount), rows_.size() - std::min(cursor_, rows_.size()));
    } else {
        // Negating in 64 bits keeps the most negative LONG from overflowing. A count of -3 with
        // the cursor at 2 returns rows 0 and 1.
        size_t back = std::min<size_t>(size_t(-int64_t(lRowCount)), cursor_);
        first = cursor_ - back;
        count = back;
    }
    LPSRowSet set = nullptr;
    // Room for at least one row is allocated, so an empty answer is still a valid set.
    HRESULT hr = MapiAlloc(CbNewSRowSet(std::max<size_t>(count, 1)), nullptr, &set);
    if (TSRX_FAILED(hr)) return hr;
    for (size_t i = 0; i < count; ++i) {
        hr = BuildRow(*rows_[first + i], set->aRow[i], nullptr);
        if (TSRX_FAILED(hr)) {
            // The failing row is counted as well, so that FreeProws also covers it along with the
            // earlier rows.
            set->cRows = static_cast<ULONG>(i + 1);
            FreeProws(set);
            return hr;
        }
    }
    set->cRows = static_cast<ULONG>(count);
    // After a backward read the cursor rests on the first row returned. After a forward read it
    // moves past the last one unless TBL_NOADVANCE is set.
    if (lRowCount < 0)
        cursor_ = first;
    else if (!(ulFlags & TBL_NOADVANCE))
        cursor_ = first + count;
    *lppRows = set;
    return S_OK;
}

}  // namespace tsrx::host

// Only the index tag and the default columns are used; the interface, allocators and flags are
// ignored.
SCODE CreateTable(LPCIID, LPALLOCATEBUFFER, LPALLOCATEMORE, LPFREEBUFFER, LPVOID, ULONG,
                  ULONG ulPropTagIndexColumn, LPSPropTagArray lpSPropTagArrayColumns,
                  LPTABLEDATA* lppTableData)
{
    if (!lppTableData || !lpSPropTagArrayColumns)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::vector<ULONG> columns(lpSPropTagArrayColumns->aulPropTag,
                               lpSPropTagArrayColumns->aulPropTag +
                                   lpSPropTagArrayColumns->cValues);
    *lppTableData = new tsrx::host::CTableData(ulPropTagIndexColumn, std::move(columns));
    return S_OK;
}

// The new columns come first, followed by current columns not already named. With current [A,B,C]
// and new [C,D], the view gets [C,D,A,B].
HRESULT HrAddColumns(LPMAPITABLE lptbl, LPSPropTagArray lpproptagColumnsNew, LPALLOCATEBUFFER,
                     LPFREEBUFFER)
{
    if (!lptbl || !lpproptagColumnsNew)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    LPSPropTagArray current = nullptr;
    HRESULT hr = lptbl->QueryColumns(0, &current);
    if (TSRX_FAILED(hr)) return hr;
    tsrx::host::MapiPtr<SPropTagArray> owned(current);
    std::vector<ULONG> tags(lpproptagColumnsNew->aulPropTag,
                            lpproptagColumnsNew->aulPropTag + lpproptagColumnsNew->cValues);
    for (ULONG i = 0; i < current->cValues; ++i)
        if (std::find(tags.begin(), tags.end(), current->aulPropTag[i]) == tags.end())
            tags.push_back(current->aulPropTag[i]);
    LPSPropTagArray merged = nullptr;
    hr = tsrx::host::NewTagArray(tags, &merged);
    if (TSRX_FAILED(hr)) return hr;
    tsrx::host::MapiPtr<SPropTagArray> mergedOwned(merged);
    return lptbl->SetColumns(merged, 0);
}

HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                       LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet, LONG crowsMax,
                       LPSRowSet* lppRows)
{
    if (!lpTable || !lppRows) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppRows = nullptr;
    HRESULT hr = S_OK;
    if (lpPropTags) hr = lpTable->SetColumns(lpPropTags, 0);
    // A null restriction here clears any filter the table already had.
    if (SUCCEEDED(hr)) hr = lpTable->Restrict(lpRestriction, 0);
    if (SUCCEEDED(hr) && lpSortOrderSet) hr = lpTable->SortTable(lpSortOrderSet, 0);
    // The read starts from the top whatever the caller's cursor was.
    if (SUCCEEDED(hr)) hr = lpTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    ULONG count = 0;
    if (SUCCEEDED(hr)) hr = lpTable->GetRowCount(0, &count);
    if (TSRX_FAILED(hr)) return hr;
    // A crowsMax of zero or less sets no limit.
    if (crowsMax > 0 && count > ULONG(crowsMax))
        return TSRX_FAIL(MAPI_E_TABLE_TOO_BIG, "table has too many rows");
    if (count == 0) {
        hr = tsrx::host::MapiAlloc(CbNewSRowSet(1), nullptr, lppRows);
        return hr;
    }
    // The count is capped so that it stays positive as a LONG.
    return lpTable->QueryRows(static_cast<LONG>(std::min<ULONG>(count, 0x7FFFFFFF)), 0, lppRows);
}
