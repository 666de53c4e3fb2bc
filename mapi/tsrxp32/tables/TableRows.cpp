// The table's rows: loading them from the source in one sort, the
// category headings, and the changes of single objects while the table is
// open.
#include <algorithm>
#include <cstring>
#include <functional>
#include <type_traits>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Restriction.h"
#include "mapi/tsrxp32/tables/SortKey.h"
#include "mapi/tsrxp32/tables/Table.h"

namespace tsrx {

namespace {

constexpr uint32_t kHeadingMark = 0xFFFFFFFFu;
// An object whose multi-valued columns multiply to more rows than this
// shows the first ones only.
constexpr uint64_t kMaxInstances = 65536;
// Rows whose memory a pass over many rows asks for early.
constexpr size_t kAhead = 8;

}  // namespace

// Orders a row against a placed entry by the packed key prefix first, and by the full key only on
// a tie, which is the order Arrange sorts by. The two overloads let searches pass the Row on
// either side.
bool CTable::KeyOrder::operator()(const Row& a, const Placed& b) const
{
    if (int c = a.prefix.Compare(b.prefix)) return c < 0;
    return a.key < b.row->key;
}

bool CTable::KeyOrder::operator()(const Placed& a, const Row& b) const
{
    if (int c = a.prefix.Compare(b.prefix)) return c < 0;
    return a.row->key < b.key;
}

// Collects every property tag the restriction reads, recursing through AND, OR, NOT and comment
// nodes, so the load asks the source for them. RES_OR is read through resAnd, whose layout it
// shares. Duplicates are left for the caller to remove.
void RestrictionTags(const SRestriction& res, std::vector<ULONG>& tags)
{
    switch (res.rt) {
    case RES_AND:
    case RES_OR:
        for (ULONG i = 0; i < res.res.resAnd.cRes; ++i)
            RestrictionTags(res.res.resAnd.lpRes[i], tags);
        break;
    case RES_NOT: RestrictionTags(*res.res.resNot.lpRes, tags); break;
    case RES_COMMENT:
        if (res.res.resComment.lpRes) RestrictionTags(*res.res.resComment.lpRes, tags);
        break;
    case RES_CONTENT: tags.push_back(res.res.resContent.ulPropTag); break;
    case RES_PROPERTY: tags.push_back(res.res.resProperty.ulPropTag); break;
    case RES_COMPAREPROPS:
        tags.push_back(res.res.resCompareProps.ulPropTag1);
        tags.push_back(res.res.resCompareProps.ulPropTag2);
        break;
    case RES_BITMASK: tags.push_back(res.res.resBitMask.ulPropTag); break;
    case RES_SIZE: tags.push_back(res.res.resSize.ulPropTag); break;
    case RES_EXIST: tags.push_back(res.res.resExist.ulPropTag); break;
    default: break;  // a subrestriction asks the source
    }
}

namespace {

// The number of values each instanced column has on this object (at least
// one: a missing or empty value makes one row with the value missing).
std::vector<ULONG> InstanceCounts(const std::vector<ULONG>& instanced, const SPropValue* props,
                                  ULONG count)
{
    std::vector<ULONG> counts;
    for (ULONG tag : instanced) {
        const SPropValue* v = PpropFindProp(const_cast<SPropValue*>(props), count, tag);
        // Example: with instanced columns {A, B}, where A has 3 values and B is missing, the
        // counts are {3, 1}.
        counts.push_back(v && v->Value.MVi.cValues ? v->Value.MVi.cValues : 1);
    }
    return counts;
}

}  // namespace

const std::vector<std::shared_ptr<SPropValue>>& CTable::Row::Values() const
{
    // Valid only for rows that are OwningRow objects, as the headings made by HeadingFor are; the
    // cast is not checked.
    return static_cast<const OwningRow*>(this)->values;
}

void CTable::Row::KeyDone()
{
    // Packs the key's first bytes into the prefix words, most significant byte first and padded
    // with zeros, so comparing the words as integers orders keys like comparing their bytes. For
    // example, a key starting 0x01 0x02 gives a first word of 0x0102000000000000. Keys that agree
    // in these bytes tie here and fall back to the full key.
    unsigned char bytes[sizeof prefix.words] = {};
    std::memcpy(bytes, key.data(), std::min(key.size(), sizeof bytes));
    for (size_t w = 0; w < std::size(prefix.words); ++w) {
        prefix.words[w] = 0;
        for (size_t i = 0; i < 8; ++i)
            prefix.words[w] = prefix.words[w] << 8 | bytes[8 * w + i];
    }
}

bool CTable::InstancePick(const std::vector<ULONG>& counts, uint32_t instance, size_t column,
                          ULONG& element)
{
    // Reads instance as a mixed-radix number with counts[0] as the fastest digit. With counts {3,
    // 2}, instance 4 picks element 4 % 3 = 1 of column 0 and (4 / 3) % 2 = 1 of column 1.
    // InstanceCounts makes every count at least one.
    for (size_t i = 0; i < column; ++i)
        instance /= counts[i];
    element = instance % counts[column];
    return true;
}

const SPropValue* CTable::ColumnValue(ULONG tag, const SPropValue* props, ULONG count,
                                      const std::vector<ULONG>& counts, uint32_t instance,
                                      SPropValue& scratch) const
{
    // A tag without both the MV and instance bits is looked up as it stands.
    if ((PROP_TYPE(tag) & MVI_FLAG) != MVI_FLAG)
        return PpropFindProp(const_cast<SPropValue*>(props), count, tag);
    // Without MV_INSTANCE, the tag is the multi-valued tag the object stores. Its index in
    // instanceColumns_ is also its digit in counts, since InstanceCounts fills counts in that same
    // order.
    const ULONG mvTag = tag & ~MV_INSTANCE;
    const auto it = std::find(instanceColumns_.begin(), instanceColumns_.end(), mvTag);
    const SPropValue* v = PpropFindProp(const_cast<SPropValue*>(props), count, mvTag);
    if (it == instanceColumns_.end() || !v || v->Value.MVi.cValues == 0) return nullptr;
    ULONG element = 0;
    InstancePick(counts, instance, static_cast<size_t>(it - instanceColumns_.begin()), element);
    if (element >= v->Value.MVi.cValues) return nullptr;
    // The picked element goes into scratch under the single-valued tag, so the returned pointer is
    // valid only while the caller's scratch lives.
    scratch = SPropValue{};
    scratch.ulPropTag = mvTag & ~MV_FLAG;
    if (!host::MultiValueElement(PROP_TYPE(mvTag), v->Value, element, scratch.Value))
        return nullptr;
    return &scratch;
}

void CTable::ShownValue(const Row& row, ULONG tag, const SPropValue* props, ULONG count,
                        const std::vector<ULONG>& counts, SPropValue& out,
                        std::string& instanceKey) const
{
    // Fills out with one column of the row in this order: the values the table makes itself, then
    // a heading's stored values or the object's own, and otherwise a PT_ERROR value with
    // MAPI_E_NOT_FOUND.
    out = SPropValue{};
    out.ulPropTag = tag;
    const SPropValue* value = nullptr;
    if (tag == PR_INSTANCE_KEY) {
        // out's bytes point into instanceKey, which must outlive every use of out.
        instanceKey = InstanceKey(row);
        out.Value.bin.cb = static_cast<ULONG>(instanceKey.size());
        out.Value.bin.lpb = reinterpret_cast<BYTE*>(instanceKey.data());
        return;
    }
    if (Categorised() && tag == PR_ROW_TYPE) {
        out.Value.l = !row.Heading()  ? TBL_LEAF_ROW
                      : row.collapsed ? TBL_COLLAPSED_CATEGORY
                                      : TBL_EXPANDED_CATEGORY;
        return;
    }
    if (Categorised() && tag == PR_DEPTH) {
        // Leaves report the depth categories_, one below the deepest heading level.
        out.Value.l = row.Heading() ? row.level : static_cast<LONG>(categories_);
        return;
    }
    if (row.Heading() && (tag == PR_CONTENT_COUNT || tag == PR_CONTENT_UNREAD)) {
        out.Value.l = static_cast<LONG>(tag == PR_CONTENT_COUNT ? row.leaves : row.unread);
        return;
    }
    if (row.Heading()) {
        // A heading stores an instanced column's value under the single-valued tag that
        // ColumnValue gave it, so either form of the tag matches; the last match wins.
        const ULONG single = tag & ~MVI_FLAG;
        for (const auto& v : row.Values())
            if (v->ulPropTag == tag || v->ulPropTag == single) value = v.get();
    } else {
        value = ColumnValue(tag, props, count, counts, row.instance, out);
    }
    if (value) {
        // ColumnValue returns out itself when it picked an element into it, and then nothing needs
        // copying.
        if (value != &out) out = *value;
        return;
    }
    out.ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
    out.Value.err = MAPI_E_NOT_FOUND;
}

std::vector<ULONG> CTable::SourceColumns() const
{
    // Columns the table makes itself need no read.
    std::vector<ULONG> tags;
    for (ULONG tag : columns_)
        if (tag != PR_INSTANCE_KEY && !(Categorised() && (tag == PR_ROW_TYPE || tag == PR_DEPTH)))
            tags.push_back(tag & ~MV_INSTANCE);
    // If no column is read from the source, the instance columns are left out too. Otherwise they
    // are added, because the counts that pick each row's element come from them.
    if (tags.empty()) return tags;
    tags.insert(tags.end(), instanceColumns_.begin(), instanceColumns_.end());
    return tags;
}

std::vector<ULONG> CTable::ReadTags() const
{
    std::vector<ULONG> tags = LoadTags();
    // Column values are read with the load only while the source reports changes, so the kept
    // blocks stay current; the merged list is sorted and deduplicated.
    if (shownCurrent_) {
        const std::vector<ULONG> columns = SourceColumns();
        tags.insert(tags.end(), columns.begin(), columns.end());
        std::sort(tags.begin(), tags.end());
        tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    }
    return tags;
}

std::vector<ULONG> CTable::LoadTags() const
{
    std::vector<ULONG> tags;
    // A load needs the sort columns (instanced ones under their multi-valued tag), the instance
    // columns for counting rows, PR_MESSAGE_FLAGS for the headings' unread counts, and whatever
    // the restriction tests.
    for (const SSortOrder& s : sort_)
        tags.push_back(s.ulPropTag & ~MV_INSTANCE);
    tags.insert(tags.end(), instanceColumns_.begin(), instanceColumns_.end());
    if (Categorised()) tags.push_back(PR_MESSAGE_FLAGS);
    if (restriction_) RestrictionTags(*restriction_, tags);
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

HRESULT CTable::Passes(uint64_t id, const SPropValue* props, ULONG count, bool& passes) const
{
    passes = true;
    if (!restriction_) return S_OK;
    // failure keeps the first hard error from a subobject test while evaluation goes on; the
    // caller decides by the returned code.
    HRESULT failure = S_OK;
    auto sub = [&](ULONG subObject, const SRestriction& res) {
        bool match = false;
        HRESULT hr = source_->TestSubObject(id, subObject, res, match);
        // An object gone or out of reach does not match; other failures end
        // the load.
        if (TSRX_FAILED(hr)) {
            if (hr != MAPI_E_NOT_FOUND && hr != MAPI_E_NETWORK_ERROR && SUCCEEDED(failure))
                failure = hr;
            return false;
        }
        return match;
    };
    passes = host::EvaluateRestriction(*restriction_, props, count, sub);
    return failure;
}

std::string CTable::InstanceKey(const Row& row) const
{
    // The key is the row's 8-byte id, followed by 4 more bytes: kHeadingMark for a heading, or the
    // instance number for a leaf of a table with instance columns. Other leaves have the 8 bytes
    // alone. FindInstance reads these same layouts.
    std::string key(reinterpret_cast<const char*>(&row.id), sizeof row.id);
    if (row.Heading())
        key.append(reinterpret_cast<const char*>(&kHeadingMark), 4);
    else if (!instanceColumns_.empty())
        key.append(reinterpret_cast<const char*>(&row.instance), 4);
    return key;
}

const CTable::Row* CTable::FindInstance(const BYTE* key, size_t cb) const
{
    // Only the 8- and 12-byte forms that InstanceKey makes are accepted.
    if (!key || (cb != 8 && cb != 12)) return nullptr;
    uint64_t id;
    std::memcpy(&id, key, 8);
    uint32_t instance = 0;
    if (cb == 12) std::memcpy(&instance, key + 8, 4);
    if (cb == 12 && instance == kHeadingMark) {
        auto it = headingNumbers_.find(id);
        return it == headingNumbers_.end() ? nullptr : it->second.get();
    }
    // A leaf's key has 12 bytes exactly when the table has instance columns; a key of the other
    // length names no row.
    if ((cb == 12) == instanceColumns_.empty()) return nullptr;
    const Row* found = nullptr;
    byObject_.forEach(id, [&](const Row* row) {
        if (row->instance == instance) found = row;
    });
    return found;
}

CTable::Row* CTable::HeadingFor(const std::string& key, int level, Row* parent,
                                const SPropValue* value, std::vector<RowPtr>& created)
{
    // A heading's key is the sort key up to its level, so every leaf with the same category values
    // at and above that level lands under the same heading.
    auto found = headings_.find(key);
    if (found != headings_.end()) return found->second.get();
    auto heading = std::make_shared<OwningRow>();
    heading->store = std::make_shared<CShownArena>();
    heading->key = heading->store->KeepKey(key);
    heading->KeyDone();
    heading->level = level;
    heading->parent = parent;
    // headingIds_ and collapseChoices_ are not cleared by Load or Resort, so a category keeps its
    // number, and with it its instance key and its expanded state, across reloads.
    auto [number, fresh] = headingIds_.try_emplace(key, nextHeading_);
    if (fresh) ++nextHeading_;
    heading->id = number->second;
    auto choice = collapseChoices_.find(key);
    // Without a stored choice, levels below expanded_ start expanded. With expanded_ at 1, level 0
    // is expanded and level 1 is collapsed.
    heading->collapsed =
        choice != collapseChoices_.end() ? choice->second : static_cast<ULONG>(level) >= expanded_;
    // The heading shows the category values of its level and those above.
    if (parent) heading->values = parent->Values();
    SPropValue missing{};
    missing.ulPropTag =
        CHANGE_PROP_TYPE(sort_[static_cast<size_t>(level)].ulPropTag & ~MVI_FLAG, PT_ERROR);
    missing.Value.err = MAPI_E_NOT_FOUND;
    LPSPropValue copy = nullptr;
    // If the copy fails to allocate, the heading lacks this level's value, and ShownValue then
    // reports it as not found.
    if (SUCCEEDED(ScDupPropset(1, const_cast<SPropValue*>(value ? value : &missing),
                               MAPIAllocateBuffer, &copy)))
        heading->values.emplace_back(copy, host::MapiFreeDeleter{});
    headings_.emplace(key, heading);
    headingNumbers_.emplace(heading->id, heading);
    // created lets callers place the new headings, or remove them again on failure.
    created.push_back(heading);
    return heading.get();
}

void CTable::MakeKey(Row& row, const SPropValue* props, ULONG count,
                     const std::vector<ULONG>& counts, std::vector<RowPtr>& created,
                     CShownArena& keys)
{
    Row* parent = nullptr;
    // The key grows in a buffer kept from row to row; the row gets a copy
    // of the exact size.
    std::string& key = keyScratch_;
    // After each of the first categories_ sort columns, the key so far names that level's heading,
    // so parent ends as the deepest heading over the row.
    key.clear();
    for (size_t i = 0; i < sort_.size(); ++i) {
        SPropValue scratch;
        const SPropValue* v =
            ColumnValue(sort_[i].ulPropTag, props, count, counts, row.instance, scratch);
        AppendSortValue(v, (sort_[i].ulOrder & TABLE_SORT_DESCEND) != 0, key);
        if (i < categories_) parent = HeadingFor(key, static_cast<int>(i), parent, v, created);
    }
    row.parent = parent;
    // Appending the id and instance makes each leaf key unique and orders ties by object, then
    // instance. A heading's key is a proper prefix of its leaves' keys, so the heading sorts
    // before them.
    AppendSortNumber(row.id, 8, key);
    AppendSortNumber(row.instance, 4, key);
    row.key = keys.KeepKey(key);
    row.KeyDone();
}

HRESULT CTable::MakeRows(uint64_t id, const SPropValue* props, ULONG count,
                         std::vector<Row>& leaves, std::vector<RowPtr>& created, CShownArena& keys,
                         CShownArena* arena, std::vector<const SPropValue*>* shown)
{
    const std::vector<ULONG> counts = InstanceCounts(instanceColumns_, props, count);
    // total is clamped at every step, so it cannot overflow: counts {300, 300} give 300, then
    // min(90000, 65536) = 65536 rows.
    uint64_t total = 1;
    for (ULONG n : counts)
        total = std::min<uint64_t>(total * n, kMaxInstances);
    const SPropValue* flags =
        PpropFindProp(const_cast<SPropValue*>(props), count, PR_MESSAGE_FLAGS);
    // An object without PR_MESSAGE_FLAGS counts as read.
    const bool read = !flags || (flags->Value.l & MSGFLAG_READ);
    for (uint32_t instance = 0; instance < total; ++instance) {
        // row points into leaves for this pass only; a later emplace_back may move it.
        Row* row = &leaves.emplace_back();
        row->id = id;
        row->instance = instance;
        row->read = read;
        MakeKey(*row, props, count, counts, created, keys);
        if (!arena) continue;
        // A block holds the columns followed by keptTags_, the sort values that are not columns,
        // so a later Resort can rebuild the keys from blocks alone.
        std::vector<SPropValue>& values = valuesScratch_;
        values.resize(BlockCount());
        std::string instanceKey;
        for (size_t i = 0; i < columns_.size(); ++i)
            ShownValue(*row, columns_[i], props, count, counts, values[i], instanceKey);
        for (size_t i = 0; i < keptTags_.size(); ++i) {
            SPropValue& out = values[columns_.size() + i];
            const ULONG tag = keptTags_[i];
            if (const SPropValue* v = PpropFindProp(const_cast<SPropValue*>(props), count, tag)) {
                out = *v;
            } else {
                out = SPropValue{};
                out.ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
                out.Value.err = MAPI_E_NOT_FOUND;
            }
        }
        // When arena is given, shown gets exactly one block per leaf. Load relies on this to index
        // shown by leaf number.
        shown->push_back(arena->Keep(values.data(), values.size()));
    }
    return S_OK;
}

bool CTable::PlainColumn(ULONG tag) const
{
    // A plain column is one whose block entry is the source value unchanged: shown in the table,
    // not instanced, and not made by the table itself.
    return (PROP_TYPE(tag) & MVI_FLAG) != MVI_FLAG && tag != PR_INSTANCE_KEY &&
           tag != PR_ROW_TYPE && tag != PR_DEPTH &&
           std::find(columns_.begin(), columns_.end(), tag) != columns_.end();
}

bool CTable::ResortPlaces(std::vector<size_t>& places) const
{
    // One row per object, with the blocks of the columns of today.
    if (!resort_ || !shownCurrent_ || !instanceColumns_.empty()) return false;
    places.clear();
    // Maps each sort column to its index in a block. With columns {A, B}, keptTags_ {C} and a sort
    // by C then B, places is {2, 1}. A sort column found in neither makes the resort impossible.
    for (const SSortOrder& s : sort_) {
        const ULONG tag = s.ulPropTag;
        auto kept = std::find(keptTags_.begin(), keptTags_.end(), tag);
        if (kept != keptTags_.end())
            places.push_back(columns_.size() + static_cast<size_t>(kept - keptTags_.begin()));
        else if (PlainColumn(tag))
            places.push_back(static_cast<size_t>(std::find(columns_.begin(), columns_.end(), tag) -
                                                 columns_.begin()));
        else
            return false;
    }
    return true;
}

HRESULT CTable::Load()
{
    if (loaded_) return S_OK;
    std::vector<size_t> places;
    // resort_ is used once: it is cleared whether or not Resort succeeds, and a failed resort
    // falls through to a full load.
    const bool resort = ResortPlaces(places);
    resort_ = false;
    if (resort && Resort(places)) return S_OK;
    all_.clear();
    visible_.clear();
    byObject_.clear();
    changedRows_.clear();
    // A reload (a new order or restriction) usually finds as many rows as
    // the last one: their room spares moving the rows as the block grows.
    static_assert(std::is_trivially_destructible_v<Row>, "clearing the rows takes no pass");
    loadedRows_.clear();
    keys_ = std::make_unique<CShownArena>();
    headings_.clear();
    headingNumbers_.clear();
    cursor_ = 0;
    // The shown values are read with the keys, so that reading rows later
    // copies them from memory instead of looking up each row's object.
    shown_.reset();
    shownCurrent_ = source_->TellsChanges();
    keptTags_.clear();
    // keptTags_ gathers, once each, the sort columns whose values a block would otherwise lack or
    // hold only as picked elements.
    for (const SSortOrder& s : sort_)
        if ((PROP_TYPE(s.ulPropTag) & MVI_FLAG) != MVI_FLAG && !PlainColumn(s.ulPropTag) &&
            std::find(keptTags_.begin(), keptTags_.end(), s.ulPropTag) == keptTags_.end())
            keptTags_.push_back(s.ulPropTag);
    const std::vector<ULONG> tags = ReadTags();
    LPSPropTagArray tagArray = nullptr;
    HRESULT hr = host::NewTagArray(tags, &tagArray);
    if (TSRX_FAILED(hr)) return hr;
    host::MapiPtr<SPropTagArray> ownedTags(tagArray);
    // The leaves sit in one block rather than one allocation each.
    std::vector<Row>& leaves = loadedRows_;
    std::vector<RowPtr> headings;
    // In the order the source hands the objects out until the rows are
    // sorted.
    CShownArena loadOrder;
    std::vector<const SPropValue*> shown;
    // Each object that passes the restriction becomes one leaf per instance; a hard error from the
    // restriction test stops the load with that error.
    hr = source_->LoadRows(*tagArray, [&](uint64_t id, const SPropValue* props, ULONG count) {
        bool passes = false;
        HRESULT tested = Passes(id, props, count, passes);
        if (TSRX_FAILED(tested)) return tested;
        return passes ? MakeRows(id, props, count, leaves, headings, *keys_,
                                 shownCurrent_ ? &loadOrder : nullptr, &shown)
                      : S_OK;
    });
    // On failure the table stays unloaded with its rows cleared, so the next call loads again.
    if (TSRX_FAILED(hr)) {
        shownCurrent_ = false;
        headings_.clear();
        headingNumbers_.clear();
        leaves.clear();
        return hr;
    }
    std::vector<Sorting> order;
    order.reserve(leaves.size() + headings.size());
    byObject_.reserve(leaves.size());
    // leaves does not grow from here on, so byObject_ and the order entries can keep addresses
    // into it until the next load.
    for (size_t i = 0; i < leaves.size(); ++i) {
        if (i + kAhead < leaves.size()) byObject_.prefetch(leaves[i + kAhead].id);
        Row& leaf = leaves[i];
        // Counts each leaf into every heading above it.
        AdjustHeadings(leaf, +1);
        byObject_.insert(leaf.id, &leaf);
        order.push_back({&leaf, shownCurrent_ ? shown[i] : nullptr, leaf.prefix});
    }
    // The local headings list may go after this, because headings_ and headingNumbers_ hold the
    // headings.
    for (const RowPtr& heading : headings)
        order.push_back({heading.get(), nullptr, heading->prefix});
    Arrange(order, loadOrder.Bytes());
    return S_OK;
}

bool CTable::Resort(const std::vector<size_t>& places)
{
    // The leaves with their blocks, in table order as of the last load: a
    // new order is often close to the last one, which the sort and the
    // layout are quicker on.
    std::vector<std::pair<Row*, const SPropValue*>> rows;
    rows.reserve(loadedRows_.size());
    bool complete = true;
    const Row* first = loadedRows_.data();
    const Row* last = first + loadedRows_.size();
    // A categorised table keeps every row, collapsed ones included, in all_; otherwise visible_
    // holds them all.
    const Sequence& before = all_.empty() ? visible_ : all_;
    before.visit(0, before.size(), [&](const Placed& placed) {
        Row* row = nullptr;
        // std::less gives a total order on pointers, so this range test is defined even for rows
        // outside loadedRows_.
        if (std::less_equal<const Row*>{}(first, placed.row) &&
            std::less<const Row*>{}(placed.row, last)) {
            row = &loadedRows_[static_cast<size_t>(placed.row - first)];
        } else {
            auto owned = changedRows_.find(placed.row);
            if (owned == changedRows_.end()) return;  // a heading
            row = owned->second.get();
        }
        // A row without a block cannot give its sort values, so the caller falls back to a full
        // load.
        if (!placed.shown) complete = false;
        rows.emplace_back(row, placed.shown);
    });
    if (!complete) return false;
    // The rows stay where they are (and byObject_ with them); their keys
    // and headings are made anew, and their blocks live until laid out.
    std::unique_ptr<CShownArena> blockStore = std::move(shown_);
    all_.clear();
    visible_.clear();
    keys_ = std::make_unique<CShownArena>();
    headings_.clear();
    headingNumbers_.clear();
    cursor_ = 0;
    std::vector<RowPtr> headings;
    std::vector<Sorting> order;
    order.reserve(rows.size());
    std::vector<SPropValue> values(places.size());
    const std::vector<ULONG> noInstances;
    for (size_t r = 0; r < rows.size(); ++r) {
        // The rows lie in memory in another order: asking for those a few
        // ahead overlaps their fetches.
        if (r + kAhead < rows.size()) __builtin_prefetch(rows[r + kAhead].first, 1);
        auto [row, block] = rows[r];
        // Each block entry carries its own tag, so MakeKey finds every sort column by tag; an
        // entry stored under PT_ERROR matches no sort tag and sorts as missing.
        for (size_t i = 0; i < places.size(); ++i)
            values[i] = block[places[i]];
        MakeKey(*row, values.data(), static_cast<ULONG>(values.size()), noInstances, headings,
                *keys_);
        // The headings are new, so their counts start at zero and are built up here.
        AdjustHeadings(*row, +1);
        order.push_back({row, block, row->prefix});
    }
    for (const RowPtr& heading : headings)
        order.push_back({heading.get(), nullptr, heading->prefix});
    Arrange(order, blockStore ? blockStore->Bytes() : 0);
    return true;
}

void CTable::Arrange(std::vector<Sorting>& order, size_t blockBytes)
{
    // The key prefixes sit in the array being sorted, so that most
    // comparisons touch no row.
    std::sort(order.begin(), order.end(), [](const Sorting& a, const Sorting& b) {
        // Because a heading's key is a prefix of its leaves' keys, this order puts each heading
        // right before its descendants.
        if (int c = a.prefix.Compare(b.prefix)) return c < 0;
        return a.row->key < b.row->key;
    });
    // One pass lays the shown values out in table order. The blocks are
    // read out of order: asking for those a few rows ahead overlaps their
    // fetches from memory.
    shown_ = std::make_unique<CShownArena>();
    shown_->Reserve(blockBytes);
    std::vector<Placed> placed;
    placed.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + kAhead < order.size()) CShownArena::Prefetch(order[i + kAhead].block);
        const SPropValue* block = order[i].block;
        // Headings carry no block.
        placed.push_back(Placed{order[i].row, order[i].prefix,
                                block ? shown_->Copy(block, BlockCount()) : nullptr});
    }
    if (Categorised()) {
        std::vector<Placed> visible;
        visible.reserve(placed.size());
        // Only rows whose headings are all expanded are visible.
        for (const Placed& entry : placed)
            if (ParentsExpanded(*entry.row)) visible.push_back(entry);
        all_.assign(std::move(placed));
        visible_.assign(std::move(visible));
    } else {
        visible_.assign(std::move(placed));
    }
    loaded_ = true;
    TSRX_LOG(LOG_TABLE, "table %p loaded %zu rows, %zu visible", static_cast<void*>(this),
             order.size(), visible_.size());
}

