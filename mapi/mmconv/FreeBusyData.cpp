/*
 * Serves a fixed list of free/busy blocks, ordered by start, through two COM objects: a data
 * object and a cursor that it hands out. CreateFreeBusyData sorts the blocks and wraps them in one
 * shared, read-only vector. Every cursor made from the object, and every clone of a cursor, points
 * into that vector, so no block is copied per cursor. EnumBlocks turns the FILETIME range into
 * RTimes, makes a cursor restricted to it and records that range as the publish range. The cursor
 * then yields the blocks that meet the range, clipped to it, moving one index at a time.
 */
#include "mapi/mmconv/FreeBusyData.h"

#include <algorithm>
#include <memory>

#include "mapi/Log.h"
#include "mapi/host/ComBase.h"

namespace tsrx::mmconv {

namespace {

using Blocks = std::shared_ptr<const std::vector<FBBlock_1>>;

// FILETIMEs are 100-nanosecond counts split into two 32-bit halves, and both ends become RTime
// minutes. An end too far for an RTime becomes INT32_MAX, so a start within reach and an end
// beyond it still form a range. A start beyond reach with an end within reach gives from > to, and
// so false.
bool RangeOf(FILETIME start, FILETIME end, LONG& from, LONG& to)
{
    const uint64_t s = (static_cast<uint64_t>(start.dwHighDateTime) << 32) | start.dwLowDateTime;
    const uint64_t e = (static_cast<uint64_t>(end.dwHighDateTime) << 32) | end.dwLowDateTime;
    // Times beyond an RTime's reach are held at its ends.
    if (!FileTimeToRTime(s, from)) from = INT32_MAX;
    if (!FileTimeToRTime(e, to)) to = INT32_MAX;
    return to >= from;
}

class CEnumFBBlock final : public host::CUnknown<CEnumFBBlock, IEnumFBBlock> {
public:
    CEnumFBBlock(Blocks blocks, IUnknown* owner) : blocks_(std::move(blocks)), owner_(owner, true)
    {
    }
    static bool IsInterface(REFIID iid) { return iid == IID_IEnumFBBlock; }

