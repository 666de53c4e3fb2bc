/*
 * Reads MAPI properties into plain C++ values. Absent values, errors and values of an unexpected
 * type all come back as an empty optional or an empty list. Single reads go through OneProp, which
 * owns the buffer from HrGetOneProp. CPropValues makes one GetProps call, keeps the returned array
 * until it is destroyed, and answers each typed lookup from it. The named-property helpers resolve
 * names to tags and give each resolved tag the caller's type.
 */
#include "mapi/mmconv/MapiProps.h"

#include <algorithm>

#include "core/Unicode.h"
#include "mapi/Log.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"

namespace tsrx::mmconv {

namespace {

// One value, freed when it goes.
struct OneProp {
    LPSPropValue value = nullptr;
    // Fetches one property with HrGetOneProp. A failed call or a PT_ERROR value leaves value null,
    // so each reader below only has to test for null and for the value's type.
    OneProp(IMAPIProp* object, ULONG tag)
    {
        if (!object || !SUCCEEDED(HrGetOneProp(object, tag, &value))) value = nullptr;
        if (value && PROP_TYPE(value->ulPropTag) == PT_ERROR) {
            MAPIFreeBuffer(value);
            value = nullptr;
        }
    }
    ~OneProp()
    {
        if (value) MAPIFreeBuffer(value);
    }
    // Copying is deleted because two copies would free the same buffer.
    OneProp(const OneProp&) = delete;
    OneProp& operator=(const OneProp&) = delete;
};

// Resolves one name to a tag, passing MAPI_CREATE only when create is set. A failure, a count
// other than one or a PT_ERROR entry yields PR_NULL; otherwise the returned tag gets the caller's
// type.
ULONG NamedTag(IMAPIProp* object, MAPINAMEID& id, ULONG type, bool create)
{
    if (!object) return PR_NULL;
    LPMAPINAMEID ids[] = {&id};
    LPSPropTagArray tags = nullptr;
    ULONG tag = PR_NULL;
    if (SUCCEEDED(object->GetIDsFromNames(1, ids, create ? MAPI_CREATE : 0, &tags)) && tags &&
        tags->cValues == 1 && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR)
        tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], type);
    // The array is freed whenever the call left one, whether or not the lookup succeeded.
    if (tags) MAPIFreeBuffer(tags);
    return tag;
}

}  // namespace

std::optional<std::string> ReadText(IMAPIProp* object, ULONG tag)
{
    OneProp prop(object, tag);
    if (!prop.value) return std::nullopt;
    // Switches on the type the value came back with: a wide or narrow string converts to UTF-8,
    // and any other type reads as absent.
    switch (PROP_TYPE(prop.value->ulPropTag)) {
    case PT_UNICODE: return Utf16ToUtf8(prop.value->Value.lpszW);
    case PT_STRING8: return std::string(prop.value->Value.lpszA);
    default: return std::nullopt;
    }
}

std::optional<LONG> ReadLong(IMAPIProp* object, ULONG tag)
{
    OneProp prop(object, tag);
    if (!prop.value || PROP_TYPE(prop.value->ulPropTag) != PT_LONG) return std::nullopt;
    return prop.value->Value.l;
}

std::optional<bool> ReadBool(IMAPIProp* object, ULONG tag)
{
    OneProp prop(object, tag);
    if (!prop.value || PROP_TYPE(prop.value->ulPropTag) != PT_BOOLEAN) return std::nullopt;
    return prop.value->Value.b != 0;
}

std::optional<uint64_t> ReadTime(IMAPIProp* object, ULONG tag)
{
    OneProp prop(object, tag);
    if (!prop.value || PROP_TYPE(prop.value->ulPropTag) != PT_SYSTIME) return std::nullopt;
    return static_cast<uint64_t>(prop.value->Value.ft.dwHighDateTime) << 32 |
           prop.value->Value.ft.dwLowDateTime;
}

