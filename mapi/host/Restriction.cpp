/*
 * Validates, evaluates and deep-copies MAPI restriction trees. Validate walks the tree once,
 * checking kinds, operators, non-null pointers and depth, so that EvaluateRestriction can follow
 * children and pattern values without checking them again. Evaluation recurses over the tree
 * against one row's property array: it finds each tag with FindForTest or FindTag, widens a narrow
 * string to Unicode when the two sides differ in width, and spreads a single-value test over a
 * multi-valued column through AnyValue. Copying validates again, then clones each node and value
 * into one MAPI allocation chain.
 */
#include "mapi/host/Restriction.h"

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropBag.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/RegexMatch.h"
#include "mapi/host/Utf16.h"

namespace tsrx::host {

namespace {

bool IsSingleString(ULONG type) { return type == PT_STRING8 || type == PT_UNICODE; }

// The type with both string widths read as Unicode.
ULONG StringsAsOne(ULONG type)
{
    // The check ignores the multi-valued bits, but they stay in the result: PT_MV_STRING8 (0x101E)
    // loses the 0x1E bits and gains 0x1F, giving PT_MV_UNICODE (0x101F); any other type comes back
    // unchanged.
    const ULONG plain = type & ~(MV_FLAG | MV_INSTANCE);
    return plain == PT_STRING8 ? (type & ~PT_STRING8) | PT_UNICODE : type;
}

std::string Utf8Of(const SPropValue& value)
{
    // A null string pointer reads as an empty string; a narrow string passes through AnsiToWide
    // before it is encoded as UTF-8.
    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE)
        return Utf16ToUtf8(value.Value.lpszW ? value.Value.lpszW : u"");
    return Utf16ToUtf8(AnsiToWide(value.Value.lpszA ? value.Value.lpszA : ""));
}

// A narrow string value in its Unicode form (held by holder); any other
// value as it is. Comparing in Unicode loses nothing of either side.
const SPropValue* AsWide(const SPropValue& value, MapiPtr<SPropValue>& holder)
{
    const ULONG type = PROP_TYPE(value.ulPropTag);
    // Non-strings and Unicode strings need no conversion and come back as they are.
    if ((type & ~MV_FLAG) != PT_STRING8) return &value;
    SPropValue* wide = nullptr;
    if (TSRX_FAILED(MapiAlloc(sizeof(SPropValue), nullptr, &wide))) return &value;
    // From here on, holder owns the new value, so it is released whether or not ConvertValue
    // succeeds. If the allocation or the conversion fails, the original value is returned.
    holder.reset(wide);
    *wide = SPropValue{};
    return ConvertValue(value, (type & MV_FLAG) | PT_UNICODE, *wide, wide) ? wide : &value;
}

// Runs test on the two values, in Unicode when one of them is a narrow and
// the other a Unicode string.
template <typename Test> bool InOneWidth(const SPropValue& a, const SPropValue& b, Test test)
{
    const ULONG typeA = PROP_TYPE(a.ulPropTag), typeB = PROP_TYPE(b.ulPropTag);
    // The same type, or types that differ beyond string width (PT_LONG against PT_UNICODE, say),
    // go to the test unchanged; only a narrow and Unicode pair, single or multi-valued, is
    // widened.
    if (typeA == typeB || StringsAsOne(typeA) != StringsAsOne(typeB)) return test(a, b);
    MapiPtr<SPropValue> holdA, holdB;
    return test(*AsWide(a, holdA), *AsWide(b, holdB));
}

bool Matches(const SPropValue& value, ULONG relop, const SPropValue& pattern)
{
    // Both sides must be single strings; they are converted to UTF-8 because RegexSearch works on
    // UTF-8.
    if (relop == RELOP_RE)
        return IsSingleString(PROP_TYPE(value.ulPropTag)) &&
               IsSingleString(PROP_TYPE(pattern.ulPropTag)) &&
               RegexSearch(Utf8Of(pattern), Utf8Of(value));
    return InOneWidth(value, pattern, [relop](const SPropValue& a, const SPropValue& b) {
        return FPropCompareProp(const_cast<SPropValue*>(&a), relop, const_cast<SPropValue*>(&b)) !=
               FALSE;
    });
}

HRESULT Validate(const SRestriction* res, unsigned depth)
{
    // Depth counts from 0 at the root, so the root and up to 64 levels below it pass; a node at
    // depth 65 is refused.
    if (!res) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "restriction missing");
    if (depth > kMaxRestrictionDepth)
        return TSRX_FAIL(MAPI_E_TOO_COMPLEX, "restriction nested too deeply");
    switch (res->rt) {
    case RES_AND:
    case RES_OR:
        // An empty list may have a null pointer. RES_OR is read through resAnd, since the two MAPI
        // structs have the same layout.
        if (res->res.resAnd.cRes && !res->res.resAnd.lpRes)
            return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "restriction list missing");
        for (ULONG i = 0; i < res->res.resAnd.cRes; ++i) {
            HRESULT hr = Validate(&res->res.resAnd.lpRes[i], depth + 1);
            if (TSRX_FAILED(hr)) return hr;
        }
        return S_OK;
    case RES_NOT: return Validate(res->res.resNot.lpRes, depth + 1);
    case RES_SUBRESTRICTION: return Validate(res->res.resSub.lpRes, depth + 1);
    case RES_COMMENT:
        if (res->res.resComment.cValues && !res->res.resComment.lpProp)
            return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "comment values missing");
        return res->res.resComment.lpRes ? Validate(res->res.resComment.lpRes, depth + 1) : S_OK;
    case RES_CONTENT:
        return res->res.resContent.lpProp
                   ? S_OK
                   : TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "content value missing");
    case RES_PROPERTY: {
        const SPropValue* pattern = res->res.resProperty.lpProp;
        if (!pattern) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "property value missing");
        if (res->res.resProperty.relop > RELOP_RE)
            return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "unknown operator");
        // Only RELOP_RE needs more checks: the pattern must be a single string and must compile,
        // which also caches it on this thread.
        if (res->res.resProperty.relop != RELOP_RE) return S_OK;
        if (!IsSingleString(PROP_TYPE(pattern->ulPropTag)))
            return TSRX_FAIL(MAPI_E_TOO_COMPLEX, "a regular expression must be a string");
        return RegexValid(Utf8Of(*pattern))
                   ? S_OK
                   : TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "regular expression does not compile");
    }
    case RES_COMPAREPROPS:
        // Only properties of one type can be compared; strings of either
        // width are one type.
        if (StringsAsOne(PROP_TYPE(res->res.resCompareProps.ulPropTag1)) !=
            StringsAsOne(PROP_TYPE(res->res.resCompareProps.ulPropTag2)))
            return TSRX_FAIL(MAPI_E_TOO_COMPLEX, "compared properties differ in type");
        // RES_SIZE's operator is read through resCompareProps, as both structs begin with relop.
        // RELOP_RE passes here, and Compare then gives false for it.
        [[fallthrough]];
    case RES_SIZE:
        return res->res.resCompareProps.relop <= RELOP_RE
                   ? S_OK
                   : TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "unknown operator");
    case RES_BITMASK:
        return res->res.resBitMask.relBMR <= BMR_NEZ
                   ? S_OK
                   : TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "unknown bitmask test");
    // RES_EXIST holds no pointers to check.
    case RES_EXIST: return S_OK;
    default: return TSRX_FAIL(MAPI_E_TOO_COMPLEX, "unknown restriction kind");
    }
}

