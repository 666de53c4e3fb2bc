/*
 * Provides the MAPI property helpers used by the host: sizing, copying, relocating, comparing and
 * content matching of SPropValue arrays, one-property get and set, hex conversion, and one-off
 * entry identifiers. DataSize, CopyValue and RelocValue switch over the same value shapes. That
 * shared layout is what makes the size from ScCountProps match what ScCopyProps lays out: the
 * value array first, then each out-of-line piece aligned to 8. RelocFromOffsetsChecked turns a
 * block in offset form back into pointers and checks every offset, string end and pointer-array
 * overlap against the block. Ordering and equality go through CompareValues, which folds case with
 * FoldNarrow and FoldWide.
 */
#include "mapi/host/PropUtil.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <type_traits>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Utf16.h"

namespace {

// Rounds up to a multiple of 8: 13 becomes 16, while 16 and 0 stay as they are.
constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// The shape of a value: its type without the multi-value-instance bit.
ULONG Shape(ULONG tag) { return PROP_TYPE(tag) & ~MV_INSTANCE; }

// Gives the size of one element of a fixed-size type, ignoring the multi-value flag. Variable-size
// and unknown types give 0, so callers reserve no array bytes for them.
size_t FixedElementSize(ULONG type)
{
    switch (type & ~MV_FLAG) {
    case PT_I2: return 2;
    case PT_LONG:
    case PT_R4:
    case PT_ERROR: return 4;
    case PT_BOOLEAN: return 2;
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_I8:
    case PT_SYSTIME: return 8;
    case PT_CLSID: return 16;
    default: return 0;
    }
}

// Counts the terminating NUL. A null string counts 0 and so gets no storage; WideBytes(u"ab") is
// 6.
size_t NarrowBytes(const char* s) { return s ? std::strlen(s) + 1 : 0; }
size_t WideBytes(const char16_t* s) { return s ? (tsrx::host::WideLength(s) + 1) * 2 : 0; }

// Bytes of out-of-line data of one value, each piece aligned to 8.
size_t DataSize(const SPropValue& v)
{
    // ScCopyProps places pieces one after another in a buffer sized from these sums. Each case
    // here must therefore reserve exactly the pieces that CopyValue allocates for the same shape.
    ULONG type = Shape(v.ulPropTag);
    switch (type) {
    case PT_STRING8: return Align8(NarrowBytes(v.Value.lpszA));
    case PT_UNICODE: return Align8(WideBytes(v.Value.lpszW));
    case PT_BINARY: return Align8(v.Value.bin.cb);
    case PT_CLSID: return v.Value.lpguid ? 16 : 0;
    case PT_MV_BINARY: {
        // The SBinary array is aligned on its own, then each element's bytes are aligned. For
        // example, elements of 5 and 9 bytes add 8 and 16.
        size_t n = Align8(size_t(v.Value.MVbin.cValues) * sizeof(SBinary));
        for (ULONG i = 0; i < v.Value.MVbin.cValues; ++i)
            n += Align8(v.Value.MVbin.lpbin[i].cb);
        return n;
    }
    case PT_MV_STRING8: {
        size_t n = Align8(size_t(v.Value.MVszA.cValues) * sizeof(LPSTR));
        for (ULONG i = 0; i < v.Value.MVszA.cValues; ++i)
            n += Align8(NarrowBytes(v.Value.MVszA.lppszA[i]));
        return n;
    }
    case PT_MV_UNICODE: {
        size_t n = Align8(size_t(v.Value.MVszW.cValues) * sizeof(LPWSTR));
        for (ULONG i = 0; i < v.Value.MVszW.cValues; ++i)
            n += Align8(WideBytes(v.Value.MVszW.lppszW[i]));
        return n;
    }
    default:
        // For a fixed-size multi-value, the size is count times element size. Three PT_MV_I2
        // values take 6 bytes, aligned to 8.
        if (type & MV_FLAG) return Align8(size_t(v.Value.MVi.cValues) * FixedElementSize(type));
        return 0;
    }
}

// Copies one value's data through alloc(size) -> void* (null on failure).
template <typename Alloc> SCODE CopyValue(SPropValue& dst, const SPropValue& src, Alloc alloc)
{
    // The shallow copy brings over the tag, the counts and the inline scalars. Each case then
    // replaces the pointers it owns with fresh copies.
    dst = src;
    // A null source stays null and allocates nothing. A size of 0 still calls alloc, so an empty
    // binary with a non-null pointer gets its own pointer.
    auto dup = [&](const void* from, size_t size, void*& to) -> bool {
        if (!from) {
            to = nullptr;
            return true;
        }
        to = alloc(size);
        if (!to) return false;
        if (size) std::memcpy(to, from, size);
        return true;
    };
    ULONG type = Shape(src.ulPropTag);
    void* p = nullptr;
    switch (type) {
    case PT_STRING8:
        if (!dup(src.Value.lpszA, NarrowBytes(src.Value.lpszA), p))
            return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
        dst.Value.lpszA = static_cast<char*>(p);
        return S_OK;
    case PT_UNICODE:
        if (!dup(src.Value.lpszW, WideBytes(src.Value.lpszW), p))
            return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
        dst.Value.lpszW = static_cast<char16_t*>(p);
        return S_OK;
    case PT_BINARY:
        if (!dup(src.Value.bin.lpb, src.Value.bin.cb, p))
            return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
        dst.Value.bin.lpb = static_cast<BYTE*>(p);
        return S_OK;
    case PT_CLSID:
        if (!dup(src.Value.lpguid, 16, p))
            return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
        dst.Value.lpguid = static_cast<GUID*>(p);
        return S_OK;
    case PT_MV_BINARY: {
        ULONG n = src.Value.MVbin.cValues;
        if (!dup(src.Value.MVbin.lpbin, n * sizeof(SBinary), p))
            return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
        dst.Value.MVbin.lpbin = static_cast<SBinary*>(p);
        // The test on p means a null array pointer copies no elements whatever the count says. The
        // array is copied first, so each element's lpb is copied through the new array.
        for (ULONG i = 0; i < n && p; ++i) {
            void* q = nullptr;
            if (!dup(src.Value.MVbin.lpbin[i].lpb, src.Value.MVbin.lpbin[i].cb, q))
                return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
            dst.Value.MVbin.lpbin[i].lpb = static_cast<BYTE*>(q);
        }
        return S_OK;
    }
    case PT_MV_STRING8: {
        ULONG n = src.Value.MVszA.cValues;
        if (!dup(src.Value.MVszA.lppszA, n * sizeof(LPSTR), p))
            return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
        dst.Value.MVszA.lppszA = static_cast<LPSTR*>(p);
        for (ULONG i = 0; i < n && p; ++i) {
            void* q = nullptr;
            const char* s = src.Value.MVszA.lppszA[i];
            if (!dup(s, NarrowBytes(s), q))
                return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
            dst.Value.MVszA.lppszA[i] = static_cast<char*>(q);
        }
        return S_OK;
    }
    case PT_MV_UNICODE: {
        ULONG n = src.Value.MVszW.cValues;
        if (!dup(src.Value.MVszW.lppszW, n * sizeof(LPWSTR), p))
            return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
        dst.Value.MVszW.lppszW = static_cast<LPWSTR*>(p);
        for (ULONG i = 0; i < n && p; ++i) {
            void* q = nullptr;
            const char16_t* s = src.Value.MVszW.lppszW[i];
            if (!dup(s, WideBytes(s), q))
                return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
            dst.Value.MVszW.lppszW[i] = static_cast<char16_t*>(q);
        }
        return S_OK;
    }
    default:
        if (type & MV_FLAG) {
            // All fixed-size multi-value arrays start with a count and a pointer, so the MVi view
            // copies any of them, with the byte size taken from the real element type.
            if (!dup(src.Value.MVi.lpi, size_t(src.Value.MVi.cValues) * FixedElementSize(type), p))
                return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
            dst.Value.MVi.lpi = static_cast<short*>(p);
        }
        // Single fixed-size values live inside the union, so the shallow copy already holds them.
        return S_OK;
    }
}

// Applies move(pointer, size, alignment) to every pointer of a value. The
// elements of an array are reached through the array, so the array pointer
// moves first when it becomes usable by the move (outerFirst), last when
// it stops being usable.
template <typename Move> bool RelocValue(SPropValue& v, bool outerFirst, Move move)
{
    // The switch follows DataSize and CopyValue. Strings pass a size of 0 because their length can
    // only be read once the pointer is usable, so callers check string ends afterwards.
    ULONG type = Shape(v.ulPropTag);
    // holdsPointers marks an array whose elements are themselves moved.
    auto mv = [&](auto*& field, size_t size, bool holdsPointers = false) -> bool {
        void* p = field;
        // Passes the pointee's alignment, which is 1 for char and 2 for char16_t, so a checking
        // move can reject misaligned pointers.
        if (!move(p, size, alignof(std::remove_pointer_t<std::remove_reference_t<decltype(field)>>),
                  holdsPointers))
            return false;
        field = static_cast<std::remove_reference_t<decltype(field)>>(p);
        return true;
    };
    auto array = [&](auto*& outer, ULONG count, auto each) -> bool {
        // An array pointer that is null while its count is not zero fails at once.
        if (!outer && count) return false;
        // When turning offsets into pointers (outerFirst), the array must be moved before its
        // elements can be read. When turning pointers into offsets, the elements are read first
        // and the array is moved after.
        if (outerFirst && !mv(outer, size_t(count) * sizeof(*outer), true)) return false;
        for (ULONG i = 0; i < count; ++i)
            if (!each(outer[i])) return false;
        return outerFirst || mv(outer, size_t(count) * sizeof(*outer), true);
    };
    switch (type) {
    case PT_STRING8: return mv(v.Value.lpszA, 0);
    case PT_UNICODE: return mv(v.Value.lpszW, 0);
    case PT_BINARY: return mv(v.Value.bin.lpb, v.Value.bin.cb);
    case PT_CLSID: return mv(v.Value.lpguid, 16);
    case PT_MV_BINARY:
        return array(v.Value.MVbin.lpbin, v.Value.MVbin.cValues,
                     [&](SBinary& b) { return mv(b.lpb, b.cb); });
    case PT_MV_STRING8:
        return array(v.Value.MVszA.lppszA, v.Value.MVszA.cValues,
                     [&](LPSTR& str) { return mv(str, 0); });
    case PT_MV_UNICODE:
        return array(v.Value.MVszW.lppszW, v.Value.MVszW.cValues,
                     [&](LPWSTR& str) { return mv(str, 0); });
    default:
        if (type & MV_FLAG)
            return mv(v.Value.MVi.lpi, size_t(v.Value.MVi.cValues) * FixedElementSize(type));
        return true;
    }
}

// Uses only operator<, so values that are unordered with each other, such as a NaN and anything
// else, compare as equal (0).
template <typename T> int Three(T a, T b) { return a < b ? -1 : (b < a ? 1 : 0); }

int CompareBytes(const BYTE* a, size_t na, const BYTE* b, size_t nb)
{
    size_t n = std::min(na, nb);
    // When n is 0, memcmp is skipped, so empty byte runs may have null pointers. Otherwise a
    // shorter run that is a prefix sorts first: "ab" against "abc" gives -1.
    int c = n ? std::memcmp(a, b, n) : 0;
    if (c) return c < 0 ? -1 : 1;
    return Three(na, nb);
}

// A null string counts as empty. Each character is folded and then compared as an unsigned byte,
// and the loop stops at the first difference or at the shared terminator. For "ab" against "abc",
// 0 meets 'c' and the result is -1.
int CompareNarrow(const char* a, const char* b)
{
    a = a ? a : "";
    b = b ? b : "";
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(tsrx::host::FoldNarrow(*a));
        unsigned char y = static_cast<unsigned char>(tsrx::host::FoldNarrow(*b));
        if (x != y || !x) return Three(x, y);
    }
}