// Rereads only the columns and keeps the rows and their order, making the blocks current again.
HRESULT CTable::KeepShown()
{
    // The new blocks hold the columns alone.
    keptTags_.clear();
    std::vector<ULONG> tags = SourceColumns();
    tags.insert(tags.end(), instanceColumns_.begin(), instanceColumns_.end());
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    LPSPropTagArray tagArray = nullptr;
    HRESULT hr = host::NewTagArray(tags, &tagArray);
    if (TSRX_FAILED(hr)) return hr;
    host::MapiPtr<SPropTagArray> ownedTags(tagArray);
    // Each object once, in the order the source hands them out; then one
    // pass lays the blocks out in table order.
    CShownArena loadOrder;
    std::unordered_map<const Row*, const SPropValue*> kept;
    kept.reserve(byObject_.size());
    std::vector<SPropValue>& values = valuesScratch_;
    values.resize(columns_.size());
    // Every row of an object gets a block built from that object's values. Rows whose object the
    // source no longer returns get none.
    hr = source_->LoadRows(*tagArray, [&](uint64_t id, const SPropValue* props, ULONG count) {
        const std::vector<ULONG> counts = InstanceCounts(instanceColumns_, props, count);
        std::string instanceKey;
        byObject_.forEach(id, [&](const Row* row) {
            for (size_t i = 0; i < columns_.size(); ++i)
                ShownValue(*row, columns_[i], props, count, counts, values[i], instanceKey);
            kept[row] = loadOrder.Keep(values.data(), values.size());
        });
        return S_OK;
    });
    if (TSRX_FAILED(hr)) return hr;
    auto ordered = std::make_unique<CShownArena>();
    ordered->Reserve(loadOrder.Bytes());
    // A row the source no longer has is read (and found gone) when shown.
    (Categorised() ? all_ : visible_).update([&](Placed& placed) {
        placed.shown = nullptr;
        auto it = kept.find(placed.row);
        if (it == kept.end() || !it->second) return;
        // it->second becomes the copy in table order, so visible_ and changedRows_ below point at
        // the same block as all_.
        it->second = placed.shown = ordered->Copy(it->second, BlockCount());
    });
    if (Categorised())
        visible_.update([&](Placed& placed) {
            auto it = kept.find(placed.row);
            placed.shown = it == kept.end() ? nullptr : it->second;
        });
    // Rows read since the load share the table's blocks from now on.
    for (auto& [address, row] : changedRows_) {
        auto it = kept.find(address);
        row->shown = it == kept.end() ? nullptr : it->second;
    }
    shown_ = std::move(ordered);
    shownCurrent_ = true;
    return S_OK;
}

