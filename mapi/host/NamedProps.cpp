/*
 * Maps a store's named properties to identifiers from 0x8000 to 0xFFFE, and answers MAPI's name
 * and identifier queries over that map. The map keeps two tables in step under one mutex: ids_
 * maps a (GUID, kind, LID, name) key to an identifier, and names_ maps each identifier back to its
 * name. IdOf and Restore add to both tables together, while NameOf, All and Size only read.
 * GetIDsFromNamesIn and GetNamesFromIDsIn translate MAPI's arrays. They treat PS_MAPI names as
 * MAPI's own identifiers below the named range and return MAPI_W_ERRORS_RETURNED when some entries
 * cannot be resolved.
 */
#include "mapi/host/NamedProps.h"

#include <cstring>
#include <optional>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"

namespace tsrx::host {

// The GUID is copied into a byte array so keys order bytewise. An ID name keeps an empty string
// slot and a string name a LID of 0, so only the fields of a name's own kind affect its key. The
// view borrows name.name and is valid only while name lives.
CNamedPropMap::KeyView CNamedPropMap::KeyOf(const NamedProp& name)
{
    Guid guid;
    std::memcpy(guid.data(), &name.guid, sizeof(GUID));
    return name.kind == MNID_ID ? KeyView{guid, MNID_ID, name.lid, {}}
                                : KeyView{guid, MNID_STRING, 0, name.name};
}

HRESULT CNamedPropMap::IdOf(const NamedProp& name, bool create, ULONG& id)
{
    // Unknown kinds are refused before the lock is taken.
    if (name.kind != MNID_ID && name.kind != MNID_STRING)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "unknown name kind");
    std::lock_guard<std::mutex> guard(lock_);
    const KeyView key = KeyOf(name);
    auto it = ids_.find(key);
    if (it != ids_.end()) {
        id = it->second;
        return S_OK;
    }
    if (!create) return TSRX_FAIL(MAPI_E_NOT_FOUND, "named property not mapped");
    // A new identifier is one above the highest one mapped, not the lowest free one. An empty map
    // gives 0x8000, and after Restore(0x9000) the next new identifier is 0x9001.
    ULONG next = names_.empty() ? kFirstId : names_.rbegin()->first + 1;
    if (next > kLastId)
        return TSRX_FAIL(MAPI_E_NOT_ENOUGH_RESOURCES, "no named property identifiers left");
    // Turns the borrowed view into an owning Key, which copies the name string.
    ids_.emplace(std::make_from_tuple<Key>(key), next);
    names_.emplace(next, name);
    id = next;
    return S_OK;
}

HRESULT CNamedPropMap::Restore(ULONG id, const NamedProp& name)
{
    if (id < kFirstId || id > kLastId || (name.kind != MNID_ID && name.kind != MNID_STRING))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "named property identifier out of range");
    std::lock_guard<std::mutex> guard(lock_);
    const KeyView key = KeyOf(name);
    auto byName = ids_.find(key);
    auto byId = names_.find(id);
    // Restoring the same pair again succeeds. An id or a name already mapped to something else is
    // a collision.
    if (byName != ids_.end() || byId != names_.end()) {
        if (byName != ids_.end() && byName->second == id) return S_OK;
        return TSRX_FAIL(MAPI_E_COLLISION,
                         "named property identifier already mapped to another name");
    }
    ids_.emplace(std::make_from_tuple<Key>(key), id);
    names_.emplace(id, name);
    return S_OK;
}

bool CNamedPropMap::NameOf(ULONG id, NamedProp& name) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = names_.find(id);
    if (it == names_.end()) return false;
    name = it->second;
    return true;
}

std::vector<std::pair<ULONG, NamedProp>> CNamedPropMap::All() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return {names_.begin(), names_.end()};
}

size_t CNamedPropMap::Size() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return names_.size();
}

namespace {

// Names in PS_MAPI are MAPI's own properties: the LID is the identifier.
HRESULT MapiSetId(const NamedProp& name, ULONG& id)
{
    // Only ID names with a LID from 1 to 0x7FFF qualify, and the LID becomes the identifier.
    if (name.kind != MNID_ID || name.lid <= 0 || name.lid >= LONG(CNamedPropMap::kFirstId))
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "not a property of PS_MAPI");
    id = static_cast<ULONG>(name.lid);
    return S_OK;
}

// The name of an identifier: MAPI's own below the named range.
std::optional<NamedProp> NameOfId(const CNamedPropMap& map, ULONG id)
{
    NamedProp name;
    if (id >= CNamedPropMap::kFirstId) {
        if (!map.NameOf(id, name)) return std::nullopt;
        return name;
    }
    // Identifier 0 has no name. Any other identifier below 0x8000 comes back as a PS_MAPI ID name
    // with that value as its LID.
    if (id == 0) return std::nullopt;
    return NamedProp{PS_MAPI, MNID_ID, static_cast<LONG>(id), {}};
}

bool Wanted(const NamedProp& name, const GUID* set, ULONG flags)
{
    // A null set matches any GUID; MAPI_NO_STRINGS and MAPI_NO_IDS drop names of that kind.
    if (set && !(name.guid == *set)) return false;
    if ((flags & MAPI_NO_STRINGS) && name.kind == MNID_STRING) return false;
    return !((flags & MAPI_NO_IDS) && name.kind == MNID_ID);
}

}  // namespace

