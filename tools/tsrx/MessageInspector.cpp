/*
 * Turns a MAPI message into a tree and prints it as indented text or JSON. Inspect reads the
 * message's properties, its recipient rows and each attachment into Node values of name/value
 * Fields, recursing into any attachment that opens as an embedded message. Value renders each
 * property as a string and marks whether it is text. Text and NodeJson then walk the same tree, so
 * both outputs carry the same fields. Long values are shortened unless the caller asks for them
 * whole.
 */
#include "tools/tsrx/MessageInspector.h"

#include "tools/tsrx/Json.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/DateText.h"
#include "core/Unicode.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropDump.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/TableData.h"

namespace tsrx::tool {

namespace {

using host::ComPtr;

// Long values are cut so a body or a file does not flood the output.
constexpr size_t kMaxShown = 2048;

// One rendered property. text is true for values JSON must quote; false values (numbers, booleans
// and prebuilt arrays) are inserted as they stand.
struct Field {
    std::string name;
    std::string value;
    bool text = false;  // a string value (quoted in JSON)
};

// One message or attachment: its properties, a field list per recipient row, its child attachments
// and, for an attachment, the embedded message Inspect managed to open.
struct Node {
    std::vector<Field> props;
    std::vector<std::vector<Field>> recipients;
    std::vector<Node> attachments;
    std::vector<Node> embedded;  // none or one
};

std::string GuidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// Returns value in hexadecimal, zero-padded to at least digits digits; for example Hex(0x1F, 4)
// gives "0x001F".
std::string Hex(ULONG value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// Cuts long text to the prefix Utf8PrefixLength allows within kMaxShown bytes and appends the
// original size; a 5000-byte body becomes its prefix plus "... (5000 bytes)". Passing whole skips
// the cut.
std::string Cut(std::string text, bool whole = false)
{
    if (whole || text.size() <= kMaxShown) return text;
    const size_t size = text.size();
    text.resize(Utf8PrefixLength(text, kMaxShown));
    return text + "... (" + std::to_string(size) + " bytes)";
}

// Returns a nameless Field for error values, so callers drop properties that could not be read.
Field Value(const std::string& name, const SPropValue& value, bool whole = false)
{
    Field field{name, {}, false};
    switch (PROP_TYPE(value.ulPropTag)) {
    case PT_LONG: field.value = std::to_string(value.Value.l); break;
    case PT_BOOLEAN: field.value = value.Value.b ? "true" : "false"; break;
    case PT_DOUBLE: {
        // Fifteen digits: as many as every double keeps, so 0.4 stays 0.4.
        char text[32];
        std::snprintf(text, sizeof text, "%.15g", value.Value.dbl);
        field.value = text;
        break;
    }
    case PT_I8: field.value = std::to_string(value.Value.li.QuadPart); break;
    case PT_SYSTIME: {
        // FILETIME counts 100-nanosecond ticks from 1601. Dividing by 10,000,000 gives seconds,
        // and subtracting 11644473600 seconds, the span from 1601 to 1970, turns that into a Unix
        // time.
        const uint64_t ft = static_cast<uint64_t>(value.Value.ft.dwHighDateTime) << 32 |
                            value.Value.ft.dwLowDateTime;
        const int64_t seconds = static_cast<int64_t>(ft / 10000000ULL) - 11644473600LL;
        field.value = FormatIsoDate(seconds, true);
        field.text = true;
        break;
    }
    case PT_STRING8:
        field.value = Cut(value.Value.lpszA ? value.Value.lpszA : "", whole);
        field.text = true;
        break;
    case PT_UNICODE:
        field.value = Cut(value.Value.lpszW ? Utf16ToUtf8(value.Value.lpszW) : "", whole);
        field.text = true;
        break;
    case PT_BINARY:
        // Values of up to 64 bytes print as hex. Larger ones show only their size unless whole is
        // set, so a 100-byte value prints "<100 bytes>".
        field.value = value.Value.bin.cb > 64 && !whole
                          ? "<" + std::to_string(value.Value.bin.cb) + " bytes>"
                          : host::HexString(value.Value.bin.lpb, value.Value.bin.cb);
        field.text = true;
        break;
    case PT_MV_STRING8:
    case PT_MV_UNICODE: {
        const bool wide = PROP_TYPE(value.ulPropTag) == PT_MV_UNICODE;
        const ULONG count = wide ? value.Value.MVszW.cValues : value.Value.MVszA.cValues;
        // The array is built as finished JSON text with quotes and backslashes escaped, so text
        // stays false and JsonFields inserts it raw. Each item is cut even when whole is set.
        field.value = "[";
        for (ULONG i = 0; i < count; ++i) {
            std::string item =
                wide ? Utf16ToUtf8(value.Value.MVszW.lppszW[i]) : value.Value.MVszA.lppszA[i];
            std::string quoted = "\"";
            for (char c : Cut(item))
                quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
            field.value += (i ? ", " : "") + quoted + "\"";
        }
        field.value += "]";
        break;
    }
    case PT_MV_LONG:
        field.value = "[";
        for (ULONG i = 0; i < value.Value.MVl.cValues; ++i)
            field.value += (i ? ", " : "") + std::to_string(value.Value.MVl.lpl[i]);
        field.value += "]";
        break;
    // Error values give a nameless field, which Props and Inspect skip.
    case PT_ERROR: return {};
    default:
        // Quoted, so that the JSON form stays JSON.
        field.value = "(type " + Hex(PROP_TYPE(value.ulPropTag), 4) + ")";
        field.text = true;
        break;
    }
    return field;
}

// Named properties by set and name or LID; the rest by their MAPI name.
std::string NameOf(IMAPIProp* object, ULONG tag)
{
    // IDs below 0x8000 are fixed tags with known names; only IDs from 0x8000 up are named
    // properties, which must be looked up on the object.
    if (PROP_ID(tag) < 0x8000) return host::TagName(tag);
    LPSPropTagArray tags = nullptr;
    if (TSRX_FAILED(host::NewTagArray({tag}, &tags))) return host::TagName(tag);
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    // The result is "{GUID}:Name" for a string name or "{GUID}:0xLLLL" for a numeric ID. The plain
    // tag name is kept when the lookup fails or yields anything but exactly one name.
    std::string out = host::TagName(tag);
    if (SUCCEEDED(object->GetNamesFromIDs(&tags, nullptr, 0, &count, &names)) && names &&
        count == 1 && names[0]) {
        const MAPINAMEID& name = *names[0];
        out = GuidText(*name.lpguid) + ":";
        if (name.ulKind == MNID_STRING)
            out += Utf16ToUtf8(name.Kind.lpwstrName);
        else
            out += Hex(static_cast<ULONG>(name.Kind.lID), 4);
    }
    // names is freed only when it was set, while tags is always freed, since NewTagArray succeeded
    // to reach this point.
    if (names) MAPIFreeBuffer(names);
    MAPIFreeBuffer(tags);
    return out;
}

std::vector<Field> Props(IMAPIProp* object, bool whole)
{
    std::vector<Field> out;
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // A null tag array asks GetProps for every property; a failure yields no fields at all.
    if (TSRX_FAILED(object->GetProps(nullptr, 0, &count, &values)) || !values) return out;
    std::vector<ULONG> seen;
    for (ULONG i = 0; i < count; ++i) {
        // A computed property may also be stored; one line each.
        if (std::find(seen.begin(), seen.end(), values[i].ulPropTag) != seen.end()) continue;
        seen.push_back(values[i].ulPropTag);
        // The attachment data is summarised as its size even when whole is set, so the JSON never
        // carries attachment contents.
        if (values[i].ulPropTag == 0x37010102) {  // attachment data: its size only
            out.push_back(
                {"ATTACH_DATA_BIN", std::to_string(values[i].Value.bin.cb) + " bytes", true});
            continue;
        }
        Field field = Value(NameOf(object, values[i].ulPropTag), values[i], whole);
        if (!field.name.empty()) out.push_back(std::move(field));
    }
    MAPIFreeBuffer(values);
    return out;
}

// Returns all rows of table, or null when the table is null or the query fails; the caller frees a
// non-null result with FreeProws.
LPSRowSet AllRows(IMAPITable* table)
{
    LPSRowSet rows = nullptr;
    if (table && TSRX_FAILED(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows)))
        rows = nullptr;
    return rows;
}

// Parts that cannot be opened are left out silently rather than failing the inspection: a missing
// table, an attachment row without a number, or a failed OpenAttach.
Node Inspect(IMessage* message, bool whole = false)
{
    Node node;
    node.props = Props(message, whole);
    ComPtr<IMAPITable> recipients;
    if (SUCCEEDED(message->GetRecipientTable(0, recipients.Out())))
        if (LPSRowSet rows = AllRows(recipients.Get())) {
            for (ULONG r = 0; r < rows->cRows; ++r) {
                std::vector<Field> row;
                for (ULONG c = 0; c < rows->aRow[r].cValues; ++c) {
                    // Recipient columns are named with TagName directly, so named properties here
                    // appear by tag rather than by set and name.
                    Field field = Value(host::TagName(rows->aRow[r].lpProps[c].ulPropTag),
                                        rows->aRow[r].lpProps[c], whole);
                    if (!field.name.empty()) row.push_back(std::move(field));
                }
                node.recipients.push_back(std::move(row));
            }
            FreeProws(rows);
        }
    ComPtr<IMAPITable> attachments;
    if (SUCCEEDED(message->GetAttachmentTable(0, attachments.Out())))
        if (LPSRowSet rows = AllRows(attachments.Get())) {
            for (ULONG r = 0; r < rows->cRows; ++r) {
                // Attachment rows lacking this property cannot be opened and are skipped.
                const SPropValue* number =
                    PpropFindProp(rows->aRow[r].lpProps, rows->aRow[r].cValues, 0x0E210003);
                ComPtr<IAttach> attach;
                if (!number ||
                    TSRX_FAILED(message->OpenAttach(number->Value.ul, nullptr, 0, attach.Out())))
                    continue;
                Node child;
                child.props = Props(attach.Get(), whole);
                ComPtr<IMessage> embedded;
                // Only an attachment whose property opens as an IMessage gets an embedded node.
                // Inspect recurses with the same whole setting, so nested messages appear at any
                // depth.
                if (SUCCEEDED(attach->OpenProperty(0x3701000D, &IID_IMessage, 0, 0,
                                                   reinterpret_cast<LPUNKNOWN*>(embedded.Out()))))
                    child.embedded.push_back(Inspect(embedded.Get(), whole));
                node.attachments.push_back(std::move(child));
            }
            FreeProws(rows);
        }
    return node;
}

// Appends node to out with indent before each line; each nesting level (recipient fields,
// attachment, embedded message) adds two spaces.
void Text(const Node& node, const std::string& indent, std::string& out)
{
    for (const Field& field : node.props)
        out += indent + field.name + ": " + field.value + "\n";
    for (size_t i = 0; i < node.recipients.size(); ++i) {
        out += indent + "recipient " + std::to_string(i) + ":\n";
        for (const Field& field : node.recipients[i])
            out += indent + "  " + field.name + ": " + field.value + "\n";
    }
    for (size_t i = 0; i < node.attachments.size(); ++i) {
        out += indent + "attachment " + std::to_string(i) + ":\n";
        Text(node.attachments[i], indent + "  ", out);
    }
    for (const Node& embedded : node.embedded) {
        out += indent + "embedded message:\n";
        Text(embedded, indent + "  ", out);
    }
}

// Renders the fields as one JSON object: text values go through JsonString and all others are
// emitted raw.
std::string JsonFields(const std::vector<Field>& fields)
{
    std::string out = "{";
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i ? ", " : "") + JsonString(fields[i].name) + ": " +
               (fields[i].text ? JsonString(fields[i].value) : fields[i].value);
    return out + "}";
}

// A message becomes an object with properties, a recipients array and an attachments array. Each
// attachment holds its properties and, when Inspect found one, a "message" key with the embedded
// message in the same shape.
std::string NodeJson(const Node& node)
{
    std::string out = "{\"properties\": " + JsonFields(node.props) + ", \"recipients\": [";
    for (size_t i = 0; i < node.recipients.size(); ++i)
        out += (i ? ", " : "") + JsonFields(node.recipients[i]);
    out += "], \"attachments\": [";
    for (size_t i = 0; i < node.attachments.size(); ++i) {
        const Node& attachment = node.attachments[i];
        out += std::string(i ? ", " : "") + "{\"properties\": " + JsonFields(attachment.props);
        if (!attachment.embedded.empty())
            out += ", \"message\": " + NodeJson(attachment.embedded.front());
        out += "}";
    }
    return out + "]}";
}

}  // namespace

// The text form never passes whole, so its long values are always shortened.
std::string InspectMessageText(IMessage* message)
{
    std::string out;
    Text(Inspect(message), "", out);
    return out;
}

// Returns a single JSON document followed by a newline.
std::string InspectMessageJson(IMessage* message, bool whole)
{
    return NodeJson(Inspect(message, whole)) + "\n";
}

}  // namespace tsrx::tool