bool CTable::ParentsExpanded(const Row& row) const
{
    for (const Row* p = row.parent; p; p = p->parent)
        if (p->collapsed) return false;
    return true;
}

size_t CTable::PositionIn(const Sequence& sequence, const Row& row)
{
    // A result at or past the end of the sequence means the row is absent; callers test for that.
    return sequence.findOrdered(row, KeyOrder{});
}

size_t CTable::VisiblePosition(const Row& row) const { return PositionIn(visible_, row); }

size_t CTable::LowerBound(std::string_view key) const
{
    // KeyOrder reads only prefix and key, so a probe holding just a key is enough.
    Row probe;
    probe.key = key;
    probe.KeyDone();
    // The first row whose key is not before the probe's.
    return visible_.upperBound(probe,
                               [](const Row& a, const Placed& b) { return !KeyOrder{}(b, a); });
}

void CTable::AdjustHeadings(const Row& leaf, int delta)
{
    for (Row* h = leaf.parent; h; h = h->parent) {
        // Going through long lets delta be -1 on the unsigned counts.
        h->leaves = static_cast<ULONG>(static_cast<long>(h->leaves) + delta);
        if (!leaf.read) h->unread = static_cast<ULONG>(static_cast<long>(h->unread) + delta);
    }
}

void CTable::Show(const Placed& row)
{
    const size_t before = visible_.size();
    // upperBound puts the row after any rows with an equal key.
    const size_t at = visible_.upperBound(*row, KeyOrder{});
    visible_.insert(at, row);
    // The cursor stays on its row; at the end it stays at the end.
    if (at < cursor_ || (at == cursor_ && cursor_ < before)) ++cursor_;
}