const SPropValue* FindTag(const SPropValue* props, ULONG cValues, ULONG tag)
{
    return PpropFindProp(const_cast<SPropValue*>(props), cValues, tag);
}

// The row's value for a restriction's tag: the exact tag, for a
// single-valued tag the multi-valued column of the same id, and for a
// string either width.
const SPropValue* FindForTest(const SPropValue* props, ULONG cValues, ULONG tag)
{
    // Both multi-valued bits are cleared first. For a PT_UNICODE tag the lookups go: PT_UNICODE,
    // PT_MV_UNICODE, PT_STRING8, then PT_MV_STRING8, and the first one found wins.
    ULONG plain = tag & ~MVI_FLAG;
    if (const SPropValue* p = FindTag(props, cValues, plain)) return p;
    if (const SPropValue* p = FindTag(props, cValues, plain | MV_FLAG)) return p;
    const ULONG type = PROP_TYPE(plain) & ~MV_FLAG;
    if (type != PT_STRING8 && type != PT_UNICODE) return nullptr;
    // The two string types differ only in their lowest bit, so the XOR toggles it: 0x1E ^ 0x1E ^
    // 0x1F gives 0x1F, and 0x1F ^ 0x1E ^ 0x1F gives 0x1E.
    const ULONG other = CHANGE_PROP_TYPE(plain, PROP_TYPE(plain) ^ PT_STRING8 ^ PT_UNICODE);
    if (const SPropValue* p = FindTag(props, cValues, other)) return p;
    return FindTag(props, cValues, other | MV_FLAG);
}

