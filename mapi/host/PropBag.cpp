/*
 * Holds one object's property values in CPropBag and answers IMAPIProp-style reads, writes and
 * deletions over them. Put copies a value and the data it points to into one reference-counted
 * block, and counts its string or binary bytes once; PutBytes keeps the caller's buffer instead.
 * GetProps runs two passes over the requested tags. The first sizes one allocation holding the
 * output array plus the bytes of every value readable as stored. The second fills it, falling back
 * to ConvertValue or the computed callback. SetProps and DeleteProps check attributes per tag and
 * gather failures through MakeProblems.
 */
#include "mapi/host/PropBag.h"

#include <cstring>
#include <new>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"

namespace tsrx::host {

namespace {

// Rounds up to a multiple of 8, for example 13 to 16 and 16 to 16, so each string or binary
// GetProps packs after the array starts on an 8-byte boundary.
constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// MV_FLAG is masked off, so narrow and wide strings count whether single or multi-valued.
bool IsString(ULONG type)
{
    return (type & ~MV_FLAG) == PT_STRING8 || (type & ~MV_FLAG) == PT_UNICODE;
}

// Allocates on chain and copies the terminator too; on failure nothing is copied and the HRESULT
// is returned.
HRESULT CopyNarrow(const std::string& s, void* chain, char*& out)
{
    HRESULT hr = MapiAlloc(s.size() + 1, chain, &out);
    if (SUCCEEDED(hr)) std::memcpy(out, s.c_str(), s.size() + 1);
    return hr;
}

// Two bytes per char16_t plus the terminator: "ab" takes 6 bytes.
HRESULT CopyWide(const std::u16string& s, void* chain, char16_t*& out)
{
    HRESULT hr = MapiAlloc((s.size() + 1) * 2, chain, &out);
    if (SUCCEEDED(hr)) std::memcpy(out, s.c_str(), (s.size() + 1) * 2);
    return hr;
}

}  // namespace

// Requests for the stored type or PT_UNSPECIFIED are a plain PropCopyMore. Otherwise only narrow
// and wide strings convert into each other, and both sides must agree on being single or
// multi-valued.
bool ConvertValue(const SPropValue& value, ULONG wantType, SPropValue& out, void* chain)
{
    ULONG have = PROP_TYPE(value.ulPropTag);
    if (wantType == PT_UNSPECIFIED || wantType == have)
        return SUCCEEDED(
            PropCopyMore(&out, const_cast<SPropValue*>(&value), MAPIAllocateMore, chain));
    if (!IsString(have) || !IsString(wantType) || (have & MV_FLAG) != (wantType & MV_FLAG))
        return false;
    // The result carries the requested type, for example PT_STRING8 becomes PT_UNICODE with the
    // same id.
    out.ulPropTag = CHANGE_PROP_TYPE(value.ulPropTag, wantType);
    // Converts one string into whichever width wantType asks for, writing only that output. A null
    // source reads as an empty string.
    auto one = [&](const char* a, const char16_t* w, char*& toA, char16_t*& toW) {
        if ((wantType & ~MV_FLAG) == PT_UNICODE)
            return SUCCEEDED(CopyWide(AnsiToWide(a ? a : ""), chain, toW));
        return SUCCEEDED(CopyNarrow(WideToAnsi(w ? w : u""), chain, toA));
    };
    // These absorb the output of the width not being written in the multi-valued loops.
    char* dummyA = nullptr;
    char16_t* dummyW = nullptr;
    if (!(have & MV_FLAG))
        return one(value.Value.lpszA, value.Value.lpszW, out.Value.lpszA, out.Value.lpszW);
    // MVszA and MVszW share their layout in the union, so the count reads the same through either.
    ULONG n = value.Value.MVszA.cValues;
    out.Value.MVszA.cValues = n;
    // The check at 74 leaves only the two multi-valued string types here. The std::max gives an
    // empty array a valid allocation too.
    if (wantType == PT_MV_UNICODE) {
        if (TSRX_FAILED(
                MapiAlloc(sizeof(LPWSTR) * std::max<ULONG>(n, 1), chain, &out.Value.MVszW.lppszW)))
            return false;
        for (ULONG i = 0; i < n; ++i)
            if (!one(value.Value.MVszA.lppszA[i], nullptr, dummyA, out.Value.MVszW.lppszW[i]))
                return false;
    } else {
        if (TSRX_FAILED(
                MapiAlloc(sizeof(LPSTR) * std::max<ULONG>(n, 1), chain, &out.Value.MVszA.lppszA)))
            return false;
        for (ULONG i = 0; i < n; ++i)
            if (!one(nullptr, value.Value.MVszW.lppszW[i], out.Value.MVszA.lppszA[i], dummyW))
                return false;
    }
    return true;
}

// An empty list leaves *out null and succeeds. Otherwise the array is a new root allocation (null
// chain) sized by CbNewSPropProblemArray.
HRESULT MakeProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out)
{
    *out = nullptr;
    if (problems.empty()) return S_OK;
    HRESULT hr = MapiAlloc(CbNewSPropProblemArray(problems.size()), nullptr, out);
    if (TSRX_FAILED(hr)) return hr;
    (*out)->cProblem = static_cast<ULONG>(problems.size());
    std::copy(problems.begin(), problems.end(), (*out)->aProblem);
    return S_OK;
}

