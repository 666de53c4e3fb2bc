/*
 * Collects SPropValue entries in m_values and keeps the data they point at in deques, whose
 * push_back never moves earlier elements, so each stored string, binary or list stays where its
 * value points for the collection's life. Each adder stores its payload first, then builds a value
 * from Value and appends it. Find, Neutralise and Live read or edit m_values in place; a pointer
 * from Find lasts only until the next add, since m_values is a vector.
 */
#include "mapi/mmconv/PropCollection.h"

#include "core/Unicode.h"

namespace tsrx::mmconv {

namespace {
SPropValue Value(ULONG tag)
{
    SPropValue value{};
    value.ulPropTag = tag;
    return value;
}
}  // namespace

void PropCollection::Long(ULONG tag, LONG v)
{
    SPropValue value = Value(tag);
    value.Value.l = v;
    m_values.push_back(value);
}

void PropCollection::Bool(ULONG tag, bool v)
{
    SPropValue value = Value(tag);
    value.Value.b = v ? 1 : 0;
    m_values.push_back(value);
}

void PropCollection::Time(ULONG tag, uint64_t fileTime)
{
    SPropValue value = Value(tag);
    value.Value.ft.dwLowDateTime = static_cast<DWORD>(fileTime);
    value.Value.ft.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    m_values.push_back(value);
}

// The string is moved into m_bytes before its pointer is taken, so lpszA points at the
// collection's copy, not at the argument.
void PropCollection::String8(ULONG tag, std::string v)
{
    m_bytes.push_back(std::move(v));
    SPropValue value = Value(tag);
    value.Value.lpszA = m_bytes.back().data();
    m_values.push_back(value);
}

void PropCollection::Unicode(ULONG tag, std::string_view utf8)
{
    m_wide.push_back(Utf8ToUtf16(utf8));
    SPropValue value = Value(tag);
    value.Value.lpszW = m_wide.back().data();
    m_values.push_back(value);
}

void PropCollection::Binary(ULONG tag, std::string bytes)
{
    m_bytes.push_back(std::move(bytes));
    SPropValue value = Value(tag);
    value.Value.bin.cb = static_cast<ULONG>(m_bytes.back().size());
    value.Value.bin.lpb = reinterpret_cast<LPBYTE>(m_bytes.back().data());
    m_values.push_back(value);
}

// Each item's UTF-16 copy goes into m_wide and its pointer into the list; the list is moved into
// m_wideLists before lppszW takes its data, so the pointer is to the stored list.
void PropCollection::MultiUnicode(ULONG tag, const std::vector<std::string>& utf8)
{
    std::vector<LPWSTR> list;
    for (const auto& item : utf8) {
        m_wide.push_back(Utf8ToUtf16(item));
        list.push_back(m_wide.back().data());
    }
    m_wideLists.push_back(std::move(list));
    SPropValue value = Value(tag);
    value.Value.MVszW.cValues = static_cast<ULONG>(m_wideLists.back().size());
    value.Value.MVszW.lppszW = m_wideLists.back().data();
    m_values.push_back(value);
}

void PropCollection::MultiBinary(ULONG tag, const std::vector<std::string>& values)
{
    std::vector<SBinary> list;
    for (const auto& item : values) {
        m_bytes.push_back(item);
        list.push_back({static_cast<ULONG>(m_bytes.back().size()),
                        reinterpret_cast<LPBYTE>(m_bytes.back().data())});
    }
    m_binaryLists.push_back(std::move(list));
    SPropValue value = Value(tag);
    value.Value.MVbin.cValues = static_cast<ULONG>(m_binaryLists.back().size());
    value.Value.MVbin.lpbin = m_binaryLists.back().data();
    m_values.push_back(value);
}

void PropCollection::MultiString8(ULONG tag, const std::vector<std::string>& values)
{
    std::vector<LPSTR> list;
    for (const auto& item : values) {
        m_bytes.push_back(item);
        list.push_back(m_bytes.back().data());
    }
    m_narrowLists.push_back(std::move(list));
    SPropValue value = Value(tag);
    value.Value.MVszA.cValues = static_cast<ULONG>(m_narrowLists.back().size());
    value.Value.MVszA.lppszA = m_narrowLists.back().data();
    m_values.push_back(value);
}

void PropCollection::MultiLong(ULONG tag, const std::vector<LONG>& values)
{
    m_longLists.push_back(values);
    SPropValue value = Value(tag);
    value.Value.MVl.cValues = static_cast<ULONG>(m_longLists.back().size());
    value.Value.MVl.lpl = m_longLists.back().data();
    m_values.push_back(value);
}

// Searching from the back makes the most recently added match win; a PT_UNSPECIFIED tag matches
// any value of the same property id, whatever its type.
SPropValue* PropCollection::Find(ULONG tag)
{
    const bool anyType = PROP_TYPE(tag) == PT_UNSPECIFIED;
    for (auto it = m_values.rbegin(); it != m_values.rend(); ++it)
        if (it->ulPropTag == tag || (anyType && PROP_ID(it->ulPropTag) == PROP_ID(tag)))
            return &*it;
    return nullptr;
}

// Every match changes, not just the last; the entry and its stored data stay in place, so indices
// still hold, and Live leaves it out.
void PropCollection::Neutralise(ULONG tag)
{
    for (auto& value : m_values)
        if (value.ulPropTag == tag) value.ulPropTag = PR_NULL;
}

std::vector<SPropValue> PropCollection::Live() const
{
    std::vector<SPropValue> out;
    for (const auto& value : m_values)
        if (value.ulPropTag != PR_NULL) out.push_back(value);
    return out;
}

std::string ReadString(const SPropValue& value)
{
    // Any other type, or a null pointer, yields an empty string.
    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE && value.Value.lpszW)
        return Utf16ToUtf8(value.Value.lpszW);
    if (PROP_TYPE(value.ulPropTag) == PT_STRING8 && value.Value.lpszA) return value.Value.lpszA;
    return {};
}

}  // namespace tsrx::mmconv
