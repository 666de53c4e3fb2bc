#include "core/STUTF8.h"

#include <iconv.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/Charset.h"
#include "core/Iso2022.h"
#include "core/Unicode.h"

namespace tsrx {

namespace {

// One 8-bit set: the upper 128 byte values and the reverse map. Built from
// the C library's published mappings at first use, read-only afterwards.
struct VCharsetTable {
    std::array<char32_t, 128> upper{};  // 0: no mapping
    // The reverse map in pages of 256 characters, found by the rest of the
    // character: a set's letters fill a few pages, and a look-up is two
    // reads. A byte of 0 is no mapping (mapped bytes are 0x80 and up).
    std::array<uint8_t, 0x1100> pageOf{};  // page number + 1, 0: none
    std::vector<std::array<unsigned char, 256>> pages;

    void Add(char32_t c, unsigned char b)
    {
        if (c > 0x10FFFF) return;
        uint8_t& page = pageOf[c >> 8];
        if (!page) {
            pages.emplace_back();
            pages.back().fill(0);
            page = static_cast<uint8_t>(pages.size());
        }
        unsigned char& slot = pages[page - 1][c & 0xFF];
        if (!slot) slot = b;  // the first byte for a character wins
    }
    unsigned char Reverse(char32_t c) const
    {
        if (c > 0x10FFFF) return 0;
        const uint8_t page = pageOf[c >> 8];
        return page ? pages[page - 1][c & 0xFF] : 0;
    }
};

struct SingleByteSet {
    const char* canonical;
    const char* systemName;
};

constexpr SingleByteSet kSingleByteSets[] = {
    {"ISO-8859-1", "ISO-8859-1"},   {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},   {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},   {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-9", "ISO-8859-9"},   {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-11", "ISO-8859-11"}, {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"}, {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"}, {"cp866", "CP866"},
    {"windows-874", "CP874"},       {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},           {"windows-1250", "CP1250"},
    {"windows-1251", "CP1251"},     {"windows-1252", "CP1252"},
    {"windows-1253", "CP1253"},     {"windows-1254", "CP1254"},
    {"windows-1255", "CP1255"},     {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"},     {"windows-1258", "CP1258"},
};

// The multi-byte sets convert through the C library, each with the widest
// published superset that mail in that label is written in.
struct MultiByteSet {
    const char* canonical;
    const char* systemName;
};

constexpr const char* kEucJpSystemName = "EUC-JP-MS";
constexpr const char* kUhcSystemName = "CP949";

// Decoding of the ISO-2022 and Korean sets goes through their EUC forms
// (below); these names serve encoding.
constexpr MultiByteSet kMultiByteSets[] = {
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"EUC-JP", "EUC-JP"},
    {"Shift-JIS", "CP932"},
    {"Big5", "CP950"},
    {"gb2312", "GBK"},
    {"GBK", "GBK"},
    {"EUC-TW", "EUC-TW"},
    {"ISO-2022-KR", "ISO-2022-KR"},
    {"EUC-KR", "CP949"},
    {"KS_C_5601-1987", "CP949"},
};

VCharsetTable BuildTable(const char* systemName)
{
    VCharsetTable table;
    iconv_t cd = iconv_open("UTF-32LE", systemName);
    if (cd == reinterpret_cast<iconv_t>(-1)) return table;
    for (int b = 128; b < 256; ++b) {
        char in = static_cast<char>(b);
        unsigned char out[8];
        char* inp = &in;
        size_t inLeft = 1;
        char* outp = reinterpret_cast<char*>(out);
        size_t outLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1)) continue;
        // Sets with combining marks hold a base letter back until flushed.
        iconv(cd, nullptr, nullptr, &outp, &outLeft);
        if (sizeof out - outLeft != 4) continue;
        const char32_t c = out[0] | out[1] << 8 | out[2] << 16 | char32_t(out[3]) << 24;
        table.upper[static_cast<size_t>(b - 128)] = c;
        table.Add(c, static_cast<unsigned char>(b));
    }
    iconv_close(cd);
    return table;
}

