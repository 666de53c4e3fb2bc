#pragma once
// The property values one conversion pass collects before setting them in
// one call; the collection owns every string and binary they point to.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx::mmconv {

class PropCollection {
public:
    PropCollection() = default;
    PropCollection(const PropCollection&) = delete;
    PropCollection& operator=(const PropCollection&) = delete;

    void Long(ULONG tag, LONG value);
    void Bool(ULONG tag, bool value);
    void Time(ULONG tag, uint64_t fileTime);
    void String8(ULONG tag, std::string value);
    // UTF-8 in, stored as UTF-16.
    void Unicode(ULONG tag, std::string_view utf8);
    void Binary(ULONG tag, std::string bytes);
    void MultiUnicode(ULONG tag, const std::vector<std::string>& utf8);
    void MultiString8(ULONG tag, const std::vector<std::string>& values);
    void MultiLong(ULONG tag, const std::vector<LONG>& values);
    void MultiBinary(ULONG tag, const std::vector<std::string>& values);
    void Add(const SPropValue& value) { m_values.push_back(value); }

    // The last value with the tag (any type when its type is PT_UNSPECIFIED).
    SPropValue* Find(ULONG tag);
    // Turns every value with the tag into PR_NULL.
    void Neutralise(ULONG tag);
    std::vector<SPropValue>& Values() { return m_values; }
    // The values without the PR_NULL ones.
    std::vector<SPropValue> Live() const;

private:
    std::vector<SPropValue> m_values;
    std::deque<std::string> m_bytes;
    std::deque<std::u16string> m_wide;
    std::deque<std::vector<LPWSTR>> m_wideLists;
    std::deque<std::vector<LPSTR>> m_narrowLists;
    std::deque<std::vector<LONG>> m_longLists;
    std::deque<std::vector<SBinary>> m_binaryLists;
};

std::string ReadString(const SPropValue& value);  // UTF-8 of a narrow or wide string value

}  // namespace tsrx::mmconv
