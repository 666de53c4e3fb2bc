/*
 * Converts between MAPI property values and the TNEF property-list encoding, where fields are
 * little-endian and variable data is padded to four bytes. On the read side, CTnefReader walks a
 * bounded byte view, ParsePropList turns a list into TnefProp entries that hold stream-form bytes,
 * and MakeValues and ApplyProps build SPropValues in one MAPI buffer chain and set them on an
 * object. On the write side, CollectProps reads every property of an object, CollectValues encodes
 * each value into stream form and resolves named properties to their names, and WritePropList
 * serializes the list. Named properties cross the stream by GUID plus number or string, and are
 * mapped back to local identifiers only when applied.
 */
#include "mapi/host/TnefProps.h"

#include <cstring>
#include <map>

#include "mapi/Log.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/TnefFormat.h"

namespace tsrx::host::tnef {

static_assert(sizeof(GUID) == 16, "a GUID is 16 bytes in the stream");

// Reads two bytes as a little-endian value; on a short stream it returns false and leaves the
// value untouched.
bool CTnefReader::U16(uint16_t& value)
{
    std::string_view bytes;
    if (!Bytes(2, bytes)) return false;
    value = static_cast<uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                  static_cast<unsigned char>(bytes[1]) << 8);
    return true;
}

// Builds the value from the highest byte down, so the bytes 78 9F 3E 22 give 0x223E9F78.
bool CTnefReader::U32(uint32_t& value)
{
    std::string_view bytes;
    if (!Bytes(4, bytes)) return false;
    value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return true;
}

// Refuses any request longer than what remains, so the position never passes the end; the returned
// view points into the reader's data rather than copying it.
bool CTnefReader::Bytes(size_t size, std::string_view& bytes)
{
    if (size > Left()) return false;
    bytes = m_data.substr(m_pos, size);
    m_pos += size;
    return true;
}

// Skips the zero to three bytes that align a field of `size` bytes to four: size 5 skips 3 and
// size 8 skips none. It fails if the padding itself is cut off.
bool CTnefReader::Pad(size_t size)
{
    std::string_view ignored;
    return Bytes((4 - size % 4) % 4, ignored);
}

// Writes the low byte first, matching U16.
void PutU16(std::string& out, uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void PutU32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
}

namespace {

// Appends the bytes, then zeros up to the next multiple of four, which is the same rule Pad
// applies when reading.
void PutPadded(std::string& out, std::string_view bytes)
{
    out.append(bytes);
    out.append((4 - bytes.size() % 4) % 4, '\0');
}

// The size a fixed value really holds; 16-bit values stand in 4 bytes.
size_t ValueSize(ULONG type) { return type == PT_I2 || type == PT_BOOLEAN ? 2 : FixedSize(type); }

// Types stored with a byte size for each value rather than a fixed width.
bool IsCounted(ULONG type)
{
    return type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY || type == PT_OBJECT;
}

// A type that is neither fixed nor counted has no size that can be worked out, so a list holding
// it cannot be read past that property.
bool KnownType(ULONG type) { return FixedSize(type) != 0 || IsCounted(type); }

}  // namespace

// The width a fixed-size value takes in the stream; 0 marks a counted or unknown type, which
// KnownType and the readers rely on.
size_t FixedSize(ULONG type)
{
    switch (type) {
    case PT_I2:
    case PT_LONG:
    case PT_R4:
    case PT_ERROR:
    case PT_BOOLEAN: return 4;
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_I8:
    case PT_SYSTIME: return 8;
    case PT_CLSID: return 16;
    default: return 0;
    }
}