// Applies test to the value, or to each value of a multi-valued property
// compared against a single value.
template <typename Test> bool AnyValue(const SPropValue& value, ULONG patternType, Test test)
{
    ULONG type = PROP_TYPE(value.ulPropTag) & ~MV_INSTANCE;
    // A single value, or a multi-valued pattern, is tested whole. Otherwise each element is
    // wrapped as a single value of the base type, and the first match wins: PT_MV_LONG {3, 7}
    // tested with RELOP_EQ 7 passes on the second element. An empty array, or an element that
    // cannot be extracted, gives false.
    if (!(type & MV_FLAG) || (patternType & MV_FLAG)) return test(value);
    for (ULONG i = 0; i < value.Value.MVi.cValues; ++i) {
        SPropValue one{PROP_TAG(type & ~MV_FLAG, PROP_ID(value.ulPropTag)), 0, {}};
        if (!MultiValueElement(type, value.Value, i, one.Value)) return false;
        if (test(one)) return true;
    }
    return false;
}

bool Compare(ULONG size, ULONG relop, ULONG cb)
{
    switch (relop) {
    case RELOP_LT: return size < cb;
    case RELOP_LE: return size <= cb;
    case RELOP_GT: return size > cb;
    case RELOP_GE: return size >= cb;
    case RELOP_EQ: return size == cb;
    case RELOP_NE: return size != cb;
    // Any operator outside the six comparisons, RELOP_RE included, gives false.
    default: return false;
    }
}

}  // namespace

HRESULT ValidateRestriction(const SRestriction* res) { return Validate(res, 0); }

bool EvaluateRestriction(const SRestriction& res, const SPropValue* props, ULONG cValues,
                         const SubObjectTest& sub)
{
    switch (res.rt) {
    case RES_AND:
        for (ULONG i = 0; i < res.res.resAnd.cRes; ++i)
            if (!EvaluateRestriction(res.res.resAnd.lpRes[i], props, cValues, sub)) return false;
        return true;
    case RES_OR:
        for (ULONG i = 0; i < res.res.resOr.cRes; ++i)
            if (EvaluateRestriction(res.res.resOr.lpRes[i], props, cValues, sub)) return true;
        return false;
    case RES_NOT: return !EvaluateRestriction(*res.res.resNot.lpRes, props, cValues, sub);
    case RES_CONTENT: {
        const SContentRestriction& r = res.res.resContent;
        // After ValidateRestriction, r.lpProp is known to be non-null here and in RES_PROPERTY
        // below.
        const SPropValue* value = FindForTest(props, cValues, r.ulPropTag);
        if (!value) return false;
        return AnyValue(*value, PROP_TYPE(r.lpProp->ulPropTag), [&](const SPropValue& v) {
            return InOneWidth(v, *r.lpProp, [&](const SPropValue& a, const SPropValue& b) {
                return FPropContainsProp(const_cast<SPropValue*>(&a), const_cast<SPropValue*>(&b),
                                         r.ulFuzzyLevel) != FALSE;
            });
        });
    }
    case RES_PROPERTY: {
        const SPropertyRestriction& r = res.res.resProperty;
        const SPropValue* value = FindForTest(props, cValues, r.ulPropTag);
        if (!value) return false;
        return AnyValue(*value, PROP_TYPE(r.lpProp->ulPropTag),
                        [&](const SPropValue& v) { return Matches(v, r.relop, *r.lpProp); });
    }
    case RES_COMPAREPROPS: {
        const SComparePropsRestriction& r = res.res.resCompareProps;
        const SPropValue* a = FindForTest(props, cValues, r.ulPropTag1);
        const SPropValue* b = FindForTest(props, cValues, r.ulPropTag2);
        return a && b && Matches(*a, r.relop, *b);
    }
    case RES_BITMASK: {
        const SBitMaskRestriction& r = res.res.resBitMask;
        // The exact tag is used here, unlike the content and property tests, so no multi-valued or
        // other-width column is tried.
        const SPropValue* value = FindTag(props, cValues, r.ulPropTag);
        if (!value) return false;
        // A PT_I2 value is cast to USHORT so that a negative short does not sign-extend: -1
        // becomes 0xFFFF, not 0xFFFFFFFF.
        ULONG bits = PROP_TYPE(value->ulPropTag) == PT_I2     ? static_cast<USHORT>(value->Value.i)
                     : PROP_TYPE(value->ulPropTag) == PT_LONG ? value->Value.ul
                                                              : 0;
        if (PROP_TYPE(value->ulPropTag) != PT_LONG && PROP_TYPE(value->ulPropTag) != PT_I2)
            return false;
        // Any relBMR other than BMR_EQZ is taken as BMR_NEZ; Validate admits only these two.
        return r.relBMR == BMR_EQZ ? (bits & r.ulMask) == 0 : (bits & r.ulMask) != 0;
    }
    case RES_SIZE: {
        const SSizeRestriction& r = res.res.resSize;
        const SPropValue* value = FindTag(props, cValues, r.ulPropTag);
        // UlPropSize counts a string's terminator, so a PT_STRING8 "abc" has size 4 and fails
        // RELOP_LE with cb 3.
        return value && Compare(UlPropSize(const_cast<SPropValue*>(value)), r.relop, r.cb);
    }
    case RES_EXIST: return FindTag(props, cValues, res.res.resExist.ulPropTag) != nullptr;
    // Without a callback, a subrestriction is always false.
    case RES_SUBRESTRICTION: return sub && sub(res.res.resSub.ulSubObject, *res.res.resSub.lpRes);
    case RES_COMMENT:
        // A comment without a nested restriction is always true.
        return !res.res.resComment.lpRes ||
               EvaluateRestriction(*res.res.resComment.lpRes, props, cValues, sub);
    default: return false;
    }
}

