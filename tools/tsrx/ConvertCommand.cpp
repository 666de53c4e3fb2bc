// tsrx convert: a MIME message as the MAPI message it becomes, what a trip
// to MIME and back changes, and the RTF of a compressed-RTF body.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/CompressedRtf.h"
#include "mapi/host/Message.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "platform/Files.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/MessageInspector.h"

namespace tsrx::tool {

namespace {

int RunConvert(const Args& args);

const Command kConvert{
    "convert", "show what a MIME message or a compressed-RTF body converts to",
    "Usage: tsrx convert mime2mapi FILE.eml [--json]\n"
    "       tsrx convert roundtrip FILE.eml [--mime]\n"
    "       tsrx convert rtf FILE\n\n"
    "mime2mapi converts the message in FILE.eml into a MAPI message in memory and\n"
    "prints it as a MAPI inspector shows it: its properties by name with their\n"
    "values, named properties by property set and name or id, the recipients,\n"
    "the attachments with their sizes, and embedded messages nested inside\n"
    "their attachments. --json prints the same as one JSON object.\n\n"
    "roundtrip converts FILE.eml into a MAPI message, writes that back as MIME,\n"
    "converts the result again and prints every property, recipient or\n"
    "attachment property that differs between the two MAPI messages: \"-\" for\n"
    "the first reading, \"+\" for the second. The raw header block, the search\n"
    "key and the stored RTF differ by design and are not compared. --mime also\n"
    "prints the MIME that was written. The exit status is 0 when nothing\n"
    "changed, 1 when something did or a conversion failed.\n\n"
    "rtf reads FILE as the stored form of an RTF body (PR_RTF_COMPRESSED,\n"
    "compressed or not), checks it and prints the RTF.\n",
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
    if (TSRX_FAILED(mmconv::MapiToMime(first.Get(), mime)))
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
    if (args.size() >= 2 && args[0] == "roundtrip") {
        const bool mime = args.size() == 3 && args[2] == "--mime";
        if (args.size() > 3 || (args.size() == 3 && !mime))
            return UsageError(kConvert, "unexpected " + args.back());
        return RoundTripCommand(args[1], mime);
    }
    if (args.size() == 2 && args[0] == "rtf") return RtfCommand(args[1]);
    return UsageError(kConvert,
                      "expected 'mime2mapi FILE.eml [--json]', 'roundtrip FILE.eml [--mime]' or "
                      "'rtf FILE'");
}

}  // namespace

}  // namespace tsrx::tool
