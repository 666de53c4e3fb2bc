// tsrx convert: a MIME message as the MAPI message it becomes, what a trip
// to MIME and back changes, the RTF of a compressed-RTF body, and a
// recurrence blob field by field.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/DateText.h"
#include "core/ErrorText.h"
#include "core/Unicode.h"
#include "mapi/Log.h"
#include "mapi/Version.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/CompressedRtf.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/MailClientSettings.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mapi/mmconv/PropCollection.h"
#include "platform/Files.h"
#include "platform/Guid.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/ConvertCalendar.h"
#include "tools/tsrx/ConvertRecur.h"
#include "tools/tsrx/ConvertTnef.h"
#include "tools/tsrx/Json.h"
#include "tools/tsrx/MessageFromJson.h"
#include "tools/tsrx/MessageInspector.h"

namespace tsrx::tool {

namespace {

int RunConvert(const Args& args);

const Command kConvert{
    "convert", "show what mail, TNEF, calendars, vCards, RTF or a recurrence blob convert to",
    "Usage: tsrx convert mime2mapi FILE.eml [--json]\n"
    "       tsrx convert mapi2mime FILE.json\n"
    "       tsrx convert roundtrip FILE.eml [--mime]\n"
    "       tsrx convert rtf FILE\n"
    "       tsrx convert recur [--json] BLOB-HEX\n"
    "       tsrx convert tnef FILE.dat [--json]\n"
    "       tsrx convert ical2mapi FILE.ics [--json]\n"
    "       tsrx convert mapi2ical FILE.json\n"
    "       tsrx convert vcf2mapi FILE.vcf [--json]\n"
    "       tsrx convert mapi2vcf FILE.json\n\n"
    "mime2mapi converts the message in FILE.eml into a MAPI message in memory and\n"
    "prints it as a MAPI inspector shows it: its properties by name with their\n"
    "values, named properties by property set and name or id, the recipients,\n"
    "the attachments with their sizes, and embedded messages nested inside\n"
    "their attachments. --json prints the same as one JSON object.\n\n"
    "mapi2mime reads a message in the JSON form that mime2mapi --json prints,\n"
    "builds it in memory and prints it as MIME. Values that form does not hold\n"
    "whole (binaries over 64 bytes, texts cut at 2048 bytes) are left out and\n"
    "counted on stderr.\n\n"
    "roundtrip converts FILE.eml into a MAPI message, writes that back as MIME,\n"
    "converts the result again and prints every property, recipient or\n"
    "attachment property that differs between the two MAPI messages: \"-\" for\n"
    "the first reading, \"+\" for the second. The raw header block, the search\n"
    "key and the stored RTF differ by design and are not compared. --mime also\n"
    "prints the MIME that was written. The exit status is 0 when nothing\n"
    "changed, 1 when something did or a conversion failed.\n\n"
    "rtf reads FILE as the stored form of an RTF body (PR_RTF_COMPRESSED,\n"
    "compressed or not), checks it and prints the RTF.\n\n"
    "recur reads a recurrence blob (the appointment recurrence pattern, as\n"
    "hexadecimal digits) and shows each field, the exceptions, the iCalendar\n"
    "lines the blob converts to and its first ten occurrences. Times are the\n"
    "item's local times. --json prints the same as one JSON object.\n\n"
    "tnef reads FILE.dat as a TNEF stream (winmail.dat) and prints the message\n"
    "inside as mime2mapi does: its properties, recipients and attachments.\n\n"
    "ical2mapi converts each event of FILE.ics (a series with its moved\n"
    "occurrences is one item) into a MAPI appointment or meeting message and\n"
    "prints it as mime2mapi does; --json prints every value whole, one JSON\n"
    "object per item in a JSON array.\n\n"
    "mapi2ical reads that JSON, builds the messages and prints each as an\n"
    "iCalendar object.\n\n"
    "vcf2mapi and mapi2vcf do the same for the first vCard of FILE.vcf and a\n"
    "MAPI contact.\n",
    RunConvert};
const CommandRegistrar kRegistrar(kConvert);

int MimeToMapiCommand(const std::string& path, bool json)
{
    IStream* raw = nullptr;
    HRESULT hr = OpenStreamOnFile(nullptr, nullptr, STGM_READ, path.c_str(), nullptr, &raw);
    if (TSRX_FAILED(hr)) return Failure("cannot open " + path);
    host::ComPtr<IStream> input = host::ComPtr<IStream>::Attach(raw);
    host::ComPtr<IMessage> message;
    hr = host::CreateMemoryMessage(nullptr, message.Out());
    if (SUCCEEDED(hr)) hr = mmconv::MimeToMapi(message.Get(), input.Get());
    if (TSRX_FAILED(hr)) return Failure("conversion failed: " + ErrorText());
    const std::string text =
        json ? InspectMessageJson(message.Get()) : InspectMessageText(message.Get());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

// Rendered as the user's mail client is set up to write.
mmconv::MapiToMimeOptions ClientOptions()
{
    mmconv::MapiToMimeOptions options;
    mmconv::ReadMailClientSettings(platform::CRegistry(platform::RegRoot::CurrentUser),
                                   GetClientVersion(), options);
    return options;
}

// A message built back from the inspector's JSON.
class JsonMessageBuilder {
public:
    size_t lost = 0;  // values the JSON does not hold whole

    HRESULT Fill(IMAPIProp* object, const Json& props)
    {
        mmconv::PropCollection values;
        for (size_t i = 0; i < props.names.size(); ++i)
            Add(object, props.names[i], props.items[i], values);
        auto live = values.Live();
        return object->SetProps(static_cast<ULONG>(live.size()), live.data(), nullptr);
    }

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
        static const std::regex date(R"(^\d{8}T\d{6}Z$)");
        return std::regex_search(text, date);
    }

    // The tag of an inspector name: a MAPI name, a hexadecimal tag, or a
    // named property as {set}:name or {set}:0xLID, typed by its value.
    static ULONG TagOf(IMAPIProp* object, const std::string& name, const Json& value)
    {
        if (name.starts_with("0x") && name.size() == 10)
            return std::strtoul(name.c_str(), nullptr, 16);
        if (!name.starts_with("{")) return KnownTag(name);
        const size_t colon = name.find("}:");
        GUID set{};
        if (colon != 37 || !platform::GuidFromString(name.substr(0, 38), set)) return PR_NULL;
        ULONG type = PT_UNICODE;
        if (value.kind == Json::Bool)
            type = PT_BOOLEAN;
        else if (value.kind == Json::Number)
            type = PT_LONG;
        else if (value.kind == Json::String && LooksLikeDate(value.text))
            type = PT_SYSTIME;
        else if (value.kind == Json::Array)
            type = !value.items.empty() && value.items[0].kind == Json::Number ? PT_MV_LONG
                                                                               : PT_MV_UNICODE;
        const std::string id = name.substr(colon + 2);
        if (id.starts_with("0x"))
            return mmconv::NamedIdTag(
                object, set, static_cast<LONG>(std::strtol(id.c_str(), nullptr, 16)), type, true);
        return mmconv::NamedStringTag(object, set, id, type, true);
    }

    void Add(IMAPIProp* object, const std::string& name, const Json& value,
             mmconv::PropCollection& values)
    {
        static const std::regex cut(R"(^<?\d+ bytes>?$|\.\.\. \(\d+ bytes\)$)");
        if (value.kind == Json::String && std::regex_search(value.text, cut)) {
            ++lost;
            return;
        }
        const ULONG tag = TagOf(object, name, value);
        if (tag == PR_NULL || PROP_ID(tag) == PROP_ID(PR_OBJECT_TYPE) ||
            PROP_ID(tag) == PROP_ID(PR_ROWID) || PROP_ID(tag) == PROP_ID(PR_ATTACH_NUM))
            return;
        std::string bytes;
        switch (PROP_TYPE(tag)) {
        case PT_LONG: values.Long(tag, static_cast<LONG>(value.number)); break;
        case PT_BOOLEAN: values.Bool(tag, value.flag); break;
        case PT_SYSTIME:
            values.Time(tag,
                        (static_cast<uint64_t>(ParseIsoDateSeconds(value.text)) + 11644473600ULL) *
                            10000000ULL);
            break;
        case PT_STRING8: values.String8(tag, value.text); break;
        case PT_UNICODE: values.Unicode(tag, value.text); break;
        case PT_BINARY:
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
        default: ++lost;
        }
    }

    void AddRecipient(IMessage* message, const Json& row)
    {
        mmconv::PropCollection values;
        for (size_t i = 0; i < row.names.size(); ++i)
            Add(message, row.names[i], row.items[i], values);
        auto live = values.Live();
        const ULONG size = static_cast<ULONG>(offsetof(ADRLIST, aEntries) + sizeof(ADRENTRY));
        LPADRLIST list = nullptr;
        if (TSRX_FAILED(MAPIAllocateBuffer(size, reinterpret_cast<void**>(&list)))) return;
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
        if (TSRX_FAILED(message->CreateAttach(nullptr, 0, &number, attach.Out()))) return;
        if (const Json* props = Member(node, "properties")) Fill(attach.Get(), *props);
        if (const Json* inner = Member(node, "message")) {
            host::ComPtr<IMessage> embedded;
            if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0,
                                               MAPI_CREATE | MAPI_MODIFY,
                                               reinterpret_cast<LPUNKNOWN*>(embedded.Out()))))
                FillMessage(embedded.Get(), *inner);
        }
        TSRX_FAILED(attach->SaveChanges(0));
    }
};