int CompareWide(const char16_t* a, const char16_t* b)
{
    static const char16_t empty[1] = {0};
    a = a ? a : empty;
    b = b ? b : empty;
    for (;; ++a, ++b) {
        char16_t x = tsrx::host::FoldWide(*a), y = tsrx::host::FoldWide(*b);
        if (x != y || !x) return Three(x, y);
    }
}

// Unknown types compare as equal (0). Booleans are compared by truth, so any two nonzero values
// are equal. A null CLSID sorts before a non-null one.
int CompareScalar(ULONG type, const PV& a, const PV& b)
{
    switch (type) {
    case PT_I2: return Three(a.i, b.i);
    case PT_LONG: return Three(a.l, b.l);
    case PT_R4: return Three(a.flt, b.flt);
    case PT_DOUBLE:
    case PT_APPTIME: return Three(a.dbl, b.dbl);
    case PT_CURRENCY: return Three(a.cur.int64, b.cur.int64);
    case PT_I8: return Three(a.li.QuadPart, b.li.QuadPart);
    case PT_SYSTIME:
        return Three(tsrx::platform::FileTimeToUInt64(a.ft),
                     tsrx::platform::FileTimeToUInt64(b.ft));
    case PT_BOOLEAN: return Three(a.b != 0, b.b != 0);
    case PT_ERROR: return Three(a.err, b.err);
    case PT_STRING8: return CompareNarrow(a.lpszA, b.lpszA);
    case PT_UNICODE: return CompareWide(a.lpszW, b.lpszW);
    case PT_BINARY: return CompareBytes(a.bin.lpb, a.bin.cb, b.bin.lpb, b.bin.cb);
    case PT_CLSID:
        if (!a.lpguid || !b.lpguid) return Three(a.lpguid != nullptr, b.lpguid != nullptr);
        return CompareBytes(reinterpret_cast<const BYTE*>(a.lpguid), 16,
                            reinterpret_cast<const BYTE*>(b.lpguid), 16);
    default: return 0;
    }
}

