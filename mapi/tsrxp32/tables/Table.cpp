/*
 * Implements the IMAPITable methods of CTable over a CTableSource: columns, restriction, multi-key
 * sort with categories, cursor, bookmarks, row reads, and category expand and collapse with a
 * serialised collapse state. Most methods take lock_ and call Load() before they touch visible_,
 * the sequence of rows a reader sees; cursor_ is an index into it. Changing the columns,
 * restriction, sort order, instanced columns or collapse choices clears loaded_, so the next Load
 * rebuilds the rows. SortTable also raises epoch_, so sort keys kept in bookmarks are compared
 * only within one order. Setting calls report their outcome through PrepareDone as a table
 * notification.
 */
#include "mapi/tsrxp32/tables/Table.h"

#include <algorithm>
#include <cstring>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Restriction.h"
#include "mapi/host/TableData.h"

namespace tsrx {

namespace {

// Subrestrictions reach a message's recipients and attachments only.
HRESULT CheckSubObjects(const SRestriction& res)
{
    // Walks AND, OR, NOT and COMMENT down to every subrestriction; other restriction types pass.
    // RES_OR is read through resAnd, whose count and array have the same layout as resOr's.
    switch (res.rt) {
    case RES_AND:
    case RES_OR:
        for (ULONG i = 0; i < res.res.resAnd.cRes; ++i)
            if (HRESULT hr = CheckSubObjects(res.res.resAnd.lpRes[i]); TSRX_FAILED(hr)) return hr;
        return S_OK;
    case RES_NOT: return CheckSubObjects(*res.res.resNot.lpRes);
    case RES_COMMENT:
        // A comment restriction's inner restriction is optional; without one it passes.
        return res.res.resComment.lpRes ? CheckSubObjects(*res.res.resComment.lpRes) : S_OK;
    case RES_SUBRESTRICTION:
        // Any subobject other than recipients or attachments fails the whole restriction with
        // MAPI_E_TOO_COMPLEX.
        if (res.res.resSub.ulSubObject != PR_MESSAGE_RECIPIENTS &&
            res.res.resSub.ulSubObject != PR_MESSAGE_ATTACHMENTS)
            return TSRX_FAIL(MAPI_E_TOO_COMPLEX,
                             "a subrestriction reaches only recipients and attachments");
        return S_OK;
    default: return S_OK;
    }
}

// The host's structural check runs first, so the subobject walk sees only a restriction that
// passed it.
HRESULT CheckRestriction(const SRestriction* res)
{
    HRESULT hr = host::ValidateRestriction(res);
    if (TSRX_FAILED(hr)) return hr;
    return CheckSubObjects(*res);
}

// The collapse state: "TSCS", the number of choices, then per choice the
// heading's sort key and whether it is collapsed, then the instance key and
// sort key of the row it marks. Numbers are 32-bit little-endian.
void PutNumber(std::string& out, uint32_t n) { out.append(reinterpret_cast<const char*>(&n), 4); }
// Length-prefixed bytes: a 3-byte key becomes a 4-byte count followed by the 3 bytes, 7 bytes in
// all.
void PutBytes(std::string& out, const std::string& bytes)
{
    PutNumber(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
}
bool GetNumber(const BYTE*& p, const BYTE* end, uint32_t& n)
{
    // Fewer than 4 bytes left fails and leaves p where it was.
    if (end - p < 4) return false;
    std::memcpy(&n, p, 4);
    p += 4;
    return true;
}
bool GetBytes(const BYTE*& p, const BYTE* end, std::string& bytes)
{
    uint32_t n = 0;
    // The length is checked against the bytes that remain, so a count larger than the rest fails
    // instead of reading past end.
    if (!GetNumber(p, end, n) || static_cast<size_t>(end - p) < n) return false;
    bytes.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
}
constexpr char kCollapseMagic[4] = {'T', 'S', 'C', 'S'};

}  // namespace

// The default for sources without sub-objects. In FindRow this failure is neither NOT_FOUND nor
// NETWORK_ERROR, so it stops the search with MAPI_E_TOO_COMPLEX.
HRESULT CTableSource::TestSubObject(uint64_t, ULONG, const SRestriction&, bool& match)
{
    match = false;
    return TSRX_FAIL(MAPI_E_TOO_COMPLEX, "this table has no sub-objects to restrict on");
}

HRESULT CTable::Create(std::shared_ptr<CTableSource> source, const std::vector<ULONG>& columns,
                       CTable** table)
{
    // Both the source and the out pointer are required; on success *table holds the new table.
    if (!source || !table) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "a table needs a source");
    *table = new CTable(std::move(source), columns);
    return S_OK;
}

CTable::CTable(std::shared_ptr<CTableSource> source, std::vector<ULONG> columns)
    : source_(std::move(source)), columns_(std::move(columns))
{
    // Builds instanceColumns_ from the initial columns before any load.
    SetInstanceColumns();
}

CTable::~CTable() = default;

// Collects the multi-valued instanced tags of the columns, then of the sort order, without
// MV_INSTANCE and without duplicates. For example, an instanced column that is also a sort key
// yields one entry.
void CTable::SetInstanceColumns()
{
    std::vector<ULONG> instanced;
    auto add = [&](ULONG tag) {
        // Both the multi-valued bit and the instance bit must be set; a plain multi-valued tag is
        // skipped.
        if ((PROP_TYPE(tag) & MVI_FLAG) != MVI_FLAG) return;
        const ULONG mv = tag & ~MV_INSTANCE;
        if (std::find(instanced.begin(), instanced.end(), mv) == instanced.end())
            instanced.push_back(mv);
    };
    for (ULONG tag : columns_)
        add(tag);
    for (const SSortOrder& s : sort_)
        add(s.ulPropTag);
    // The instanced columns decide how many rows each object yields. A change therefore needs a
    // full read of the source, not a re-sort from kept blocks, which is why resort_ is cleared
    // too.
    if (instanced != instanceColumns_) {
        instanceColumns_ = std::move(instanced);
        loaded_ = false;
        resort_ = false;
    }
}

HRESULT CTable::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError)
{
    return host::BuildMapiError(hResult, ulFlags, lppMAPIError);
}

