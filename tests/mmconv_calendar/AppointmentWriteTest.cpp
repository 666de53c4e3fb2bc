// MAPI appointments and meeting messages written as iCalendar objects.
#include <gtest/gtest.h>

#include "AppointmentSupport.h"
#include "IcalPeers.h"
#include <algorithm>
#include <functional>

#include "RecurrenceSupport.h"
#include "core/Hex.h"

namespace tsrx::test {
namespace {

using namespace mmconv::appt;
using mmconv::NamedProp;

// Gives the tag under which a named property is set on the builder's message; unlike Show, it
// passes true as the last argument to NamedIdTag.
ULONG T(OutMessage& message, const NamedProp& prop)
{
    return mmconv::NamedIdTag(message.Get(), *prop.set, prop.lid, prop.type, true);
}

// Turns the decimal FILETIME string from FileTimeOf back into the number that the builder's Time
// takes.
uint64_t Utc(const char* text) { return std::stoull(FileTimeOf(text)); }

// The unfolded lines of the first VEVENT.
std::vector<std::string> EventLines(const std::string& text)
{
    // Unfolding runs on a copy first, so a property folded over several physical lines is matched
    // as one line.
    std::string unfolded = text;
    mmconv::Unfolding(unfolded);
    std::vector<std::string> lines;
    bool inside = false;
    // Lines are cut at each CRLF; text after the last CRLF is never looked at, and lines before
    // the first BEGIN:VEVENT are skipped.
    for (size_t pos = 0, end; (end = unfolded.find("\r\n", pos)) != std::string::npos;
         pos = end + 2) {
        const std::string line = unfolded.substr(pos, end - pos);
        if (line == "BEGIN:VEVENT") inside = true;
        if (inside) lines.push_back(line);
        // Collecting stops at the first END:VEVENT, which is itself kept; nested VALARM lines in
        // between are kept too, and the reminder cases rely on that.
        if (line == "END:VEVENT") break;
    }
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    // This is an exact whole-line match, unlike the prefix test used for absent lines.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A plain appointment: start, end, subject, class.
void Base(OutMessage& message, const char* messageClass = "IPM.Appointment")
{
    // Every case starts from a one-hour meeting, 09:00 to 10:00 UTC on 2024-03-05, which the
    // expected DTSTART and DTEND lines repeat.
    message.Text(mmconv::kMessageClassA, messageClass)
        .Text(mmconv::kSubjectW, "Review")
        .Time(T(message, kStartWhole), Utc("20240305T090000"))
        .Time(T(message, kEndWhole), Utc("20240305T100000"));
}

TEST(AppointmentWrite, PropertiesBecomeTheirLines)
{
    struct Case {
        const char* what;
        std::function<void(OutMessage&)> fill;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Each case adds properties to the base appointment; present lines must appear exactly, and
    // absent entries are prefixes that no line may start with. The reminder deltas show the
    // duration format: 1500 minutes is one day and 60 minutes, "-P1DT1H"; 2880 is exactly two
    // days, "-P2D"; 0 still yields "-PT0M".
    const Case cases[] = {
        {"a plain appointment",
         [](OutMessage&) {},
         {"DTSTART:20240305T090000Z", "DTEND:20240305T100000Z", "SUMMARY:Review",
          "X-MICROSOFT-CDO-ALLDAYEVENT:FALSE", "STATUS:CONFIRMED"},
         {"RRULE", "CLASS:PRIVATE"}},
        {"busy status and transparency",
         [](OutMessage& m) { m.Long(T(m, kBusyStatus), 0); },
         {"X-MICROSOFT-CDO-BUSYSTATUS:FREE", "TRANSP:TRANSPARENT"},
         {}},
        {"out of office is opaque",
         [](OutMessage& m) { m.Long(T(m, kBusyStatus), 3); },
         {"X-MICROSOFT-CDO-BUSYSTATUS:OOF", "TRANSP:OPAQUE"},
         {}},
        {"location escaped",
         [](OutMessage& m) { m.Text(T(m, kLocation), "Room 1; east, top"); },
         {"LOCATION:Room 1\\; east\\, top"},
         {}},
        {"label", [](OutMessage& m) { m.Long(T(m, kColor), 3); }, {"X-MAPI-LABEL:3"}, {}},
        {"label 0 is none", [](OutMessage& m) { m.Long(T(m, kColor), 0); }, {}, {"X-MAPI-LABEL:0"}},
        {"high priority",
         [](OutMessage& m) { m.Long(mmconv::kPriority, 1); },
         {"PRIORITY:1", "X-MICROSOFT-CDO-IMPORTANCE:2"},
         {}},
        {"low priority",
         [](OutMessage& m) { m.Long(mmconv::kPriority, -1); },
         {"PRIORITY:9", "X-MICROSOFT-CDO-IMPORTANCE:3"},
         {}},
        {"private", [](OutMessage& m) { m.Bool(T(m, kPrivate), true); }, {"CLASS:PRIVATE"}, {}},
        {"sensitivity private without the flag",
         [](OutMessage& m) { m.Long(mmconv::kSensitivity, 2); },
         {"CLASS:PRIVATE"},
         {}},
        {"public", [](OutMessage& m) { m.Bool(T(m, kPrivate), false); }, {"CLASS:PUBLIC"}, {}},
        {"all day",
         [](OutMessage& m) {
             // A zero-filled 48-byte time zone blob and a midnight-to-midnight span, together with
             // the subtype flag, are expected to give DATE values rather than UTC times.
             m.Bool(T(m, kSubType), true)
                 .Binary(T(m, kTimeZoneStruct), std::string(48, '\0'))
                 .Time(T(m, kStartWhole), Utc("20240305T000000"))
                 .Time(T(m, kEndWhole), Utc("20240306T000000"));
         },
         {"DTSTART;VALUE=DATE:20240305", "DTEND;VALUE=DATE:20240306",
          "X-MICROSOFT-CDO-ALLDAYEVENT:TRUE"},
         {}},
        {"sequence, else the last sequence",
         [](OutMessage& m) { m.Long(T(m, kLastSequence), 4); },
         {"SEQUENCE:4"},
         {}},
        {"reminder of 30000 minutes is 15",
         [](OutMessage& m) { m.Bool(T(m, kReminderSet), true).Long(T(m, kReminderDelta), 30000); },
         {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:REMINDER", "TRIGGER:-PT15M", "END:VALARM"},
         {}},
        {"reminder of 1500 minutes",
         [](OutMessage& m) { m.Bool(T(m, kReminderSet), true).Long(T(m, kReminderDelta), 1500); },
         {"TRIGGER:-P1DT1H"},
         {}},
        {"reminder of whole days",
         [](OutMessage& m) { m.Bool(T(m, kReminderSet), true).Long(T(m, kReminderDelta), 2880); },
         {"TRIGGER:-P2D"},
         {}},
        {"reminder at the start",
         [](OutMessage& m) { m.Bool(T(m, kReminderSet), true).Long(T(m, kReminderDelta), 0); },
         {"TRIGGER:-PT0M"},
         {}},
        {"reminder signal time",
         [](OutMessage& m) {
             m.Bool(T(m, kReminderSet), true)
                 .Long(T(m, kReminderDelta), 10)
                 .Time(T(m, kReminderSignalTime), Utc("20240305T085000"));
         },
         {"X-MAPI-WHEN:20240305T085000Z"},
         {}},
        {"reminder not set",
         [](OutMessage& m) { m.Bool(T(m, kReminderSet), false).Long(T(m, kReminderDelta), 10); },
         {},
         {"BEGIN:VALARM"}},
        {"cancelled appointment",
         [](OutMessage& m) { m.Long(T(m, kStateFlags), 7).Long(T(m, kResponseStatus), 5); },
         {"STATUS:CANCELLED"},
         {}},
        {"request",
         [](OutMessage& m) {
             // Calling Base again replaces the class the loop already set; the subject and times
             // are written again with the same values.
             Base(m, "IPM.Schedule.Meeting.Request");
             m.Long(T(m, kIntendedBusyStatus), 2);
         },
         {"X-MICROSOFT-CDO-INTENDEDSTATUS:BUSY", "STATUS:CONFIRMED"},
         {}},
        {"cancellation",
         [](OutMessage& m) { Base(m, "IPM.Schedule.Meeting.Canceled"); },
         {"STATUS:CANCELLED"},
         {}},
        {"a reply's body is a comment",
         [](OutMessage& m) {
             // For a response class the body is expected as COMMENT, and the absent list makes
             // sure no DESCRIPTION line carries it.
             Base(m, "IPM.Schedule.Meeting.Resp.Pos");
             m.Text(mmconv::kBodyW, "See you");
         },
         {"COMMENT:See you"},
         {"DESCRIPTION:See you"}},
        {"counter proposal",
         [](OutMessage& m) {
             Base(m, "IPM.Schedule.Meeting.Resp.Tent");
             // With the counter-proposal flag set, the proposed times become DTSTART and DTEND,
             // while the base times move to the X-MS-OLK-ORIGINAL lines.
             m.Bool(T(m, kCounterProposal), true)
                 .Time(T(m, kProposedStart), Utc("20240305T110000"))
                 .Time(T(m, kProposedEnd), Utc("20240305T113000"));
         },
         {"DTSTART:20240305T110000Z", "DTEND:20240305T113000Z",
          "X-MS-OLK-ORIGINALSTART:20240305T090000Z", "X-MS-OLK-ORIGINALEND:20240305T100000Z"},
         {}},
        {"description and categories",
         [](OutMessage& m) {
             // The expected text shows the escaping: a comma and a semicolon each get a backslash,
             // and the line feed becomes \N. The categories are joined with commas, and a comma
             // inside one keyword is escaped.
             m.Text(mmconv::kBodyW, "a, b;\nc").Keywords({"Work", "Red, dark"});
         },
         {"DESCRIPTION:a\\, b\\;\\Nc", "CATEGORIES:Work,Red\\, dark"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OutMessage message;
        // Base runs before fill, so a case can overwrite any of its properties.
        Base(message);
        c.fill(message);
        const std::string text = WriteAppointment(message.Get());
        const std::vector<std::string> lines = EventLines(text);
        for (const std::string& line : c.present)
            EXPECT_TRUE(Has(lines, line)) << line << "\n" << text;
        // Prefix matching lets "RRULE" reject an RRULE line with any parameters or value.
        for (const std::string& line : c.absent)
            for (const std::string& got : lines)
                EXPECT_FALSE(got.starts_with(line)) << got;
        // None of these cases sets a recurrence, and the expected output then carries no time zone
        // component.
        EXPECT_EQ(text.find("BEGIN:VTIMEZONE"), std::string::npos) << "not recurring";
    }
}

TEST(AppointmentWrite, TimesFallBackToTheStartAndEndDates)
{
    OutMessage message;
    // Only the class and two plain tags are set, with no named start, end or subject, so the
    // DTSTART and DTEND lines can only come from these two tags.
    message.Text(mmconv::kMessageClassA, "IPM.Appointment")
        .Time(0x00600040, Utc("20240305T070000"))
        .Time(0x00610040, Utc("20240305T071500"));
    const std::vector<std::string> lines = EventLines(WriteAppointment(message.Get()));
    EXPECT_TRUE(Has(lines, "DTSTART:20240305T070000Z"));
    EXPECT_TRUE(Has(lines, "DTEND:20240305T071500Z"));
}

TEST(AppointmentWrite, MethodFollowsTheMessageClass)
{
    const std::pair<const char*, const char*> cases[] = {
        {"IPM.Appointment", "METHOD:PUBLISH"},
        {"IPM.Schedule.Meeting.Request", "METHOD:REQUEST"},
        {"IPM.Schedule.Meeting.Canceled", "METHOD:CANCEL"},
        {"IPM.Schedule.Meeting.Resp.Neg", "METHOD:REPLY"},
        {"IPM.Note", ""},
    };
    for (const auto& [messageClass, method] : cases) {
        SCOPED_TRACE(messageClass);
        OutMessage message;
        Base(message, messageClass);
        const std::string text = WriteAppointment(message.Get());
        // An empty expected method, as for IPM.Note, means no METHOD line at all; otherwise the
        // CRLFs on both sides require a match of the whole line.
        if (*method)
            EXPECT_NE(text.find(std::string("\r\n") + method + "\r\n"), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("METHOD:"), std::string::npos) << text;
    }
}

TEST(AppointmentWrite, ParticipantsByClass)
{
    OutMessage meeting;
    Base(meeting, "IPM.Appointment");
    // The state and response values and the two flags set here are shared by all five recipients
    // below.
    meeting.Long(T(meeting, kStateFlags), 3)
        .Long(T(meeting, kResponseStatus), 3)
        .Bool(0x0063000B, true)
        .Bool(T(meeting, kNotAllowPropose), true);
    struct Person {
        LONG type, flags, track;
        const char *name, *address, *addrType;
    };
    // Fields are type, flags, track, name, address and address type. The expected lines show type
    // 1 with flags 3 becoming the organizer, type 2 an optional attendee and type 3 a resource,
    // and they leave out the FAX recipient.
    const Person people[] = {{1, 3, 0, "Boss", "boss@example.org", "SMTP"},
                             {1, 1, 0, "Me", "me@example.org", "SMTP"},
                             {2, 1, 4, "Ann", "ann@example.org", "SMTP"},
                             {3, 1, 0, "Room", "room@example.org", "SMTP"},
                             {1, 1, 0, "Fax", "12345", "FAX"}};
    for (const Person& person : people) {
        mmconv::PropCollection props;
        props.Long(mmconv::kRecipientType, person.type);
        props.Long(0x5FFD0003, person.flags);
        props.Long(0x5FFF0003, person.track);
        props.Unicode(mmconv::kDisplayName, person.name);
        props.Unicode(mmconv::kEmailAddressW, person.address);
        props.Unicode(mmconv::kAddrTypeW, person.addrType);
        // Each recipient's properties are copied into a one-entry ADRLIST allocated with
        // MAPIAllocateBuffer; FreePadrlist then frees both the list and the copied values after
        // ModifyRecipients returns.
        auto values = props.Live();
        LPADRLIST list = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(sizeof(ADRLIST), reinterpret_cast<void**>(&list)), S_OK);
        list->cEntries = 1;
        ASSERT_EQ(ScDupPropset(static_cast<int>(values.size()), values.data(), MAPIAllocateBuffer,
                               &list->aEntries[0].rgPropVals),
                  S_OK);
        list->aEntries[0].cValues = static_cast<ULONG>(values.size());
        ASSERT_EQ(meeting.Get()->ModifyRecipients(MODRECIP_ADD, list), S_OK);
        FreePadrlist(list);
    }
    std::vector<std::string> lines = EventLines(WriteAppointment(meeting.Get()));
    std::vector<std::string> written;
    for (const std::string& line : lines)
        if (line.starts_with("ORGANIZER") || line.starts_with("ATTENDEE")) written.push_back(line);
    // The order follows the recipient table. "Me" and "Room" both have track 0, yet their expected
    // PARTSTAT values differ: ACCEPTED against NEEDS-ACTION.
    EXPECT_EQ(written,
              (std::vector<std::string>{
                  "ORGANIZER;CN=\"Boss\":MAILTO:boss@example.org",
                  "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE;X-MAPI-DTP=TRUE;CN="
                  "\"Me\":MAILTO:me@example.org",
                  "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED;RSVP=TRUE;X-MAPI-DTP=TRUE;CN="
                  "\"Ann\":MAILTO:ann@example.org",
                  "ATTENDEE;CUTYPE=RESOURCE;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;"
                  "X-MAPI-DTP=TRUE;CN=\"Room\":MAILTO:room@example.org"}));

    // A response names the organizer and the answering sender.
    OutMessage answer;
    Base(answer, "IPM.Schedule.Meeting.Resp.Tent");
    // The address set under 0x0065001E is expected back as the tentative attendee, and the Boss
    // recipient as the organizer without a CN.
    answer.Text(0x0065001E, "me@example.org").Recipient(1, "Boss", "boss@example.org");
    written.clear();
    for (const std::string& line : EventLines(WriteAppointment(answer.Get())))
        if (line.starts_with("ORGANIZER") || line.starts_with("ATTENDEE")) written.push_back(line);
    EXPECT_EQ(written,
              (std::vector<std::string>{"ORGANIZER:MAILTO:boss@example.org",
                                        "ATTENDEE;PARTSTAT=TENTATIVE:MAILTO:me@example.org"}));

    // Without an organizer among the recipients, the sender is the organizer.
    OutMessage request;
    Base(request, "IPM.Schedule.Meeting.Request");
    // No recipient here has the organizer flags, so the address under 0x0065001E is expected as an
    // organizer marked X-MAPI-SENDER, and Ann gets RSVP=FALSE.
    request.Text(0x0065001E, "boss@example.org").Recipient(1, "Ann", "ann@example.org");
    lines = EventLines(WriteAppointment(request.Get()));
    EXPECT_TRUE(Has(lines, "ORGANIZER;X-MAPI-SENDER=TRUE:MAILTO:boss@example.org"));
    EXPECT_TRUE(Has(lines, "ATTENDEE;ROLE=REQ-PARTICIPANT;RSVP=FALSE;CN=\"Ann\":MAILTO:ann@"
                           "example.org"));
}

TEST(AppointmentWrite, UidComesBackAsItWasRead)
{
    // A UID given as lowercase hex is expected back as HexEncode of its bytes with the true flag,
    // not character for character. Other text, even with a semicolon, comes back unchanged.
    const std::string lower = "040000008200e00074c5b7101a82e00800000000a0b1c2d3e4f5a6010000000"
                              "0000000001000000012345678901234567890123456789012";
    struct Case {
        std::string uid, written;
    };
    const Case cases[] = {
        {lower, "UID:" + std::string(HexEncode(Unhex(lower), true))},
        {"abc@host.example", "UID:abc@host.example"},
        {"with;semicolon", "UID:with;semicolon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        // Each UID goes through a full read into a message and a write back, so the check covers
        // both directions.
        auto message = ReadAppointment(Calendar(
            "PUBLISH", "BEGIN:VEVENT\nUID:" + c.uid + "\nDTSTART:20240305T090000Z\nEND:VEVENT\n"));
        EXPECT_TRUE(Has(EventLines(WriteAppointment(message.Get())), c.written));
    }
    // An item without an identifier takes its search key.
    OutMessage fresh;
    Base(fresh);
    // The expected UID is a fixed hex prefix followed by the two search-key bytes, 01AB.
    fresh.Binary(mmconv::kSearchKey, "\x01\xAB");
    EXPECT_TRUE(Has(EventLines(WriteAppointment(fresh.Get())),
                    "UID:040000008200E00074C5B7101A82E0080000000001AB"));
}

TEST(AppointmentWrite, PeersReadWhatIsWritten)
{
    OutMessage message;
    Base(message, "IPM.Schedule.Meeting.Request");
    // The body mixes 200 ASCII characters with multi-byte UTF-8, a comma, a semicolon and a line
    // feed, so the output needs both escaping and folding. The quotes inside the recipient name
    // test parameter quoting.
    message.Text(mmconv::kBodyW, std::string(200, 'x') + " \xC3\xA9t\xC3\xA9, done;\nnext")
        .Text(T(message, kLocation), "Hall \xE2\x82\xAC")
        .Bool(T(message, kReminderSet), true)
        .Long(T(message, kReminderDelta), 15)
        .Long(T(message, kBusyStatus), 2)
        .Keywords({"Blue", "Red, dark"})
        .Recipient(1, "Ann \"the\" First", "ann@example.org")
        .Text(0x0065001E, "boss@example.org");
    const std::string text = WriteAppointment(message.Get());
    // A peer that reports a skip reason is printed and not counted as a failure.
    for (const auto& verdict : {LibicalReads(text), PythonIcalendarReads(text)}) {
        if (!verdict.skip.empty()) {
            std::printf("peer skipped: %s\n", verdict.skip.c_str());
            continue;
        }
        EXPECT_TRUE(verdict.accepted) << verdict.detail << "\n" << text;
    }
    // Each physical line, without its CRLF, must stay within 75 octets, the iCalendar fold limit.
    for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        EXPECT_LE(end - pos, 75u) << text.substr(pos, end - pos);
}

}  // namespace
}  // namespace tsrx::test