void CTable::Hide(const Row& row)
{
    const size_t at = VisiblePosition(row);
    if (at >= visible_.size()) return;
    visible_.erase(at);
    // When the cursor's own row goes, the cursor keeps its index and now sits on the row that
    // followed.
    if (at < cursor_) --cursor_;
}

void CTable::Place(const Row* row)
{
    if (Categorised()) {
        // all_ takes every row; visible_ takes only rows not under a collapsed heading.
        all_.insert(all_.upperBound(*row, KeyOrder{}), PlaceOf(*row));
        if (ParentsExpanded(*row)) Show(PlaceOf(*row));
    } else {
        Show(PlaceOf(*row));
    }
}

void CTable::Unplace(const Row& row)
{
    Hide(row);
    if (Categorised()) {
        const size_t at = PositionIn(all_, row);
        if (at < all_.size()) all_.erase(at);
    }
}

HRESULT CTable::ObjectChanged(uint64_t id)
{
    std::unique_lock<std::mutex> guard(lock_);
    if (!loaded_) {
        // The blocks no longer tell this object's values.
        resort_ = false;
        return S_OK;
    }
    LPSPropTagArray tagArray = nullptr;
    // The object is read with the same tags as a load, and its rows are made by the same code, so
    // a changed row sorts and shows as a loaded one would.
    HRESULT hr = host::NewTagArray(ReadTags(), &tagArray);
    if (TSRX_FAILED(hr)) return hr;
    host::MapiPtr<SPropTagArray> ownedTags(tagArray);
    std::vector<Row> made;
    std::vector<RowPtr> fresh, created;
    // The object's rows keep their shown values in a block of their own.
    auto store = std::make_shared<CShownArena>();
    CShownArena* arena = shownCurrent_ ? store.get() : nullptr;
    std::vector<const SPropValue*> shown;
    hr = source_->ReadRow(id, *tagArray, [&](uint64_t, const SPropValue* props, ULONG count) {
        bool passes = false;
        HRESULT tested = Passes(id, props, count, passes);
        if (TSRX_FAILED(tested)) return tested;
        // Keys and blocks go into store, which every row of the object shares through row->store.
        return passes ? MakeRows(id, props, count, made, created, *store, arena, &shown) : S_OK;
    });
    for (size_t i = 0; i < made.size(); ++i) {
        auto row = std::make_shared<OwningRow>();
        // Copies the Row part into an OwningRow; its key and block stay in store.
        static_cast<Row&>(*row) = made[i];
        row->store = store;
        if (arena) row->shown = shown[i];
        fresh.push_back(std::move(row));
    }
    // An object the source no longer finds leaves the table as if it had been deleted.
    if (hr == MAPI_E_NOT_FOUND) {
        fresh.clear();
    } else if (TSRX_FAILED(hr)) {
        // Headings made for rows that are not placed would stay empty.
        for (const RowPtr& h : created) {
            headings_.erase(std::string(h->key));
            headingNumbers_.erase(h->id);
        }
        return hr;
    }
    Replace(id, std::move(fresh), std::move(created));
    return S_OK;
}