HRESULT CTable::Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection)
{
    if (!lpAdviseSink || !lpulConnection)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "Advise needs a sink and a connection");
    // Connection numbers come from nextConnection_ and start at 1; the sink stays in sinks_ under
    // that number until Unadvise.
    std::lock_guard<std::mutex> guard(lock_);
    *lpulConnection = nextConnection_++;
    sinks_.emplace(*lpulConnection,
                   Sink{ulEventMask, host::ComPtr<IMAPIAdviseSink>(lpAdviseSink, true)});
    return S_OK;
}

HRESULT CTable::Unadvise(ULONG ulConnection)
{
    std::lock_guard<std::mutex> guard(lock_);
    // erase returns 0 for a number that is not in sinks_.
    if (!sinks_.erase(ulConnection))
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such advise connection");
    return S_OK;
}

HRESULT CTable::GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType)
{
    if (!lpulTableStatus || !lpulTableType)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "GetStatus needs two results");
    *lpulTableStatus = TBLSTAT_COMPLETE;
    *lpulTableType = TBLTYPE_DYNAMIC;
    // Every call reports a complete, dynamic table; rows are loaded synchronously under the lock.
    return S_OK;
}

HRESULT CTable::SetColumns(LPSPropTagArray lpPropTagArray, ULONG)
{
    if (!lpPropTagArray || lpPropTagArray->cValues == 0)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "SetColumns needs columns");
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<ULONG> columns(lpPropTagArray->aulPropTag,
                               lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
    // An identical column set keeps the kept shown values and instance columns untouched.
    if (columns != columns_) {
        columns_ = std::move(columns);
        // The kept values are of the old columns: the next read keeps
        // the new ones.
        shownCurrent_ = false;
        shown_.reset();
        // Runs after columns_ is replaced because it reads columns_.
        SetInstanceColumns();
    }
    // TABLE_SETCOL_DONE is prepared even when the columns did not change.
    PrepareDone(TABLE_SETCOL_DONE, S_OK);
    return S_OK;
}

HRESULT CTable::QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray)
{
    if (!lpPropTagArray) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "QueryColumns needs a result");
    std::lock_guard<std::mutex> guard(lock_);
    // Without TBL_ALL_COLUMNS the answer is the current column set.
    if (!(ulFlags & TBL_ALL_COLUMNS)) return host::NewTagArray(columns_, lpPropTagArray);
    std::vector<ULONG> all = source_->AllColumns();
    // PR_INSTANCE_KEY is added whenever the source lacks it; the row type, depth and count columns
    // are added only when the source has categories.
    for (ULONG tag : {PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, PR_CONTENT_COUNT, PR_CONTENT_UNREAD})
        if ((tag == PR_INSTANCE_KEY || source_->HasCategories()) &&
            std::find(all.begin(), all.end(), tag) == all.end())
            all.push_back(tag);
    return host::NewTagArray(all, lpPropTagArray);
}

