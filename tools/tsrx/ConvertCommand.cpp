// tsrx convert: a MIME message as the MAPI message it becomes, the RTF of a
// compressed-RTF body, and a recurrence blob field by field.
#include <cstdio>
#include <string>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/CompressedRtf.h"
#include "mapi/host/Message.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "platform/Files.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/ConvertRecur.h"
#include "tools/tsrx/MessageInspector.h"

namespace tsrx::tool {

namespace {

int RunConvert(const Args& args);

const Command kConvert{
    "convert", "show what a MIME message, an RTF body or a recurrence blob converts to",
    "Usage: tsrx convert mime2mapi FILE.eml [--json]\n"
    "       tsrx convert rtf FILE\n"
    "       tsrx convert recur [--json] BLOB-HEX\n\n"
    "mime2mapi converts the message in FILE.eml into a MAPI message in memory and\n"
    "prints it as a MAPI inspector shows it: its properties by name with their\n"
    "values, named properties by property set and name or id, the recipients,\n"
    "the attachments with their sizes, and embedded messages nested inside\n"
    "their attachments. --json prints the same as one JSON object.\n\n"
    "rtf reads FILE as the stored form of an RTF body (PR_RTF_COMPRESSED,\n"
    "compressed or not), checks it and prints the RTF.\n\n"
    "recur reads a recurrence blob (the appointment recurrence pattern, as\n"
    "hexadecimal digits) and shows each field, the exceptions, the iCalendar\n"
    "lines the blob converts to and its first ten occurrences. Times are the\n"
    "item's local times. --json prints the same as one JSON object.\n",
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
    if (args.size() == 2 && args[0] == "rtf") return RtfCommand(args[1]);
    if (!args.empty() && args[0] == "recur") return ConvertRecur(kConvert, args);
    return UsageError(kConvert,
                      "expected 'mime2mapi FILE.eml [--json]', 'rtf FILE' or 'recur BLOB-HEX'");
}

}  // namespace

}  // namespace tsrx::tool
