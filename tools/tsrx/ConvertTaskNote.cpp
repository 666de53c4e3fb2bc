// tsrx convert todo2mapi and note2mapi: the MAPI task a VTODO becomes and the
// MAPI note a note's MIME message becomes; mapi2todo and mapi2note: those
// items, from their JSON, written as a VTODO or a note's message again.
#include "tools/tsrx/ConvertTaskNote.h"

#include <cstdio>
#include <string>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/AppointmentMsg.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mapi/mmconv/PropCollection.h"
#include "mapi/mmconv/TaskMsg.h"
#include "mapi/mmconv/TextCase.h"
#include "platform/Files.h"
#include "tools/tsrx/ConvertMail.h"
#include "tools/tsrx/MessageFromJson.h"
#include "tools/tsrx/MessageInspector.h"

namespace tsrx::tool {

namespace {

using namespace tsrx::mmconv;

void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// One item shown as mime2mapi shows a message.
int Show(IMessage* message, bool json)
{
    Print(json ? InspectMessageJson(message, true) : InspectMessageText(message));
    return kExitOk;
}

int TodoToMapi(const std::string& path, bool json)
{
    std::string text;
    if (TSRX_FAILED(platform::ReadWholeFile(path, text))) return Failure("cannot read " + path);
    std::string lower = text;
    for (char& c : lower)
        c = AsciiLower(c);
    if (lower.find("begin:vtodo") == std::string::npos)
        return Failure(path + ": no task to convert");
    host::ComPtr<IMessage> message;
    HRESULT hr = host::CreateMemoryMessage(nullptr, message.Out());
    if (SUCCEEDED(hr)) hr = CTaskMsg(message.Get()).VCalendar2MAPI(text, "utf-8");
    if (TSRX_FAILED(hr)) return Failure(path + ": conversion failed: " + ErrorText());
    return Show(message.Get(), json);
}

// The task's binaries come back from the JSON as hexadecimal text and a
// whole percentage as a number without a fraction; both get their own type
// again.
void RetypeTask(IMessage* message)
{
    RetypeHexBinaries(message, {task::kGlobalId, task::kRecurrence, appt::kTimeZoneStruct});
    const NamedProp& percent = task::kPercentComplete;
    const ULONG whole = NamedIdTag(message, *percent.set, percent.lid, PT_LONG);
    const auto number = whole == PR_NULL ? std::nullopt : ReadLong(message, whole);
    if (!number) return;
    SPropValue value{CHANGE_PROP_TYPE(whole, PT_DOUBLE), 0, {}};
    value.Value.dbl = *number;
    TSRX_FAILED(message->SetProps(1, &value, nullptr));
}

int MapiToTodo(const std::string& path)
{
    return PrintFromInspectorJson(path, "todo2mapi", [](IMessage* message, std::string& out) {
        RetypeTask(message);
        return CTaskMsg(message).SaveCalendarContent(out);
    });
}

bool IsNote(IMessage* message)
{
    return ClassIs(ReadText(message, kMessageClassA).value_or(""), "IPM.StickyNote");
}

int NoteToMapi(const std::string& path, bool json)
{
    std::string mime;
    if (TSRX_FAILED(platform::ReadWholeFile(path, mime))) return Failure("cannot read " + path);
    host::ComPtr<IMessage> message;
    HRESULT hr = host::CreateMemoryMessage(nullptr, message.Out());
    if (SUCCEEDED(hr)) hr = MimeToMapi(message.Get(), mime);
    if (TSRX_FAILED(hr)) return Failure(path + ": conversion failed: " + ErrorText());
    if (!IsNote(message.Get()))
        return Failure(path + ": not a note but " +
                       ReadText(message.Get(), kMessageClassA).value_or("a message"));
    return Show(message.Get(), json);
}

int MapiToNote(const std::string& path)
{
    return PrintFromInspectorJson(path, "note2mapi", [](IMessage* message, std::string& out) {
        // A note's JSON may leave its class out; any other class is not a note.
        if (!ReadText(message, kMessageClassA)) {
            PropCollection values;
            values.String8(kMessageClassA, "IPM.StickyNote");
            auto live = values.Live();
            HRESULT set = message->SetProps(1, live.data(), nullptr);
            if (TSRX_FAILED(set)) return set;
        }
        if (!IsNote(message)) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "not a note");
        std::string mime;
        const HRESULT written = MapiToMime(message, mime, ClientMapiToMimeOptions());
        out += mime;
        return written;
    });
}

}  // namespace

int ConvertTask(const Command& convert, const Args& args)
{
    return RunConvertPair(convert, args, {{"todo2mapi", "mapi2todo", TodoToMapi, MapiToTodo}},
                          "expected 'todo2mapi FILE.ics [--json]' or 'mapi2todo FILE.json'");
}

int ConvertNote(const Command& convert, const Args& args)
{
    return RunConvertPair(convert, args, {{"note2mapi", "mapi2note", NoteToMapi, MapiToNote}},
                          "expected 'note2mapi FILE.eml [--json]' or 'mapi2note FILE.json'");
}

}  // namespace tsrx::tool