HRESULT CTable::GetRowCount(ULONG, ULONG* lpulCount)
{
    if (!lpulCount) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "GetRowCount needs a result");
    std::lock_guard<std::mutex> guard(lock_);
    // Counts need the loaded rows, so this may trigger a full load.
    HRESULT hr = Load();
    if (TSRX_FAILED(hr)) return hr;
    *lpulCount = static_cast<ULONG>(visible_.size());
    // Collapsed categories hide rows: the count is of what a reader sees.
    return Categorised() ? MAPI_W_APPROX_COUNT : S_OK;
}

// The three predefined bookmarks map straight to 0, the cursor or the end. A row that is still
// visible gives its exact position and moved stays false. A row hidden, deleted, or whose key
// comes from another epoch resolves to a nearby position (or 0), and moved is set.
HRESULT CTable::ResolveOrigin(BOOKMARK origin, size_t& position, bool& moved)
{
    moved = false;
    switch (origin) {
    case BOOKMARK_BEGINNING: position = 0; return S_OK;
    case BOOKMARK_CURRENT: position = cursor_; return S_OK;
    case BOOKMARK_END: position = visible_.size(); return S_OK;
    default: break;
    }
    auto it = bookmarks_.find(origin);
    if (it == bookmarks_.end()) return TSRX_FAIL(MAPI_E_INVALID_BOOKMARK, "unknown bookmark");
    const Bookmark& mark = it->second;
    if (mark.instanceKey.empty()) {  // made at the end of the table
        position = visible_.size();
        return S_OK;
    }
    if (const Row* row = FindInstance(reinterpret_cast<const BYTE*>(mark.instanceKey.data()),
                                      mark.instanceKey.size())) {
        position = VisiblePosition(*row);
        // A position at or past visible_.size() means the row is in the table but not in visible_.
        if (position < visible_.size()) return S_OK;
        // Hidden under a collapsed heading: the next row a reader sees.
        position = LowerBound(row->key);
    } else {
        // Its row went: the row that took its place, while the keys are of
        // the same sort order.
        position = mark.epoch == epoch_ ? LowerBound(mark.key) : 0;
    }
    // Callers turn moved into MAPI_W_POSITION_CHANGED while still succeeding.
    moved = true;
    return S_OK;
}

HRESULT CTable::SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought)
{
    std::lock_guard<std::mutex> guard(lock_);
    HRESULT hr = Load();
    if (TSRX_FAILED(hr)) return hr;
    size_t start = 0;
    bool moved = false;
    hr = ResolveOrigin(bkOrigin, start, moved);
    if (TSRX_FAILED(hr)) return hr;
    // The target is clamped to the table. For example, start 3, lRowCount -10 and 20 rows give
    // target 0 and rows sought -3.
    const int64_t target = std::clamp<int64_t>(static_cast<int64_t>(start) + lRowCount, 0,
                                               static_cast<int64_t>(visible_.size()));
    cursor_ = static_cast<size_t>(target);
    if (lplRowsSought) *lplRowsSought = static_cast<LONG>(target - static_cast<int64_t>(start));
    return moved ? MAPI_W_POSITION_CHANGED : S_OK;
}

// Numerator equal to denominator puts the cursor at the end.
HRESULT CTable::SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator)
{
    if (ulDenominator == 0 || ulNumerator > ulDenominator)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "the position fraction is out of range");
    std::lock_guard<std::mutex> guard(lock_);
    HRESULT hr = Load();
    if (TSRX_FAILED(hr)) return hr;
    cursor_ =
        static_cast<size_t>(static_cast<uint64_t>(visible_.size()) * ulNumerator / ulDenominator);
    return S_OK;
}

HRESULT CTable::QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator)
{
    if (!lpulRow || !lpulNumerator || !lpulDenominator)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "QueryPosition needs three results");
    std::lock_guard<std::mutex> guard(lock_);
    HRESULT hr = Load();
    if (TSRX_FAILED(hr)) return hr;
    *lpulRow = static_cast<ULONG>(cursor_);
    *lpulNumerator = static_cast<ULONG>(cursor_);
    *lpulDenominator = static_cast<ULONG>(std::max<size_t>(visible_.size(), 1));
    return S_OK;
}

