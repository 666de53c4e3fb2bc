// Messages built in memory from the JSON the message inspector prints, for
// the convert verbs that read it.
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/DateText.h"
#include "core/ErrorText.h"
#include "core/Hex.h"
#include "core/TzParser.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/PropCollection.h"
#include "platform/Files.h"
#include "platform/Guid.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/Json.h"
#include "tools/tsrx/MessageFromJson.h"

namespace tsrx::tool {

namespace {

// A message built back from the inspector's JSON.
class JsonMessageBuilder {
public:
    // Shared by every message one PrintFromInspectorJson call builds; the total is reported on
    // stderr after the output.
    size_t lost = 0;  // values the JSON does not hold whole

    // All values are collected first and then set with one SetProps call; per-property problems
    // are not requested.
    HRESULT Fill(IMAPIProp* object, const Json& props)
    {
        mmconv::PropCollection values;
        for (size_t i = 0; i < props.names.size(); ++i)
            Add(object, props.names[i], props.items[i], values);
        auto live = values.Live();
        return object->SetProps(static_cast<ULONG>(live.size()), live.data(), nullptr);
    }

    // Properties go first, then recipients and attachments. Recipient and attachment failures are
    // not returned, so only a SetProps or SaveChanges failure fails the message.
    HRESULT FillMessage(IMessage* message, const Json& node)
    {
        const Json* props = Member(node, "properties");
        HRESULT hr = props ? Fill(message, *props) : S_OK;
        if (TSRX_FAILED(hr)) return hr;
        if (const Json* recipients = Member(node, "recipients"))
            for (const Json& row : recipients->items)
                AddRecipient(message, row);
        if (const Json* attachments = Member(node, "attachments"))
            for (const Json& attachment : attachments->items)
                AddAttachment(message, attachment);
        return message->SaveChanges(KEEP_OPEN_READWRITE);
    }

private:
    static const Json* Member(const Json& node, std::string_view name)
    {
        for (size_t i = 0; i < node.names.size(); ++i)
            if (node.names[i] == name) return &node.items[i];
        return nullptr;
    }

    // The map's keys drop the first three characters of each stringized name in MapiTags.def; an
    // unknown name gives PR_NULL, which Add skips.
    static ULONG KnownTag(const std::string& name)
    {
        static const std::map<std::string, ULONG> tags = {
#define TSRX_TAG(name, value) {&#name[3], value},
#include "mapi/boundary/MapiTags.def"
#undef TSRX_TAG
        };
        const auto found = tags.find(name);
        if (found == tags.end()) return PR_NULL;
        // The JSON's texts are UTF-8, so they are set as Unicode whatever the name's usual type.
        if (PROP_TYPE(found->second) == PT_STRING8)
            return CHANGE_PROP_TYPE(found->second, PT_UNICODE);
        if (PROP_TYPE(found->second) == PT_MV_STRING8)
            return CHANGE_PROP_TYPE(found->second, PT_MV_UNICODE);
        return found->second;
    }

    static bool LooksLikeDate(const std::string& text)
    {
        // Matches exactly the inspector's YYYYMMDDTHHMMSSZ shape, eight digits, T, six digits, Z.
        static const std::regex date(R"(^\d{8}T\d{6}Z$)");
        return std::regex_search(text, date);
    }

    // The tag of an inspector name: a MAPI name, a hexadecimal tag, or a
    // named property as {set}:name or {set}:0xLID, typed by its value.
    static ULONG TagOf(IMAPIProp* object, const std::string& name, const Json& value)
    {
        // "0x" plus eight hex digits is taken as the whole tag, type included, so no type is
        // inferred from the value.
        if (name.starts_with("0x") && name.size() == 10)
            return std::strtoul(name.c_str(), nullptr, 16);
        if (!name.starts_with("{")) return KnownTag(name);
        const size_t colon = name.find("}:");
        GUID set{};
        // A braced GUID is 38 characters, so "}:" must start at index 37; any other layout gives
        // PR_NULL.
        if (colon != 37 || !platform::GuidFromString(name.substr(0, 38), set)) return PR_NULL;
        ULONG type = PT_UNICODE;
        // Bool becomes PT_BOOLEAN, a number with a fraction PT_DOUBLE and otherwise PT_LONG, and a
        // date-shaped string PT_SYSTIME. An array whose first item is a number becomes PT_MV_LONG,
        // and any other array, empty ones included, PT_MV_UNICODE.
        if (value.kind == Json::Bool)
            type = PT_BOOLEAN;
        else if (value.kind == Json::Number)
            type = value.fraction ? PT_DOUBLE : PT_LONG;
        else if (value.kind == Json::String && LooksLikeDate(value.text))
            type = PT_SYSTIME;
        else if (value.kind == Json::Array)
            type = !value.items.empty() && value.items[0].kind == Json::Number ? PT_MV_LONG
                                                                               : PT_MV_UNICODE;
        const std::string id = name.substr(colon + 2);
        // After "}:", a "0x" prefix means a hex numeric id; anything else is a string name.
        if (id.starts_with("0x"))
            return mmconv::NamedIdTag(
                object, set, static_cast<LONG>(std::strtol(id.c_str(), nullptr, 16)), type, true);
        return mmconv::NamedStringTag(object, set, id, type, true);
    }