// Multi-values are compared element by element over their common length, then by count. An element
// type that MultiValueElement refuses leaves both elements zeroed, and they compare as equal.
int CompareValues(ULONG type, const PV& a, const PV& b)
{
    if (!(type & MV_FLAG)) return CompareScalar(type, a, b);
    ULONG n = std::min(a.MVi.cValues, b.MVi.cValues);
    for (ULONG i = 0; i < n; ++i) {
        PV ea{}, eb{};
        tsrx::host::MultiValueElement(type, a, i, ea);
        tsrx::host::MultiValueElement(type, b, i, eb);
        int c = CompareScalar(type & ~MV_FLAG, ea, eb);
        if (c) return c;
    }
    return Three(a.MVi.cValues, b.MVi.cValues);
}

template <typename Ch, typename Fold>
bool Contains(const Ch* text, size_t n, const Ch* pattern, size_t m, ULONG fuzzy, Fold fold)
{
    // Either FL_IGNORECASE or FL_LOOSE turns on folding. The low 16 bits pick the match mode, and
    // any mode other than the three below gives false.
    bool ignoreCase = (fuzzy & (FL_IGNORECASE | FL_LOOSE)) != 0;
    auto eq = [&](Ch a, Ch b) { return ignoreCase ? fold(a) == fold(b) : a == b; };
    auto matchAt = [&](size_t at) {
        for (size_t k = 0; k < m; ++k)
            if (!eq(text[at + k], pattern[k])) return false;
        return true;
    };
    switch (fuzzy & 0xFFFF) {
    // An empty pattern matches as a prefix and as a substring of any text, but as a full string
    // only against empty text. For example, "ELL" with FL_SUBSTRING|FL_IGNORECASE is found in
    // "Hello" at position 1.
    case FL_FULLSTRING: return n == m && matchAt(0);
    case FL_PREFIX: return m <= n && matchAt(0);
    case FL_SUBSTRING:
        if (m > n) return false;
        for (size_t at = 0; at + m <= n; ++at)
            if (matchAt(at)) return true;
        return false;
    default: return false;
    }
}

}  // namespace