// Looks up by id only. PT_UNSPECIFIED accepts any stored type; any other type must match exactly,
// with no conversion, so asking PT_UNICODE for a PT_STRING8 value gives null.
const SPropValue* CPropBag::Find(ULONG tag) const
{
    auto it = values_.find(PROP_ID(tag));
    if (it == values_.end()) return nullptr;
    ULONG type = PROP_TYPE(tag);
    if (type != PT_UNSPECIFIED && PROP_TYPE(it->tag) != type) return nullptr;
    return it->stored.value.get();
}

HRESULT CPropBag::Put(const SPropValue& value)
{
    // The value and what it points to in one block with its reference count.
    auto* source = const_cast<SPropValue*>(&value);
    // ScCountProps gives the bytes of the SPropValue plus everything it points to.
    ULONG size = 0;
    HRESULT hr = ScCountProps(1, source, &size);
    if (TSRX_FAILED(hr)) return hr;
    std::shared_ptr<uint64_t[]> block;
    try {
        // The size is rounded up to whole uint64_t, for example 37 bytes to 5 elements (40 bytes),
        // which keeps the SPropValue 8-byte aligned. The contents stay uninitialised until
        // ScCopyProps writes them.
        block = std::make_shared_for_overwrite<uint64_t[]>((size + 7) / 8);
    } catch (const std::bad_alloc&) {
        return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "no memory for the property");
    }
    hr = ScCopyProps(1, source, block.get(), nullptr);
    if (TSRX_FAILED(hr)) return hr;
    // The copy's pointers lead into the same block. The aliasing shared_ptr built at 149 keeps the
    // whole block alive as long as the value is held.
    const auto* stored = reinterpret_cast<const SPropValue*>(block.get());
    // Only single-valued strings and binaries with data get a count. Everything else stays 0, and
    // GetProps then copies it through ConvertValue.
    size_t inlineBytes = 0;
    if (PROP_TYPE(stored->ulPropTag) == PT_UNICODE && stored->Value.lpszW)
        inlineBytes = (WideLength(stored->Value.lpszW) + 1) * 2;
    else if (PROP_TYPE(stored->ulPropTag) == PT_STRING8 && stored->Value.lpszA)
        inlineBytes = std::strlen(stored->Value.lpszA) + 1;
    else if (PROP_TYPE(stored->ulPropTag) == PT_BINARY && stored->Value.bin.lpb)
        inlineBytes = stored->Value.bin.cb;
    // Replaces any value of the same id, whatever its type.
    values_.Set(stored->ulPropTag, Stored{{block, stored}, {}, inlineBytes});
    return S_OK;
}

