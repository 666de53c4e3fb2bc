/*
 * Translates property values to and from the line format of profile and secrets files. A file is
 * lines of header settings, then bracketed section headers carrying a 16-byte UID in hex, each
 * followed by lines of eight hex tag digits, "=", and the value text. FormatProfileValue and
 * ParseProfileValue do one value each: decimal integers and times, true or false, escaped UTF-8
 * strings, hex binary, GUID strings, and ";"-separated lists for multi-valued types.
 * ParseProfileSections drives ParseProfileValue line by line, filling one bag per section and
 * handing lines before the first section to the caller's header callback.
 */
#include "mapi/host/ProfileText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "platform/Guid.h"

namespace tsrx::host {

namespace {

// Strings are UTF-8 in the file; backslash escapes keep line ends, control
// characters and the list separator ";" out of the line.
std::string Escape(const std::string& utf8)
{
    std::string out;
    for (unsigned char c : utf8) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == ';')
            out += "\\;";
        else if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

bool Unescape(const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // A trailing lone backslash is malformed.
        if (++i >= text.size()) return false;
        switch (text[i]) {
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case ';': out.push_back(';'); break;
        case 'x': {
            std::string bytes;
            // "\x" needs two hex digits after it; "\x4" at the end of the text fails.
            if (i + 2 >= text.size() || !HexToBytes(text.substr(i + 1, 2), bytes)) return false;
            out += bytes;
            i += 2;
            break;
        }
        // Any other escape fails, "\0" included; ParseProfileValue recognizes the whole item "\0"
        // before unescaping.
        default: return false;
        }
    }
    return true;
}

// Splits a list at unescaped ";".
std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    // An empty text is an empty list, which is why an empty string item is written as "\0" rather
    // than left empty.
    if (text.empty()) return items;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escaped pair is copied whole, so "a;b\;c" splits into "a" and "b\;c" and the escape
        // is resolved later by Unescape.
        if (text[i] == '\\' && i + 1 < text.size()) {
            current.push_back(text[i]);
            current.push_back(text[++i]);
        } else if (text[i] == ';') {
            items.push_back(current);
            current.clear();
        } else {
            current.push_back(text[i]);
        }
    }
    items.push_back(current);
    return items;
}

bool ParseInteger(const std::string& text, long long low, long long high, long long& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be one base-10 number; errno catches values outside long long and the
    // bounds narrow it further.
    return errno == 0 && *end == 0 && value >= low && value <= high;
}

std::string FormatOne(ULONG base, const PV& v)
{
    switch (base) {
    case PT_I2: return std::to_string(v.i);
    case PT_LONG: return std::to_string(v.l);
    case PT_BOOLEAN: return v.b ? "true" : "false";
    case PT_I8: return std::to_string(v.li.QuadPart);
    case PT_SYSTIME: return std::to_string(platform::FileTimeToUInt64(v.ft));
    // Narrow strings are converted to UTF-8 for the file, and a null string pointer writes as
    // empty.
    case PT_STRING8: return Escape(Utf16ToUtf8(AnsiToWide(v.lpszA ? v.lpszA : "")));
    case PT_UNICODE: return Escape(Utf16ToUtf8(v.lpszW ? v.lpszW : u""));
    // Hex never contains ";", so binary items need no escaping inside lists.
    case PT_BINARY: return HexString(v.bin.lpb, v.bin.cb);
    case PT_CLSID: return v.lpguid ? platform::GuidToString(*v.lpguid) : std::string();
    default: return std::string();
    }
}

bool Profiled(ULONG base)
{
    switch (base) {
    case PT_I2:
    case PT_LONG:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME:
    case PT_STRING8:
    case PT_UNICODE:
    case PT_BINARY:
    case PT_CLSID: return true;
    default: return false;
    }
}