HRESULT CTable::FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags)
{
    // The restriction is validated before the lock is taken.
    HRESULT hr = CheckRestriction(lpRestriction);
    if (TSRX_FAILED(hr)) return hr;
    std::lock_guard<std::mutex> guard(lock_);
    if (TSRX_FAILED(hr = Load())) return hr;
    size_t start = 0;
    bool moved = false;
    if (TSRX_FAILED(hr = ResolveOrigin(bkOrigin, start, moved))) return hr;
    const bool backward = (ulFlags & DIR_BACKWARD) != 0;
    auto found = [&](size_t position) {
        cursor_ = position;
        return moved ? MAPI_W_POSITION_CHANGED : S_OK;
    };
    // An instance key is looked up, not searched for: no row is read.
    const SRestriction& res = *lpRestriction;
    // The fast path needs RELOP_EQ and PR_INSTANCE_KEY as both the restricted tag and the value's
    // tag; anything else is searched row by row.
    if (res.rt == RES_PROPERTY && res.res.resProperty.relop == RELOP_EQ &&
        res.res.resProperty.ulPropTag == PR_INSTANCE_KEY &&
        res.res.resProperty.lpProp->ulPropTag == PR_INSTANCE_KEY) {
        const SBinary& bin = res.res.resProperty.lpProp->Value.bin;
        if (const Row* row = FindInstance(bin.lpb, bin.cb)) {
            const size_t at = VisiblePosition(*row);
            // The row must be visible and on the searched side of the origin, as in the scans
            // below: forward at or after start, backward strictly before it. Otherwise the result
            // is NOT_FOUND even though the row exists.
            if (at < visible_.size() && (backward ? at < start : at >= start)) return found(at);
        }
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "no row has this instance key");
    }
    std::vector<ULONG> wanted;
    // Only the properties the restriction reads are asked of the source for each row.
    RestrictionTags(res, wanted);
    LPSPropTagArray tagArray = nullptr;
    if (TSRX_FAILED(hr = host::NewTagArray(wanted, &tagArray))) return hr;
    host::MapiPtr<SPropTagArray> ownedTags(tagArray);
    auto matches = [&](const Row& row, bool& match) -> HRESULT {
        match = false;
        // Headings are judged on their own category values and are never read from the source.
        if (row.Heading()) {
            std::vector<SPropValue> values;
            for (const auto& v : row.Values())
                values.push_back(*v);
            match =
                host::EvaluateRestriction(res, values.data(), static_cast<ULONG>(values.size()));
            return S_OK;
        }
        HRESULT read = source_->ReadRow(
            row.id, *tagArray, [&](uint64_t id, const SPropValue* props, ULONG count) {
                HRESULT failure = S_OK;
                // Evaluates a subrestriction through the source. NOT_FOUND and NETWORK_ERROR count
                // as no match; any other failure is kept and returned from the read callback after
                // evaluation.
                auto sub = [&](ULONG subObject, const SRestriction& inner) {
                    bool any = false;
                    HRESULT tested = source_->TestSubObject(id, subObject, inner, any);
                    if (TSRX_FAILED(tested) && tested != MAPI_E_NOT_FOUND &&
                        tested != MAPI_E_NETWORK_ERROR)
                        failure = tested;
                    return SUCCEEDED(tested) && any;
                };
                match = host::EvaluateRestriction(res, props, count, sub);
                return failure;
            });
        // A row whose object is gone or out of reach does not match.
        if (read == MAPI_E_NOT_FOUND || read == MAPI_E_NETWORK_ERROR) return S_OK;
        return read;
    };
    if (backward) {
        // The i-- > 0 form starts at start-1 and stops after row 0 without wrapping; min covers a
        // start past the end.
        for (size_t i = std::min(start, visible_.size()); i-- > 0;) {
            bool match = false;
            if (TSRX_FAILED(hr = matches(*visible_[i], match))) return hr;
            if (match) return found(i);
        }
    } else {
        for (size_t i = start; i < visible_.size(); ++i) {
            bool match = false;
            if (TSRX_FAILED(hr = matches(*visible_[i], match))) return hr;
            if (match) return found(i);
        }
    }
    return TSRX_FAIL(MAPI_E_NOT_FOUND, "no row matches");
}

