#pragma once
// ASCII case-insensitive comparison of protocol words: header and parameter
// names, content-line names, rule parts. Never locale-dependent.
#include <string_view>

namespace tsrx::mmconv {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// A message class is base or one below it ("IPM.Note" is "IPM", not "IPM.N").
constexpr bool ClassIs(std::string_view value, std::string_view base)
{
    return EqualsNoCase(value, base) || (StartsWithNoCase(value, base) &&
                                         value.size() > base.size() && value[base.size()] == '.');
}

}  // namespace tsrx::mmconv