// Reads a count, then that many properties: type and id, a name for ids from MAPI_NAMED_PROP_FIRST
// up, a value count for multi-valued or counted types, then the values. Any short read or unknown
// type fails the whole list, while properties already parsed stay appended to `props`.
HRESULT ParsePropList(CTnefReader& reader, TnefPropList& props)
{
    uint32_t count = 0;
    if (!reader.U32(count)) return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF property list cut short");
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t type = 0, id = 0;
        if (!reader.U16(type) || !reader.U16(id))
            return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF property tag cut short");
        TnefProp prop;
        prop.tag = PROP_TAG(type, id);
        // Type checks use the type without its multi-value flag; the stored tag keeps the flag.
        const ULONG base = type & ~MV_FLAG;
        if (!KnownType(base))
            return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF property of unknown type");
        if (id >= MAPI_NAMED_PROP_FIRST) {
            std::string_view guid;
            uint32_t kind = 0;
            if (!reader.Bytes(16, guid) || !reader.U32(kind))
                return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF property name cut short");
            std::memcpy(&prop.name.guid, guid.data(), 16);
            if (kind == kNameById) {
                uint32_t lid = 0;
                if (!reader.U32(lid)) return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF LID cut short");
                prop.name.kind = MNID_ID;
                prop.name.lid = static_cast<LONG>(lid);
            } else if (kind == kNameByString) {
                uint32_t size = 0;
                std::string_view text;
                if (!reader.U32(size) || !reader.Bytes(size, text) || !reader.Pad(size))
                    return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF property name cut short");
                // The name is UTF-16LE with a terminator; decoding stops at the first zero unit,
                // and an odd trailing byte is dropped.
                prop.name.kind = MNID_STRING;
                for (size_t k = 0; k + 1 < text.size(); k += 2) {
                    const char16_t c =
                        static_cast<char16_t>(static_cast<unsigned char>(text[k]) |
                                              static_cast<unsigned char>(text[k + 1]) << 8);
                    if (!c) break;
                    prop.name.name += c;
                }
            } else {
                return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF property name of unknown kind");
            }
        }
        const bool multi = (type & MV_FLAG) != 0;
        uint32_t values = 1;
        // Counted types carry a value count even when single-valued, and that count must then be
        // 1.
        if ((multi || IsCounted(base)) && !reader.U32(values))
            return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF value count cut short");
        if (!multi && values != 1)
            return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF single value with a count other than 1");
        // The count comes straight from the stream, but each value consumes at least four bytes
        // from the bounded reader, so a count larger than the data fails on a short read.
        for (uint32_t v = 0; v < values; ++v) {
            std::string_view bytes;
            if (IsCounted(base)) {
                uint32_t size = 0;
                if (!reader.U32(size) || !reader.Bytes(size, bytes) || !reader.Pad(size))
                    return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF value cut short");
            } else {
                if (!reader.Bytes(FixedSize(base), bytes))
                    return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF value cut short");
                // Trims the 4-byte slot of a PT_I2 or PT_BOOLEAN to its 2 value bytes; other fixed
                // types keep their full width.
                bytes = bytes.substr(0, ValueSize(base));
            }
            prop.values.emplace_back(bytes);
        }
        props.push_back(std::move(prop));
    }
    return S_OK;
}

// Writes the fields in the same order ParsePropList reads them: count, then for each property its
// type, id, optional name, optional value count and values.
void WritePropList(const TnefPropList& props, std::string& out)
{
    PutU32(out, static_cast<uint32_t>(props.size()));
    for (const TnefProp& prop : props) {
        const ULONG type = PROP_TYPE(prop.tag);
        const ULONG base = type & ~MV_FLAG;
        PutU16(out, static_cast<uint16_t>(type));
        PutU16(out, static_cast<uint16_t>(PROP_ID(prop.tag)));
        if (PROP_ID(prop.tag) >= MAPI_NAMED_PROP_FIRST) {
            // The GUID goes out as its 16 in-memory bytes, the same way ParsePropList copies them
            // back in.
            out.append(reinterpret_cast<const char*>(&prop.name.guid), 16);
            if (prop.name.kind == MNID_ID) {
                PutU32(out, kNameById);
                PutU32(out, static_cast<uint32_t>(prop.name.lid));
            } else {
                PutU32(out, kNameByString);
                std::string name;
                for (char16_t c : prop.name.name)
                    PutU16(name, c);
                // The string name gets a UTF-16 terminator, which counts toward the size written
                // before it.
                PutU16(name, 0);
                PutU32(out, static_cast<uint32_t>(name.size()));
                PutPadded(out, name);
            }
        }
        // Counted single values also get a count, which is the number of entries in `values`.
        if ((type & MV_FLAG) || IsCounted(base))
            PutU32(out, static_cast<uint32_t>(prop.values.size()));
        for (const std::string& value : prop.values) {
            if (IsCounted(base)) {
                PutU32(out, static_cast<uint32_t>(value.size()));
                PutPadded(out, value);
            } else {
                // Fixed values are zero-extended or cut to the stream width, so a 2-byte PT_I2
                // value 05 00 is written as 05 00 00 00.
                std::string fixed = value;
                fixed.resize(FixedSize(base), '\0');
                out += fixed;
            }
        }
    }
}