int MapiToMimeCommand(const std::string& path)
{
    std::string text;
    if (TSRX_FAILED(platform::ReadWholeFile(path, text))) return Failure("cannot read " + path);
    Json root;
    if (!ReadJson(text, root) || root.kind != Json::Object)
        return Failure(path + ": not the JSON that 'convert mime2mapi --json' prints");
    host::ComPtr<IMessage> message;
    HRESULT hr = host::CreateMemoryMessage(nullptr, message.Out());
    JsonMessageBuilder builder;
    if (SUCCEEDED(hr)) hr = builder.FillMessage(message.Get(), root);
    std::string mime;
    if (SUCCEEDED(hr)) hr = mmconv::MapiToMime(message.Get(), mime, ClientOptions());
    if (TSRX_FAILED(hr)) return Failure("conversion failed: " + ErrorText());
    std::fwrite(mime.data(), 1, mime.size(), stdout);
    if (builder.lost)
        std::fprintf(stderr, "tsrx: %zu values were not in the JSON whole and are left out\n",
                     builder.lost);
    return kExitOk;
}

HRESULT ReadMime(IStream* input, IMessage** message)
{
    HRESULT hr = host::CreateMemoryMessage(nullptr, message);
    if (SUCCEEDED(hr)) hr = mmconv::MimeToMapi(*message, input);
    return hr;
}