struct Tables {
    std::map<const char*, VCharsetTable> byCanonical;
    Tables()
    {
        for (const SingleByteSet& set : kSingleByteSets)
            byCanonical.emplace(CanonicalCharset(set.canonical), BuildTable(set.systemName));
    }
};

const VCharsetTable* FindTable(const char* canonical)
{
    static const Tables tables;
    auto it = tables.byCanonical.find(canonical);
    return it == tables.byCanonical.end() ? nullptr : &it->second;
}

bool IsJapaneseIso2022(const char* canonical) { return strcasecmp(canonical, "ISO-2022-JP") == 0; }

bool IsKoreanFamily(const char* canonical)
{
    return strcasecmp(canonical, "ISO-2022-KR") == 0 || strcasecmp(canonical, "EUC-KR") == 0 ||
           strcasecmp(canonical, "KS_C_5601-1987") == 0;
}

const char* MultiByteSystemName(const char* canonical)
{
    for (const MultiByteSet& set : kMultiByteSets)
        if (strcasecmp(set.canonical, canonical) == 0) return set.systemName;
    return nullptr;
}

// Conversion descriptors are costly to open; each thread keeps its own.
class IconvCache {
public:
    ~IconvCache()
    {
        for (auto& [key, cd] : open_)
            iconv_close(cd);
    }
    iconv_t get(const char* to, const char* from)
    {
        const std::string key = std::string(to) + '\n' + from;
        auto it = open_.find(key);
        if (it != open_.end()) return it->second;
        iconv_t cd = iconv_open(to, from);
        if (cd != reinterpret_cast<iconv_t>(-1)) open_.emplace(key, cd);
        return cd;
    }

private:
    std::map<std::string, iconv_t> open_;
};

thread_local IconvCache t_iconv;

// Labels of Windows code pages that mail uses besides the canonical names.
constexpr std::pair<const char*, const char*> kOtherLabels[] = {
    {"x-cp1250", "CP1250"},   {"x-cp1251", "CP1251"}, {"x-cp1252", "CP1252"},
    {"x-cp1253", "CP1253"},   {"x-cp1254", "CP1254"}, {"x-cp1255", "CP1255"},
    {"x-cp1256", "CP1256"},   {"x-cp1257", "CP1257"}, {"x-cp1258", "CP1258"},
    {"windows-31j", "CP932"}, {"x-sjis", "CP932"},    {"x-euc-jp", "EUC-JP-MS"},
};

// The C library's name for a charset outside the canonical ones, or empty
// when it has none. Only plain names are tried: letters, digits and
// "-_.:", as charset labels are.
std::string OtherSystemCharset(std::string_view label)
{
    for (const auto& [name, system] : kOtherLabels)
        if (label.size() == std::strlen(name) && strncasecmp(label.data(), name, label.size()) == 0)
            return system;
    if (label.empty() || label.size() > 40) return {};
    for (char c : label)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("-_.:", c)) return {};
    std::string name(label);
    iconv_t cd = t_iconv.get("UTF-8", name.c_str());
    return cd == reinterpret_cast<iconv_t>(-1) ? std::string() : name;
}

}  // namespace

namespace {

// The code unit of a wide encoding, which an undecodable unit skips whole.
size_t CodeUnitSize(const char* name)
{
    if (strncasecmp(name, "UTF-16", 6) == 0 || strncasecmp(name, "UCS-2", 5) == 0) return 2;
    if (strncasecmp(name, "UTF-32", 6) == 0 || strncasecmp(name, "UCS-4", 5) == 0) return 4;
    return 1;
}

}  // namespace

