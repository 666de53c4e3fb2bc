/*
 * Converts a message tree to and from a flat, little-endian byte form. EncodeMessage writes a
 * header, then a table of the named properties the tree uses, then the tree itself; Writer walks
 * the message's properties, recipients and attachments and recurses into embedded messages.
 * DecodeMessage checks the header and reads the name table into the target map, which gives a
 * remap from stored identifiers to local ones. Decoder then reads the tree through a
 * bounds-checked Reader and refuses any count that could not fit in the bytes left. Each property
 * record is a tag, its attribute bits and its value; strings and binaries carry a 32-bit length
 * prefix.
 */
#include <cstring>
#include <map>
#include <set>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/MessageData.h"
#include "mapi/host/Utf16.h"

namespace tsrx::host {

namespace {

// Every encoded message begins with these bytes, and DecodeMessage compares all eight of them,
// including the trailing zero.
constexpr char kMagic[8] = {'T', 'S', 'R', 'X', 'M', 'S', 'G', '\0'};
// Only this version decodes; any other gives MAPI_E_VERSION.
constexpr uint16_t kVersion = 1;
// Decoder::Message refuses a depth above this. The top message is depth 0, so up to 16 levels of
// embedded messages load.
constexpr unsigned kMaxDepth = 16;  // embedded messages inside each other

// Gives the byte width of a fixed-size base type, and 0 for strings, binaries and unknown types.
// KnownBase and the multi-value minimum in Decoder::Value both rely on that zero.
size_t FixedSize(ULONG base)
{
    switch (base) {
    case PT_I2:
    case PT_BOOLEAN: return 2;
    case PT_LONG:
    case PT_R4:
    case PT_ERROR: return 4;
    case PT_DOUBLE:
    case PT_APPTIME:
    case PT_CURRENCY:
    case PT_I8:
    case PT_SYSTIME: return 8;
    case PT_CLSID: return 16;
    default: return 0;
    }
}

// Lists the base types the codec can carry; the decoder treats a tag with any other base type as
// damage.
bool KnownBase(ULONG base)
{
    return FixedSize(base) || base == PT_STRING8 || base == PT_UNICODE || base == PT_BINARY;
}

// ---- writing ---------------------------------------------------------------

class Writer {
public:
    // Grows through the whole encode; EncodeMessage patches the length field at offset 12 once the
    // tree is written.
    std::string out;
    void U8(uint8_t v) { out.push_back(static_cast<char>(v)); }
    void U16(uint16_t v) { Raw(&v, 2); }
    void U32(uint32_t v) { Raw(&v, 4); }
    void U64(uint64_t v) { Raw(&v, 8); }
    void Raw(const void* p, size_t n)
    {
        out.append(static_cast<const char*>(p), n);
    }  // little-endian host

    // One element of base type at p (a pointer to the element's storage).
    void Element(ULONG base, const void* p)
    {
        switch (base) {
        case PT_STRING8: {
            // For pointer types, p addresses the pointer itself, so it is read through once. A
            // null string is written as length 0.
            const char* s = *static_cast<char* const*>(p);
            size_t n = s ? std::strlen(s) : 0;
            U32(static_cast<uint32_t>(n));
            Raw(s, n);
            return;
        }
        case PT_UNICODE: {
            // The length counts UTF-16 code units; 2 bytes are written per unit, with no
            // terminator.
            const char16_t* s = *static_cast<char16_t* const*>(p);
            size_t n = s ? WideLength(s) : 0;
            U32(static_cast<uint32_t>(n));
            Raw(s, 2 * n);
            return;
        }
        case PT_BINARY: {
            const SBinary& b = *static_cast<const SBinary*>(p);
            U32(b.cb);
            Raw(b.lpb, b.cb);
            return;
        }
        case PT_CLSID: {
            // A null GUID pointer is written as 16 zero bytes.
            const GUID* g = *static_cast<GUID* const*>(p);
            GUID zero{};
            Raw(g ? g : &zero, 16);
            return;
        }
        // Fixed types copy the leading FixedSize bytes of the union, for example 4 bytes for
        // PT_LONG.
        default: Raw(p, FixedSize(base));
        }
    }