namespace {

// A view over raw memory; assigning it to a std::string copies the bytes.
std::string_view Raw(const void* data, size_t size)
{
    return {static_cast<const char*>(data), size};
}

// Produces UTF-16LE bytes with a terminator; a null pointer gives just the two zero bytes.
std::string WideRaw(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        PutU16(out, *text);
    PutU16(out, 0);
    return out;
}

// The stream form of element `i` of a value (or of the single value).
bool ElementBytes(ULONG type, const PV& value, ULONG i, bool multi, std::string& out)
{
    const ULONG base = type & ~MV_FLAG;
    PV one{};
    // A multi-valued element is first pulled out into a single PV, so the switch below treats both
    // cases alike.
    if (multi) {
        if (!MultiValueElement(type, value, i, one)) return false;
    } else {
        one = value;
    }
    switch (base) {
    // The numeric cases copy the bytes of the union member as they lie in memory, taking 2 bytes
    // for PT_I2.
    case PT_I2: out = Raw(&one.i, 2); return true;
    case PT_BOOLEAN: {
        // Any nonzero boolean becomes 1, written in 2 bytes like PT_I2.
        const uint16_t flag = one.b ? 1 : 0;
        out = Raw(&flag, 2);
        return true;
    }
    case PT_LONG:
    case PT_ERROR: out = Raw(&one.l, 4); return true;
    case PT_R4: out = Raw(&one.flt, 4); return true;
    case PT_DOUBLE:
    case PT_APPTIME: out = Raw(&one.dbl, 8); return true;
    case PT_CURRENCY:
    case PT_I8:
    case PT_SYSTIME: out = Raw(&one.li, 8); return true;
    case PT_CLSID:
        // A missing GUID pointer makes the element, and so the whole property, impossible to
        // encode.
        if (!one.lpguid) return false;
        out = Raw(one.lpguid, 16);
        return true;
    case PT_STRING8:
        // A null string is written as an empty one; the terminator is kept in the stream form.
        out = one.lpszA ? std::string(one.lpszA) : std::string();
        out += '\0';
        return true;
    case PT_UNICODE: out = WideRaw(one.lpszW); return true;
    case PT_BINARY: out = Raw(one.bin.lpb, one.bin.cb); return true;
    default: return false;
    }
}

// A single-valued property counts as one element.
ULONG ElementCount(ULONG type, const PV& value)
{
    // Every multi-valued array begins with its count.
    return (type & MV_FLAG) ? value.MVi.cValues : 1;
}

}  // namespace

// Encodes each value whose type is known, is not PT_OBJECT and passes `keep` (an empty filter
// passes all). A property with any element that fails to encode is dropped whole. Named properties
// are then looked up in one GetNamesFromIDs call and those left without a name are removed; if the
// lookup fails, every named property is removed and S_OK is still returned.
HRESULT CollectValues(IMAPIProp* object, ULONG count, const SPropValue* values,
                      const TagFilter& keep, TnefPropList& props)
{
    std::vector<ULONG> named;
    for (ULONG i = 0; i < count; ++i) {
        const SPropValue& value = values[i];
        const ULONG type = PROP_TYPE(value.ulPropTag);
        if (!KnownType(type & ~MV_FLAG) || type == PT_OBJECT || (keep && !keep(value.ulPropTag)))
            continue;
        TnefProp prop;
        prop.tag = value.ulPropTag;
        const bool multi = (type & MV_FLAG) != 0;
        bool good = true;
        // The loop stops at the first failing element, and the property is then skipped below.
        for (ULONG k = 0; k < ElementCount(type, value.Value) && good; ++k) {
            std::string bytes;
            good = ElementBytes(type, value.Value, k, multi, bytes);
            prop.values.push_back(std::move(bytes));
        }
        if (!good) continue;
        if (PROP_ID(prop.tag) >= MAPI_NAMED_PROP_FIRST) named.push_back(prop.tag);
        props.push_back(std::move(prop));
    }
    if (named.empty()) return S_OK;
    // Named properties travel by name: identifiers mean nothing elsewhere.
    LPSPropTagArray tags = nullptr;
    HRESULT hr = NewTagArray(named, &tags);
    if (TSRX_FAILED(hr)) return hr;
    ULONG found = 0;
    LPMAPINAMEID* names = nullptr;
    // The names come back in the order of `named`, which is why names[i] is paired with named[i].
    hr = object->GetNamesFromIDs(&tags, nullptr, 0, &found, &names);
    std::map<ULONG, NamedProp> byTag;
    if (SUCCEEDED(hr) && names)
        for (ULONG i = 0; i < found && i < named.size(); ++i) {
            const MAPINAMEID* name = names[i];
            // Entries without a name or GUID stay out of the map, so their properties are erased
            // below.
            if (!name || !name->lpguid) continue;
            NamedProp prop;
            prop.guid = *name->lpguid;
            prop.kind = name->ulKind;
            if (name->ulKind == MNID_ID)
                prop.lid = name->Kind.lID;
            else if (name->Kind.lpwstrName)
                prop.name = name->Kind.lpwstrName;
            byTag[named[i]] = prop;
        }
    // Both buffers can be released here because byTag already holds copies of the names.
    if (names) MAPIFreeBuffer(names);
    if (tags) MAPIFreeBuffer(tags);
    // A named property whose name is lost cannot be carried.
    std::erase_if(props, [&](TnefProp& prop) {
        if (PROP_ID(prop.tag) < MAPI_NAMED_PROP_FIRST) return false;
        auto it = byTag.find(prop.tag);
        if (it == byTag.end()) return true;
        prop.name = it->second;
        return false;
    });
    return S_OK;
}