bool ConvertSystemCharset(const char* to, const char* from, std::string_view in, std::string& out,
                          std::string_view replacement)
{
    const bool fromUtf8 = std::string_view(from) == "UTF-8";
    const size_t unit = CodeUnitSize(from);
    iconv_t cd = t_iconv.get(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        out.append(in.size() ? replacement : std::string_view());
        return false;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    bool clean = true;
    char* inp = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    std::vector<char> buffer(in.size() * 4 + 16);
    // A stateful set returns to its initial state before a replacement and
    // at the end, so that the replacement and what follows read as ASCII.
    const auto backToInitialState = [&] {
        char* outp = buffer.data();
        size_t outLeft = buffer.size();
        iconv(cd, nullptr, nullptr, &outp, &outLeft);
        out.append(buffer.data(), buffer.size() - outLeft);
    };
    for (;;) {
        char* outp = buffer.data();
        size_t outLeft = buffer.size();
        const size_t result = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        const int error = errno;
        out.append(buffer.data(), buffer.size() - outLeft);
        if (result != static_cast<size_t>(-1)) {
            if (inLeft == 0) {
                backToInitialState();
                return clean;
            }
            continue;
        }
        if (error == E2BIG) continue;
        clean = false;
        backToInitialState();
        out.append(replacement);
        if (error == EINVAL) return false;  // incomplete sequence at the end
        // EILSEQ: skip the offending character (UTF-8) or byte and go on.
        size_t skip = std::min(unit, inLeft);
        if (fromUtf8) {
            char32_t c;
            skip = 0;
            NextUtf8(std::string_view(inp, inLeft), skip, c);
        }
        inp += skip;
        inLeft -= skip;
        if (inLeft == 0) return false;
    }
}

namespace {

void AsciiToUtf8(std::string_view bytes, std::string& out)
{
    for (char c : bytes)
        out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
}

void TableToUtf8(const VCharsetTable& table, std::string_view bytes, std::string& out)
{
    for (char ch : bytes) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += ch;
            continue;
        }
        const char32_t c = table.upper[b - 0x80];
        if (c)
            AppendUtf8(c, out);
        else
            out += '?';
    }
}

void CutToLimit(std::string& out, size_t start, size_t limit)
{
    if (limit == kNoLimit || out.size() - start <= limit) return;
    const std::string_view added(out.data() + start, out.size() - start);
    out.resize(start + Utf8PrefixLength(added, limit));
}

}  // namespace

bool CharsetConverts(std::string_view charset)
{
    return CanonicalCharset(charset) || !OtherSystemCharset(charset).empty();
}

bool HasSingleByteTable(std::string_view charset)
{
    const char* canonical = CanonicalCharset(charset);
    return canonical && FindTable(canonical);
}

void ToUtf8(std::string_view bytes, std::string_view charset, std::string& out, size_t limit)
{
    const size_t start = out.size();
    const char* canonical = CanonicalCharset(charset);
    std::string other;
    if (!canonical && !(other = OtherSystemCharset(charset)).empty()) {
        // UTF-16 and UTF-32 read their byte order from a BOM, else (RFC
        // 2781) as big-endian.
        const size_t unit = CodeUnitSize(other.c_str());
        if (unit > 1 && other.size() == 6) {
            const bool le =
                bytes.size() >= unit &&
                bytes.substr(0, unit) == (unit == 2 ? std::string_view("\xFF\xFE", 2)
                                                    : std::string_view("\xFF\xFE\0\0", 4));
            const bool be =
                bytes.size() >= unit &&
                bytes.substr(0, unit) == (unit == 2 ? std::string_view("\xFE\xFF", 2)
                                                    : std::string_view("\0\0\xFE\xFF", 4));
            if (le || be) bytes.remove_prefix(unit);
            other += le ? "LE" : "BE";
        }
        ConvertSystemCharset("UTF-8", other.c_str(), bytes, out, "?");
    } else if (!canonical || canonical == kCharsetUsAscii) {
        AsciiToUtf8(bytes, out);
    } else if (canonical == kCharsetUtf8) {
        out.append(bytes);
    } else if (const VCharsetTable* table = FindTable(canonical)) {
        TableToUtf8(*table, bytes, out);
    } else if (IsJapaneseIso2022(canonical)) {
        ConvertSystemCharset("UTF-8", kEucJpSystemName, Iso2022JpToEucJp(bytes), out, "?");
    } else if (strcasecmp(canonical, "EUC-JP") == 0) {
        ConvertSystemCharset("UTF-8", kEucJpSystemName, bytes, out, "?");
    } else if (IsKoreanFamily(canonical)) {
        // One converter for the family: shifts are honoured in every label.
        ConvertSystemCharset("UTF-8", kUhcSystemName, Iso2022KrToUhc(bytes), out, "?");
    } else if (const char* systemName = MultiByteSystemName(canonical)) {
        ConvertSystemCharset("UTF-8", systemName, bytes, out, "?");
    } else {
        AsciiToUtf8(bytes, out);
    }
    CutToLimit(out, start, limit);
}