std::optional<std::string> ReadBinary(IMAPIProp* object, ULONG tag)
{
    if (!object) return std::nullopt;
    host::ComPtr<IStream> stream;
    // A stream is tried first. If it cannot be opened or read in full, the function falls back to
    // the value read directly, which must be PT_BINARY.
    if (SUCCEEDED(object->OpenProperty(tag, &IID_IStream, 0, 0,
                                       reinterpret_cast<LPUNKNOWN*>(stream.Out())))) {
        std::string bytes;
        if (SUCCEEDED(host::ReadAll(stream.Get(), bytes))) return bytes;
    }
    OneProp prop(object, tag);
    if (!prop.value || PROP_TYPE(prop.value->ulPropTag) != PT_BINARY) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(prop.value->Value.bin.lpb),
                       prop.value->Value.bin.cb);
}

std::vector<std::string> ReadTextList(IMAPIProp* object, ULONG tag)
{
    std::vector<std::string> out;
    OneProp prop(object, tag);
    if (!prop.value) return out;
    // Only the two multi-valued string types yield entries; any other type gives an empty list, as
    // does an absent value.
    if (PROP_TYPE(prop.value->ulPropTag) == PT_MV_UNICODE)
        for (ULONG i = 0; i < prop.value->Value.MVszW.cValues; ++i)
            out.push_back(Utf16ToUtf8(prop.value->Value.MVszW.lppszW[i]));
    else if (PROP_TYPE(prop.value->ulPropTag) == PT_MV_STRING8)
        for (ULONG i = 0; i < prop.value->Value.MVszA.cValues; ++i)
            out.emplace_back(prop.value->Value.MVszA.lppszA[i]);
    return out;
}

std::vector<LONG> ReadLongList(IMAPIProp* object, ULONG tag)
{
    std::vector<LONG> out;
    OneProp prop(object, tag);
    if (prop.value && PROP_TYPE(prop.value->ulPropTag) == PT_MV_LONG)
        out.assign(prop.value->Value.MVl.lpl,
                   prop.value->Value.MVl.lpl + prop.value->Value.MVl.cValues);
    return out;
}

CPropValues::CPropValues(IMAPIProp* object, std::span<const ULONG> tags)
{
    if (!object) return;
    // The tag array is the count and the tags, laid out as MAPI has it.
    std::vector<ULONG> list;
    list.reserve(tags.size() + 1);
    // For tags {A, B} the vector becomes {2, A, B}, which matches the count-then-tags layout of
    // SPropTagArray, so its data can be passed as one.
    list.push_back(static_cast<ULONG>(tags.size()));
    list.insert(list.end(), tags.begin(), tags.end());
    // Values that are missing are a warning, not a failure.
    if (TSRX_FAILED(object->GetProps(reinterpret_cast<LPSPropTagArray>(list.data()), 0, &m_count,
                                     &m_values))) {
        // On failure the object reads as empty, so every lookup returns nothing.
        m_values = nullptr;
        m_count = 0;
    }
}

CPropValues::~CPropValues()
{
    if (m_values) MAPIFreeBuffer(m_values);
}

const SPropValue* CPropValues::Find(ULONG tag) const
{
    // A linear search for an exact tag match. A value that came back as PT_ERROR in place of the
    // requested type is therefore never found under the requested tag.
    for (ULONG i = 0; i < m_count; ++i)
        if (m_values[i].ulPropTag == tag) return &m_values[i];
    return nullptr;
}

std::optional<std::string> CPropValues::Text(ULONG tag) const
{
    const SPropValue* value = Find(tag);
    if (!value) return std::nullopt;
    // Switches on the requested tag's type; Find matched that tag exactly, so the stored value has
    // the same type.
    switch (PROP_TYPE(tag)) {
    case PT_UNICODE: return Utf16ToUtf8(value->Value.lpszW);
    case PT_STRING8: return std::string(value->Value.lpszA);
    default: return std::nullopt;
    }
}

std::optional<std::string_view> CPropValues::Binary(ULONG tag) const
{
    // A tag of any other type is not looked up at all, so it reads as absent.
    const SPropValue* value = PROP_TYPE(tag) == PT_BINARY ? Find(tag) : nullptr;
    if (!value) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(value->Value.bin.lpb),
                            value->Value.bin.cb);
}

std::vector<std::string> CPropValues::TextList(ULONG tag) const
{
    std::vector<std::string> out;
    const SPropValue* value = Find(tag);
    if (!value) return out;
    if (PROP_TYPE(tag) == PT_MV_UNICODE)
        for (ULONG i = 0; i < value->Value.MVszW.cValues; ++i)
            out.push_back(Utf16ToUtf8(value->Value.MVszW.lppszW[i]));
    else if (PROP_TYPE(tag) == PT_MV_STRING8)
        for (ULONG i = 0; i < value->Value.MVszA.cValues; ++i)
            out.emplace_back(value->Value.MVszA.lppszA[i]);
    return out;
}