namespace {

HRESULT CopyInto(SRestriction& dst, const SRestriction& src, void* chain)
{
    // The shallow copy carries over the kind, tags, operators and counts; each pointer is then
    // replaced with a fresh copy allocated in chain.
    dst = src;
    auto copyProps = [&](ULONG count, SPropValue* from, SPropValue*& to) -> HRESULT {
        if (!from) return S_OK;
        // When count is 0 one element is still allocated, so a non-null source pointer never
        // becomes a null destination.
        HRESULT hr = MapiAlloc(sizeof(SPropValue) * (count ? count : 1), chain, &to);
        for (ULONG i = 0; SUCCEEDED(hr) && i < count; ++i)
            hr = PropCopyMore(&to[i], &from[i], MAPIAllocateMore, chain);
        return hr;
    };
    auto copyChildren = [&](ULONG count, SRestriction* from, SRestriction*& to) -> HRESULT {
        if (!from) return S_OK;
        HRESULT hr = MapiAlloc(sizeof(SRestriction) * (count ? count : 1), chain, &to);
        for (ULONG i = 0; SUCCEEDED(hr) && i < count; ++i)
            hr = CopyInto(to[i], from[i], chain);
        return hr;
    };
    switch (src.rt) {
    case RES_AND:
    case RES_OR:
        return copyChildren(src.res.resAnd.cRes, src.res.resAnd.lpRes, dst.res.resAnd.lpRes);
    case RES_NOT: return copyChildren(1, src.res.resNot.lpRes, dst.res.resNot.lpRes);
    case RES_SUBRESTRICTION: return copyChildren(1, src.res.resSub.lpRes, dst.res.resSub.lpRes);
    case RES_CONTENT: return copyProps(1, src.res.resContent.lpProp, dst.res.resContent.lpProp);
    case RES_PROPERTY: return copyProps(1, src.res.resProperty.lpProp, dst.res.resProperty.lpProp);
    case RES_COMMENT: {
        HRESULT hr = copyProps(src.res.resComment.cValues, src.res.resComment.lpProp,
                               dst.res.resComment.lpProp);
        return SUCCEEDED(hr) ? copyChildren(1, src.res.resComment.lpRes, dst.res.resComment.lpRes)
                             : hr;
    }
    // The other kinds hold no pointers, so the shallow copy is already complete.
    default: return S_OK;
    }
}

}  // namespace

HRESULT CopyRestrictionMore(const SRestriction* res, void* parent, LPSRestriction* out)
{
    if (!out) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *out = nullptr;
    // Validation comes first, so CopyInto can follow every child and value pointer without checks.
    HRESULT hr = ValidateRestriction(res);
    if (TSRX_FAILED(hr)) return hr;
    LPSRestriction copy = nullptr;
    hr = MapiAlloc(sizeof(SRestriction), parent, &copy);
    if (TSRX_FAILED(hr)) return hr;
    // With no parent, the root buffer becomes the chain, so freeing it frees the whole tree. On
    // failure it is freed only in that case, because with a parent the memory belongs to the
    // parent's chain.
    hr = CopyInto(*copy, *res, parent ? parent : copy);
    if (TSRX_FAILED(hr)) {
        if (!parent) MAPIFreeBuffer(copy);
        return hr;
    }
    *out = copy;
    return S_OK;
}

HRESULT CopyRestriction(const SRestriction* res, LPSRestriction* out)
{
    return CopyRestrictionMore(res, nullptr, out);
}

}  // namespace tsrx::host
