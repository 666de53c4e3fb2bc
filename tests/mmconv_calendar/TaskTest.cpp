// VTODO components into MAPI tasks and back.
#include <gtest/gtest.h>

#include "AppointmentSupport.h"
#include "IcalPeers.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mapi/mmconv/TaskMsg.h"

namespace tsrx::test {
namespace {

using namespace mmconv::task;

std::string Todo(const std::string& method, const std::string& lines, const std::string& zones = "")
{
    return Calendar(method,
                    "BEGIN:VTODO\nUID:task-1\nDTSTAMP:20240101T080000Z\n" + lines + "END:VTODO\n",
                    zones);
}

host::ComPtr<IMessage> ReadTask(const std::string& text)
{
    host::ComPtr<IMessage> message;
    EXPECT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    EXPECT_EQ(mmconv::CTaskMsg(message.Get()).VCalendar2MAPI(text, "utf-8"), S_OK);
    return message;
}

std::string WriteTask(IMessage* message)
{
    std::string out;
    EXPECT_EQ(mmconv::CTaskMsg(message).SaveCalendarContent(out), S_OK);
    return out;
}

std::string ShowDouble(IMessage* message, const mmconv::NamedProp& prop)
{
    LPSPropValue value = nullptr;
    const ULONG tag = mmconv::NamedIdTag(message, *prop.set, prop.lid, prop.type);
    if (tag == PR_NULL || FAILED(HrGetOneProp(message, tag, &value)) || !value) return "(missing)";
    const std::string out = std::to_string(value->Value.dbl);
    MAPIFreeBuffer(value);
    return out;
}

TEST(Task, LinesFillTheirProperties)
{
    struct Case {
        const char* what;
        const char* method;
        std::string lines;
        const mmconv::NamedProp* named;
        ULONG tag;
        std::string expected;
    };
    const Case cases[] = {
        {"class of a task", "PUBLISH", "", nullptr, mmconv::kMessageClassA, "IPM.Task"},
        {"class of a request", "REQUEST", "", nullptr, mmconv::kMessageClassA, "IPM.TaskRequest"},
        {"an accepted answer", "REPLY", "ATTENDEE;PARTSTAT=ACCEPTED:mailto:a@x.org\n", nullptr,
         mmconv::kMessageClassA, "IPM.TaskRequest.Accept"},
        {"a declined answer", "REPLY", "ATTENDEE;PARTSTAT=DECLINED:mailto:a@x.org\n", nullptr,
         mmconv::kMessageClassA, "IPM.TaskRequest.Decline"},
        {"start", "PUBLISH", "DTSTART:20240305T090000Z\n", &kStartDate, 0,
         FileTimeOf("20240305T090000")},
        {"common start", "PUBLISH", "DTSTART:20240305T090000Z\n", &mmconv::appt::kCommonStart, 0,
         FileTimeOf("20240305T090000")},
        {"due", "PUBLISH", "DUE:20240306T170000Z\n", &kDueDate, 0, FileTimeOf("20240306T170000")},
        {"common end", "PUBLISH", "DUE:20240306T170000Z\n", &mmconv::appt::kCommonEnd, 0,
         FileTimeOf("20240306T170000")},
        {"status completed", "PUBLISH", "STATUS:COMPLETED\n", &kStatus, 0, "2"},
        {"completed is complete", "PUBLISH", "STATUS:COMPLETED\n", &kComplete, 0, "true"},
        {"in process is not", "PUBLISH", "STATUS:IN-PROCESS\n", &kComplete, 0, "false"},
        {"deferred", "PUBLISH", "STATUS:X-MAPI-DEFERRED\n", &kStatus, 0, "4"},
        {"no status needs action", "PUBLISH", "", &kStatus, 0, "0"},
        {"version", "PUBLISH", "X-MAPI-SEQUENCE:3\n", &kVersion, 0, "3"},
        {"last update", "PUBLISH", "", &kLastUpdate, 0, FileTimeOf("20240101T080000")},
        {"reminder", "PUBLISH",
         "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER;VALUE=DATE-TIME:20240305T083000Z\nEND:VALARM\n",
         &mmconv::appt::kReminderTime, 0, FileTimeOf("20240305T083000")},
        {"a relative trigger sets no reminder", "PUBLISH",
         "BEGIN:VALARM\nTRIGGER:-PT15M\nEND:VALARM\n", &mmconv::appt::kReminderSet, 0, "(missing)"},
        {"subject", "PUBLISH", "SUMMARY:File taxes\n", nullptr, mmconv::kSubjectW, "File taxes"},
        {"plain task state", "PUBLISH", "", &kState, 0, "1"},
        {"recurring", "PUBLISH", "DTSTART:20240305T090000Z\nRRULE:FREQ=WEEKLY;COUNT=4\n",
         &kFRecurring, 0, "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto message = ReadTask(Todo(c.method, c.lines));
        EXPECT_EQ(c.named ? Show(message.Get(), *c.named) : ShowProp(message.Get(), c.tag),
                  c.expected);
    }
    auto half = ReadTask(Todo("PUBLISH", "PERCENT-COMPLETE:50\n"));
    EXPECT_EQ(ShowDouble(half.Get(), kPercentComplete), "0.500000");
}

TEST(Task, WrittenAsAVtodo)
{
    OutMessage task;
    const auto tag = [&](const mmconv::NamedProp& prop) {
        return mmconv::NamedIdTag(task.Get(), *prop.set, prop.lid, prop.type, true);
    };
    task.Text(mmconv::kMessageClassA, "IPM.Task")
        .Text(mmconv::kSubjectW, "Report")
        .Time(tag(mmconv::appt::kCommonStart), std::stoull(FileTimeOf("20240305T090000")))
        .Time(tag(mmconv::appt::kCommonEnd), std::stoull(FileTimeOf("20240306T170000")))
        .Long(tag(kStatus), 4)
        .Long(tag(kVersion), 2)
        .Bool(tag(mmconv::appt::kReminderSet), true)
        .Time(tag(mmconv::appt::kReminderTime), std::stoull(FileTimeOf("20240305T083000")));
    SPropValue percent{};
    percent.ulPropTag = tag(kPercentComplete);
    percent.Value.dbl = 0.333;
    ASSERT_EQ(task.Get()->SetProps(1, &percent, nullptr), S_OK);
    const std::string text = WriteTask(task.Get());
    for (const char* line :
         {"BEGIN:VTODO\r\n", "DTSTART:20240305T090000Z\r\n", "DUE:20240306T170000Z\r\n",
          "PERCENT-COMPLETE:33\r\n", "SUMMARY:Report\r\n", "X-MAPI-SEQUENCE:2\r\n",
          "STATUS:X-MAPI-DEFERRED\r\n", "TRIGGER;VALUE=DATE-TIME:20240305T083000Z\r\n",
          "END:VTODO\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("VTIMEZONE"), std::string::npos);
    for (const PeerVerdict& verdict : {LibicalReads(text), PythonIcalendarReads(text)}) {
        if (!verdict.skip.empty()) continue;
        EXPECT_TRUE(verdict.accepted) << verdict.detail << text;
    }
}

TEST(Task, VtodoMapiVtodoKeepsEveryMappedProperty)
{
    const char* const berlin =
        "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\n"
        "BEGIN:STANDARD\nDTSTART:19701025T030000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\n"
        "BEGIN:DAYLIGHT\nDTSTART:19700329T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\nEND:VTIMEZONE\n";
    const std::string texts[] = {
        Todo("PUBLISH", "DTSTART:20240305T090000Z\nDUE:20240306T170000Z\nSUMMARY:One\n"
                        "DESCRIPTION:Line\\, two\nPERCENT-COMPLETE:25\nSTATUS:IN-PROCESS\n"
                        "PRIORITY:1\nCATEGORIES:Work\nCLASS:PRIVATE\nX-MAPI-SEQUENCE:1\n"
                        "X-OTHER:kept\nBEGIN:VALARM\nACTION:DISPLAY\n"
                        "TRIGGER;VALUE=DATE-TIME:20240305T083000Z\nEND:VALARM\n"),
        Todo("REQUEST", "DTSTART:20240305T090000Z\nSUMMARY:Delegated\n"
                        "ORGANIZER;CN=Boss:MAILTO:boss@x.org\n"
                        "ATTENDEE;PARTSTAT=NEEDS-ACTION;CN=Ann:MAILTO:ann@x.org\n"),
        Todo("PUBLISH",
             "DTSTART;TZID=Europe/Berlin:20240304T090000\nDUE;TZID=Europe/Berlin:20240304T170000\n"
             "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=6\nSUMMARY:Weekly report\n",
             berlin),
    };
    const mmconv::NamedProp* const named[] = {&kStatus,
                                              &kStartDate,
                                              &kDueDate,
                                              &kVersion,
                                              &kState,
                                              &kLastUpdate,
                                              &kRecurrence,
                                              &kComplete,
                                              &kFRecurring,
                                              &kGlobalId,
                                              &mmconv::appt::kCommonStart,
                                              &mmconv::appt::kCommonEnd,
                                              &mmconv::appt::kReminderTime,
                                              &mmconv::appt::kReminderSet,
                                              &mmconv::appt::kPrivate,
                                              &mmconv::appt::kTimeZoneStruct};
    const ULONG plain[] = {mmconv::kMessageClassA, mmconv::kSubjectW,    mmconv::kBodyW,
                           mmconv::kPriority,      mmconv::kSensitivity, mmconv::kIconIndex};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto first = ReadTask(text);
        const std::string written = WriteTask(first.Get());
        auto second = ReadTask(written);
        for (const mmconv::NamedProp* prop : named)
            EXPECT_EQ(Show(first.Get(), *prop), Show(second.Get(), *prop)) << prop->lid << "\n"
                                                                           << written;
        for (ULONG tag : plain)
            EXPECT_EQ(ShowProp(first.Get(), tag), ShowProp(second.Get(), tag)) << tag << written;
        EXPECT_EQ(ShowDouble(first.Get(), kPercentComplete),
                  ShowDouble(second.Get(), kPercentComplete));
        EXPECT_EQ(RecipientRows(first.Get()), RecipientRows(second.Get()));
        EXPECT_EQ(WriteTask(second.Get()), written);
        if (text.find("RRULE") != std::string::npos) {
            EXPECT_NE(written.find("RRULE:FREQ=WEEKLY;COUNT=6"), std::string::npos) << written;
            EXPECT_NE(written.find("DTSTART;TZID=\"Europe/Berlin\":20240304T090000"),
                      std::string::npos)
                << written;
        }
        for (const PeerVerdict& verdict : {LibicalReads(written), PythonIcalendarReads(written)}) {
            if (!verdict.skip.empty()) continue;
            EXPECT_TRUE(verdict.accepted) << verdict.detail << written;
        }
    }
}

TEST(Task, ThroughTheMailForm)
{
    auto first = ReadTask(Todo("PUBLISH", "DTSTART:20240305T090000Z\nDUE:20240306T170000Z\n"
                                          "SUMMARY:Mail me\nDESCRIPTION:Body text\n"
                                          "STATUS:COMPLETED\nPERCENT-COMPLETE:100\n"));
    std::string mime;
    ASSERT_EQ(mmconv::MapiToMime(first.Get(), mime), S_OK);
    EXPECT_NE(mime.find("BEGIN:VTODO"), std::string::npos) << mime;
    host::ComPtr<IMessage> second;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, second.Out()), S_OK);
    ASSERT_EQ(mmconv::MimeToMapi(second.Get(), mime), S_OK);
    for (const mmconv::NamedProp* prop :
         {&kStatus, &kComplete, &kStartDate, &kDueDate, &mmconv::appt::kCommonEnd})
        EXPECT_EQ(Show(first.Get(), *prop), Show(second.Get(), *prop)) << prop->lid << mime;
    for (ULONG tag : {mmconv::kMessageClassA, mmconv::kSubjectW, mmconv::kBodyW})
        EXPECT_EQ(ShowProp(first.Get(), tag), ShowProp(second.Get(), tag)) << mime;
    EXPECT_EQ(ShowDouble(second.Get(), kPercentComplete), "1.000000");
}

TEST(Task, RequestsCarryTheirTaskAsTheCalendarPart)
{
    const struct {
        const char* requestClass;
        const char* method;
    } cases[] = {
        {"IPM.TaskRequest", "REQUEST"},
        {"IPM.TaskRequest.Accept", "REPLY"},
        {"IPM.TaskRequest.Decline", "REPLY"},
        {"IPM.TaskRequest.Update", "REPLY"},
    };
    for (const auto& c : cases) {
        OutMessage task;
        ASSERT_EQ(
            mmconv::CTaskMsg(task.Get())
                .VCalendar2MAPI(Todo("PUBLISH", "DTSTART:20240305T090000Z\nDUE:20240306T170000Z\n"
                                                "SUMMARY:Quarterly report\nSTATUS:IN-PROCESS\n"
                                                "PERCENT-COMPLETE:40\n"),
                                "utf-8"),
            S_OK);
        OutMessage request;
        request.Text(mmconv::kMessageClassA, c.requestClass)
            .Text(mmconv::kSubjectW, "Task Request: Quarterly report")
            .Text(mmconv::kBodyW, "Please take this on.\r\n")
            .Recipient(1, "Ann", "ann@example.org")
            .File("notes.txt", "notes", "text/plain")
            .Embedded("Quarterly report", task);
        std::string mime;
        ASSERT_EQ(mmconv::MapiToMime(request.Get(), mime), S_OK);
        const std::string contentType =
            std::string("Content-Type: text/calendar;\r\n method=\"") + c.method + "\"";
        EXPECT_NE(mime.find(contentType), std::string::npos) << mime;
        EXPECT_EQ(mime.find("text/calendar"), mime.rfind("text/calendar")) << mime;
        EXPECT_EQ(mime.find("message/rfc822"), std::string::npos) << mime;
        EXPECT_NE(mime.find("notes.txt"), std::string::npos) << mime;
        EXPECT_NE(mime.find("Please take this on."), std::string::npos) << mime;
        const size_t begin = mime.find("BEGIN:VCALENDAR");
        const size_t end = mime.find("END:VCALENDAR\r\n");
        ASSERT_NE(begin, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        const std::string calendar = mime.substr(begin, end + 15 - begin);
        EXPECT_NE(calendar.find(std::string("\r\nMETHOD:") + c.method + "\r\n"), std::string::npos)
            << calendar;
        EXPECT_NE(calendar.find("SUMMARY:Quarterly report\r\n"), std::string::npos) << calendar;
        for (const PeerVerdict& verdict :
             {LibicalReads(calendar), PythonIcalendarReads(calendar)}) {
            if (!verdict.skip.empty()) {
                std::printf("peer skipped: %s\n", verdict.skip.c_str());
                continue;
            }
            EXPECT_TRUE(verdict.accepted) << verdict.detail << calendar;
        }

        // Read back: the request with its text and its task as an embedded message.
        host::ComPtr<IMessage> second;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, second.Out()), S_OK);
        ASSERT_EQ(mmconv::MimeToMapi(second.Get(), mime), S_OK);
        EXPECT_EQ(ShowProp(second.Get(), mmconv::kMessageClassA), c.requestClass);
        EXPECT_EQ(ShowProp(second.Get(), mmconv::kSubjectW), "Task Request: Quarterly report");
        host::ComPtr<IMAPITable> table;
        ULONG attachments = 0;
        ASSERT_EQ(second->GetAttachmentTable(0, table.Out()), S_OK);
        table->GetRowCount(0, &attachments);
        EXPECT_EQ(attachments, 2u) << mime;
        host::ComPtr<IMessage> embedded;
        size_t files = 0;
        for (ULONG number = 0; number < attachments; ++number) {
            host::ComPtr<IAttach> attach;
            ASSERT_EQ(second->OpenAttach(number, nullptr, 0, attach.Out()), S_OK);
            if (mmconv::ReadLong(attach.Get(), mmconv::kAttachMethod).value_or(0) != 5) {
                EXPECT_EQ(ShowProp(attach.Get(), mmconv::kAttachLongFilenameW), "notes.txt");
                ++files;
                continue;
            }
            ASSERT_EQ(attach->OpenProperty(mmconv::kAttachDataObj, &IID_IMessage, 0, 0,
                                           reinterpret_cast<LPUNKNOWN*>(embedded.Out())),
                      S_OK);
        }
        EXPECT_EQ(files, 1u);
        ASSERT_TRUE(embedded) << mime;
        EXPECT_EQ(ShowProp(embedded.Get(), mmconv::kMessageClassA), "IPM.Task");
        EXPECT_EQ(ShowProp(embedded.Get(), mmconv::kSubjectW), "Quarterly report");
        EXPECT_EQ(ShowDouble(embedded.Get(), kPercentComplete), "0.400000");
        for (const mmconv::NamedProp* prop : {&kStartDate, &kDueDate})
            EXPECT_EQ(Show(embedded.Get(), *prop), Show(task.Get(), *prop)) << prop->lid;
        if (std::string(c.method) == "REQUEST") {
            EXPECT_EQ(Show(embedded.Get(), kStatus), Show(task.Get(), kStatus));
        }
    }
}

}  // namespace
}  // namespace tsrx::test