std::string ToUtf8(std::string_view bytes, std::string_view charset)
{
    std::string out;
    ToUtf8(bytes, charset, out);
    return out;
}

namespace {

bool EncodeOne(std::string_view text, std::string_view charset, const char* canonical,
               std::string& out)
{
    if (!canonical) {
        const std::string other = OtherSystemCharset(charset);
        if (!other.empty()) return ConvertSystemCharset(other.c_str(), "UTF-8", text, out, "?");
    }
    if (!canonical || canonical == kCharsetUsAscii) {
        bool clean = true;
        size_t pos = 0;
        while (pos < text.size()) {
            char32_t c;
            const bool ok = NextUtf8(text, pos, c);
            clean = clean && ok && c < 0x80;
            out += ok && c < 0x80 ? static_cast<char>(c) : '?';
        }
        return clean;
    }
    if (canonical == kCharsetUtf8) {
        out.append(text);
        return IsValidUtf8(text);
    }
    if (const VCharsetTable* table = FindTable(canonical)) {
        // A character is at least one byte of UTF-8 and one byte out, so
        // the text's length is room enough.
        bool clean = true;
        const size_t start = out.size();
        out.resize(start + text.size());
        char* o = out.data() + start;
        const char* const p = text.data();
        const size_t n = text.size();
        size_t pos = 0;
        while (pos < n) {
            // ASCII is itself in every table: it goes over a word at a time.
            uint64_t word;
            while (pos + 8 <= n &&
                   (std::memcpy(&word, p + pos, 8), !(word & 0x8080808080808080ull))) {
                std::memcpy(o, &word, 8);
                o += 8, pos += 8;
            }
            if (pos == n) break;
            if (static_cast<unsigned char>(p[pos]) < 0x80) {
                *o++ = p[pos++];
                continue;
            }
            char32_t c;
            const unsigned char b = NextUtf8(text, pos, c) ? table->Reverse(c) : 0;
            clean = clean && b;
            *o++ = b ? static_cast<char>(b) : '?';
        }
        out.resize(static_cast<size_t>(o - out.data()));
        return clean;
    }
    if (const char* systemName = MultiByteSystemName(canonical))
        return ConvertSystemCharset(systemName, "UTF-8", text, out, "?");
    return EncodeOne(text, kCharsetUsAscii, kCharsetUsAscii, out);
}

}  // namespace

bool FromUtf8(std::string_view text, std::string_view charset, std::string& out, size_t limit)
{
    const char* canonical = CanonicalCharset(charset);
    const size_t start = out.size();
    const bool clean = EncodeOne(text, charset, canonical, out);
    if (out.size() - start <= limit) return clean;
    out.resize(start);
    // Too long: the longest whole-character prefix of the text that fits.
    size_t low = 0, high = text.size();
    std::string best;
    while (low < high) {
        const size_t mid = Utf8PrefixLength(text, (low + high + 1) / 2);
        std::string attempt;
        EncodeOne(text.substr(0, mid), charset, canonical, attempt);
        if (attempt.size() <= limit && mid > low) {
            low = mid;
            best = std::move(attempt);
        } else {
            if (mid <= low) break;
            high = mid - 1;
        }
    }
    out += best;
    return false;
}

}  // namespace tsrx
