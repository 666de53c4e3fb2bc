// The store's named properties: the fixed sets map their numeric names to
// themselves; every other name gets a row in the named-property table kept
// in the cache, with identifiers from 0x9000 up.
#include <cstring>

#include "mapi/Log.h"
#include "mapi/host/NamedProps.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/store/MsgStore.h"

namespace tsrx {

namespace {

// The columns of one named-property table row: the assigned identifier, the property set, the
// name's kind, and then either the string or the numeric name, chosen by the kind.
constexpr ULONG PR_NAMED_ID = 0x67000003;
constexpr ULONG PR_NAMED_GUID = 0x67010048;
constexpr ULONG PR_NAMED_KIND = 0x67020003;
constexpr ULONG PR_NAMED_STRING = 0x6703001F;
constexpr ULONG PR_NAMED_LID = 0x67040003;
// Each created name takes this value plus the current row count, so with three rows already stored
// the next name gets 0x9003.
constexpr ULONG kFirstNewId = 0x9000;

// The fixed sets, each with the range of numeric names it uses, so that a
// fixed identifier can be named again.
struct FixedSet {
    uint32_t data1;
    ULONG high;  // the identifier's high byte
};
// IsFixedSet and FixedName recognise only these sets; each set owns the identifiers whose high
// byte equals its high value.
constexpr FixedSet kFixedSets[] = {
    {0x00062004, 0x80},  // PSETID_Address
    {0x00062003, 0x81},  // PSETID_Task
    {0x00062002, 0x82},  // PSETID_Appointment
    {0x00062008, 0x85},  // PSETID_Common
    {0x0006200A, 0x87},  // PSETID_Log
    {0x0006200E, 0x8B},  // PSETID_Note
    {0x00062014, 0x8F},
};

bool IsFixedSet(const GUID& guid)
{
    for (const FixedSet& set : kFixedSets)
        if (guid == MakeOleGuid(set.data1)) return true;
    return false;
}

// Names a fixed identifier by its high byte. For example, 0x8102 shifted right by 8 is 0x81, which
// matches the second entry, so the name is that set with numeric name 0x8102. An identifier whose
// high byte is in no entry stays unnamed.
bool FixedName(ULONG id, host::NamedProp& name)
{
    for (const FixedSet& set : kFixedSets)
        if (id >> 8 == set.high) {
            name.guid = MakeOleGuid(set.data1);
            name.kind = MNID_ID;
            name.lid = static_cast<LONG>(id);
            return true;
        }
    return false;
}

// A row matches when its set and kind agree and then its numeric name or its exact UTF-16 string
// agrees. The string comparison is case-sensitive, and a row missing any column the kind needs
// never matches.
bool SameName(const PropArray& row, const MAPINAMEID& name)
{
    const SPropValue* guid = row.Find(PR_NAMED_GUID);
    const SPropValue* kind = row.Find(PR_NAMED_KIND);
    if (!guid || !guid->Value.lpguid || !kind || kind->Value.ul != name.ulKind) return false;
    if (!(*guid->Value.lpguid == *name.lpguid)) return false;
    if (name.ulKind == MNID_ID) {
        const SPropValue* lid = row.Find(PR_NAMED_LID);
        return lid && lid->Value.l == name.Kind.lID;
    }
    const SPropValue* text = row.Find(PR_NAMED_STRING);
    return text && text->Value.lpszW && name.Kind.lpwstrName &&
           std::u16string_view(text->Value.lpszW) == std::u16string_view(name.Kind.lpwstrName);
}

}  // namespace

// Rereads the table only when the file's change stamp for it differs from the stamp last loaded,
// so an unchanged table costs one stamp read. Both callers here run it inside cache_.WithLock.
HRESULT CMsgStore::LoadNamedProps()
{
    uint64_t stamp = 0;
    HRESULT hr = cache_.ChangeStamp(cache_.Header().namedTable, stamp);
    if (TSRX_FAILED(hr)) return hr;
    if (stamp == namedStamp_) return S_OK;
    if (TSRX_FAILED(hr = cache_.LoadTable(cache_.Header().namedTable, named_, stamp))) return hr;
    namedStamp_ = stamp;
    return S_OK;
}

HRESULT CMsgStore::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                   LPSPropTagArray* lppPropTags)
{
    if (!lppPropTags || (cPropNames && !lppPropNames))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppPropTags = nullptr;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<ULONG> tags;
    bool errors = false;
    // Another store on the same file may add names: reading the table,
    // choosing new identifiers and saving it is one step on the file.
    HRESULT hr = cache_.WithLock([&]() -> HRESULT {
        HRESULT loaded = LoadNamedProps();
        if (TSRX_FAILED(loaded)) return loaded;
        // With no names given, the result lists the identifier of every stored row in table order;
        // fixed-set identifiers are not included.
        if (!cPropNames || !lppPropNames) {
            for (const PropArray& row : named_)
                if (const SPropValue* id = row.Find(PR_NAMED_ID))
                    tags.push_back(PROP_TAG(PT_UNSPECIFIED, id->Value.ul));
            return S_OK;
        }
        bool added = false;
        for (ULONG i = 0; i < cPropNames; ++i) {
            const MAPINAMEID* name = lppPropNames[i];
            ULONG tag = PT_ERROR;
            if (!name || !name->lpguid ||
                (name->ulKind != MNID_ID && name->ulKind != MNID_STRING) ||
                (name->ulKind == MNID_STRING && !name->Kind.lpwstrName)) {
                tags.push_back(tag);
                errors = true;
                continue;
            }
            // Names in the internet-headers set are created even without MAPI_CREATE.
            bool create = (ulFlags & MAPI_CREATE) || *name->lpguid == PS_INTERNET_HEADERS;
            // A numeric name from 0x8000 to 0x8FFF in any fixed set maps to itself with no row,
            // whichever set's range the number falls in.
            if (name->ulKind == MNID_ID && name->Kind.lID >= 0x8000 && name->Kind.lID <= 0x8FFF &&
                IsFixedSet(*name->lpguid)) {
                tags.push_back(PROP_TAG(PT_UNSPECIFIED, static_cast<ULONG>(name->Kind.lID)));
                continue;
            }
            for (const PropArray& row : named_)
                if (SameName(row, *name)) {
                    const SPropValue* id = row.Find(PR_NAMED_ID);
                    if (id) tag = PROP_TAG(PT_UNSPECIFIED, id->Value.ul);
                    break;
                }
            // A name not found stays PT_ERROR unless creation is allowed. The search sees rows
            // added earlier in this same call, so a name repeated in the request gets one
            // identifier.
            if (tag == PT_ERROR && create) {
                ULONG id = kFirstNewId + static_cast<ULONG>(named_.size());
                // Once identifiers run out, the name stays PT_ERROR and the loop goes on with the
                // remaining names.
                if (id >= 0xFFFF) {
                    TSRX_FAIL(MAPI_E_NOT_ENOUGH_RESOURCES, "no named-property identifiers left");
                } else {
                    GUID guid = *name->lpguid;
                    SPropValue values[4] = {};
                    values[0].ulPropTag = PR_NAMED_ID;
                    values[0].Value.ul = id;
                    values[1].ulPropTag = PR_NAMED_GUID;
                    values[1].Value.lpguid = &guid;
                    values[2].ulPropTag = PR_NAMED_KIND;
                    values[2].Value.ul = name->ulKind;
                    if (name->ulKind == MNID_ID) {
                        values[3].ulPropTag = PR_NAMED_LID;
                        values[3].Value.l = name->Kind.lID;
                    } else {
                        values[3].ulPropTag = PR_NAMED_STRING;
                        values[3].Value.lpszW = name->Kind.lpwstrName;
                    }
                    PropArray row;
                    LPSPropValue copy = nullptr;
                    // The values point at locals and at the caller's string; the duplicate copies
                    // them into one buffer that the row then owns.
                    HRESULT made = ScDupPropset(4, values, MAPIAllocateBuffer, &copy);
                    if (TSRX_FAILED(made)) return made;
                    row.props.reset(copy);
                    row.count = 4;
                    named_.push_back(std::move(row));
                    added = true;
                    tag = PROP_TAG(PT_UNSPECIFIED, id);
                }
            }
            errors = errors || tag == PT_ERROR;
            tags.push_back(tag);
        }
        // The table is written back only when a row was added, and it is written whole; the new
        // stamp is kept so the next load does not reread it.
        if (!added) return S_OK;
        std::vector<const PropArray*> rows;
        for (const PropArray& row : named_)
            rows.push_back(&row);
        uint64_t stamp = 0;
        HRESULT saved = cache_.SaveTable(cache_.Header().namedTable, rows, stamp);
        if (TSRX_FAILED(saved)) {
            namedStamp_ = ~uint64_t(0);  // what is in memory is not what is stored
            return saved;
        }
        namedStamp_ = stamp;
        return S_OK;
    });
    // A failed load or save discards the tags collected. Otherwise any name left as PT_ERROR turns
    // the result into MAPI_W_ERRORS_RETURNED, and the array is still returned.
    if (TSRX_FAILED(hr)) return hr;
    if (TSRX_FAILED(hr = host::NewTagArray(tags, lppPropTags))) return hr;
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT CMsgStore::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid,
                                   ULONG ulFlags, ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames)
{
    if (!lppPropTags) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    HRESULT hr = cache_.WithLock([&] { return LoadNamedProps(); });
    if (TSRX_FAILED(hr)) return hr;
    // The reverse lookup runs over a map of the rows and, for the
    // identifiers asked, the fixed sets' names.
    host::CNamedPropMap map;
    // Rows lacking an identifier, set or kind are left out of the map, and a string name with null
    // text maps to an empty string.
    for (const PropArray& row : named_) {
        const SPropValue* id = row.Find(PR_NAMED_ID);
        const SPropValue* guid = row.Find(PR_NAMED_GUID);
        const SPropValue* kind = row.Find(PR_NAMED_KIND);
        if (!id || !guid || !guid->Value.lpguid || !kind) continue;
        host::NamedProp name;
        name.guid = *guid->Value.lpguid;
        name.kind = kind->Value.ul;
        if (const SPropValue* lid = row.Find(PR_NAMED_LID)) name.lid = lid->Value.l;
        if (const SPropValue* text = row.Find(PR_NAMED_STRING))
            name.name = text->Value.lpszW ? text->Value.lpszW : u"";
        map.Restore(id->Value.ul, name);
    }
    // Fixed-set names enter the map only for the identifiers asked for, so with no tag array the
    // map holds only the stored rows.
    if (*lppPropTags)
        for (ULONG i = 0; i < (*lppPropTags)->cValues; ++i) {
            ULONG id = PROP_ID((*lppPropTags)->aulPropTag[i]);
            host::NamedProp name;
            if (id >= 0x8000 && id <= 0x8FFF && FixedName(id, name)) map.Restore(id, name);
        }
    return host::GetNamesFromIDsIn(map, lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames,
                                   lpppPropNames);
}

}  // namespace tsrx