// Returns the first value whose tag matches exactly. When the requested tag's type is
// PT_UNSPECIFIED, it returns the first value with the same ID and any type.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag)
{
    if (!lpPropArray) return nullptr;
    bool anyType = PROP_TYPE(ulPropTag) == PT_UNSPECIFIED;
    for (ULONG i = 0; i < cValues; ++i) {
        ULONG tag = lpPropArray[i].ulPropTag;
        if (tag == ulPropTag || (anyType && PROP_ID(tag) == PROP_ID(ulPropTag)))
            return &lpPropArray[i];
    }
    return nullptr;
}

// The total is summed in size_t and rejected if it needs more than 32 bits. A negative count, or a
// positive count with a null array, is invalid. lpcb may be null when only the check is wanted.
SCODE ScCountProps(int cValues, LPSPropValue lpPropArray, ULONG* lpcb)
{
    if (cValues < 0 || (cValues && !lpPropArray))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    size_t total = size_t(cValues) * sizeof(SPropValue);
    for (int i = 0; i < cValues; ++i)
        total += DataSize(lpPropArray[i]);
    if (total > 0xFFFFFFFFu) return TSRX_FAIL(MAPI_E_TOO_BIG, "too big");
    if (lpcb) *lpcb = static_cast<ULONG>(total);
    return S_OK;
}

SCODE ScCopyProps(int cValues, LPSPropValue lpPropArray, LPVOID lpvDst, ULONG* lpcb)
{
    ULONG cb = 0;
    SCODE sc = ScCountProps(cValues, lpPropArray, &cb);
    if (TSRX_FAILED(sc)) return sc;
    if (!lpvDst) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    auto* out = static_cast<SPropValue*>(lpvDst);
    // The data area starts directly after the copied value array.
    char* next = reinterpret_cast<char*>(out + cValues);
    auto bump = [&](size_t size) -> void* {
        void* p = next;
        next += Align8(size);
        return p;
    };
    // bump never returns null, so CopyValue cannot fail here. The destination must hold at least
    // the size ScCountProps reported.
    for (int i = 0; i < cValues; ++i)
        CopyValue(out[i], lpPropArray[i], bump);
    // Reports the bytes actually used, which equals the counted size when each shape reserves the
    // same pieces in DataSize and CopyValue.
    if (lpcb) *lpcb = static_cast<ULONG>(next - static_cast<char*>(lpvDst));
    return S_OK;
}

// Everything goes into one allocation, so the caller frees the whole set with a single
// MAPIFreeBuffer. On failure, *lppPropArray stays null.
SCODE ScDupPropset(int cValues, LPSPropValue lpPropArray, LPALLOCATEBUFFER lpAllocateBuffer,
                   LPSPropValue* lppPropArray)
{
    if (!lppPropArray || !lpAllocateBuffer)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppPropArray = nullptr;
    ULONG cb = 0;
    SCODE sc = ScCountProps(cValues, lpPropArray, &cb);
    if (TSRX_FAILED(sc)) return sc;
    void* block = nullptr;
    // An empty set still asks for 1 byte, so success always yields a non-null buffer.
    sc = lpAllocateBuffer(cb ? cb : 1, &block);
    if (TSRX_FAILED(sc)) return sc;
    sc = ScCopyProps(cValues, lpPropArray, block, nullptr);
    if (TSRX_FAILED(sc)) {
        MAPIFreeBuffer(block);
        return sc;
    }
    *lppPropArray = static_cast<LPSPropValue>(block);
    return S_OK;
}

// Rewrites each non-null pointer p to p - old + new. A null new base gives offsets from the old
// base, and a null old base turns offsets into pointers. For example, old 0x1000, pointer 0x1040
// and new 0 give 0x40.
SCODE ScRelocProps(int cValues, LPSPropValue lpPropArray, LPVOID pvBaseOld, LPVOID pvBaseNew,
                   ULONG* lpcb)
{
    if (cValues < 0 || (cValues && !lpPropArray))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // Integer arithmetic, so that a pointer may pass through offset form.
    uintptr_t from = reinterpret_cast<uintptr_t>(pvBaseOld);
    uintptr_t to = reinterpret_cast<uintptr_t>(pvBaseNew);
    auto move = [&](void*& p, size_t, size_t, bool) {
        if (p) p = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) - from + to);
        return true;
    };
    size_t total = size_t(cValues) * sizeof(SPropValue);
    bool toOffsets = pvBaseNew == nullptr;  // then only the old side holds real pointers
    for (int i = 0; i < cValues; ++i) {
        // DataSize follows pointers, so it must run on the side that holds real pointers: before
        // the move when converting to offsets, and after it otherwise.
        if (lpcb && toOffsets) total += DataSize(lpPropArray[i]);
        RelocValue(lpPropArray[i], !toOffsets, move);
        if (lpcb && !toOffsets) total += DataSize(lpPropArray[i]);
    }
    if (lpcb) *lpcb = static_cast<ULONG>(total);
    return S_OK;
}

