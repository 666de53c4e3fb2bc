// tsrx convert roundtrip: what a trip from MIME to MAPI, back to MIME and to
// MAPI again changes.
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
#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "tools/tsrx/ConvertMail.h"
#include "tools/tsrx/MessageInspector.h"

namespace tsrx::tool {

namespace {

// The conversion runs only when the memory message was created. The caller gets the first failing
// HRESULT.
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
    // Matches the first line of an entry: leading spaces, then an uppercase property name, a 0x
    // tag of eight hex digits, a {GUID}:name, or a recipient, attachment or message heading,
    // followed by a colon or the end of the line.
    static const std::regex start(
        R"(^ *([A-Z0-9_]+|0x[0-9A-F]{8}|\{[0-9A-F-]+\}:[^:]+|recipient \d+|attachment \d+|message)(:|$))");
    // Matches the heading lines that open a recipient N, attachment N or message section.
    static const std::regex section(R"(^ *(recipient|attachment|message)( \d+)?:)");
    std::vector<std::string> out;
    std::vector<std::string> path;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A line that does not match start continues the previous entry after a newline. The first
        // line always opens an entry, so out.back() always exists.
        if (std::regex_search(line, start) || out.empty()) {
            const size_t indent = line.find_first_not_of(' ');
            // Each level is two spaces of indent, so a line indented by 4 keeps at most two
            // headings in path. A blank line gives npos, and min then leaves path as it is.
            path.resize(std::min(path.size(), indent / 2));
            if (std::regex_search(line, section)) {
                // Headings only set the prefix of the entries below them and are not entries
                // themselves.
                path.push_back(line.substr(indent));
                continue;
            }
            std::string prefix;
            for (const std::string& part : path)
                prefix += part + " ";
            // Under the heading "attachment 1:", the line "  SUBJECT: x" becomes "attachment 1:
            // SUBJECT: x". A blank line is kept whole.
            out.push_back(prefix + line.substr(indent == std::string::npos ? 0 : indent));
        } else {
            out.back() += "\n" + line;
        }
    }
    return out;
}

// Drops an entry when one of the three names appears in it exactly once, either at the entry's
// start or after a space, as it does when that property is the entry's own name.
bool Compared(const std::string& entry)
{
    for (const char* name : {"TRANSPORT_MESSAGE_HEADERS:", "SEARCH_KEY:", "RTF_COMPRESSED:"})
        if (entry.find(name) != std::string::npos && entry.find(name) == entry.rfind(name) &&
            (entry.find(std::string(" ") + name) != std::string::npos || entry.starts_with(name)))
            return false;
    return true;
}

// Reads the file into first, writes first back to MIME with the client options, reads that MIME
// into second, then compares the two inspector texts entry by entry.
int RoundTrip(const std::string& path, bool showMime)
{
    IStream* raw = nullptr;
    HRESULT hr = OpenStreamOnFile(nullptr, nullptr, STGM_READ, path.c_str(), nullptr, &raw);
    if (TSRX_FAILED(hr)) return Failure("cannot open " + path);
    host::ComPtr<IStream> input = host::ComPtr<IStream>::Attach(raw);
    host::ComPtr<IMessage> first, second;
    if (TSRX_FAILED(ReadMime(input.Get(), first.Out())))
        return Failure("conversion failed: " + ErrorText());
    std::string mime;
    if (TSRX_FAILED(mmconv::MapiToMime(first.Get(), mime, ClientMapiToMimeOptions())))
        return Failure("writing MIME failed: " + ErrorText());
    host::ComPtr<IStream> written;
    hr = host::CreateMemoryStream(mime, nullptr, written.Out());
    if (SUCCEEDED(hr)) hr = ReadMime(written.Get(), second.Out());
    if (TSRX_FAILED(hr)) return Failure("reading the written MIME failed: " + ErrorText());
    // With --mime, the intermediate MIME is printed ahead of the differences.
    if (showMime) std::fwrite(mime.data(), 1, mime.size(), stdout);
    // Multisets keep duplicates, and set_difference counts copies. Two equal entries before and
    // one after give one "-" line.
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
    // The command exits 1 whenever any entry differs, and kExitOk only when none does.
    if (removed.empty() && added.empty()) {
        std::puts("no property changed");
        return kExitOk;
    }
    return 1;
}

}  // namespace

int ConvertRoundTrip(const Command& convert, const Args& args)
{
    // Only --mime may follow the file, and only as the third argument.
    const bool mime = args.size() == 3 && args[2] == "--mime";
    if (args.size() > 3 || (args.size() == 3 && !mime))
        return UsageError(convert, "unexpected " + args.back());
    return RoundTrip(args[1], mime);
}

}  // namespace tsrx::tool
