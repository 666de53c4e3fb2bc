#include "mapi/tsrxp32/tables/SortKey.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "mapi/host/PropUtil.h"
#include "platform/FileTime.h"

namespace tsrx {

namespace {

constexpr char kPresent = 0x01;
constexpr char kMissing = 0x02;
// Inside a list of values: one more element follows, or the list ends.
constexpr char kElement = 0x01;
constexpr char kListEnd = 0x00;

void AppendBigEndian(uint64_t v, unsigned bytes, std::string& key)
{
    bytes = std::min(bytes, 8u);  // a number has no more
    // The low `bytes` bytes, most significant first, in one append.
    const uint64_t shifted = bytes == 8 ? v : v << (8 * (8 - bytes));
    unsigned char out[8];
    for (unsigned i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(shifted >> (56 - 8 * i));
    key.append(reinterpret_cast<const char*>(out), bytes);
}

// FoldNarrow for every byte, worked out once: a key folds every character
// of every string it holds.
const std::array<char, 256>& NarrowFolds()
{
    static const std::array<char, 256> folds = [] {
        std::array<char, 256> made{};
        for (int c = 0; c < 256; ++c)
            made[static_cast<size_t>(c)] = host::FoldNarrow(static_cast<char>(c));
        return made;
    }();
    return folds;
}

// Bytes of any length, ending themselves: a zero byte is doubled as 00 FF
// and the end is 00 00, so a shorter string sorts before its extensions.
void AppendBytes(const unsigned char* p, size_t n, std::string& key)
{
    for (size_t i = 0; i < n; ++i) {
        key.push_back(static_cast<char>(p[i]));
        if (p[i] == 0) key.push_back(static_cast<char>(0xFF));
    }
    key.push_back(0);
    key.push_back(0);
}

void AppendNarrow(const char* s, std::string& key)
{
    const size_t n = s ? std::strlen(s) : 0;
    const size_t start = key.size();
    key.resize(start + n + 2);  // the string, then the end 00 00
    const std::array<char, 256>& folds = NarrowFolds();
    char* out = key.data() + start;
    for (size_t i = 0; i < n; ++i)  // never zero inside the string
        out[i] = folds[static_cast<unsigned char>(s[i])];
    out[n] = out[n + 1] = 0;
}

void AppendWide(const char16_t* s, std::string& key)
{
    for (; s && *s; ++s) {
        const char16_t c = host::FoldWide(*s);
        const unsigned char hi = static_cast<unsigned char>(c >> 8), lo = c & 0xFF;
        key.push_back(static_cast<char>(hi));
        if (hi == 0) key.push_back(static_cast<char>(0xFF));
        key.push_back(static_cast<char>(lo));
        if (lo == 0) key.push_back(static_cast<char>(0xFF));
    }
    key.push_back(0);
    key.push_back(0);
}

uint64_t OrderedDouble(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
}

uint32_t OrderedFloat(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

void AppendScalar(ULONG type, const PV& v, std::string& key)
{
    switch (type) {
    case PT_I2: AppendBigEndian(static_cast<uint16_t>(v.i) ^ 0x8000u, 2, key); break;
    case PT_LONG:
    case PT_ERROR: AppendBigEndian(static_cast<uint32_t>(v.l) ^ 0x80000000u, 4, key); break;
    case PT_R4: AppendBigEndian(OrderedFloat(v.flt), 4, key); break;
    case PT_DOUBLE:
    case PT_APPTIME: AppendBigEndian(OrderedDouble(v.dbl), 8, key); break;
    case PT_CURRENCY:
        AppendBigEndian(static_cast<uint64_t>(v.cur.int64) ^ 0x8000000000000000ull, 8, key);
        break;
    case PT_I8:
        AppendBigEndian(static_cast<uint64_t>(v.li.QuadPart) ^ 0x8000000000000000ull, 8, key);
        break;
    case PT_SYSTIME: AppendBigEndian(platform::FileTimeToUInt64(v.ft), 8, key); break;
    case PT_BOOLEAN: key.push_back(v.b ? 1 : 0); break;
    case PT_STRING8: AppendNarrow(v.lpszA, key); break;
    case PT_UNICODE: AppendWide(v.lpszW, key); break;
    case PT_BINARY: AppendBytes(v.bin.lpb, v.bin.lpb ? v.bin.cb : 0, key); break;
    case PT_CLSID:
        if (v.lpguid)
            AppendBytes(reinterpret_cast<const unsigned char*>(v.lpguid), 16, key);
        else
            AppendBytes(nullptr, 0, key);
        break;
    default: break;  // a type without an order: all its values are equal
    }
}

}  // namespace

void AppendSortNumber(uint64_t number, unsigned bytes, std::string& key)
{
    AppendBigEndian(number, bytes, key);
}

void AppendSortValue(const SPropValue* value, bool descending, std::string& key)
{
    const size_t start = key.size();
    const ULONG type = value ? PROP_TYPE(value->ulPropTag) & ~MV_INSTANCE : PT_NULL;
    if (!value || type == PT_ERROR || type == PT_NULL) {
        key.push_back(kMissing);
    } else {
        key.push_back(kPresent);
        if (!(type & MV_FLAG)) {
            AppendScalar(type, value->Value, key);
        } else {
            // Element after element, then the end: a list that is a prefix
            // of another sorts first, as the element-wise comparison says.
            for (ULONG i = 0; i < value->Value.MVi.cValues; ++i) {
                PV element{};
                if (!host::MultiValueElement(type, value->Value, i, element)) break;
                key.push_back(kElement);
                AppendScalar(type & ~MV_FLAG, element, key);
            }
            key.push_back(kListEnd);
        }
    }
    if (descending)
        for (size_t i = start; i < key.size(); ++i)
            key[i] = static_cast<char>(~static_cast<unsigned char>(key[i]));
}

}  // namespace tsrx
