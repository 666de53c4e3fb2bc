// tsrx convert ical2mapi and vcf2mapi: the MAPI items a calendar file or a
// vCard becomes; and mapi2ical and mapi2vcf: those items, from their JSON,
// written as iCalendar or vCard again.
#include <cstdio>
#include <string>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/AppointmentMsg.h"
#include "mapi/mmconv/AppointmentMsgItems.h"
#include "mapi/mmconv/ContactMsg.h"
#include "mapi/mmconv/MapiProps.h"
#include "platform/Files.h"
#include "tools/tsrx/ConvertCalendar.h"
#include "tools/tsrx/MessageFromJson.h"
#include "tools/tsrx/MessageInspector.h"

namespace tsrx::tool {

namespace {

using namespace tsrx::mmconv;

// Each calendar item is converted into its own fresh in-memory message. Output is collected and
// written only after every item succeeds, so a failure on item 3 prints nothing for items 1 and 2.
int IcalToMapi(const std::string& path, bool json)
{
    std::string text;
    if (TSRX_FAILED(platform::ReadWholeFile(path, text))) return Failure("cannot read " + path);
    const std::vector<CalendarItemText> items = SplitCalendarItems(text);
    if (items.empty()) return Failure(path + ": no event to convert");
    std::string out = json ? "[" : "";
    for (size_t i = 0; i < items.size(); ++i) {
        host::ComPtr<IMessage> message;
        HRESULT hr = host::CreateMemoryMessage(nullptr, message.Out());
        if (SUCCEEDED(hr))
            hr = CAppointmentMsg(message.Get()).VCalendarItem2MAPI(items[i], "utf-8");
        if (TSRX_FAILED(hr))
            return Failure("item " + std::to_string(i + 1) + ": conversion failed: " + ErrorText());
        if (json) {
            std::string one = InspectMessageJson(message.Get(), true);
            // Trailing newlines are stripped so the ",\n" separator and the closing "]\n" follow
            // each object directly.
            while (!one.empty() && one.back() == '\n')
                one.pop_back();
            out += (i ? ",\n" : "") + one;
        } else {
            // The "item N:" header appears only when the file held more than one item, so a single
            // event prints bare.
            if (items.size() > 1) out += "item " + std::to_string(i + 1) + ":\n";
            out += InspectMessageText(message.Get());
        }
    }
    if (json) out += "]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return kExitOk;
}

// Named properties built from JSON string values arrive as Unicode hex text; this sets these four
// again as PT_BINARY under the same ids.
void RetypeAppointmentBinaries(IMessage* message)
{
    using namespace mmconv::appt;
    RetypeHexBinaries(message, {kRecur, kTimeZoneStruct, kGlobalObjectId, kCleanGlobalObjectId});
}

// Retypes the top message and then each embedded message found among its attachments, before
// SaveCalendarContent appends the iCalendar text to out.
HRESULT WriteOne(IMessage* message, std::string& out)
{
    RetypeAppointmentBinaries(message);
    // Modified occurrences are embedded messages of the same kind.
    host::ComPtr<IMAPITable> table;
    if (SUCCEEDED(message->GetAttachmentTable(0, table.Out()))) {
        ULONG count = 0;
        table->GetRowCount(0, &count);
        // Attachments are opened by number from 0 to the table's row count minus one; any that
        // fails to open is skipped without error.
        for (ULONG number = 0; number < count; ++number) {
            host::ComPtr<IAttach> attach;
            host::ComPtr<IMessage> embedded;
            if (SUCCEEDED(message->OpenAttach(number, nullptr, 0, attach.Out())) &&
                SUCCEEDED(attach->OpenProperty(0x3701000D, &IID_IMessage, 0, MAPI_MODIFY,
                                               reinterpret_cast<LPUNKNOWN*>(embedded.Out())))) {
                RetypeAppointmentBinaries(embedded.Get());
                // The embedded message is saved before its attachment, so the retyped values are
                // committed into the attachment that is then saved.
                TSRX_FAILED(embedded->SaveChanges(KEEP_OPEN_READWRITE));
                TSRX_FAILED(attach->SaveChanges(KEEP_OPEN_READWRITE));
            }
        }
    }
    CAppointmentMsg converter(message);
    return converter.SaveCalendarContent(out);
}

// Unlike IcalToMapi, the whole file goes to one contact message.
int VcfToMapi(const std::string& path, bool json)
{
    std::string text;
    if (TSRX_FAILED(platform::ReadWholeFile(path, text))) return Failure("cannot read " + path);
    host::ComPtr<IMessage> message;
    HRESULT hr = host::CreateMemoryMessage(nullptr, message.Out());
    if (SUCCEEDED(hr)) hr = CContactMsg(message.Get()).VCard2MAPI(text, "utf-8");
    if (TSRX_FAILED(hr)) return Failure(path + ": " + ErrorText());
    const std::string out =
        json ? InspectMessageJson(message.Get(), true) : InspectMessageText(message.Get());
    std::fwrite(out.data(), 1, out.size(), stdout);
    return kExitOk;
}

int MapiToVcf(const std::string& path)
{
    // Items are built from the JSON that vcf2mapi --json prints; the lambda appends each contact's
    // vCard to the shared output.
    return PrintFromInspectorJson(path, "vcf2mapi", [](IMessage* message, std::string& out) {
        // The e-mail entry identifiers.
        RetypeHexBinaries(message, {{&PSETID_Address, 0x8085, PT_BINARY},
                                    {&PSETID_Address, 0x8095, PT_BINARY},
                                    {&PSETID_Address, 0x80A5, PT_BINARY}});
        return CContactMsg(message).SaveContactContent(out);
    });
}

int MapiToIcal(const std::string& path)
{
    // With a JSON array, every element becomes one message, and WriteOne appends each iCalendar
    // object to the same output.
    return PrintFromInspectorJson(path, "ical2mapi", WriteOne);
}

}  // namespace

// For example, {"mapi2vcf","c.json"} reaches MapiToVcf, and {"ical2mapi"} alone gets the usage
// error listing the four shapes.
int ConvertCalendar(const Command& convert, const Args& args)
{
    return RunConvertPair(convert, args,
                          {{"ical2mapi", "mapi2ical", IcalToMapi, MapiToIcal},
                           {"vcf2mapi", "mapi2vcf", VcfToMapi, MapiToVcf}},
                          "expected 'ical2mapi FILE.ics [--json]', 'mapi2ical FILE.json', "
                          "'vcf2mapi FILE.vcf [--json]' or 'mapi2vcf FILE.json'");
}

}  // namespace tsrx::tool