HRESULT CTable::ObjectDeleted(uint64_t id)
{
    std::unique_lock<std::mutex> guard(lock_);
    if (loaded_)
        Replace(id, {}, {});
    else
        resort_ = false;  // as ObjectChanged
    return S_OK;
}

void CTable::Replace(uint64_t id, std::vector<RowPtr> fresh, std::vector<RowPtr> created)
{
    // The old rows stay alive to the end: rows of the last load do anyway.
    std::vector<RowPtr> old;
    // Rows from the last load live in loadedRows_ and get a non-owning RowPtr through the aliasing
    // constructor. Rows read since are moved out of changedRows_ and are freed when Replace
    // returns.
    byObject_.forEach(id, [&](Row* row) {
        auto owned = changedRows_.find(row);
        if (owned == changedRows_.end()) {
            old.push_back(RowPtr(RowPtr(), row));
        } else {
            old.push_back(std::move(owned->second));
            changedRows_.erase(owned);
        }
    });
    byObject_.erase(id);
    // What readers saw before, to tell added, modified and deleted apart.
    std::map<uint32_t, bool> wasVisible;
    std::map<Row*, bool> headingWasVisible;
    auto noteHeadings = [&](const Row& leaf) {
        for (Row* h = leaf.parent; h; h = h->parent)
            headingWasVisible.try_emplace(h, VisiblePosition(*h) < visible_.size());
    };
    for (const RowPtr& row : old) {
        wasVisible[row->instance] = VisiblePosition(*row) < visible_.size();
        noteHeadings(*row);
    }
    for (const RowPtr& row : fresh)
        noteHeadings(*row);
    for (const RowPtr& h : created)
        headingWasVisible[h.get()] = false;

    // The old rows leave and are uncounted before the fresh rows go in, so a heading kept by both
    // keeps a correct leaf count.
    for (const RowPtr& row : old) {
        Unplace(*row);
        AdjustHeadings(*row, -1);
    }
    for (const RowPtr& h : created)
        Place(h.get());
    for (const RowPtr& row : fresh) {
        Place(row.get());
        AdjustHeadings(*row, +1);
    }
    for (const RowPtr& row : fresh) {
        byObject_.insert(id, row.get());
        changedRows_.emplace(row.get(), row);
    }

    // Headings left without rows go, the deepest first.
    std::vector<RowPtr> gone;
    std::vector<Row*> touched;
    for (auto& [h, visible] : headingWasVisible)
        touched.push_back(h);
    std::sort(touched.begin(), touched.end(),
              [](const Row* a, const Row* b) { return a->level > b->level; });
    for (Row* h : touched) {
        if (h->leaves != 0) continue;
        auto it = headings_.find(std::string(h->key));
        if (it == headings_.end()) continue;
        gone.push_back(it->second);
        Unplace(*h);
        headingNumbers_.erase(h->id);
        headings_.erase(it);
    }

    // With no table sinks, no notifications are prepared; the changes above are made either way.
    if (!HasTableSinks()) return;
    // Notifications are prepared after every change, so their positions and prior rows are those
    // of the table as it now stands. Deleted rows and headings are still alive through old and
    // gone.
    for (const RowPtr& row : old)
        if (wasVisible[row->instance] &&
            std::none_of(fresh.begin(), fresh.end(), [&](const RowPtr& f) {
                return f->instance == row->instance && VisiblePosition(*f) < visible_.size();
            }))
            Prepare(TABLE_ROW_DELETED, row.get());
    for (const RowPtr& row : fresh) {
        if (VisiblePosition(*row) >= visible_.size()) continue;
        auto was = wasVisible.find(row->instance);
        Prepare(was != wasVisible.end() && was->second ? TABLE_ROW_MODIFIED : TABLE_ROW_ADDED,
                row.get());
    }
    // A heading is reported deleted when it was visible and no longer is, modified when it was
    // visible and still is, and added when it has newly become visible.
    for (Row* h : touched) {
        const bool before = headingWasVisible[h];
        const bool removed =
            std::any_of(gone.begin(), gone.end(), [&](const RowPtr& g) { return g.get() == h; });
        const bool now = !removed && VisiblePosition(*h) < visible_.size();
        if (before && !now)
            Prepare(TABLE_ROW_DELETED, h);
        else if (now)
            Prepare(before ? TABLE_ROW_MODIFIED : TABLE_ROW_ADDED, h);
    }
}