    void Value(const SPropValue& v)
    {
        ULONG type = PROP_TYPE(v.ulPropTag);
        ULONG base = type & ~MV_FLAG;
        if (!(type & MV_FLAG)) {
            // Scalars sit in the union itself; strings, binaries and GUIDs are pointed to.
            Element(base, &v.Value);
            return;
        }
        // A multi-value is written as a 32-bit count followed by each element in its scalar form.
        ULONG n = v.Value.MVi.cValues;
        U32(n);
        const char* items = reinterpret_cast<const char*>(v.Value.MVi.lpi);
        // Sets the step between array elements: pointers for strings, SBinary records for
        // binaries, and packed values for fixed types.
        size_t stride = base == PT_STRING8 || base == PT_UNICODE ? sizeof(void*)
                        : base == PT_BINARY                      ? sizeof(SBinary)
                                                                 : FixedSize(base);
        for (ULONG i = 0; i < n; ++i) {
            // A multi-valued GUID array holds the GUIDs themselves, not the pointers Element
            // expects, so the 16 bytes are copied directly.
            if (base == PT_CLSID)
                Raw(items + 16 * i, 16);
            else
                Element(base, items + stride * i);
        }
    }

    // Writes the property count, then the tag, attribute bits and value of each property, in the
    // order All returns them.
    void Bag(const CPropBag& bag)
    {
        auto all = bag.All();
        U32(static_cast<uint32_t>(all.size()));
        for (const SPropValue* v : all) {
            U32(v->ulPropTag);
            U32(bag.Attributes(v->ulPropTag));
            Value(*v);
        }
    }

    // Writes properties, nextRowId, the recipients (row id and bag each), nextAttachNum, then the
    // attachments. Each attachment is its number, its bag and a 0/1 flag; when the flag is 1, the
    // embedded message follows in this same layout. The decoder checks every row id and attachment
    // number against the stored counters.
    void Message(const MessageData& m)
    {
        Bag(m.props);
        U32(m.nextRowId);
        U32(static_cast<uint32_t>(m.recipients.size()));
        for (const auto& r : m.recipients) {
            U32(r.rowId);
            Bag(*r.props);
        }
        U32(m.nextAttachNum);
        U32(static_cast<uint32_t>(m.attachments.size()));
        for (auto& [num, a] : m.attachments) {
            U32(num);
            Bag(a->props);
            U8(a->embedded ? 1 : 0);
            if (a->embedded) Message(*a->embedded);
        }
    }
};

// Gathers the named identifiers (0x8000 and up) used anywhere in the tree, embedded messages
// included. The header then carries only those names, in ascending order.
void CollectNamed(const MessageData& m, std::set<ULONG>& ids)
{
    auto bag = [&](const CPropBag& b) {
        for (const SPropValue* v : b.All())
            if (PROP_ID(v->ulPropTag) >= CNamedPropMap::kFirstId) ids.insert(PROP_ID(v->ulPropTag));
    };
    bag(m.props);
    for (const auto& r : m.recipients)
        bag(*r.props);
    for (auto& [num, a] : m.attachments) {
        bag(a->props);
        if (a->embedded) CollectNamed(*a->embedded, ids);
    }
}

// ---- reading ---------------------------------------------------------------

class Reader {
public:
    // Reads from a borrowed buffer. Any read that asks for more bytes than are left fails without
    // moving, so callers must check every call.
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    size_t Left() const { return n_ - at_; }
    bool Raw(void* out, size_t n)
    {
        if (n > Left()) return false;
        if (n) std::memcpy(out, p_ + at_, n);
        at_ += n;
        return true;
    }
    bool U8(uint8_t& v) { return Raw(&v, 1); }
    bool U16(uint16_t& v) { return Raw(&v, 2); }
    bool U32(uint32_t& v) { return Raw(&v, 4); }
    bool U64(uint64_t& v) { return Raw(&v, 8); }
    // Returns a pointer into the buffer instead of a copy, or null when too few bytes are left.
    const uint8_t* Take(size_t n)
    {
        if (n > Left()) return nullptr;
        const uint8_t* p = p_ + at_;
        at_ += n;
        return p;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t at_ = 0;
};

class Decoder {
public:
    // remap takes stored named identifiers to the identifiers of the target map.
    Decoder(Reader& in, std::map<ULONG, ULONG> remap) : in_(in), remap_(std::move(remap)) {}

