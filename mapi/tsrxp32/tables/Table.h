#pragma once
// The store's table engine: one IMAPITable over a row source, with the
// column set, a sort order on several keys with categories, a restriction,
// the cursor, bookmarks and table notifications. Rows are kept in order of
// their binary sort key in balanced sequences, so that positioning, adding
// and removing a row cost O(log n) and a new sort order is one sort.
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/RowSequence.h"
#include "mapi/tsrxp32/tables/ObjectIndex.h"
#include "mapi/tsrxp32/tables/ShownValues.h"
#include "mapi/tsrxp32/tables/TableSource.h"

namespace tsrx {

// PR_ROW_TYPE of a categorised table's rows.
constexpr ULONG TBL_LEAF_ROW = 1;
constexpr ULONG TBL_EMPTY_CATEGORY = 2;
constexpr ULONG TBL_EXPANDED_CATEGORY = 3;
constexpr ULONG TBL_COLLAPSED_CATEGORY = 4;

// The properties a restriction reads (not those of its subrestrictions).
void RestrictionTags(const SRestriction& res, std::vector<ULONG>& tags);

// Prepared notifications are handed to a sink in calls of at most this many.
constexpr size_t kTableNotificationBatch = 256;

class CTable final : public host::CUnknown<CTable, IMAPITable> {
public:
    // A table over source with the default column set columns.
    static HRESULT Create(std::shared_ptr<CTableSource> source, const std::vector<ULONG>& columns,
                          CTable** table);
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
    HRESULT STDMETHODCALLTYPE Abort() override;
    HRESULT STDMETHODCALLTYPE ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount,
                                        ULONG ulFlags, LPSRowSet* lppRows,
                                        ULONG* lpulMoreRows) override;
    HRESULT STDMETHODCALLTYPE CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags,
                                          ULONG* lpulRowCount) override;
    HRESULT STDMETHODCALLTYPE WaitForCompletion(ULONG ulFlags, ULONG ulTimeout,
                                                ULONG* lpulTableStatus) override;
    HRESULT STDMETHODCALLTYPE GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey,
                                               LPBYTE lpbInstanceKey, ULONG* lpcbCollapseState,
                                               LPBYTE* lppbCollapseState) override;
    HRESULT STDMETHODCALLTYPE SetCollapseState(ULONG ulFlags, ULONG cbCollapseState,
                                               LPBYTE pbCollapseState,
                                               BOOKMARK* lpbkLocation) override;

    // The source's object id changed, appeared or went: its rows are read
    // again and moved, added or removed, and notifications prepared. Nothing
    // happens while the rows are not loaded: the next read loads them.
    HRESULT ObjectChanged(uint64_t id);
    HRESULT ObjectDeleted(uint64_t id);
    // Hands the prepared notifications to the subscribers outside the
    // table's lock, in calls of at most kTableNotificationBatch.
    void DeliverNotifications();
    size_t PendingNotifications() const;
    // The client let the table go: its subscribers hear nothing more. A
    // delivery on another thread ends first; one on this thread (a
    // subscriber letting the table go) stops before its next call.
    void Close();