// The types a profile holds: the scalars above and their multi-valued
// forms, except booleans and GUIDs, which MAPI has no multi-valued form of.
bool Storable(ULONG type)
{
    ULONG base = type & ~MV_FLAG;
    // Multi-valued instance flags and any bits beyond the base type and MV_FLAG rule a type out;
    // PT_MV_LONG passes, PT_MV_BOOLEAN and PT_OBJECT do not.
    if (!Profiled(base) || (type & MV_INSTANCE) || (type & ~(MV_FLAG | 0xFFF))) return false;
    return !(type & MV_FLAG) || (base != PT_BOOLEAN && base != PT_CLSID);
}

}  // namespace

bool FormatProfileValue(const SPropValue& value, std::string& text)
{
    ULONG type = PROP_TYPE(value.ulPropTag), base = type & ~MV_FLAG;
    // False tells RenderSections to skip the value and SetValues to report it as
    // MAPI_E_INVALID_TYPE.
    if (!Storable(type)) return false;
    if (!(type & MV_FLAG)) {
        text = FormatOne(base, value.Value);
        return true;
    }
    text.clear();
    for (ULONG i = 0; i < value.Value.MVi.cValues; ++i) {
        PV one{};
        MultiValueElement(base, value.Value, i, one);
        // Items are joined by bare semicolons; any semicolon inside a string item was already
        // escaped.
        if (i) text += ";";
        std::string item = FormatOne(base, one);
        // An empty item would vanish in the list; "\0" marks it.
        text += item.empty() && base != PT_BINARY ? "\\0" : item;
    }
    return true;
}

HRESULT ParseProfileValue(ULONG tag, const std::string& text, CPropBag& bag)
{
    ULONG type = PROP_TYPE(tag), base = type & ~MV_FLAG;
    if (!Storable(type))
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "profile holds a property of an unknown type");
    std::vector<std::string> items =
        (type & MV_FLAG) ? SplitList(text) : std::vector<std::string>{text};
    std::vector<PV> values(items.size());
    // These vectors own the strings, bytes and GUIDs that the parsed values point to, keeping them
    // alive until bag.Put is called.
    std::vector<std::string> narrow(items.size()), bytes(items.size());
    std::vector<std::u16string> wide(items.size());
    std::vector<GUID> guids(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        long long n = 0;
        bool ok = true;
        std::string utf8;
        switch (base) {
        case PT_I2:
            ok = ParseInteger(item, -32768, 32767, n), values[i].i = static_cast<short>(n);
            break;
        case PT_LONG:
            // The upper bound admits unsigned spellings as well; 4294967295 is stored as the LONG
            // -1.
            ok = ParseInteger(item, -2147483648LL, 4294967295LL, n),
            values[i].l = static_cast<LONG>(n);
            break;
        case PT_BOOLEAN:
            // Hand-written "1" and "0" are accepted, though formatting always writes true or
            // false.
            ok = item == "true" || item == "false" || item == "1" || item == "0";
            values[i].b = item == "true" || item == "1";
            break;
        case PT_I8:
            ok = ParseInteger(item, INT64_MIN, INT64_MAX, n), values[i].li.QuadPart = n;
            break;
        case PT_SYSTIME: {
            char* end = nullptr;
            unsigned long long t = std::strtoull(item.c_str(), &end, 10);
            // The number must fill the whole item to be read as a time.
            ok = !item.empty() && *end == 0;
            values[i].ft = platform::UInt64ToFileTime(t);
            break;
        }
        case PT_STRING8:
        case PT_UNICODE:
            // The item "\0" stands for an empty string; a decoded NUL elsewhere is refused because
            // the C string would end there.
            ok = item == "\\0" ? (utf8.clear(), true) : Unescape(item, utf8);
            if (ok && utf8.find('\0') != std::string::npos) ok = false;
            wide[i] = Utf8ToUtf16(utf8);
            if (base == PT_STRING8)
                narrow[i] = WideToAnsi(wide[i]), values[i].lpszA = narrow[i].data();
            else
                values[i].lpszW = wide[i].data();
            break;
        case PT_BINARY:
            // Binary needs an even count of hex digits; an empty item is a zero-length value.
            ok = item.size() % 2 == 0 && HexToBytes(item, bytes[i]);
            values[i].bin = SBinary{static_cast<ULONG>(bytes[i].size()),
                                    reinterpret_cast<BYTE*>(bytes[i].data())};
            break;
        case PT_CLSID:
            ok = platform::GuidFromString(item, guids[i]);
            values[i].lpguid = &guids[i];
            break;
        default: ok = false;
        }
        if (!ok)
            return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "profile value does not fit its type: " + item);
    }
    SPropValue v{tag, 0, {}};
    std::vector<char> array;
    if (!(type & MV_FLAG)) {
        v.Value = values[0];
    } else {
        // Element size for the packed array: short, LONG, SBinary, and 8 bytes, which covers I8,
        // FILETIME and a string pointer.
        size_t stride = base == PT_I2       ? 2
                        : base == PT_LONG   ? 4
                        : base == PT_BINARY ? sizeof(SBinary)
                                            : 8;
        // At least one byte is reserved so the array pointer is valid even for an empty list.
        array.resize(std::max<size_t>(1, stride * values.size()));
        for (size_t i = 0; i < values.size(); ++i) {
            if (base == PT_STRING8)
                reinterpret_cast<LPSTR*>(array.data())[i] = values[i].lpszA;
            else if (base == PT_UNICODE)
                reinterpret_cast<LPWSTR*>(array.data())[i] = values[i].lpszW;
            else if (base == PT_BINARY)
                reinterpret_cast<SBinary*>(array.data())[i] = values[i].bin;
            else
                std::memcpy(array.data() + i * stride, &values[i], stride);
        }
        v.Value.MVi.cValues = static_cast<ULONG>(values.size());
        // The count and array pointer are set through MVi whatever the element type.
        v.Value.MVi.lpi = reinterpret_cast<short*>(array.data());
    }
    return bag.Put(v);
}