HRESULT CTable::Restrict(LPSRestriction lpRestriction, ULONG)
{
    // A null restriction leaves copy empty, so the table ends up unrestricted.
    host::MapiPtr<SRestriction> copy;
    HRESULT hr = S_OK;
    if (lpRestriction) {
        hr = CheckRestriction(lpRestriction);
        LPSRestriction made = nullptr;
        if (SUCCEEDED(hr)) hr = host::CopyRestriction(lpRestriction, &made);
        copy.reset(made);
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Check or copy failures are announced as TABLE_ERROR before being returned.
    if (TSRX_FAILED(hr)) {
        PrepareDone(TABLE_ERROR, hr);
        return hr;
    }
    restriction_ = std::move(copy);
    // Every Restrict reloads, even with the same restriction, because the set of rows may change;
    // a re-sort from blocks cannot serve.
    loaded_ = false;
    resort_ = false;
    PrepareDone(TABLE_RESTRICT_DONE, S_OK);
    return S_OK;
}

HRESULT CTable::CreateBookmark(BOOKMARK* lpbkPosition)
{
    if (!lpbkPosition) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "CreateBookmark needs a result");
    std::lock_guard<std::mutex> guard(lock_);
    HRESULT hr = Load();
    if (TSRX_FAILED(hr)) return hr;
    // A cursor at the end gives BOOKMARK_END, and no entry is made.
    if (cursor_ >= visible_.size()) {
        *lpbkPosition = BOOKMARK_END;
        return S_OK;
    }
    const Row& row = *visible_[cursor_];
    const BOOKMARK id = nextBookmark_++;
    // The sort key is copied because row.key is a view into storage that a later load replaces.
    bookmarks_[id] = Bookmark{InstanceKey(row), std::string(row.key), epoch_};
    *lpbkPosition = id;
    return S_OK;
}

HRESULT CTable::FreeBookmark(BOOKMARK bkPosition)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The predefined bookmarks (at most BOOKMARK_END) free successfully and do nothing.
    if (bkPosition <= BOOKMARK_END || bookmarks_.erase(bkPosition)) return S_OK;
    return TSRX_FAIL(MAPI_E_INVALID_BOOKMARK, "unknown bookmark");
}

HRESULT CTable::SortTable(LPSSortOrderSet lpSortCriteria, ULONG)
{
    if (!lpSortCriteria) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "SortTable needs an order");
    std::lock_guard<std::mutex> guard(lock_);
    const SSortOrderSet& order = *lpSortCriteria;
    HRESULT hr = S_OK;
    // The counts must nest: cExpanded ≤ cCategories ≤ cSorts. For example, 2 sorts with 3
    // categories are rejected.
    if (order.cCategories > order.cSorts || order.cExpanded > order.cCategories)
        hr = TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "more categories than sort keys");
    else if (order.cCategories && !source_->HasCategories())
        hr = TSRX_FAIL(MAPI_E_NO_SUPPORT, "this table has no categories");
    for (ULONG i = 0; SUCCEEDED(hr) && i < order.cSorts; ++i)
        if (order.aSort[i].ulOrder & ~(TABLE_SORT_DESCEND | TABLE_SORT_COMBINE))
            hr = TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "unknown sort direction");
    // Any failure is announced as TABLE_ERROR before being returned.
    if (hr != S_OK) {
        PrepareDone(TABLE_ERROR, hr);
        return hr;
    }
    std::vector<SSortOrder> sort(order.aSort, order.aSort + order.cSorts);
    // An unchanged order (same tags, directions and category counts) keeps the loaded rows and
    // epoch.
    const bool same = sort.size() == sort_.size() && order.cCategories == categories_ &&
                      order.cExpanded == expanded_ &&
                      std::equal(sort.begin(), sort.end(), sort_.begin(),
                                 [](const SSortOrder& a, const SSortOrder& b) {
                                     return a.ulPropTag == b.ulPropTag && a.ulOrder == b.ulOrder;
                                 });
    if (!same) {
        sort_ = std::move(sort);
        categories_ = order.cCategories;
        expanded_ = order.cExpanded;
        // A new epoch means bookmarks made before this call no longer compare their kept sort keys
        // with the new ones.
        ++epoch_;
        // Loaded rows may be put in the new order from what they keep.
        if (loaded_) resort_ = true;
        loaded_ = false;
        // May clear resort_ again if the new order adds or drops an instanced column.
        SetInstanceColumns();
    }
    PrepareDone(TABLE_SORT_DONE, S_OK);
    return S_OK;
}