private:
    friend class host::CUnknown<CTable, IMAPITable>;
    CTable(std::shared_ptr<CTableSource> source, std::vector<ULONG> columns);
    ~CTable();

    // The first bytes of a sort key as big-endian numbers (zero-padded):
    // they order keys as the bytes do, up to a tie the whole keys settle.
    struct KeyPrefix {
        uint64_t words[3] = {};
        bool operator==(const KeyPrefix&) const = default;
        // <0, 0 or >0 in one pass over the words.
        int Compare(const KeyPrefix& other) const
        {
            for (size_t w = 0; w < std::size(words); ++w)
                if (words[w] != other.words[w]) return words[w] < other.words[w] ? -1 : 1;
            return 0;
        }
    };

    struct Row {
        std::string_view key;   // the binary sort key; unique in the table
        KeyPrefix prefix;       // so that most comparisons skip the key's bytes
        uint64_t id = 0;        // the object's id, or a heading's own number
        uint32_t instance = 0;  // which combination of multi-valued instances
        int level = -1;         // a heading's category level; -1 for a leaf
        bool read = true;       // a leaf's message flags say read
        Row* parent = nullptr;  // the heading right above, if any
        // Headings only: their leaves, unread leaves and state.
        ULONG leaves = 0;
        ULONG unread = 0;
        bool collapsed = false;
        // A leaf's values as shown, if kept for a row read since the last
        // load (a loaded row's are in what the sequences hold).
        const SPropValue* shown = nullptr;
        bool Heading() const { return level >= 0; }
        // A heading's category values: its level's and those above.
        const std::vector<std::shared_ptr<SPropValue>>& Values() const;
        void KeyDone();
    };
    // A heading, or a row read since the last load, owns what it points to;
    // the rows of a load own nothing (their keys are in keys_), so that
    // dropping them takes no pass over them.
    struct OwningRow : Row {
        std::vector<std::shared_ptr<SPropValue>> values;  // a heading's
        std::shared_ptr<CShownArena> store;               // key and shown values
    };
    using RowPtr = std::shared_ptr<Row>;
    // What a sequence holds of a row that byObject_ or headings_ owns: its
    // address, the start of its key and its values as shown, so that a walk
    // down the tree or along a run of rows seldom reaches the rows. Rows
    // are found by their unique sort key.
    struct Placed {
        const Row* row = nullptr;
        KeyPrefix prefix;
        const SPropValue* shown = nullptr;  // one value per column, or null
        const Row& operator*() const { return *row; }
        const Row* operator->() const { return row; }
    };
    struct KeyOrder {
        bool operator()(const Row& a, const Placed& b) const;
        bool operator()(const Placed& a, const Row& b) const;
    };
    static Placed PlaceOf(const Row& row) { return Placed{&row, row.prefix, row.shown}; }
    using Sequence = host::CRowSequence<Row, Placed, false>;

    struct Bookmark {
        std::string instanceKey;  // the row's PR_INSTANCE_KEY bytes
        std::string key;          // its sort key when made
        uint64_t epoch = 0;       // sort keys of another epoch are not comparable
    };

    // Everything below runs under lock_.
    HRESULT Load();
    HRESULT LoadedHeading(ULONG cbInstanceKey, LPBYTE pbInstanceKey, Row*& heading);
    std::vector<ULONG> LoadTags() const;
    // The columns a source is asked for when a row is shown.
    std::vector<ULONG> SourceColumns() const;
    // What a load or a changed object reads: LoadTags and, while the
    // shown values are kept, SourceColumns.
    std::vector<ULONG> ReadTags() const;
    HRESULT Passes(uint64_t id, const SPropValue* props, ULONG count, bool& passes) const;
    // With arena, each leaf's values as shown are kept there and their
    // block (or null) appended to shown, one per leaf made.
    HRESULT MakeRows(uint64_t id, const SPropValue* props, ULONG count, std::vector<Row>& leaves,
                     std::vector<RowPtr>& created, CShownArena& keys, CShownArena* arena,
                     std::vector<const SPropValue*>* shown);
    Row* HeadingFor(const std::string& key, int level, Row* parent, const SPropValue* value,
                    std::vector<RowPtr>& created);
    // Which value of instanced column `column` the instance number picks.
    static bool InstancePick(const std::vector<ULONG>& counts, uint32_t instance, size_t column,
                             ULONG& element);
    // The value a row shows in column tag: for an instanced column, the
    // instance's element in scratch.
    const SPropValue* ColumnValue(ULONG tag, const SPropValue* props, ULONG count,
                                  const std::vector<ULONG>& counts, uint32_t instance,
                                  SPropValue& scratch) const;
    // The value row shows in column tag, into out (a missing one as
    // MAPI_E_NOT_FOUND); out may point into props and instanceKey.
    void ShownValue(const Row& row, ULONG tag, const SPropValue* props, ULONG count,
                    const std::vector<ULONG>& counts, SPropValue& out,
                    std::string& instanceKey) const;
    // Builds row's sort key (kept in keys) and finds or makes the category
    // headings above it.
    void MakeKey(Row& row, const SPropValue* props, ULONG count, const std::vector<ULONG>& counts,
                 std::vector<RowPtr>& created, CShownArena& keys);
    // A row being put in order, with its block (or null) and the start of
    // its key.
    struct Sorting {
        const Row* row;
        const SPropValue* block;
        KeyPrefix prefix;
    };
    // Sorts rows (leaves and headings), lays their blocks (about blockBytes
    // in all) out in that order and makes the sequences.
    void Arrange(std::vector<Sorting>& order, size_t blockBytes);
    // The loaded rows put in a new order from their blocks, without a read
    // of the source; false (and nothing changed) when a row has no block.
    bool Resort(const std::vector<size_t>& places);
    // Keeps the shown values of every row again after a column change,
    // laid out in table order.
    HRESULT KeepShown();
    // Whether a column's kept value is the source's value of that tag.
    bool PlainColumn(ULONG tag) const;
    // The values a block holds: one per column, then one per kept tag.
    size_t BlockCount() const { return columns_.size() + keptTags_.size(); }
    // For each sort column, where its value sits in a row's block; false
    // when a block lacks one, or the loaded rows cannot be re-sorted from
    // their blocks alone.
    bool ResortPlaces(std::vector<size_t>& places) const;
    bool Categorised() const { return categories_ > 0; }
    bool ParentsExpanded(const Row& row) const;
    size_t VisiblePosition(const Row& row) const;
    static size_t PositionIn(const Sequence& sequence, const Row& row);
    size_t LowerBound(std::string_view key) const;
    void Show(const Placed& row);
    void Hide(const Row& row);
    void Place(const Row* row);
    void Unplace(const Row& row);
    void AdjustHeadings(const Row& leaf, int delta);
    void Replace(uint64_t id, std::vector<RowPtr> fresh, std::vector<RowPtr> created);
    size_t ShowChildren(const Row& heading, std::vector<const Row*>* shown);
    size_t HideChildren(const Row& heading);
    HRESULT ResolveOrigin(BOOKMARK origin, size_t& position, bool& moved);
    std::string InstanceKey(const Row& row) const;
    const Row* FindInstance(const BYTE* key, size_t cb) const;
    HRESULT BuildRow(const Placed& row, SRow& out, void* parent);
    HRESULT BuildRows(size_t first, size_t count, LPSRowSet* rows);
    bool HasTableSinks() const;
    void Prepare(ULONG event, const Row* row);
    void PrepareDone(ULONG event, HRESULT hr);
    void SetInstanceColumns();

    mutable std::mutex lock_;
    std::shared_ptr<CTableSource> source_;
    std::vector<ULONG> columns_;
    std::vector<SSortOrder> sort_;
    ULONG categories_ = 0;
    ULONG expanded_ = 0;
    host::MapiPtr<SRestriction> restriction_;
    bool loaded_ = false;
    // Only the sort order changed since the rows were loaded and no object
    // since: the next load may re-sort the rows from their blocks.
    bool resort_ = false;
    uint64_t epoch_ = 1;
    std::vector<ULONG> instanceColumns_;  // the MV tags instanced, columns first

    Sequence all_;      // every row in key order, hidden ones too (categorised)
    Sequence visible_;  // the rows a reader sees
    size_t cursor_ = 0;
    // An object's rows: those of the last load sit in loadedRows_ (kept
    // until the next load, so that its room serves again); those read
    // since are owned one by one.
    CObjectIndex<Row> byObject_;
    std::vector<Row> loadedRows_;
    std::unique_ptr<CShownArena> keys_;      // the sort keys of loadedRows_
    std::string keyScratch_;                 // where MakeRows builds a key
    std::vector<SPropValue> valuesScratch_;  // and a row's shown values
    // The blocks of the rows' shown values, in table order as of the last
    // load; they match columns_ while shownCurrent_.
    std::unique_ptr<CShownArena> shown_;
    bool shownCurrent_ = false;
    // The sort columns that are not plain columns: their source values
    // follow the shown ones in each block, so that a new sort order on
    // them needs no read of the source.
    std::vector<ULONG> keptTags_;
    std::unordered_map<const Row*, RowPtr> changedRows_;
    std::unordered_map<std::string, RowPtr> headings_;     // by sort key
    std::unordered_map<uint64_t, RowPtr> headingNumbers_;  // by number
    std::map<std::string, uint64_t> headingIds_;           // kept over reloads
    std::map<std::string, bool> collapseChoices_;          // kept over reloads
    uint64_t nextHeading_ = 1;

    std::map<BOOKMARK, Bookmark> bookmarks_;
    BOOKMARK nextBookmark_ = 3;

    struct Sink {
        ULONG mask;
        host::ComPtr<IMAPIAdviseSink> sink;
    };
    std::map<ULONG, Sink> sinks_;
    ULONG nextConnection_ = 1;
    std::vector<host::MapiPtr<NOTIFICATION>> pending_;
    std::mutex deliveryLock_;  // one delivery at a time keeps their order
    std::atomic<std::thread::id> deliverer_{};
    std::atomic<bool> closed_{false};
};

}  // namespace tsrx