HRESULT ParseProfileSections(const std::string& text, const std::string& what,
                             std::map<std::string, CPropBag>& sections,
                             const std::function<bool(const std::string&)>& header)
{
    std::istringstream in(text);
    std::string line;
    CPropBag* current = nullptr;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Carriage returns are stripped so files with CRLF line ends parse the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        auto bad = [&](const std::string& why) {
            return TSRX_FAIL(MAPI_E_CORRUPT_DATA,
                             what + " line " + std::to_string(number) + ": " + why);
        };
        if (line.rfind(kSectionPrefix, 0) == 0) {
            std::string hex = line.substr(std::strlen(kSectionPrefix));
            std::string bytes;
            if (hex.size() != 33 || hex.back() != ']' || !HexToBytes(hex.substr(0, 32), bytes))
                return bad("section without a 16-byte UID");
            // Headers for a UID already seen add to that section's bag.
            current = &sections[bytes];
            continue;
        }
        if (!current) {
            if (!header(line)) return bad("unknown setting");
            continue;
        }
        size_t eq = line.find('=');
        std::string tagText = line.substr(0, eq);
        std::string tagBytes;
        // Without "=", or with a tag of any length other than eight, the line is rejected.
        if (eq != 8 || !HexToBytes(tagText, tagBytes))
            return bad("property tag is not eight hex digits");
        ULONG tag = 0;
        // Hex digits are read most significant first: "6607001E" gives 0x6607001E.
        for (unsigned char b : tagBytes)
            tag = tag << 8 | b;
        HRESULT hr = ParseProfileValue(tag, line.substr(eq + 1), *current);
        // The value's own error text is wrapped with the file name and line number.
        if (TSRX_FAILED(hr)) return bad(ErrorText());
    }
    return S_OK;
}

}  // namespace tsrx::host