bool CPropValues::TooLarge(ULONG tag) const
{
    // GetProps reports a value it could not return under the same id with type PT_ERROR;
    // MAPI_E_NOT_ENOUGH_MEMORY marks a value that was too large.
    const SPropValue* value = Find(CHANGE_PROP_TYPE(tag, PT_ERROR));
    return value && value->Value.err == MAPI_E_NOT_ENOUGH_MEMORY;
}

std::optional<LONG> CPropValues::Long(ULONG tag) const
{
    const SPropValue* value = PROP_TYPE(tag) == PT_LONG ? Find(tag) : nullptr;
    return value ? std::optional<LONG>(value->Value.l) : std::nullopt;
}

std::optional<bool> CPropValues::Bool(ULONG tag) const
{
    const SPropValue* value = PROP_TYPE(tag) == PT_BOOLEAN ? Find(tag) : nullptr;
    return value ? std::optional<bool>(value->Value.b != 0) : std::nullopt;
}

std::optional<uint64_t> CPropValues::Time(ULONG tag) const
{
    const SPropValue* value = PROP_TYPE(tag) == PT_SYSTIME ? Find(tag) : nullptr;
    if (!value) return std::nullopt;
    return static_cast<uint64_t>(value->Value.ft.dwHighDateTime) << 32 |
           value->Value.ft.dwLowDateTime;
}

void NamedTags(IMAPIProp* object, std::span<const PropName> names, ULONG* tags)
{
    // Every slot starts as PR_NULL, so the early returns and failed lookups still leave a defined
    // answer for each name.
    std::fill(tags, tags + names.size(), PR_NULL);
    if (!object || names.empty()) return;
    // The GUIDs are copied because MAPINAMEID points to a non-const GUID. The three vectors are
    // sized once and never grow, so the pointers into them stay valid for the call.
    std::vector<GUID> sets(names.size());
    std::vector<MAPINAMEID> ids(names.size());
    std::vector<LPMAPINAMEID> list(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        sets[i] = *names[i].set;
        ids[i].lpguid = &sets[i];
        if (names[i].name) {
            ids[i].ulKind = MNID_STRING;
            ids[i].Kind.lpwstrName = const_cast<char16_t*>(names[i].name);
        } else {
            ids[i].ulKind = MNID_ID;
            ids[i].Kind.lID = names[i].lid;
        }
        list[i] = &ids[i];
    }
    LPSPropTagArray found = nullptr;
    // A reply whose count differs from the request is ignored, which leaves every slot PR_NULL.
    // MAPI_CREATE is never passed here, so unknown names are not created.
    if (SUCCEEDED(
            object->GetIDsFromNames(static_cast<ULONG>(names.size()), list.data(), 0, &found)) &&
        found && found->cValues == names.size())
        for (size_t i = 0; i < names.size(); ++i)
            if (PROP_TYPE(found->aulPropTag[i]) != PT_ERROR)
                tags[i] = CHANGE_PROP_TYPE(found->aulPropTag[i], names[i].type);
    if (found) MAPIFreeBuffer(found);
}

ULONG NamedIdTag(IMAPIProp* object, const GUID& set, LONG lid, ULONG type, bool create)
{
    GUID guid = set;
    MAPINAMEID id{};
    id.lpguid = &guid;
    id.ulKind = MNID_ID;
    id.Kind.lID = lid;
    return NamedTag(object, id, type, create);
}

ULONG NamedStringTag(IMAPIProp* object, const GUID& set, const std::string& name, ULONG type,
                     bool create)
{
    // The UTF-16 copy must outlive the lookup, because the name id points into its buffer.
    std::u16string wide = Utf8ToUtf16(name);
    GUID guid = set;
    MAPINAMEID id{};
    id.lpguid = &guid;
    id.ulKind = MNID_STRING;
    id.Kind.lpwstrName = wide.data();
    return NamedTag(object, id, type, create);
}

}  // namespace tsrx::mmconv