HRESULT CollectProps(IMAPIProp* object, const TagFilter& keep, TnefPropList& props)
{
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // A null tag array asks for every property, with Unicode strings requested; the buffer is
    // freed after CollectValues has copied every byte it keeps into `props`.
    HRESULT hr = object->GetProps(nullptr, MAPI_UNICODE, &count, &values);
    if (TSRX_FAILED(hr)) return TSRX_FAIL(hr, "properties for TNEF not read");
    hr = CollectValues(object, count, values, keep, props);
    MAPIFreeBuffer(values);
    return hr;
}

namespace {

// Builds values in the chain headed by `base`.
class CValueBuilder {
public:
    // Every allocation is chained to `base`, so freeing `base` with MAPIFreeBuffer releases them
    // all.
    explicit CValueBuilder(void* base) : m_base(base) {}

    // Asks for at least one byte so that an empty binary value still gets a pointer; returns null
    // when the allocation fails.
    void* More(size_t size)
    {
        void* p = nullptr;
        if (TSRX_FAILED(MAPIAllocateMore(static_cast<ULONG>(size ? size : 1), m_base, &p)))
            return nullptr;
        return p;
    }

    // Turns one stream-form value into a PV. Fixed values must be exactly their value size (2 for
    // PT_I2 and PT_BOOLEAN, 8 for PT_I8), and most are copied into the start of the union.
    bool Single(ULONG base, const std::string& bytes, PV& out)
    {
        if (FixedSize(base)) {
            if (bytes.size() != ValueSize(base)) return false;
            if (base == PT_BOOLEAN) {
                uint16_t flag = 0;
                std::memcpy(&flag, bytes.data(), 2);
                out.b = flag ? 1 : 0;
            } else if (base == PT_CLSID) {
                auto* guid = static_cast<GUID*>(More(sizeof(GUID)));
                if (!guid) return false;
                std::memcpy(guid, bytes.data(), 16);
                out.lpguid = guid;
            } else {
                std::memcpy(&out, bytes.data(), bytes.size());
            }
            return true;
        }
        switch (base) {
        case PT_STRING8: {
            // Takes the bytes up to the first zero, or all of them when there is none (find
            // returns npos), and always adds one terminator.
            const size_t length = std::min(bytes.find('\0'), bytes.size());
            auto* text = static_cast<char*>(More(length + 1));
            if (!text) return false;
            std::memcpy(text, bytes.data(), length);
            text[length] = '\0';
            out.lpszA = text;
            return true;
        }
        case PT_UNICODE: {
            std::u16string wide;
            // Decodes UTF-16LE up to the first zero unit; a lone last byte is ignored.
            for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
                const char16_t c =
                    static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) |
                                          static_cast<unsigned char>(bytes[k + 1]) << 8);
                if (!c) break;
                wide += c;
            }
            auto* text = static_cast<char16_t*>(More((wide.size() + 1) * sizeof(char16_t)));
            if (!text) return false;
            std::memcpy(text, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
            out.lpszW = text;
            return true;
        }
        case PT_BINARY: {
            auto* data = static_cast<BYTE*>(More(bytes.size()));
            if (!data) return false;
            if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
            out.bin.cb = static_cast<ULONG>(bytes.size());
            out.bin.lpb = data;
            return true;
        }
        default: return false;
        }
    }

    // A single-valued property needs exactly one stored value. A multi-valued one needs at least
    // one, and its elements are packed into a single chained array.
    bool Value(const TnefProp& prop, SPropValue& out)
    {
        const ULONG type = PROP_TYPE(prop.tag);
        const ULONG base = type & ~MV_FLAG;
        if (!(type & MV_FLAG))
            return prop.values.size() == 1 && Single(base, prop.values[0], out.Value);
        const size_t count = prop.values.size();
        if (count == 0) return false;
        // One element as a PV, copied into the array of its type.
        const size_t element = base == PT_I2 || base == PT_BOOLEAN ? 2
                               : base == PT_CLSID                  ? sizeof(GUID)
                               : FixedSize(base)                   ? FixedSize(base)
                               : base == PT_BINARY                 ? sizeof(SBinary)
                                                                   : sizeof(void*);
        // The element width is 2 for PT_I2 and PT_BOOLEAN, 16 for GUIDs, the fixed width for other
        // fixed types, an SBinary for binaries and a pointer for strings; for example, three
        // PT_LONG values take 12 bytes.
        auto* array = static_cast<char*>(More(element * count));
        if (!array) return false;
        for (size_t i = 0; i < count; ++i) {
            PV one{};
            if (!Single(base, prop.values[i], one)) return false;
            // For GUIDs the 16 bytes that Single allocated are copied into the array; for other
            // types the leading bytes of the PV are copied, which is where each union member
            // starts.
            const void* from = base == PT_CLSID ? static_cast<const void*>(one.lpguid)
                                                : static_cast<const void*>(&one);
            std::memcpy(array + i * element, from, element);
        }
        out.Value.MVi.cValues = static_cast<ULONG>(count);
        // All multi-valued arrays share the MVi layout, so the array is stored through the
        // PT_MV_I2 pointer whatever its type.
        out.Value.MVi.lpi = reinterpret_cast<short*>(array);
        return true;
    }