// The inspector's text cut into entries: a property with its value (which may
// span lines), under the recipient or attachment it belongs to.
std::vector<std::string> Entries(const std::string& text)
{
    static const std::regex start(
        R"(^ *([A-Z0-9_]+|0x[0-9A-F]{8}|\{[0-9A-F-]+\}:[^:]+|recipient \d+|attachment \d+|message)(:|$))");
    static const std::regex section(R"(^ *(recipient|attachment|message)( \d+)?:)");
    std::vector<std::string> out;
    std::vector<std::string> path;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, start) || out.empty()) {
            const size_t indent = line.find_first_not_of(' ');
            path.resize(std::min(path.size(), indent / 2));
            if (std::regex_search(line, section)) {
                path.push_back(line.substr(indent));
                continue;
            }
            std::string prefix;
            for (const std::string& part : path)
                prefix += part + " ";
            out.push_back(prefix + line.substr(indent == std::string::npos ? 0 : indent));
        } else {
            out.back() += "\n" + line;
        }
    }
    return out;
}

bool Compared(const std::string& entry)
{
    for (const char* name : {"TRANSPORT_MESSAGE_HEADERS:", "SEARCH_KEY:", "RTF_COMPRESSED:"})
        if (entry.find(name) != std::string::npos && entry.find(name) == entry.rfind(name) &&
            (entry.find(std::string(" ") + name) != std::string::npos || entry.starts_with(name)))
            return false;
    return true;
}