size_t CTable::ShowChildren(const Row& heading, std::vector<const Row*>* shown)
{
    // The heading's descendants follow it in all_ and share its key as a prefix, so the walk ends
    // at the first row that does not.
    size_t at = PositionIn(all_, heading);
    size_t count = 0;
    for (size_t i = at + 1; i < all_.size(); ++i) {
        const Row* row = all_[i].row;
        if (row->key.compare(0, heading.key.size(), heading.key) != 0) break;
        // Rows under a deeper collapsed heading, and rows already shown, are skipped.
        if (!ParentsExpanded(*row) || VisiblePosition(*row) < visible_.size()) continue;
        Show(all_[i]);
        if (shown) shown->push_back(row);
        ++count;
    }
    return count;
}

size_t CTable::HideChildren(const Row& heading)
{
    const size_t at = VisiblePosition(heading);
    if (at >= visible_.size()) return 0;
    size_t count = 0;
    // The rows to hide follow the heading in visible_ for as long as they share its key prefix.
    while (at + 1 < visible_.size()) {
        const auto& row = visible_[at + 1];
        if (row->key.compare(0, heading.key.size(), heading.key) != 0) break;
        visible_.erase(at + 1);
        ++count;
    }
    // A cursor on a row now hidden moves to the row after the heading.
    if (cursor_ > at + count)
        cursor_ -= count;
    else if (cursor_ > at)
        cursor_ = at + 1;
    return count;
}

}  // namespace tsrx
