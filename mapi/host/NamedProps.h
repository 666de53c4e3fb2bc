#pragma once
// The map of named properties of one store: (property set, LID or name)
// to identifiers from 0x8000 up. Messages of a store share one map.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx::host {

struct NamedProp {
    GUID guid{};
    ULONG kind = MNID_ID;
    LONG lid = 0;
    std::u16string name;
};

class CNamedPropMap {
public:
    static constexpr ULONG kFirstId = 0x8000;
    static constexpr ULONG kLastId = 0xFFFE;

    // The identifier of the name; with create, a new one when unknown.
    // MAPI_E_NOT_FOUND without create; MAPI_E_NOT_ENOUGH_RESOURCES when the
    // range is used up.
    HRESULT IdOf(const NamedProp& name, bool create, ULONG& id);
    bool NameOf(ULONG id, NamedProp& name) const;
    // Puts back a mapping kept elsewhere (a store's cache) under its own
    // identifier; MAPI_E_COLLISION when the id or the name is mapped
    // otherwise, MAPI_E_INVALID_PARAMETER outside the range.
    HRESULT Restore(ULONG id, const NamedProp& name);
    std::vector<std::pair<ULONG, NamedProp>> All() const;
    size_t Size() const;

private:
    using Guid = std::array<unsigned char, sizeof(GUID)>;
    using Key = std::tuple<Guid, ULONG, LONG, std::u16string>;
    // A key that borrows the name, so a lookup copies nothing.
    using KeyView = std::tuple<Guid, ULONG, LONG, std::u16string_view>;
    static KeyView KeyOf(const NamedProp& name);
    // Orders keys and views alike: tuples of different element types do
    // not compare with every standard library.
    struct KeyLess {
        using is_transparent = void;
        static KeyView View(const Key& k)
        {
            return {std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k)};
        }
        static const KeyView& View(const KeyView& k) { return k; }
        template <typename A, typename B> bool operator()(const A& a, const B& b) const
        {
            return View(a) < View(b);
        }
    };
    mutable std::mutex lock_;
    std::map<Key, ULONG, KeyLess> ids_;
    std::map<ULONG, NamedProp> names_;
};

// Implementations of IMAPIProp::GetIDsFromNames and GetNamesFromIDs over a
// map, with MAPI's memory and warning rules.
HRESULT GetIDsFromNamesIn(CNamedPropMap& map, ULONG cPropNames, LPMAPINAMEID* lppPropNames,
                          ULONG ulFlags, LPSPropTagArray* lppPropTags);
HRESULT GetNamesFromIDsIn(const CNamedPropMap& map, LPSPropTagArray* lppPropTags,
                          LPGUID lpPropSetGuid, ULONG ulFlags, ULONG* lpcPropNames,
                          LPMAPINAMEID** lpppPropNames);

}  // namespace tsrx::host
