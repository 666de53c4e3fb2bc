/*
 * vfb2json reads a VFREEBUSY file with GetFreeBusyData into a FreeBusyText and prints it as one
 * JSON object. json2vfb parses JSON, checks and fills a FreeBusyText through FromJson, and writes
 * it with SaveFreeBusyData. Times are RTime values in the struct and UTC text in the JSON.
 */
#include "tools/tsrx/ConvertFreeBusy.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/mmconv/FreeBusyText.h"
#include "platform/FileTime.h"
#include "platform/Files.h"
#include "tools/tsrx/FreeBusyTimes.h"
#include "tools/tsrx/Json.h"

namespace tsrx::tool {

namespace {

using namespace tsrx::mmconv;

// Start and end appear only when the data has a range; a status with no name prints as "?". The
// organizer goes through JsonString, while times and status names are inserted unescaped.
std::string ToJson(const FreeBusyText& data)
{
    std::string out = "{\"organizer\":" + JsonString(data.organizer);
    if (data.hasRange)
        out += ",\"start\":\"" + RTimeText(data.rangeStart) + "\",\"end\":\"" +
               RTimeText(data.rangeEnd) + "\"";
    out += ",\"blocks\":[";
    for (size_t i = 0; i < data.blocks.size(); ++i) {
        const FBBlock_1& b = data.blocks[i];
        const char* type = FBTypeName(b.m_fbstatus);
        out += std::string(i ? "," : "") + "{\"start\":\"" + RTimeText(b.m_tmStart) +
               "\",\"end\":\"" + RTimeText(b.m_tmEnd) + "\",\"status\":\"" + (type ? type : "?") +
               "\"}";
    }
    return out + "]}";
}

// Linear search returning the first match, so a duplicated name resolves to its first value.
const Json* Member(const Json& object, const char* name)
{
    for (size_t i = 0; i < object.names.size() && i < object.items.size(); ++i)
        if (object.names[i] == name) return &object.items[i];
    return nullptr;
}

// An RTime from a member holding a UTC time; empty when it is fine, else
// what is wrong.
std::string TimeOf(const Json& object, const char* name, LONG& rtime)
{
    // A missing member, a non-string value, unparsable text and a time outside the RTime range all
    // give the same message.
    const Json* value = Member(object, name);
    uint64_t fileTime = 0;
    if (!value || value->kind != Json::String || !ParseUtcTime(value->text, fileTime) ||
        !FileTimeToRTime(fileTime, rtime))
        return std::string("\"") + name + "\" is not a UTC time";
    return "";
}

// The data from JSON as vfb2json prints it; empty when it is fine.
std::string FromJson(const Json& json, FreeBusyText& data)
{
    // The organizer is optional, but start, end and blocks are required; the first problem found
    // is returned.
    if (json.kind != Json::Object) return "not a JSON object";
    if (const Json* organizer = Member(json, "organizer")) {
        if (organizer->kind != Json::String) return "\"organizer\" is not a string";
        data.organizer = organizer->text;
    }
    if (std::string problem = TimeOf(json, "start", data.rangeStart); !problem.empty())
        return problem;
    if (std::string problem = TimeOf(json, "end", data.rangeEnd); !problem.empty()) return problem;
    const Json* blocks = Member(json, "blocks");
    if (!blocks || blocks->kind != Json::Array) return "\"blocks\" is not an array";
    for (const Json& item : blocks->items) {
        // Starts as fbFree; the status loop below replaces it or rejects the block.
        FBBlock_1 block{0, 0, fbFree};
        if (item.kind != Json::Object) return "a block is not an object";
        if (std::string problem = TimeOf(item, "start", block.m_tmStart); !problem.empty())
            return "a block's " + problem;
        if (std::string problem = TimeOf(item, "end", block.m_tmEnd); !problem.empty())
            return "a block's " + problem;
        const Json* status = Member(item, "status");
        bool known = false;
        // Compares the text against the name of every status from fbFree to fbOutOfOffice. A
        // missing or non-string status leaves known false.
        for (LONG s = fbFree; s <= fbOutOfOffice && status && status->kind == Json::String; ++s)
            if (status->text == FBTypeName(s)) {
                block.m_fbstatus = static_cast<FBStatus>(s);
                known = true;
            }
        if (!known)
            return "a block's \"status\" is not FREE, BUSY-TENTATIVE, BUSY or BUSY-UNAVAILABLE";
        data.blocks.push_back(block);
    }
    // The writer keeps the first of overlapping blocks: they go in by start.
    std::stable_sort(
        data.blocks.begin(), data.blocks.end(),
        [](const FBBlock_1& a, const FBBlock_1& b) { return a.m_tmStart < b.m_tmStart; });
    return "";
}

}  // namespace

int ConvertFreeBusy(const Command& convert, const Args& args)
{
    // args[0] is always set, since RunConvert matched it as the verb.
    if (args.size() != 2) return UsageError(convert, args[0] + " takes one file");
    const std::string& path = args[1];
    std::string text;
    if (TSRX_FAILED(platform::ReadWholeFile(path, text))) return Failure("cannot read " + path);
    if (args[0] == "vfb2json") {
        FreeBusyText data;
        if (TSRX_FAILED(GetFreeBusyData(text, data))) return Failure(ErrorText());
        std::printf("%s\n", ToJson(data).c_str());
        return kExitOk;
    }
    Json json;
    FreeBusyText data;
    if (!ReadJson(text, json)) return Failure(path + " is not JSON");
    if (std::string problem = FromJson(json, data); !problem.empty())
        return Failure(path + ": " + problem);
    std::string out;
    // The current system time is passed along with the organizer, range and sorted blocks.
    if (TSRX_FAILED(SaveFreeBusyData(
            data.organizer, RTimeToFileTime(data.rangeStart), RTimeToFileTime(data.rangeEnd),
            data.blocks.data(), static_cast<ULONG>(data.blocks.size()),
            platform::FileTimeToUInt64(platform::GetSystemTimeAsFileTime()), out)))
        return Failure(ErrorText());
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

}  // namespace tsrx::tool