HRESULT CTable::QuerySortOrder(LPSSortOrderSet* lppSortCriteria)
{
    if (!lppSortCriteria)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "QuerySortOrder needs a result");
    std::lock_guard<std::mutex> guard(lock_);
    // At least one entry is allocated so that an empty sort order still gets a valid block, with
    // cSorts 0.
    HRESULT hr = host::MapiAlloc(CbNewSSortOrderSet(std::max<size_t>(sort_.size(), 1)), nullptr,
                                 lppSortCriteria);
    if (TSRX_FAILED(hr)) return hr;
    (*lppSortCriteria)->cSorts = static_cast<ULONG>(sort_.size());
    (*lppSortCriteria)->cCategories = categories_;
    (*lppSortCriteria)->cExpanded = expanded_;
    std::copy(sort_.begin(), sort_.end(), (*lppSortCriteria)->aSort);
    return S_OK;
}

// Fills out with one value per column. When the kept shown values match the columns they are
// copied. Otherwise a heading is built from its own values, and a leaf is read from the source
// along with the value counts of its instanced columns.
HRESULT CTable::BuildRow(const Placed& placed, SRow& out, void* parent)
{
    const Row& row = *placed;
    out.cValues = static_cast<ULONG>(columns_.size());
    HRESULT hr = host::MapiAlloc(sizeof(SPropValue) * std::max<size_t>(columns_.size(), 1), parent,
                                 &out.lpProps);
    if (TSRX_FAILED(hr)) return hr;
    // Without a parent, value memory hangs off the row's own props block, so freeing lpProps frees
    // it, as FreeProws does for each row.
    void* chain = parent ? parent : out.lpProps;
    if (shownCurrent_ && placed.shown) {
        for (size_t i = 0; i < columns_.size(); ++i)
            if (TSRX_FAILED(hr = PropCopyMore(&out.lpProps[i],
                                              const_cast<SPropValue*>(&placed.shown[i]),
                                              MAPIAllocateMore, chain)))
                return hr;
        return S_OK;
    }
    auto fill = [&](const SPropValue* props, ULONG count,
                    const std::vector<ULONG>& counts) -> HRESULT {
        std::string instanceKey;
        for (size_t i = 0; i < columns_.size(); ++i) {
            SPropValue value;
            ShownValue(row, columns_[i], props, count, counts, value, instanceKey);
            if (TSRX_FAILED(hr = PropCopyMore(&out.lpProps[i], &value, MAPIAllocateMore, chain)))
                return hr;
        }
        return S_OK;
    };
    if (row.Heading()) return fill(nullptr, 0, {});
    // The caller's columns, read from the object now.
    const std::vector<ULONG> tags = SourceColumns();
    // No source columns to read: the row shows only values that need no read, missing ones as
    // MAPI_E_NOT_FOUND.
    if (tags.empty()) return fill(nullptr, 0, {});
    LPSPropTagArray tagArray = nullptr;
    if (TSRX_FAILED(hr = host::NewTagArray(tags, &tagArray))) return hr;
    host::MapiPtr<SPropTagArray> ownedTags(tagArray);
    bool filled = false;
    hr = source_->ReadRow(row.id, *tagArray, [&](uint64_t, const SPropValue* props, ULONG count) {
        filled = true;
        return fill(props, count, [&] {
            std::vector<ULONG> counts;
            for (ULONG mv : instanceColumns_) {
                const SPropValue* v = PpropFindProp(const_cast<SPropValue*>(props), count, mv);
                // A missing or empty instanced column counts as 1, so every column offers one
                // choice. For example, 3 values and a missing column give counts {3, 1}.
                counts.push_back(v && v->Value.MVi.cValues ? v->Value.MVi.cValues : 1);
            }
            return counts;
        }());
    });
    // An object that went since it was loaded shows its instance key only.
    if (hr == MAPI_E_NOT_FOUND && !filled)
        hr = fill(nullptr, 0, std::vector<ULONG>(instanceColumns_.size(), 1));
    return hr;
}

HRESULT CTable::BuildRows(size_t first, size_t count, LPSRowSet* rows)
{
    // After a column change the new columns are kept on the first read;
    // until that succeeds rows are read from the source one by one.
    if (!shownCurrent_ && source_->TellsChanges() && TSRX_FAILED(KeepShown()))
        TSRX_LOG(LOG_TABLE, "table %p reads its rows from the source", static_cast<void*>(this));
    LPSRowSet set = nullptr;
    // Room for at least one row, so a zero count still yields an empty set.
    HRESULT hr = host::MapiAlloc(CbNewSRowSet(std::max<size_t>(count, 1)), nullptr, &set);
    if (TSRX_FAILED(hr)) return hr;
    set->cRows = 0;
    visible_.visit(first, count, [&](const Placed& row) {
        // After a failure the remaining rows are skipped, and the set is freed with what was
        // built.
        if (TSRX_FAILED(hr)) return;
        hr = BuildRow(row, set->aRow[set->cRows], nullptr);
        ++set->cRows;
    });
    if (TSRX_FAILED(hr)) {
        FreeProws(set);
        return hr;
    }
    *rows = set;
    return S_OK;
}