int RoundTripCommand(const std::string& path, bool showMime)
{
    IStream* raw = nullptr;
    HRESULT hr = OpenStreamOnFile(nullptr, nullptr, STGM_READ, path.c_str(), nullptr, &raw);
    if (TSRX_FAILED(hr)) return Failure("cannot open " + path);
    host::ComPtr<IStream> input = host::ComPtr<IStream>::Attach(raw);
    host::ComPtr<IMessage> first, second;
    if (TSRX_FAILED(ReadMime(input.Get(), first.Out())))
        return Failure("conversion failed: " + ErrorText());
    std::string mime;
    if (TSRX_FAILED(mmconv::MapiToMime(first.Get(), mime, ClientOptions())))
        return Failure("writing MIME failed: " + ErrorText());
    host::ComPtr<IStream> written;
    hr = host::CreateMemoryStream(mime, nullptr, written.Out());
    if (SUCCEEDED(hr)) hr = ReadMime(written.Get(), second.Out());
    if (TSRX_FAILED(hr)) return Failure("reading the written MIME failed: " + ErrorText());
    if (showMime) std::fwrite(mime.data(), 1, mime.size(), stdout);
    std::multiset<std::string> before, after;
    for (std::string& entry : Entries(InspectMessageText(first.Get())))
        if (Compared(entry)) before.insert(std::move(entry));
    for (std::string& entry : Entries(InspectMessageText(second.Get())))
        if (Compared(entry)) after.insert(std::move(entry));
    std::vector<std::string> removed, added;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(removed));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    for (const std::string& entry : removed)
        std::printf("- %s\n", entry.c_str());
    for (const std::string& entry : added)
        std::printf("+ %s\n", entry.c_str());
    if (removed.empty() && added.empty()) {
        std::puts("no property changed");
        return kExitOk;
    }
    return 1;
}

int RtfCommand(const std::string& path)
{
    std::string stored;
    if (TSRX_FAILED(platform::ReadWholeFile(path, stored))) return Failure("cannot read " + path);
    std::string rtf;
    if (TSRX_FAILED(host::DecompressRtf(stored, rtf))) return Failure(path + ": " + ErrorText());
    std::fwrite(rtf.data(), 1, rtf.size(), stdout);
    if (!rtf.empty() && rtf.back() != '\n') std::fputs("\n", stdout);
    return kExitOk;
}

int RunConvert(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kConvert.usage, stdout);
        return kExitOk;
    }
    if (args.size() >= 2 && args[0] == "mime2mapi") {
        const bool json = args.size() == 3 && args[2] == "--json";
        if (args.size() > 3 || (args.size() == 3 && !json))
            return UsageError(kConvert, "unexpected " + args.back());
        return MimeToMapiCommand(args[1], json);
    }
    if (args.size() == 2 && args[0] == "mapi2mime") return MapiToMimeCommand(args[1]);
    if (args.size() >= 2 && args[0] == "roundtrip") {
        const bool mime = args.size() == 3 && args[2] == "--mime";
        if (args.size() > 3 || (args.size() == 3 && !mime))
            return UsageError(kConvert, "unexpected " + args.back());
        return RoundTripCommand(args[1], mime);
    }
    if (args.size() == 2 && args[0] == "rtf") return RtfCommand(args[1]);
    if (!args.empty() && args[0] == "recur") return ConvertRecur(kConvert, args);
    if (!args.empty() && args[0] == "tnef") return ConvertTnef(kConvert, args);
    if (!args.empty() && (args[0] == "ical2mapi" || args[0] == "mapi2ical" ||
                          args[0] == "vcf2mapi" || args[0] == "mapi2vcf"))
        return ConvertCalendar(kConvert, args);
    return UsageError(kConvert, "expected 'mime2mapi FILE.eml [--json]', 'mapi2mime FILE.json', "
                                "'roundtrip FILE.eml [--mime]', 'rtf FILE', 'recur BLOB-HEX', "
                                "'tnef FILE.dat', 'ical2mapi FILE.ics', 'mapi2ical FILE.json', "
                                "'vcf2mapi FILE.vcf' or 'mapi2vcf FILE.json'");
}

}  // namespace

HRESULT MessagesFromInspectorJson(const std::string& text,
                                  const std::function<HRESULT(IMessage*)>& each, size_t& lost)
{
    Json root;
    if (!ReadJson(text, root) || (root.kind != Json::Object && root.kind != Json::Array))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "not the JSON of a message");
    const std::vector<Json> single{root};
    JsonMessageBuilder builder;
    for (const Json& node : root.kind == Json::Array ? root.items : single) {
        host::ComPtr<IMessage> message;
        HRESULT hr = host::CreateMemoryMessage(nullptr, message.Out());
        if (SUCCEEDED(hr)) hr = builder.FillMessage(message.Get(), node);
        if (SUCCEEDED(hr)) hr = each(message.Get());
        if (TSRX_FAILED(hr)) return hr;
    }
    lost = builder.lost;
    return S_OK;
}

}  // namespace tsrx::tool