    void Add(IMAPIProp* object, const std::string& name, const Json& value,
             mmconv::PropCollection& values)
    {
        // Matches the inspector's shortened forms, "N bytes" with or without angle brackets, or
        // text ending in "... (N bytes)"; these are counted as lost, not set.
        static const std::regex cut(R"(^<?\d+ bytes>?$|\.\.\. \(\d+ bytes\)$)");
        if (value.kind == Json::String && std::regex_search(value.text, cut)) {
            ++lost;
            return;
        }
        const ULONG tag = TagOf(object, name, value);
        // Object type, row id and attachment number are never set from the JSON.
        if (tag == PR_NULL || PROP_ID(tag) == PROP_ID(PR_OBJECT_TYPE) ||
            PROP_ID(tag) == PROP_ID(PR_ROWID) || PROP_ID(tag) == PROP_ID(PR_ATTACH_NUM))
            return;
        std::string bytes;
        switch (PROP_TYPE(tag)) {
        case PT_LONG: values.Long(tag, static_cast<LONG>(value.number)); break;
        case PT_BOOLEAN: values.Bool(tag, value.flag); break;
        case PT_DOUBLE: {
            SPropValue number{tag, 0, {}};
            number.Value.dbl = value.real;
            values.Add(number);
            break;
        }
        case PT_SYSTIME: {
            // The whole FILETIME range: a birthday before 1970 or a date
            // after 2106 is as good a time as any.
            // The inspector's form, read here rather than by the 32-bit
            // date reader, which moves years before 1970.
            DateFields f;
            char zone = 0;
            // All seven fields must be read, the zone must be 'Z', and the year must be at least
            // 1601, where FILETIME starts; otherwise the value is counted as lost.
            if (std::sscanf(value.text.c_str(), "%4d%2d%2dT%2d%2d%2d%c", &f.year, &f.month, &f.day,
                            &f.hour, &f.minute, &f.second, &zone) != 7 ||
                zone != 'Z' || !FieldsValid(f) || f.year < 1601) {
                ++lost;
                break;
            }
            values.Time(tag, FileTimeFromUnixSeconds(SecondsFromFields(f)));
            break;
        }
        case PT_STRING8: values.String8(tag, value.text); break;
        case PT_UNICODE: values.Unicode(tag, value.text); break;
        case PT_BINARY:
            // Text that is not valid hex is counted as lost rather than set.
            if (host::HexToBytes(value.text, bytes))
                values.Binary(tag, bytes);
            else
                ++lost;
            break;
        case PT_MV_LONG: {
            std::vector<LONG> list;
            for (const Json& item : value.items)
                list.push_back(static_cast<LONG>(item.number));
            values.MultiLong(tag, list);
            break;
        }
        case PT_MV_STRING8:
        case PT_MV_UNICODE: {
            std::vector<std::string> list;
            for (const Json& item : value.items)
                list.push_back(item.text);
            if (PROP_TYPE(tag) == PT_MV_UNICODE)
                values.MultiUnicode(tag, list);
            else
                values.MultiString8(tag, list);
            break;
        }
        // Any other property type cannot be rebuilt from the JSON and is counted as lost.
        default: ++lost;
        }
    }