HRESULT CTable::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows)
{
    if (!lppRows) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "QueryRows needs a result");
    *lppRows = nullptr;
    // A zero count is rejected before any load.
    if (lRowCount == 0) return TSRX_FAIL(E_INVALIDARG, "QueryRows needs a row count");
    std::lock_guard<std::mutex> guard(lock_);
    HRESULT hr = Load();
    if (TSRX_FAILED(hr)) return hr;
    const size_t size = visible_.size();
    // Clamped in case the cursor was left past the end of a smaller table.
    const size_t cursor = std::min(cursor_, size);
    size_t first, count;
    // Forward example: cursor 5, 8 rows, lRowCount 10 gives first 5, count 3, and the cursor moves
    // to 8.
    if (lRowCount > 0) {
        first = cursor;
        count = std::min<size_t>(static_cast<size_t>(lRowCount), size - cursor);
    } else {
        // Backwards: the rows before the cursor, handed out in table order.
        count = std::min<size_t>(static_cast<size_t>(-static_cast<int64_t>(lRowCount)), cursor);
        first = cursor - count;
    }
    if (TSRX_FAILED(hr = BuildRows(first, count, lppRows))) return hr;
    // TBL_NOADVANCE leaves the cursor where it was.
    if (!(ulFlags & TBL_NOADVANCE)) cursor_ = lRowCount > 0 ? first + count : first;
    return S_OK;
}

HRESULT CTable::Abort()
{
    // There is no background work to stop; the call only waits for lock_.
    std::lock_guard<std::mutex> guard(lock_);
    return S_OK;
}

HRESULT CTable::WaitForCompletion(ULONG, ULONG, ULONG* lpulTableStatus)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (lpulTableStatus) *lpulTableStatus = TBLSTAT_COMPLETE;
    return S_OK;
}

// The category heading with that instance key, once the rows are loaded.
HRESULT CTable::LoadedHeading(ULONG cbInstanceKey, LPBYTE pbInstanceKey, Row*& heading)
{
    if (!source_->HasCategories())
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "this table has no categories");
    HRESULT hr = Load();
    if (TSRX_FAILED(hr)) return hr;
    const Row* found = FindInstance(pbInstanceKey, cbInstanceKey);
    if (!found || !found->Heading()) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such category heading");
    // FindInstance gives a const row; the heading that may be changed is taken from headings_ by
    // its sort key.
    heading = headings_.at(std::string(found->key)).get();
    return S_OK;
}

// Only a collapsed heading changes. The choice is stored by sort key so it survives reloads, and
// the children are shown only when the heading itself is visible. Up to ulRowCount of the newly
// shown rows are returned and the rest counted. For example, 5 shown rows with ulRowCount 2 give 2
// rows and 3 more.
HRESULT CTable::ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount, ULONG,
                          LPSRowSet* lppRows, ULONG* lpulMoreRows)
{
    if (lppRows) *lppRows = nullptr;
    if (lpulMoreRows) *lpulMoreRows = 0;
    std::lock_guard<std::mutex> guard(lock_);
    Row* found = nullptr;
    HRESULT hr = LoadedHeading(cbInstanceKey, pbInstanceKey, found);
    if (TSRX_FAILED(hr)) return hr;
    Row& heading = *found;
    std::vector<const Row*> shown;
    if (heading.collapsed) {
        heading.collapsed = false;
        collapseChoices_[std::string(heading.key)] = false;
        if (VisiblePosition(heading) < visible_.size()) ShowChildren(heading, &shown);
    }
    const size_t handed = std::min<size_t>(ulRowCount, shown.size());
    if (lpulMoreRows) *lpulMoreRows = static_cast<ULONG>(shown.size() - handed);
    if (lppRows) {
        // The newly shown rows follow one another in visible_, so the first one's position starts
        // the returned range.
        const size_t first = shown.empty() ? 0 : VisiblePosition(*shown.front());
        return BuildRows(first, handed, lppRows);
    }
    return S_OK;
}