private:
    void* m_base;
};

}  // namespace

// Allocates one buffer with a slot for every entry, since each entry yields at most one value, and
// at least one slot even for an empty list. Entries that are PT_OBJECT, fail to map to a local id,
// are filtered out or do not convert are left out, so `count` may be less than `props.size()`.
// Only the first allocation can fail the call.
HRESULT MakeValues(IMAPIProp* object, const TnefPropList& props, const TagFilter& keep,
                   ULONG& count, LPSPropValue& values)
{
    count = 0;
    values = nullptr;
    HRESULT hr = MAPIAllocateBuffer(
        static_cast<ULONG>(sizeof(SPropValue) * (props.size() ? props.size() : 1)),
        reinterpret_cast<void**>(&values));
    if (TSRX_FAILED(hr)) return hr;
    CValueBuilder builder(values);
    for (const TnefProp& prop : props) {
        ULONG tag = prop.tag;
        const ULONG base = PROP_TYPE(tag) & ~MV_FLAG;
        if (base == PT_OBJECT) continue;
        if (PROP_ID(tag) >= MAPI_NAMED_PROP_FIRST) {
            // Local copies keep the GUID and the name alive for the GetIDsFromNames call.
            GUID guid = prop.name.guid;
            MAPINAMEID name{};
            name.lpguid = &guid;
            name.ulKind = prop.name.kind;
            std::u16string text = prop.name.name;
            if (name.ulKind == MNID_ID)
                name.Kind.lID = prop.name.lid;
            else
                name.Kind.lpwstrName = text.data();
            LPMAPINAMEID names[] = {&name};
            LPSPropTagArray tags = nullptr;
            tag = PR_NULL;
            if (SUCCEEDED(object->GetIDsFromNames(1, names, MAPI_CREATE, &tags)) && tags &&
                PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR)
                tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PROP_TYPE(prop.tag));
            if (tags) MAPIFreeBuffer(tags);
            if (tag == PR_NULL) continue;
        }
        // The filter sees the local tag, after any mapping of a named property.
        if (keep && !keep(tag)) continue;
        SPropValue& value = values[count];
        value = SPropValue{};
        value.ulPropTag = tag;
        // A value that fails leaves `count` unchanged, so the next property reuses this slot.
        if (builder.Value(prop, value))
            ++count;
        else
            TSRX_LOG(LOG_CONVERTER, "TNEF property 0x%08X does not read", prop.tag);
    }
    return S_OK;
}

// Sets the converted values in one SetProps call, which is skipped when nothing converted. No
// problem array is requested, so failures on single properties are not reported. The buffer is
// freed whether SetProps succeeds or not.
HRESULT ApplyProps(IMAPIProp* object, const TnefPropList& props, const TagFilter& keep)
{
    ULONG count = 0;
    LPSPropValue values = nullptr;
    HRESULT hr = MakeValues(object, props, keep, count, values);
    if (TSRX_FAILED(hr)) return hr;
    if (count) hr = object->SetProps(count, values, nullptr);
    MAPIFreeBuffer(values);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

}  // namespace tsrx::host::tnef