    HRESULT Message(MessageData& m, unsigned depth)
    {
        if (depth > kMaxDepth) return Corrupt("messages nested too deeply");
        HRESULT hr = Bag(m.props);
        if (TSRX_FAILED(hr)) return hr;
        uint32_t count = 0;
        if (!in_.U32(m.nextRowId) || !in_.U32(count)) return Corrupt("recipient count missing");
        // Each recipient needs at least 8 bytes (its row id and its bag's count), so a larger
        // count cannot be real. The check runs before anything is allocated.
        if (count > in_.Left() / 8) return Corrupt("recipient count exceeds the data");
        std::set<ULONG> rowIds;
        for (uint32_t i = 0; i < count; ++i) {
            MessageData::Recipient r;
            if (!in_.U32(r.rowId)) return Corrupt("recipient cut short");
            // Row ids must be unique and below the stored nextRowId.
            if (!rowIds.insert(r.rowId).second || r.rowId >= m.nextRowId)
                return Corrupt("recipient row id out of order");
            auto props = std::make_shared<CPropBag>();
            hr = Bag(*props);
            if (TSRX_FAILED(hr)) return hr;
            r.props = std::move(props);
            m.recipients.push_back(std::move(r));
        }
        if (!in_.U32(m.nextAttachNum) || !in_.U32(count))
            return Corrupt("attachment count missing");
        // Each attachment takes at least 9 bytes: its number, its bag count and the content flag.
        if (count > in_.Left() / 9) return Corrupt("attachment count exceeds the data");
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t num = 0;
            uint8_t embedded = 0;
            auto a = std::make_shared<AttachData>();
            if (!in_.U32(num)) return Corrupt("attachment cut short");
            // Attachment numbers must be unique and below nextAttachNum.
            if (num >= m.nextAttachNum || m.attachments.count(num))
                return Corrupt("attachment number out of order");
            hr = Bag(a->props);
            if (TSRX_FAILED(hr)) return hr;
            if (!in_.U8(embedded) || embedded > 1)
                return Corrupt("attachment content flag damaged");
            if (embedded) {
                // The embedded message shares the parent's named-property map and tree lock.
                auto content = std::make_shared<MessageData>(m.names, m.lock);
                hr = Message(*content, depth + 1);
                if (TSRX_FAILED(hr)) return hr;
                a->embedded = std::move(content);
            }
            m.attachments.emplace(num, std::move(a));
        }
        return S_OK;
    }

private:
    static HRESULT Corrupt(const char* what)
    {
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA, std::string("message data damaged: ") + what);
    }

    HRESULT Bag(CPropBag& bag)
    {
        uint32_t count = 0;
        if (!in_.U32(count)) return Corrupt("property count missing");
        // Each property needs at least 8 bytes for its tag and attributes.
        if (count > in_.Left() / 8) return Corrupt("property count exceeds the data");
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t tag = 0, attributes = 0;
            if (!in_.U32(tag) || !in_.U32(attributes)) return Corrupt("property cut short");
            ULONG type = PROP_TYPE(tag), id = PROP_ID(tag);
            // Refuses identifier 0, any type bits beyond the multi-value flag and the 12-bit base,
            // base types the codec cannot carry, and multi-valued PT_ERROR.
            if (id == 0 || (type & ~(MV_FLAG | 0xFFF)) || !KnownBase(type & ~MV_FLAG) ||
                (type & MV_FLAG && (type & ~MV_FLAG) == PT_ERROR))
                return Corrupt("unknown property type");
            if (id >= CNamedPropMap::kFirstId) {
                auto it = remap_.find(id);
                if (it == remap_.end()) return Corrupt("named property without a name");
                // The type is kept and only the identifier is translated. For example, a stored
                // 0x8003 whose name the target map holds as 0x8010 is put as 0x8010.
                tag = PROP_TAG(type, it->second);
            }
            // A second entry for an identifier already in the bag fails the decode.
            if (bag.Find(CHANGE_PROP_TYPE(tag, PT_UNSPECIFIED)))
                return Corrupt("property stored twice");
            HRESULT hr = Value(tag, bag);
            if (TSRX_FAILED(hr)) return hr;
            // Only the mandatory, readable and writeable bits of the stored attributes are kept.
            bag.SetAttributes(
                tag, attributes & (PROPATTR_MANDATORY | PROPATTR_READABLE | PROPATTR_WRITEABLE));
        }
        return S_OK;
    }