// Each piece comes from lpfAllocMore linked to lpvObject, so freeing that object frees the copy as
// well. A size over 32 bits or a failed allocation becomes MAPI_E_NOT_ENOUGH_MEMORY.
SCODE PropCopyMore(LPSPropValue lpSPropValueDest, LPSPropValue lpSPropValueSrc,
                   LPALLOCATEMORE lpfAllocMore, LPVOID lpvObject)
{
    if (!lpSPropValueDest || !lpSPropValueSrc || !lpfAllocMore)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    auto more = [&](size_t size) -> void* {
        void* p = nullptr;
        if (size > 0xFFFFFFFFu) return nullptr;
        return SUCCEEDED(lpfAllocMore(static_cast<ULONG>(size ? size : 1), lpvObject, &p))
                   ? p
                   : nullptr;
    };
    return CopyValue(*lpSPropValueDest, *lpSPropValueSrc, more);
}

// Gives the unaligned data size, unlike DataSize. Strings include their terminator, and
// multi-values add up their elements without the pointer arrays. Fixed types give their element
// size, which is 16 for PT_CLSID. The result is capped at the largest ULONG, and a null value
// gives 0.
ULONG UlPropSize(LPSPropValue v)
{
    if (!v) return 0;
    ULONG type = Shape(v->ulPropTag);
    size_t total = 0;
    switch (type) {
    case PT_STRING8: total = NarrowBytes(v->Value.lpszA); break;
    case PT_UNICODE: total = WideBytes(v->Value.lpszW); break;
    case PT_BINARY: total = v->Value.bin.cb; break;
    case PT_MV_BINARY:
        for (ULONG i = 0; i < v->Value.MVbin.cValues; ++i)
            total += v->Value.MVbin.lpbin[i].cb;
        break;
    case PT_MV_STRING8:
        for (ULONG i = 0; i < v->Value.MVszA.cValues; ++i)
            total += NarrowBytes(v->Value.MVszA.lppszA[i]);
        break;
    case PT_MV_UNICODE:
        for (ULONG i = 0; i < v->Value.MVszW.cValues; ++i)
            total += WideBytes(v->Value.MVszW.lppszW[i]);
        break;
    default:
        total = (type & MV_FLAG) ? size_t(v->Value.MVi.cValues) * FixedElementSize(type)
                                 : FixedElementSize(type);
    }
    return static_cast<ULONG>(std::min<size_t>(total, 0xFFFFFFFFu));
}

BOOL FPropCompareProp(LPSPropValue a, ULONG ulRelOp, LPSPropValue b)
{
    // Null values or different shapes give FALSE for every relop, RELOP_NE included. An unknown
    // relop also gives FALSE.
    if (!a || !b || Shape(a->ulPropTag) != Shape(b->ulPropTag)) return FALSE;
    int c = CompareValues(Shape(a->ulPropTag), a->Value, b->Value);
    switch (ulRelOp) {
    case RELOP_LT: return c < 0;
    case RELOP_LE: return c <= 0;
    case RELOP_GT: return c > 0;
    case RELOP_GE: return c >= 0;
    case RELOP_EQ: return c == 0;
    case RELOP_NE: return c != 0;
    default: return FALSE;
    }
}

// Gives a total order: null before non-null, then by the shape's numeric value, then by value.
LONG LPropCompareProp(LPSPropValue a, LPSPropValue b)
{
    if (!a || !b) return Three(a != nullptr, b != nullptr);
    if (Shape(a->ulPropTag) != Shape(b->ulPropTag))
        return Three(Shape(a->ulPropTag), Shape(b->ulPropTag));
    return CompareValues(Shape(a->ulPropTag), a->Value, b->Value);
}

// dst is the text searched and src is the pattern. Null strings count as empty. Types other than
// strings and binary give FALSE.
BOOL FPropContainsProp(LPSPropValue dst, LPSPropValue src, ULONG fuzzy)
{
    if (!dst || !src || Shape(dst->ulPropTag) != Shape(src->ulPropTag)) return FALSE;
    switch (Shape(dst->ulPropTag)) {
    case PT_STRING8: {
        const char* t = dst->Value.lpszA ? dst->Value.lpszA : "";
        const char* p = src->Value.lpszA ? src->Value.lpszA : "";
        return Contains(t, std::strlen(t), p, std::strlen(p), fuzzy, tsrx::host::FoldNarrow);
    }
    case PT_UNICODE: {
        static const char16_t empty[1] = {0};
        const char16_t* t = dst->Value.lpszW ? dst->Value.lpszW : empty;
        const char16_t* p = src->Value.lpszW ? src->Value.lpszW : empty;
        return Contains(t, tsrx::host::WideLength(t), p, tsrx::host::WideLength(p), fuzzy,
                        tsrx::host::FoldWide);
    }
    case PT_BINARY: {
        // Bytes have no case.
        return Contains(dst->Value.bin.lpb, dst->Value.bin.cb, src->Value.bin.lpb,
                        src->Value.bin.cb, fuzzy & ~(FL_IGNORECASE | FL_LOOSE),
                        [](BYTE c) { return c; });
    }
    default: return FALSE;
    }
}

HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp)
{
    if (!lpMapiProp || !lppProp) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppProp = nullptr;
    SizedSPropTagArray<1> tags{1, {ulPropTag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // Any status other than S_OK, including a success warning, is treated as not found unless the
    // single value carries its own error.
    HRESULT hr = lpMapiProp->GetProps(tags.get(), 0, &count, &values);
    if (TSRX_FAILED(hr)) return hr;
    if (hr != S_OK || count != 1 || PROP_TYPE(values[0].ulPropTag) == PT_ERROR) {
        // A PT_ERROR value passes on its own error code. The values buffer is freed on every
        // failure, and on success the caller owns it.
        HRESULT err = values && count == 1 && PROP_TYPE(values[0].ulPropTag) == PT_ERROR
                          ? values[0].Value.err
                          : MAPI_E_NOT_FOUND;
        MAPIFreeBuffer(values);
        // Any other error already left its own text.
        return err == MAPI_E_NOT_FOUND ? TSRX_FAIL(err, "property not found") : err;
    }
    *lppProp = values;
    return S_OK;
}

HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp)
{
    if (!lpMapiProp || !lpProp) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    LPSPropProblemArray problems = nullptr;
    HRESULT hr = lpMapiProp->SetProps(1, lpProp, &problems);
    // A call that succeeds but reports problems returns the first problem's code.
    if (SUCCEEDED(hr) && problems && problems->cProblem) hr = problems->aProblem[0].scode;
    MAPIFreeBuffer(problems);
    return hr;
}

BOOL FPropExists(LPMAPIPROP lpMapiProp, ULONG ulPropTag)
{
    if (!lpMapiProp) return FALSE;
    LPSPropTagArray list = nullptr;
    if (TSRX_FAILED(lpMapiProp->GetPropList(0, &list)) || !list) return FALSE;
    // A requested type of PT_UNSPECIFIED matches any tag with the same ID. The list is freed
    // before returning.
    bool anyType = PROP_TYPE(ulPropTag) == PT_UNSPECIFIED;
    BOOL found = FALSE;
    for (ULONG i = 0; i < list->cValues && !found; ++i) {
        ULONG tag = list->aulPropTag[i];
        found = tag == ulPropTag || (anyType && PROP_ID(tag) == PROP_ID(ulPropTag));
    }
    MAPIFreeBuffer(list);
    return found;
}

// Writes two uppercase digits per byte followed by a NUL, so lpsz needs room for 2*cb+1
// characters. For example, {0xAB, 0x01} becomes "AB01", and a cb of 0 or less writes only the NUL.
void HexFromBin(const BYTE* pb, int cb, LPSTR lpsz)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < cb; ++i) {
        lpsz[2 * i] = digits[pb[i] >> 4];
        lpsz[2 * i + 1] = digits[pb[i] & 0xF];
    }
    lpsz[cb > 0 ? 2 * cb : 0] = 0;
}

