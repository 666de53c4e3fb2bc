/*
 * Maps charset names to one canonical spelling by case-insensitive lookup, first in the canonical
 * table and then in a small alias table whose entries point back into it by index. Callers get
 * pointers into the canonical table, so two results can be compared by address. A separate list
 * marks the multi-byte sets that IsStatefulCharset reports.
 */
#include "core/Charset.h"

#include <strings.h>

#include <string>

namespace tsrx {

namespace {

// Order matters: the first equal name wins.
constexpr const char* kCanonical[] = {
    "us-ascii",     "ISO-8859-1",  "windows-1252", "ISO-2022-JP",    "EUC-JP",       "Shift-JIS",
    "KOI8-R",       "ISO-8859-5",  "windows-1251", "cp866",          "KOI8-U",       "ISO-8859-2",
    "windows-1250", "ISO-8859-7",  "windows-1253", "ISO-8859-8",     "windows-1255", "ISO-8859-9",
    "windows-1254", "ISO-8859-4",  "windows-1257", "Big5",           "gb2312",       "GBK",
    "EUC-TW",       "ISO-2022-KR", "EUC-KR",       "KS_C_5601-1987", "ISO-8859-6",   "windows-1256",
    "ISO-8859-11",  "windows-874", "ISO-8859-3",   "ISO-8859-10",    "ISO-8859-13",  "ISO-8859-14",
    "ISO-8859-15",  "ISO-8859-16", "windows-1258", "utf-8",
};

struct Alias {
    const char* name;
    // Must stay in step with the order of kCanonical: 9 is cp866 and 5 is Shift-JIS, so inserting
    // a name earlier in that table shifts what every alias resolves to.
    int canonical;  // index into kCanonical
};

constexpr Alias kAliases[] = {
    {"IBM866", 9}, {"KS_C_5601-1987", 26}, {"cp949", 26}, {"Shift_JIS", 5}, {"X-GBK", 23},
};

constexpr const char* kStateful[] = {"ISO-2022-JP", "ISO-2022-KR", "Big5",   "GBK",
                                     "X-GBK",       "EUC-TW",      "EUC-KR", "EUC-JP",
                                     "Shift-JIS",   "Shift_JIS"};

bool SameName(std::string_view a, const char* b)
{
    // The lengths are compared first, so a prefix such as "utf" does not match "utf-8";
    // strncasecmp then ignores ASCII case.
    return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

std::span<const char* const> CanonicalCharsets() { return kCanonical; }

const char* const kCharsetUsAscii = kCanonical[0];
// Index 39 is the last entry of kCanonical, so any reordering of that table must keep this
// pointing at "utf-8".
const char* const kCharsetUtf8 = kCanonical[39];
const char* const kCharsetUnknown8bit = "unknown8bit";

const char* CanonicalCharset(std::string_view name)
{
    for (const char* canonical : kCanonical)
        if (SameName(name, canonical)) return canonical;
    for (const Alias& alias : kAliases)
        if (SameName(name, alias.name)) return kCanonical[alias.canonical];
    return nullptr;
}

std::string_view CanonicalCharsetOrName(std::string_view name)
{
    const char* canonical = CanonicalCharset(name);
    return canonical ? std::string_view(canonical) : name;
}

bool IsStatefulCharset(std::string_view name)
{
    for (const char* stateful : kStateful)
        if (SameName(name, stateful)) return true;
    return false;
}

}  // namespace tsrx