    // Reads one element of base type into storage kept alive by the holders.
    bool Element(ULONG base, PV& into, std::string& narrow, std::u16string& wide,
                 std::string& bytes, GUID& guid)
    {
        uint32_t n = 0;
        switch (base) {
        case PT_STRING8: {
            if (!in_.U32(n)) return false;
            const uint8_t* p = in_.Take(n);
            // Stored strings carry no terminator, and the encoder measures them with strlen. A
            // zero byte inside a string therefore counts as damage. The std::string holder
            // supplies the terminator.
            if (!p || std::memchr(p, 0, n)) return false;
            narrow.assign(reinterpret_cast<const char*>(p), n);
            into.lpszA = narrow.data();
            return true;
        }
        case PT_UNICODE: {
            // n counts UTF-16 units and is checked against half the bytes left before the resize.
            if (!in_.U32(n) || n > in_.Left() / 2) return false;
            wide.resize(n);
            if (!in_.Raw(wide.data(), 2 * size_t(n))) return false;
            if (wide.find(char16_t(0)) != std::u16string::npos) return false;
            into.lpszW = wide.data();
            return true;
        }
        case PT_BINARY: {
            if (!in_.U32(n)) return false;
            const uint8_t* p = in_.Take(n);
            if (!p) return false;
            bytes.assign(reinterpret_cast<const char*>(p), n);
            into.bin = SBinary{n, reinterpret_cast<BYTE*>(bytes.data())};
            return true;
        }
        case PT_CLSID:
            if (!in_.Raw(&guid, 16)) return false;
            into.lpguid = &guid;
            return true;
        // Fixed types fill the leading bytes of the union, the same way Writer wrote them.
        default: return in_.Raw(&into, FixedSize(base));
        }
    }

    HRESULT Value(ULONG tag, CPropBag& bag)
    {
        ULONG type = PROP_TYPE(tag), base = type & ~MV_FLAG;
        SPropValue v{tag, 0, {}};
        if (!(type & MV_FLAG)) {
            std::string narrow, bytes;
            std::u16string wide;
            GUID guid{};
            if (!Element(base, v.Value, narrow, wide, bytes, guid))
                return Corrupt("property value cut short");
            return bag.Put(v);
        }
        uint32_t n = 0;
        // Each element takes at least its fixed width, or 4 bytes for a length prefix. For
        // example, 10 PT_I8 values need 80 bytes left.
        size_t least = FixedSize(base) ? FixedSize(base) : 4;
        if (!in_.U32(n) || n > in_.Left() / least) return Corrupt("value count exceeds the data");
        // These holders live until Put, so the pointers that Element stores in items stay valid.
        std::vector<std::string> narrows(n), bytes(n);
        std::vector<std::u16string> wides(n);
        std::vector<GUID> guids(n);
        std::vector<PV> items(n);
        for (uint32_t i = 0; i < n; ++i)
            if (!Element(base, items[i], narrows[i], wides[i], bytes[i], guids[i]))
                return Corrupt("value cut short");
        // Arrays in the layout of the value's type.
        std::vector<char> array(
            std::max<size_t>(1, n * std::max<size_t>(FixedSize(base), sizeof(SBinary))));
        // array holds n elements of the larger of the fixed width and SBinary, and at least one
        // byte, so its data pointer is valid even when n is 0.
        for (uint32_t i = 0; i < n; ++i) {
            switch (base) {
            case PT_STRING8: reinterpret_cast<LPSTR*>(array.data())[i] = items[i].lpszA; break;
            case PT_UNICODE: reinterpret_cast<LPWSTR*>(array.data())[i] = items[i].lpszW; break;
            case PT_BINARY: reinterpret_cast<SBinary*>(array.data())[i] = items[i].bin; break;
            case PT_CLSID: reinterpret_cast<GUID*>(array.data())[i] = guids[i]; break;
            // Fixed types are packed at their own width; for example, element 2 of PT_LONG lands
            // at offset 8.
            default: std::memcpy(array.data() + i * FixedSize(base), &items[i], FixedSize(base));
            }
        }
        v.Value.MVi.cValues = n;
        // Whatever the base type, the array is reached through MVi, the short-array member.
        v.Value.MVi.lpi = reinterpret_cast<short*>(array.data());
        return bag.Put(v);
    }

    Reader& in_;
    std::map<ULONG, ULONG> remap_;
};

}  // namespace