HRESULT CPropBag::PutBytes(ULONG tag, SharedBytes bytes)
{
    // SBinary.cb is a ULONG, so larger buffers are refused along with null bytes and non-binary
    // tags.
    if (PROP_TYPE(tag) != PT_BINARY || !bytes || bytes->Size() > 0xFFFFFFFFu)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "not a binary value");
    auto value = std::make_shared<SPropValue>();
    value->ulPropTag = tag;
    // The value points straight into the caller's bytes. Keeping bytes in Stored keeps them alive
    // as long as the value.
    value->Value.bin = SBinary{static_cast<ULONG>(bytes->Size()),
                               reinterpret_cast<BYTE*>(const_cast<char*>(bytes->Data()))};
    // The size is read before bytes is moved into Stored, after which it would be null.
    const size_t size = bytes->Size();
    values_.Set(tag, Stored{std::move(value), std::move(bytes), size});
    return S_OK;
}

// Unlike Find, the type must match exactly. Values stored by Put have no bytes, so they answer
// null.
SharedBytes CPropBag::FindBytes(ULONG tag) const
{
    auto it = values_.find(PROP_ID(tag));
    if (it == values_.end() || PROP_TYPE(it->tag) != PROP_TYPE(tag)) return nullptr;
    return it->stored.bytes;
}

// Copying the entries copies shared_ptrs, so the values are shared, not duplicated. The call
// always returns S_OK.
HRESULT CPropBag::CopyFrom(const CPropBag& other)
{
    values_ = other.values_;
    attributes_ = other.attributes_;
    return S_OK;
}

// Pointers come in ascending id order, the order of the vector.
std::vector<const SPropValue*> CPropBag::All() const
{
    std::vector<const SPropValue*> all;
    all.reserve(values_.size());
    for (auto& [tag, stored] : values_)
        all.push_back(stored.value.get());
    return all;
}

// Ids without an entry read as readable and writable.
ULONG CPropBag::Attributes(ULONG tag) const
{
    auto it = attributes_.find(PROP_ID(tag));
    return it == attributes_.end() ? kDefaultAttributes : it->second;
}

// Setting the default removes the entry, so attributes_ (and AllAttributes) holds only non-default
// ones.
void CPropBag::SetAttributes(ULONG tag, ULONG attributes)
{
    if (attributes == kDefaultAttributes)
        attributes_.erase(PROP_ID(tag));
    else
        attributes_[PROP_ID(tag)] = attributes;
}