HRESULT GetIDsFromNamesIn(CNamedPropMap& map, ULONG cPropNames, LPMAPINAMEID* lppPropNames,
                          ULONG ulFlags, LPSPropTagArray* lppPropTags)
{
    // The names array may be null only when the count is zero.
    if (!lppPropTags || (cPropNames && !lppPropNames))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppPropTags = nullptr;
    std::vector<ULONG> tags;
    bool missing = false;
    if (!lppPropNames || !cPropNames) {
        // No names: every mapped identifier.
        for (auto& [id, name] : map.All())
            tags.push_back(PROP_TAG(PT_UNSPECIFIED, id));
    } else {
        for (ULONG i = 0; i < cPropNames; ++i) {
            const MAPINAMEID* n = lppPropNames[i];
            ULONG id = 0;
            // hr starts as a failure, so a null entry, a null GUID or a string name without text
            // falls through to the error tag.
            HRESULT hr = MAPI_E_INVALID_PARAMETER;
            if (n && n->lpguid &&
                (n->ulKind == MNID_ID || (n->ulKind == MNID_STRING && n->Kind.lpwstrName))) {
                NamedProp name{*n->lpguid, n->ulKind, n->ulKind == MNID_ID ? n->Kind.lID : 0,
                               n->ulKind == MNID_STRING ? std::u16string(n->Kind.lpwstrName)
                                                        : std::u16string()};
                // PS_MAPI names never enter the map, so MAPI_CREATE has no effect on them.
                if (name.guid == PS_MAPI)
                    hr = MapiSetId(name, id);
                else
                    hr = map.IdOf(name, (ulFlags & MAPI_CREATE) != 0, id);
                // Running out of identifiers ends the whole call, whereas an unknown name only
                // marks its own slot.
                if (hr == MAPI_E_NOT_ENOUGH_RESOURCES) return hr;
            }
            // An unresolved name gets PROP_TAG(PT_ERROR, 0) in its slot and turns the result into
            // a warning. The array always holds one tag per requested name.
            if (TSRX_FAILED(hr)) {
                missing = true;
                tags.push_back(PROP_TAG(PT_ERROR, 0));
            } else {
                tags.push_back(PROP_TAG(PT_UNSPECIFIED, id));
            }
        }
    }
    HRESULT hr = NewTagArray(tags, lppPropTags);
    if (TSRX_FAILED(hr)) return hr;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT GetNamesFromIDsIn(const CNamedPropMap& map, LPSPropTagArray* lppPropTags,
                          LPGUID lpPropSetGuid, ULONG ulFlags, ULONG* lpcPropNames,
                          LPMAPINAMEID** lpppPropNames)
{
    if (!lppPropTags || !lpcPropNames || !lpppPropNames)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lpcPropNames = 0;
    *lpppPropNames = nullptr;
    // Each asked identifier's name, or none; a property-set or kind filter
    // leaves out names that do not pass it.
    std::vector<std::optional<NamedProp>> wanted;
    bool missing = false;
    // With no tag array given, every mapped name that passes the filter is returned. A new tag
    // array of their identifiers is written back through lppPropTags.
    if (!*lppPropTags) {
        std::vector<ULONG> tags;
        for (auto& [id, name] : map.All()) {
            if (!Wanted(name, lpPropSetGuid, ulFlags)) continue;
            wanted.push_back(name);
            tags.push_back(PROP_TAG(PT_UNSPECIFIED, id));
        }
        HRESULT hr = NewTagArray(tags, lppPropTags);
        if (TSRX_FAILED(hr)) return hr;
    } else {
        for (ULONG i = 0; i < (*lppPropTags)->cValues; ++i) {
            std::optional<NamedProp> name = NameOfId(map, PROP_ID((*lppPropTags)->aulPropTag[i]));
            // A name the filter rejects is reported the same way as an unknown identifier.
            if (name && !Wanted(*name, lpPropSetGuid, ulFlags)) name.reset();
            missing = missing || !name;
            wanted.push_back(std::move(name));
        }
    }
    LPMAPINAMEID* names = nullptr;
    // Room is made for at least one pointer, so an empty result still gets a buffer.
    HRESULT hr =
        MapiAlloc(sizeof(LPMAPINAMEID) * std::max<size_t>(wanted.size(), 1), nullptr, &names);
    if (TSRX_FAILED(hr)) return hr;
    for (size_t i = 0; i < wanted.size() && SUCCEEDED(hr); ++i) {
        if (!wanted[i]) {
            names[i] = nullptr;
            continue;
        }
        const NamedProp& n = *wanted[i];
        MAPINAMEID* entry = nullptr;
        // Each entry is allocated linked to names, with its GUID placed right after it in the same
        // block. Freeing names therefore frees every entry and string.
        hr = MapiAlloc(sizeof(MAPINAMEID) + sizeof(GUID), names, &entry);
        if (TSRX_FAILED(hr)) break;
        entry->lpguid = reinterpret_cast<GUID*>(entry + 1);
        *entry->lpguid = n.guid;
        entry->ulKind = n.kind;
        if (n.kind == MNID_ID) {
            entry->Kind.lID = n.lid;
        } else {
            // The terminating zero is copied as well.
            hr = MapiAlloc((n.name.size() + 1) * 2, names, &entry->Kind.lpwstrName);
            if (SUCCEEDED(hr))
                std::memcpy(entry->Kind.lpwstrName, n.name.c_str(), (n.name.size() + 1) * 2);
        }
        names[i] = entry;
    }
    // On failure, all linked allocations go with the root buffer, and the count and name outputs
    // stay empty.
    if (TSRX_FAILED(hr)) {
        MAPIFreeBuffer(names);
        return hr;
    }
    *lpcPropNames = static_cast<ULONG>(wanted.size());
    *lpppPropNames = names;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

}  // namespace tsrx::host