    void AddRecipient(IMessage* message, const Json& row)
    {
        mmconv::PropCollection values;
        for (size_t i = 0; i < row.names.size(); ++i)
            Add(message, row.names[i], row.items[i], values);
        auto live = values.Live();
        // One ADRLIST header plus exactly one ADRENTRY, so each JSON row adds one recipient.
        const ULONG size = static_cast<ULONG>(offsetof(ADRLIST, aEntries) + sizeof(ADRENTRY));
        LPADRLIST list = nullptr;
        if (TSRX_FAILED(MAPIAllocateBuffer(size, reinterpret_cast<void**>(&list)))) return;
        // Zeroing leaves cEntries 0 and rgPropVals null, so FreePadrlist frees only the list when
        // the duplicate fails.
        std::memset(list, 0, size);
        if (SUCCEEDED(ScDupPropset(static_cast<int>(live.size()), live.data(), MAPIAllocateBuffer,
                                   &list->aEntries[0].rgPropVals))) {
            list->cEntries = 1;
            list->aEntries[0].cValues = static_cast<ULONG>(live.size());
            TSRX_FAILED(message->ModifyRecipients(MODRECIP_ADD, list));
        }
        FreePadrlist(list);
    }

    void AddAttachment(IMessage* message, const Json& node)
    {
        host::ComPtr<IAttach> attach;
        ULONG number = 0;
        // A failed CreateAttach drops the whole attachment, including any embedded message.
        if (TSRX_FAILED(message->CreateAttach(nullptr, 0, &number, attach.Out()))) return;
        if (const Json* props = Member(node, "properties")) Fill(attach.Get(), *props);
        if (const Json* inner = Member(node, "message")) {
            host::ComPtr<IMessage> embedded;
            // The embedded message is filled and saved by FillMessage before the attachment itself
            // is saved.
            if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0,
                                               MAPI_CREATE | MAPI_MODIFY,
                                               reinterpret_cast<LPUNKNOWN*>(embedded.Out()))))
                FillMessage(embedded.Get(), *inner);
        }
        TSRX_FAILED(attach->SaveChanges(0));
    }
};

}  // namespace

// A root object gives one message and an array gives one per element. Output is printed only after
// every message is built and written. madeBy names the verb whose --json output the file should
// be.
int PrintFromInspectorJson(const std::string& path, const char* madeBy,
                           const std::function<HRESULT(IMessage*, std::string&)>& write)
{
    std::string text;
    if (TSRX_FAILED(platform::ReadWholeFile(path, text))) return Failure("cannot read " + path);
    Json root;
    if (!ReadJson(text, root) || (root.kind != Json::Object && root.kind != Json::Array))
        return Failure(path + ": not the JSON that 'convert " + madeBy + " --json' prints");
    // Wraps an object root so the single loop handles both an object and an array.
    const std::vector<Json> single{root};
    JsonMessageBuilder builder;
    std::string out;
    for (const Json& node : root.kind == Json::Array ? root.items : single) {
        host::ComPtr<IMessage> message;
        HRESULT hr = host::CreateMemoryMessage(nullptr, message.Out());
        if (SUCCEEDED(hr)) hr = builder.FillMessage(message.Get(), node);
        if (SUCCEEDED(hr)) hr = write(message.Get(), out);
        if (TSRX_FAILED(hr)) return Failure(path + ": " + ErrorText());
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (builder.lost)
        std::fprintf(stderr, "tsrx: %zu values were not in the JSON whole and are left out\n",
                     builder.lost);
    return kExitOk;
}

// For each named property, reads its Unicode value and, if it decodes as hex, sets the bytes under
// the same named id as PT_BINARY. All changes go in one SetProps call, made only when at least one
// value decoded.
void RetypeHexBinaries(IMessage* message, std::initializer_list<mmconv::NamedProp> props)
{
    mmconv::PropCollection values;
    for (const mmconv::NamedProp& prop : props) {
        const ULONG text = mmconv::NamedIdTag(message, *prop.set, prop.lid, PT_UNICODE);
        std::string bytes;
        if (const auto hex = mmconv::ReadText(message, text); hex && HexDecode(*hex, bytes))
            values.Binary(CHANGE_PROP_TYPE(text, PT_BINARY), bytes);
    }
    auto live = values.Live();
    if (!live.empty())
        TSRX_FAILED(message->SetProps(static_cast<ULONG>(live.size()), live.data(), nullptr));
}

}  // namespace tsrx::tool