HRESULT CPropBag::GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                           LPSPropValue* values, const ComputedProp& computed,
                           std::span<const ULONG> computedIds) const
{
    if (!count || !values) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *count = 0;
    *values = nullptr;
    // Holds the tag list built for a null tags array. wanted views either this or the caller's
    // array.
    std::vector<ULONG> every;
    std::span<const ULONG> wanted;
    if (tags) {
        wanted = std::span<const ULONG>(tags->aulPropTag, tags->cValues);
    } else {
        every.reserve(computedIds.size() + values_.size());
        // Computed ids come first and untyped, so the callback decides their type.
        for (ULONG id : computedIds)
            every.push_back(PROP_TAG(PT_UNSPECIFIED, id));
        for (auto& [tag, stored] : values_) {
            ULONG type = PROP_TYPE(tag);
            // With MAPI_UNICODE, stored strings are listed wide, for example PT_MV_STRING8 as
            // PT_MV_UNICODE.
            if ((flags & MAPI_UNICODE) && IsString(type)) type = (type & MV_FLAG) | PT_UNICODE;
            every.push_back(PROP_TAG(type, PROP_ID(tag)));
        }
        wanted = every;
    }
    // The stored value a tag reads as it is, with the type it is read as;
    // null for a computed, missing, unreadable or converted one (absent for
    // the missing or unreadable ones, which the second pass need not seek).
    auto plain = [&](ULONG tag, ULONG& want, bool& absent) -> const Stored* {
        absent = false;
        SPropValue scalar{};
        // A computed value takes precedence over a stored one of the same id.
        if (computed && computed(PROP_ID(tag), scalar)) return nullptr;
        auto it = values_.find(PROP_ID(tag));
        absent = it == values_.end() || !(Attributes(tag) & PROPATTR_READABLE);
        if (absent) return nullptr;
        want = PROP_TYPE(tag);
        const ULONG have = PROP_TYPE(it->tag);
        // An untyped request with MAPI_UNICODE reads strings wide.
        if (want == PT_UNSPECIFIED && (flags & MAPI_UNICODE) && IsString(have))
            want = (have & MV_FLAG) | PT_UNICODE;
        // Returns the stored value only when it can be read without conversion.
        return want == have || want == PT_UNSPECIFIED ? &it->stored : nullptr;
    };
    // Strings and binaries read as stored go into the block of the array
    // itself: one allocation for the common call. What the first pass
    // finds is kept for the second, for the usual handful of tags.
    constexpr size_t kRemembered = 48;
    // Left uninitialised; only indexes below both wanted.size() and kRemembered are read.
    const Stored* remembered[kRemembered];
    bool absentOnes[kRemembered];
    size_t extra = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
        ULONG want = 0;
        bool absent = false;
        const Stored* stored = plain(wanted[i], want, absent);
        if (stored) {
            // Strings of 5 and 13 bytes add 8 + 16 = 24 to extra.
            extra += Align8(stored->inlineBytes);
            // The values are read in the second pass: their loads overlap
            // when started here, as the bag's values are mostly cold.
            __builtin_prefetch(stored->value.get());
        }
        // Beyond 48 tags nothing is remembered, and the second pass calls plain again.
        if (i < kRemembered) remembered[i] = stored, absentOnes[i] = absent;
    }
    // Values too large for one block together are copied one by one.
    const bool inlined = extra + sizeof(SPropValue) * (wanted.size() + 1) < 0xFFFF0000u;
    if (!inlined) extra = 0;
    LPSPropValue out = nullptr;
    // std::max gives an empty request a valid array.
    HRESULT hr =
        MapiAlloc(sizeof(SPropValue) * std::max<size_t>(wanted.size(), 1) + extra, nullptr, &out);
    if (TSRX_FAILED(hr)) return hr;
    // Packed bytes start right after the array slots.
    char* data = reinterpret_cast<char*>(out + std::max<size_t>(wanted.size(), 1));
    bool missing = false;
    for (size_t i = 0; i < wanted.size(); ++i) {
        ULONG tag = wanted[i];
        SPropValue& v = out[i];
        SPropValue scalar{};
        bool found = false;
        ULONG want = 0;
        bool absent = false;
        // When not inlined, stored is null, so stored values fall to the computed or lookup
        // branches below.
        const Stored* stored = !inlined          ? nullptr
                               : i < kRemembered ? remembered[i]
                                                 : plain(tag, want, absent);
        if (i < kRemembered) absent = absentOnes[i];
        if (absent) {
            // Neither stored readable nor computed: not found.
        } else if (stored && stored->inlineBytes) {
            const size_t bytes = stored->inlineBytes;
            // The copied SPropValue still points into the bag's block until its pointer is
            // redirected below.
            v = *stored->value;
            const void* from = PROP_TYPE(v.ulPropTag) == PT_BINARY
                                   ? static_cast<const void*>(v.Value.bin.lpb)
                                   : static_cast<const void*>(v.Value.lpszA);
            std::memcpy(data, from, bytes);
            if (PROP_TYPE(v.ulPropTag) == PT_BINARY)
                v.Value.bin.lpb = reinterpret_cast<BYTE*>(data);
            else
                v.Value.lpszA = data;  // the wide pointer shares the union
            data += Align8(bytes);
            found = true;
        } else if (stored) {
            found = ConvertValue(*stored->value, PT_UNSPECIFIED, v, out);
        } else if (computed && computed(PROP_ID(tag), scalar)) {
            found =
                PROP_TYPE(tag) == PT_UNSPECIFIED || PROP_TYPE(tag) == PROP_TYPE(scalar.ulPropTag);
            if (found) v = scalar;
        } else if (auto it = values_.find(PROP_ID(tag));
                   it != values_.end() && (Attributes(tag) & PROPATTR_READABLE)) {
            const SPropValue& value = *it->stored.value;
            ULONG type = PROP_TYPE(tag);
            ULONG have = PROP_TYPE(value.ulPropTag);
            // An untyped request with MAPI_UNICODE reads strings wide.
            if (type == PT_UNSPECIFIED && (flags & MAPI_UNICODE) && IsString(have))
                type = (have & MV_FLAG) | PT_UNICODE;
            found = ConvertValue(value, type, v, out);
        }
        // This also covers ConvertValue failures, such as asking PT_LONG of a string.
        if (!found) {
            v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
            v.Value.err = MAPI_E_NOT_FOUND;
            missing = true;
        }
    }
    *count = static_cast<ULONG>(wanted.size());
    *values = out;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT CPropBag::GetPropList(ULONG flags, LPSPropTagArray* tags, const ComputedProp& computed,
                              std::span<const ULONG> computedIds) const
{
    if (!tags) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::vector<ULONG> list;
    for (ULONG id : computedIds) {
        SPropValue scalar{};
        // A computed id is listed only when the callback answers, with the type it fills in.
        if (computed && computed(id, scalar)) list.push_back(scalar.ulPropTag);
    }
    for (auto& [tag, stored] : values_) {
        ULONG type = PROP_TYPE(tag);
        if ((flags & MAPI_UNICODE) && IsString(type)) type = (type & MV_FLAG) | PT_UNICODE;
        list.push_back(PROP_TAG(type, PROP_ID(tag)));
    }
    return NewTagArray(list, tags);
}