namespace {
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Accepts both cases of digit. An odd length fails, and an empty string succeeds with nothing
// written. pb needs strlen/2 bytes, and bytes before a bad pair are already written.
BOOL FBinFromHex(LPCSTR lpsz, LPBYTE pb)
{
    if (!lpsz) return FALSE;
    size_t n = std::strlen(lpsz);
    if (n % 2) return FALSE;
    for (size_t i = 0; i < n; i += 2) {
        int hi = HexDigit(lpsz[i]), lo = HexDigit(lpsz[i + 1]);
        if (hi < 0 || lo < 0) return FALSE;
        pb[i / 2] = static_cast<BYTE>(hi << 4 | lo);
    }
    return TRUE;
}

namespace tsrx::host {

// i must be below the value's count; it is not checked here. Strings and binaries share their data
// with the source, and a CLSID element points into the source array.
bool MultiValueElement(ULONG type, const PV& v, ULONG i, PV& e)
{
    e = PV{};
    switch (type & ~MV_FLAG) {
    case PT_I2: e.i = v.MVi.lpi[i]; break;
    case PT_LONG: e.l = v.MVl.lpl[i]; break;
    case PT_R4: e.flt = v.MVflt.lpflt[i]; break;
    case PT_DOUBLE:
    case PT_APPTIME: e.dbl = v.MVdbl.lpdbl[i]; break;
    case PT_CURRENCY: e.cur = v.MVcur.lpcur[i]; break;
    case PT_I8: e.li = v.MVli.lpli[i]; break;
    case PT_SYSTIME: e.ft = v.MVft.lpft[i]; break;
    case PT_CLSID: e.lpguid = &v.MVguid.lpguid[i]; break;
    case PT_STRING8: e.lpszA = v.MVszA.lppszA[i]; break;
    case PT_UNICODE: e.lpszW = v.MVszW.lppszW[i]; break;
    case PT_BINARY: e.bin = v.MVbin.lpbin[i]; break;
    default: return false;
    }
    return true;
}

HRESULT RelocFromOffsetsChecked(ULONG cValues, LPSPropValue props, const void* base, size_t size)
{
    // Turns offsets from base into pointers in place. base must be 8-aligned, and every failed
    // check returns MAPI_E_CORRUPT_DATA.
    if ((cValues && !props) || reinterpret_cast<uintptr_t>(base) % 8)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    uintptr_t start = reinterpret_cast<uintptr_t>(base);
    // Bytes that relocation rewrites: the value array (when it lies in the
    // block) and every array of pointers. They must not overlap, or a
    // pointer would be moved twice.
    std::map<size_t, size_t> rewritten;  // start -> end, disjoint
    // Keys are start offsets. Ranges that only touch may both be claimed: after [0,64), a claim of
    // [64,80) succeeds and [60,80) fails.
    auto claim = [&](size_t from, size_t to) {
        auto next = rewritten.lower_bound(from);
        if (next != rewritten.end() && next->first < to) return false;
        if (next != rewritten.begin() && std::prev(next)->second > from) return false;
        rewritten.emplace_hint(next, from, to);
        return true;
    };
    uintptr_t array = reinterpret_cast<uintptr_t>(props);
    // The value array is claimed only when it lies inside the block. As the first claim, it cannot
    // fail.
    if (array >= start && array - start < size)
        claim(array - start, array - start + size_t(cValues) * sizeof(SPropValue));
    // A null pointer stays null when it points at nothing; any other offset
    // must lie with its length inside the block.
    auto move = [&](void*& p, size_t length, size_t align, bool holdsPointers) {
        // A null pointer passes only with length 0. Strings pass length 0, so a null string is
        // kept, while a null lpb with cb 5 is rejected.
        if (!p) return length == 0;
        uintptr_t offset = reinterpret_cast<uintptr_t>(p);
        // offset is tested against size first, so size - offset cannot wrap. With size 64, offset
        // 60 and length 8, the check 8 > 4 rejects it.
        if (offset > size || length > size - offset || (start + offset) % align) return false;
        // Only arrays that hold pointers are claimed, because elements of overlapping arrays would
        // be moved twice. Shared plain data is caught by the size check at the end.
        if (holdsPointers && length && !claim(offset, offset + length)) return false;
        p = reinterpret_cast<void*>(start + offset);
        return true;
    };
    bool bad = false;
    for (ULONG i = 0; i < cValues && !bad; ++i)
        bad = !RelocValue(props[i], true, move);
    // Strings must end inside the block; checked once nothing moves any more.
    auto narrowEnds = [&](const char* s) {
        // The search is limited to the bytes between s and the block end. A string at exactly the
        // block end has no room and fails.
        return !s || std::memchr(s, 0, start + size - reinterpret_cast<uintptr_t>(s)) != nullptr;
    };
    auto wideEnds = [&](const char16_t* s) {
        if (!s) return true;
        // Only whole 2-byte units count, so an odd last byte is ignored.
        size_t left = (start + size - reinterpret_cast<uintptr_t>(s)) / 2;
        for (size_t k = 0; k < left; ++k) {
            char16_t c;
            std::memcpy(&c, reinterpret_cast<const char*>(s) + 2 * k, 2);
            if (!c) return true;
        }
        return false;
    };
    for (ULONG i = 0; i < cValues && !bad; ++i) {
        const SPropValue& v = props[i];
        switch (Shape(v.ulPropTag)) {
        case PT_STRING8: bad = !narrowEnds(v.Value.lpszA); break;
        case PT_UNICODE: bad = !wideEnds(v.Value.lpszW); break;
        case PT_MV_STRING8:
            for (ULONG k = 0; k < v.Value.MVszA.cValues && !bad; ++k)
                bad = !narrowEnds(v.Value.MVszA.lppszA[k]);
            break;
        case PT_MV_UNICODE:
            for (ULONG k = 0; k < v.Value.MVszW.cValues && !bad; ++k)
                bad = !wideEnds(v.Value.MVszW.lppszW[k]);
            break;
        default: break;
        }
    }
    if (bad) return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "property block holds an offset outside itself");
    // A block made by ScCopyProps holds each piece once; values that share
    // bytes could make a copy of the block far larger than the block.
    ULONG needed = 0;
    // Counts every piece once at its aligned size. For example, two values that point at the same
    // 1000-byte binary in a 1100-byte block need at least 2000 bytes and are rejected.
    if (TSRX_FAILED(ScCountProps(static_cast<int>(cValues), props, &needed)) || needed > size)
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "property block values overlap");
    return S_OK;
}

HRESULT CopyTagArray(const SPropTagArray* src, LPSPropTagArray* out)
{
    if (!src || !out) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    return NewTagArray(std::vector<ULONG>(src->aulPropTag, src->aulPropTag + src->cValues), out);
}