// Writes a 24-byte header (magic, version, a zero reserved word, a 64-bit length), then the name
// table, then the tree.
HRESULT EncodeMessage(const MessageData& message, std::string& bytes)
{
    std::set<ULONG> ids;
    CollectNamed(message, ids);
    Writer w;
    w.Raw(kMagic, 8);
    w.U16(kVersion);
    w.U16(0);
    w.U64(0);  // the total length, filled in below
    w.U32(static_cast<uint32_t>(ids.size()));
    for (ULONG id : ids) {
        NamedProp name;
        // A named identifier in use with no name in the message's map cannot be encoded, so the
        // whole call fails.
        if (!message.names->NameOf(id, name))
            return TSRX_FAIL(MAPI_E_CALL_FAILED, "named property lost its name");
        // Each name is written as a 16-bit id, a 16-byte GUID and a kind byte, followed by either
        // the LID or a UTF-16 length and its units.
        w.U16(static_cast<uint16_t>(id));
        w.Raw(&name.guid, 16);
        w.U8(static_cast<uint8_t>(name.kind));
        if (name.kind == MNID_ID) {
            w.U32(static_cast<uint32_t>(name.lid));
        } else {
            w.U32(static_cast<uint32_t>(name.name.size()));
            w.Raw(name.name.data(), 2 * name.name.size());
        }
    }
    w.Message(message);
    uint64_t total = w.out.size();
    // The length sits at offset 12, after the 8-byte magic and two 16-bit fields; a 300-byte
    // result stores 300 there.
    std::memcpy(w.out.data() + 12, &total, 8);
    bytes = std::move(w.out);
    return S_OK;
}

HRESULT DecodeMessage(const void* data, size_t size, std::shared_ptr<CNamedPropMap> names,
                      std::shared_ptr<MessageData>& message)
{
    auto corrupt = [](const char* what) {
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA, std::string("message data damaged: ") + what);
    };
    // A null buffer is accepted only with size 0, and that then fails as too short to hold the
    // magic.
    if (!data && size) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    Reader in(static_cast<const uint8_t*>(data), size);
    char magic[8];
    uint16_t version = 0, reserved = 0;
    uint64_t total = 0;
    if (!in.Raw(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return corrupt("not a message");
    if (!in.U16(version) || !in.U16(reserved) || !in.U64(total)) return corrupt("header cut short");
    if (version != kVersion) return TSRX_FAIL(MAPI_E_VERSION, "message data of an unknown version");
    // The stored length must equal the buffer size exactly.
    if (total != size) return corrupt("length does not match");
    auto result = std::make_shared<MessageData>(std::move(names));
    uint32_t count = 0;
    // Each name entry takes at least 23 bytes: 2 for the id, 16 for the GUID, 1 for the kind and 4
    // for the value.
    if (!in.U32(count) || count > in.Left() / 23) return corrupt("named property count");
    // Names are read first and mapped only when the whole list is sound,
    // so damaged data adds nothing to the store's map.
    std::vector<std::pair<ULONG, NamedProp>> entries;
    std::set<ULONG> seen;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t id = 0;
        uint8_t kind = 0;
        NamedProp name;
        if (!in.U16(id) || !in.Raw(&name.guid, 16) || !in.U8(kind))
            return corrupt("named property cut short");
        // Identifiers must lie in the named range and appear only once.
        if (id < CNamedPropMap::kFirstId || id > CNamedPropMap::kLastId || !seen.insert(id).second)
            return corrupt("named property identifier");
        name.kind = kind;
        uint32_t value = 0;
        if (!in.U32(value)) return corrupt("named property cut short");
        if (kind == MNID_ID) {
            name.lid = static_cast<LONG>(value);
        } else if (kind == MNID_STRING) {
            if (value > in.Left() / 2) return corrupt("named property name");
            name.name.resize(value);
            if (!in.Raw(name.name.data(), 2 * size_t(value))) return corrupt("named property name");
        } else {
            return corrupt("named property kind");
        }
        entries.emplace_back(id, std::move(name));
    }
    std::map<ULONG, ULONG> remap;
    for (auto& [id, name] : entries) {
        ULONG mapped = 0;
        // Names the target map does not know are created there, so local identifiers can differ
        // from the stored ones.
        HRESULT hr = result->names->IdOf(name, true, mapped);
        if (TSRX_FAILED(hr)) return hr;
        remap[id] = mapped;
    }
    Decoder decoder(in, std::move(remap));
    HRESULT hr = decoder.Message(*result, 0);
    if (TSRX_FAILED(hr)) return hr;
    // Any bytes left after a complete tree count as damage.
    if (in.Left()) return corrupt("bytes after the message");
    // message is set only when the whole decode succeeds.
    message = std::move(result);
    return S_OK;
}

}  // namespace tsrx::host