HRESULT CPropBag::SetProps(ULONG count, const SPropValue* values, LPSPropProblemArray* problems)
{
    if (problems) *problems = nullptr;
    // A zero count with null values is accepted and does nothing.
    if (count && !values) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::vector<SPropProblem> found;
    for (ULONG i = 0; i < count; ++i) {
        const SPropValue& v = values[i];
        ULONG type = PROP_TYPE(v.ulPropTag);
        SCODE problem = S_OK;
        if (type == PT_ERROR) continue;  // MAPI ignores error values
        // Untyped, null, object and id-0 values cannot be stored.
        if (type == PT_UNSPECIFIED || type == PT_NULL || type == PT_OBJECT ||
            PROP_ID(v.ulPropTag) == 0)
            problem = MAPI_E_INVALID_TYPE;
        else if (!(Attributes(v.ulPropTag) & PROPATTR_WRITEABLE))
            problem = MAPI_E_NO_ACCESS;
        else
            problem = Put(v);
        // The problem index is the value's position in the caller's array.
        if (problem != S_OK) found.push_back(SPropProblem{i, v.ulPropTag, problem});
    }
    // Without a problems pointer, failures are dropped and the call returns S_OK. With one, it
    // returns MakeProblems' result.
    return problems ? MakeProblems(found, problems) : S_OK;
}

HRESULT CPropBag::DeleteProps(const SPropTagArray* tags, LPSPropProblemArray* problems)
{
    if (problems) *problems = nullptr;
    if (!tags) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::vector<SPropProblem> found;
    for (ULONG i = 0; i < tags->cValues; ++i) {
        ULONG tag = tags->aulPropTag[i];
        SCODE problem = S_OK;
        // Matches by id, whatever the requested type. The attributes entry of a deleted id is
        // kept.
        if (!values_.count(PROP_ID(tag)))
            problem = MAPI_E_NOT_FOUND;
        else if (!(Attributes(tag) & PROPATTR_WRITEABLE))
            problem = MAPI_E_NO_ACCESS;
        else
            values_.erase(PROP_ID(tag));
        if (problem != S_OK) found.push_back(SPropProblem{i, tag, problem});
    }
    return problems ? MakeProblems(found, problems) : S_OK;
}

}  // namespace tsrx::host