HRESULT CTable::CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG, ULONG* lpulRowCount)
{
    if (lpulRowCount) *lpulRowCount = 0;
    std::lock_guard<std::mutex> guard(lock_);
    Row* found = nullptr;
    HRESULT hr = LoadedHeading(cbInstanceKey, pbInstanceKey, found);
    if (TSRX_FAILED(hr)) return hr;
    Row& heading = *found;
    // Collapsing an already collapsed heading hides nothing and reports 0 rows.
    if (heading.collapsed) return S_OK;
    heading.collapsed = true;
    collapseChoices_[std::string(heading.key)] = true;
    const size_t hidden = HideChildren(heading);
    if (lpulRowCount) *lpulRowCount = static_cast<ULONG>(hidden);
    return S_OK;
}

// One collapsed choice with a 3-byte key and no matching instance key gives 24 bytes: magic 4,
// count 4, key 4+3, flag 1, and two empty strings of 4 each.
HRESULT CTable::GetCollapseState(ULONG, ULONG cbInstanceKey, LPBYTE lpbInstanceKey,
                                 ULONG* lpcbCollapseState, LPBYTE* lppbCollapseState)
{
    if (!lpcbCollapseState || !lppbCollapseState)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "GetCollapseState needs two results");
    std::lock_guard<std::mutex> guard(lock_);
    if (!source_->HasCategories())
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "this table has no categories");
    HRESULT hr = Load();
    if (TSRX_FAILED(hr)) return hr;
    std::string state(kCollapseMagic, 4);
    PutNumber(state, static_cast<uint32_t>(collapseChoices_.size()));
    for (const auto& [key, collapsed] : collapseChoices_) {
        PutBytes(state, key);
        state.push_back(collapsed ? 1 : 0);
    }
    const Row* mark = FindInstance(lpbInstanceKey, cbInstanceKey);
    // An unknown instance key stores empty keys, which SetCollapseState turns into
    // BOOKMARK_BEGINNING.
    PutBytes(state, mark ? InstanceKey(*mark) : std::string());
    PutBytes(state, mark ? std::string(mark->key) : std::string());
    BYTE* out = nullptr;
    if (TSRX_FAILED(hr = host::MapiAlloc(state.size(), nullptr, &out))) return hr;
    std::memcpy(out, state.data(), state.size());
    *lpcbCollapseState = static_cast<ULONG>(state.size());
    *lppbCollapseState = out;
    return S_OK;
}

HRESULT CTable::SetCollapseState(ULONG, ULONG cbCollapseState, LPBYTE pbCollapseState,
                                 BOOKMARK* lpbkLocation)
{
    if (!pbCollapseState || !lpbkLocation)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "SetCollapseState needs a state and a result");
    const BYTE* p = pbCollapseState;
    const BYTE* end = p + cbCollapseState;
    std::map<std::string, bool> choices;
    uint32_t n = 0;
    // Everything is parsed before the lock is taken; short fields, a wrong magic or leftover bytes
    // all give MAPI_E_CORRUPT_DATA.
    bool good = cbCollapseState >= 4 && std::memcmp(p, kCollapseMagic, 4) == 0;
    if (good) p += 4;
    // Each choice needs at least 5 bytes, so a count larger than the byte count cannot fit and is
    // rejected before the loop.
    good = good && GetNumber(p, end, n) && n <= cbCollapseState;
    for (uint32_t i = 0; good && i < n; ++i) {
        std::string key;
        // p < end ensures the collapsed flag byte is present after the key.
        good = GetBytes(p, end, key) && p < end;
        if (good) choices[key] = *p++ != 0;
    }
    std::string instanceKey, sortKey;
    good = good && GetBytes(p, end, instanceKey) && GetBytes(p, end, sortKey) && p == end;
    if (!good) return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "the collapse state is not one of ours");
    std::lock_guard<std::mutex> guard(lock_);
    if (!source_->HasCategories())
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "this table has no categories");
    // The saved choices replace all current ones and force a full reload that applies them.
    collapseChoices_ = std::move(choices);
    loaded_ = false;
    resort_ = false;
    HRESULT hr = Load();
    if (TSRX_FAILED(hr)) return hr;
    const BOOKMARK id = nextBookmark_++;
    // The bookmark carries the current epoch, so ResolveOrigin compares the saved sort key with
    // keys of the current order when its row is gone.
    bookmarks_[id] = Bookmark{instanceKey, sortKey, epoch_};
    *lpbkLocation = instanceKey.empty() ? BOOKMARK_BEGINNING : id;
    // With no saved row, the temporary bookmark is dropped and the caller gets BOOKMARK_BEGINNING.
    if (instanceKey.empty()) bookmarks_.erase(id);
    return S_OK;
}

}  // namespace tsrx
