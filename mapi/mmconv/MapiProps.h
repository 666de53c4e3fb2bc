#pragma once
// Reading the properties of a MAPI object that the writers need, as plain
// values: absent or unreadable properties come back empty.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx::mmconv {

// A string property in UTF-8, wide or narrow whatever the tag's type says.
std::optional<std::string> ReadText(IMAPIProp* object, ULONG tag);
std::optional<LONG> ReadLong(IMAPIProp* object, ULONG tag);
std::optional<bool> ReadBool(IMAPIProp* object, ULONG tag);
std::optional<uint64_t> ReadTime(IMAPIProp* object, ULONG tag);
// Binary properties through a stream, so large ones read too.
std::optional<std::string> ReadBinary(IMAPIProp* object, ULONG tag);
std::vector<std::string> ReadTextList(IMAPIProp* object, ULONG tag);
std::vector<LONG> ReadLongList(IMAPIProp* object, ULONG tag);

// Several properties of one object read in one call; each answers as the
// single reads above do.
class CPropValues {
public:
    CPropValues(IMAPIProp* object, std::span<const ULONG> tags);
    CPropValues(IMAPIProp* object, std::initializer_list<ULONG> tags)
        : CPropValues(object, std::span<const ULONG>(tags.begin(), tags.size()))
    {
    }
    ~CPropValues();
    CPropValues(const CPropValues&) = delete;
    CPropValues& operator=(const CPropValues&) = delete;

    std::optional<std::string> Text(ULONG tag) const;
    std::optional<LONG> Long(ULONG tag) const;
    std::optional<bool> Bool(ULONG tag) const;
    std::optional<uint64_t> Time(ULONG tag) const;
    // A binary value's bytes, valid while this object lives.
    std::optional<std::string_view> Binary(ULONG tag) const;
    std::vector<std::string> TextList(ULONG tag) const;
    // The value was left out for its size: it reads only through a stream.
    bool TooLarge(ULONG tag) const;

private:
    const SPropValue* Find(ULONG tag) const;

    LPSPropValue m_values = nullptr;
    ULONG m_count = 0;
};

// The object's tag of a named property, by LID or by string name, with the
// given type; PR_NULL when the name is not known (and `create` is false).
ULONG NamedIdTag(IMAPIProp* object, const GUID& set, LONG lid, ULONG type, bool create = false);
ULONG NamedStringTag(IMAPIProp* object, const GUID& set, const std::string& name, ULONG type,
                     bool create = false);
// Several names looked up in one call: by string name when `name` is set,
// else by LID. `tags` receives one tag per name, PR_NULL when not known.
struct PropName {
    const GUID* set;
    LONG lid;
    const char16_t* name;
    ULONG type;
};
void NamedTags(IMAPIProp* object, std::span<const PropName> names, ULONG* tags);

}  // namespace tsrx::mmconv