    HRESULT STDMETHODCALLTYPE Next(LONG count, FBBlock_1* out, LONG* fetched) override
    {
        // *fetched is zeroed before the argument check, so a caller sees 0 even when the call
        // fails.
        if (fetched) *fetched = 0;
        if (count <= 0 || !out) return TSRX_FAIL(E_INVALIDARG, "Next needs room for blocks");
        LONG got = 0;
        while (got < count && Advance(&out[got]))
            ++got;
        if (fetched) *fetched = got;
        // Example: count 5 with three matching blocks left gives *fetched 3 and S_FALSE, and the
        // cursor then stands at the end.
        return got == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(LONG count) override
    {
        if (count < 0) return TSRX_FAIL(E_INVALIDARG, "Skip needs a count");
        for (LONG i = 0; i < count; ++i)
            if (!Advance(nullptr)) return S_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        // The restriction stays; only the position goes back to the first block.
        cursor_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumFBBlock** clone) override
    {
        if (!clone) return TSRX_FAIL(E_INVALIDARG, "Clone needs an out pointer");
        // The clone shares the same block vector and owner, and starts at this cursor's position
        // with its restriction; after that the two move independently.
        auto* copy = new CEnumFBBlock(blocks_, owner_.Get());
        copy->cursor_ = cursor_;
        copy->restricted_ = restricted_;
        copy->from_ = from_;
        copy->to_ = to_;
        *clone = copy;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Restrict(FILETIME start, FILETIME end) override
    {
        LONG from = 0, to = 0;
        if (!RangeOf(start, end, from, to))
            return TSRX_FAIL(E_INVALIDARG, "the restriction ends before it starts");
        // A new restriction replaces the old one and leaves the cursor where it is, so blocks
        // already passed are not visited again.
        restricted_ = true;
        from_ = from;
        to_ = to;
        return S_OK;
    }

private:
    // The next block that meets the restriction, clipped to it.
    bool Advance(FBBlock_1* out)
    {
        while (cursor_ < blocks_->size()) {
            FBBlock_1 block = (*blocks_)[cursor_++];
            if (restricted_) {
                // Ends are exclusive, so blocks that only touch the range are left out. Example:
                // the restriction [150, 300) turns block [100, 200) into [150, 200) and drops
                // [300, 400).
                if (block.m_tmEnd <= from_ || block.m_tmStart >= to_) continue;
                block.m_tmStart = std::max(block.m_tmStart, from_);
                block.m_tmEnd = std::min(block.m_tmEnd, to_);
            }
            if (out) *out = block;
            return true;
        }
        return false;
    }

    Blocks blocks_;
    host::ComPtr<IUnknown> owner_;
    size_t cursor_ = 0;
    bool restricted_ = false;
    LONG from_ = 0, to_ = 0;
};

class CFreeBusyData final : public host::CUnknown<CFreeBusyData, IFreeBusyData> {
public:
    CFreeBusyData(Blocks blocks, LONG start, LONG end, IUnknown* owner)
        : blocks_(std::move(blocks)), start_(start), end_(end), owner_(owner, true)
    {
    }
    static bool IsInterface(REFIID iid) { return iid == IID_IFreeBusyData; }

    // The placeholders do nothing and succeed, which keeps the interface's other entries in their
    // slots.
    HRESULT STDMETHODCALLTYPE PlaceHolder1(LPVOID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnumBlocks(IEnumFBBlock** out, FILETIME start, FILETIME end) override
    {
        if (!out) return TSRX_FAIL(E_INVALIDARG, "EnumBlocks needs an out pointer");
        *out = nullptr;
        LONG from = 0, to = 0;
        if (!RangeOf(start, end, from, to))
            return TSRX_FAIL(E_INVALIDARG, "the range ends before it starts");
        auto* cursor = new CEnumFBBlock(blocks_, owner_.Get());
        // Restrict converts the same FILETIMEs again; the check above has already passed, so it
        // cannot fail here.
        cursor->Restrict(start, end);
        // The enumerated range becomes the publish range that GetFBPublishRange then reports.
        start_ = from;
        end_ = to;
        *out = cursor;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PlaceHolder2(LPVOID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PlaceHolder3(LPVOID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PlaceHolder4(LPVOID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PlaceHolder5(LPVOID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetFBRange(LONG start, LONG end) override
    {
        // An empty range, with start equal to end, is accepted.
        if (end < start) return TSRX_FAIL(E_INVALIDARG, "the range ends before it starts");
        start_ = start;
        end_ = end;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PlaceHolder6(LPVOID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetFBPublishRange(LONG* start, LONG* end) override
    {
        if (!start || !end) return TSRX_FAIL(E_INVALIDARG, "GetFBPublishRange needs out values");
        *start = start_;
        *end = end_;
        return S_OK;
    }

private:
    Blocks blocks_;
    LONG start_, end_;
    host::ComPtr<IUnknown> owner_;
};

}  // namespace

HRESULT CreateFreeBusyData(std::vector<FBBlock_1> blocks, LONG rangeStart, LONG rangeEnd,
                           IUnknown* owner, IFreeBusyData** data)
{
    if (!data) return TSRX_FAIL(E_INVALIDARG, "CreateFreeBusyData needs an out pointer");
    // The stable sort keeps blocks with the same start in the order given. The sorted vector is
    // then made const and shared, so later cursors all see it unchanged.
    std::stable_sort(blocks.begin(), blocks.end(), [](const FBBlock_1& a, const FBBlock_1& b) {
        return a.m_tmStart < b.m_tmStart;
    });
    *data = new CFreeBusyData(std::make_shared<const std::vector<FBBlock_1>>(std::move(blocks)),
                              rangeStart, rangeEnd, owner);
    return S_OK;
}

}  // namespace tsrx::mmconv