HRESULT NewTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out)
{
    // Room for at least one tag, so an empty list still gets a valid buffer with cValues 0.
    HRESULT hr = MapiAlloc(CbNewSPropTagArray(std::max<size_t>(tags.size(), 1)), nullptr, out);
    if (TSRX_FAILED(hr)) return hr;
    (*out)->cValues = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), (*out)->aulPropTag);
    return S_OK;
}

// ASCII 'A' to 'Z' map to lowercase. A fixed set of higher byte values maps by the offsets below,
// and all other bytes stay as they are. Results only serve equality tests in CompareNarrow and
// Contains.
char FoldNarrow(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') return static_cast<char>(u + 32);
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return static_cast<char>(u + 32);
    if (u == 0x8A || u == 0x8C || u == 0x8E) return static_cast<char>(u + 16);
    if (u == 0x9F) return static_cast<char>(0xFF);
    return c;
}

char16_t FoldWide(char16_t c)
{
    // Below 0x80 only 'A' to 'Z' change. In the range 0x100 to 0x17F, each even code point maps to
    // the next odd one, except for the two listed.
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 32);
    if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
    if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
    if (c >= 0x100 && c <= 0x17F && c % 2 == 0 && c != 0x130 && c != 0x138)
        return static_cast<char16_t>(c + 1);
    return c;
}

std::string HexString(const void* data, size_t size)
{
    // The extra character is for the NUL that HexFromBin writes, and resize then drops it. Three
    // bytes give 6 characters.
    std::string out(size * 2 + 1, '\0');
    HexFromBin(static_cast<const BYTE*>(data), static_cast<int>(size), out.data());
    out.resize(size * 2);
    return out;
}

bool HexToBytes(const std::string& text, std::string& bytes)
{
    // Every character counts, a NUL among them: no C-string shortcut.
    bytes.clear();
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

std::string MakeOneOffEntryId(const std::string& name, const std::string& addrType,
                              const std::string& address, bool unicode, bool noRichInfo)
{
    // The layout is 4 zero bytes, the 16-byte UID, a 2-byte version of 0, then the flags in
    // little-endian. This 24-byte header is what ParseOneOffEntryId checks.
    std::string id(4, '\0');
    id.append(reinterpret_cast<const char*>(MAPI_ONE_OFF_UID.ab), 16);
    uint16_t flags = static_cast<uint16_t>((unicode ? MAPI_ONE_OFF_UNICODE : 0) |
                                           (noRichInfo ? MAPI_ONE_OFF_NO_RICH_INFO : 0));
    id.append(2, '\0');  // version
    id.push_back(static_cast<char>(flags & 0xFF));
    id.push_back(static_cast<char>(flags >> 8));
    // The name, the address type and the address follow in that order, each terminated by a NUL.
    // They are stored as UTF-16LE when unicode is set, else as the given bytes. With unicode off,
    // "A", "T" and "x" give 24+2+2+2 = 30 bytes.
    for (const std::string* s : {&name, &addrType, &address}) {
        if (unicode) {
            for (char16_t c : Utf8ToUtf16(*s)) {
                id.push_back(static_cast<char>(c & 0xFF));
                id.push_back(static_cast<char>(c >> 8));
            }
            id.append(2, '\0');
        } else {
            id.append(*s);
            id.push_back('\0');
        }
    }
    return id;
}

HRESULT ParseOneOffEntryId(const void* data, size_t size, OneOffEntry& entry)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    // Only the length and the UID are checked. The first 4 bytes and the version are not.
    if (!p || size < 24 || std::memcmp(p + 4, MAPI_ONE_OFF_UID.ab, 16) != 0)
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "not a one-off entry identifier");
    uint16_t flags = static_cast<uint16_t>(p[22] | p[23] << 8);
    entry.unicode = (flags & MAPI_ONE_OFF_UNICODE) != 0;
    entry.noRichInfo = (flags & MAPI_ONE_OFF_NO_RICH_INFO) != 0;
    size_t at = 24;
    // Fields are overwritten in order, so after a failure the fields parsed earlier keep their new
    // values. Bytes after the third terminator are ignored.
    for (std::string* s : {&entry.name, &entry.addrType, &entry.address}) {
        s->clear();
        if (entry.unicode) {
            std::u16string w;
            for (;; at += 2) {
                // Each unit needs 2 bytes, so a lone trailing byte also counts as cut short.
                if (at + 2 > size)
                    return TSRX_FAIL(MAPI_E_INVALID_ENTRYID,
                                     "one-off entry identifier is cut short");
                char16_t c = static_cast<char16_t>(p[at] | p[at + 1] << 8);
                if (!c) break;
                w.push_back(c);
            }
            // Steps past the 2-byte terminator.
            at += 2;
            *s = Utf16ToUtf8(w);
        } else {
            // When at has reached size, the search covers 0 bytes, finds nothing, and reports the
            // identifier as cut short.
            const void* end = std::memchr(p + at, 0, size - at);
            if (!end)
                return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "one-off entry identifier is cut short");
            size_t len = static_cast<const BYTE*>(end) - (p + at);
            s->assign(reinterpret_cast<const char*>(p + at), len);
            at += len + 1;
        }
    }
    return S_OK;
}

}  // namespace tsrx::host
