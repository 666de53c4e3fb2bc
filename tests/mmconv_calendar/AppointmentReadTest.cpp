// iCalendar events into MAPI appointments and meeting messages.
#include <gtest/gtest.h>

#include "AppointmentSupport.h"
#include "core/Hex.h"
#include "mapi/mmconv/CustomTags.h"
#include "mapi/mmconv/RecurrenceBlob.h"

namespace tsrx::test {
namespace {

using namespace mmconv::appt;
using mmconv::NamedProp;

// One property of the message: a named one, or a plain tag.
struct Prop {
    // Set for a named property; when it is non-null, ShowAny ignores tag.
    const NamedProp* named = nullptr;
    // Used only when named is null.
    ULONG tag = 0;
};
// Keeps the address of named, so the NamedProp must outlive the Prop; the named props used here
// are namespace-level objects, so that holds for the whole test.
Prop P(const NamedProp& named) { return {&named, 0}; }
// A plain tag with no name; the second overload lets a case table mix both kinds of property
// through one P(...) spelling.
Prop P(ULONG tag) { return {nullptr, tag}; }

// Renders either kind of property as the same text that the expected strings are written in, so
// one table can compare named and tagged properties alike.
std::string ShowAny(IMessage* message, const Prop& prop)
{
    // A set named pointer takes precedence; a Prop made by P(tag) reaches ShowProp with its tag.
    return prop.named ? Show(message, *prop.named) : ShowProp(message, prop.tag);
}

// Plain tags that the cases below show through ShowProp: no name lookup is needed for them, unlike
// the NamedProp entries.
constexpr ULONG kSensitivity = 0x00360003;
constexpr ULONG kAltRecipientAllowed = 0x0002000B;
constexpr ULONG kReplyRequested = 0x0C17000B;
constexpr ULONG kResponseRequested = 0x0063000B;
constexpr ULONG kStartDate = 0x00600040;
constexpr ULONG kEndDate = 0x00610040;

// One conversion check: the calendar's METHOD, the event lines, and the single property whose
// rendered value must equal expected.
struct ReadCase {
    // Label passed to SCOPED_TRACE, so a failing row names itself.
    const char* what;
    // An empty string is a calendar without METHOD, which the table expects to read as a published
    // item.
    const char* method;
    const char* lines;  // VEVENT content, LF ends
    Prop prop;
    // A std::string rather than a literal, so computed values such as FileTimeOf results fit in
    // the same table.
    std::string expected;
};

// Shared by the rows that only need a start; 09:00 UTC is the time that nine below encodes.
const char* const kStart = "DTSTART:20240305T090000Z\n";

TEST(AppointmentRead, EachMappedLineGivesItsProperty)
{
    // The start of kStart as a FILETIME, expected in every start-derived property and in the
    // reminder time.
    const std::string nine = FileTimeOf("20240305T090000");
    // Several rows read the same input for different properties, e.g. PRIORITY:1 gives priority 1
    // and importance 2, while PRIORITY:9 gives -1 and 0. "(missing)" means the property must be
    // absent, e.g. after a SUMMARY ending in a lone backslash or an X-MAPI-LABEL of 11. The
    // DTSTAMP and reply-time rows expect the same FILETIME, so both come from one stamp.
    const ReadCase cases[] = {
        {"PUBLISH class", "PUBLISH", "DTSTART:20240305T090000Z\n", P(mmconv::kMessageClassA),
         "IPM.Appointment"},
        {"no METHOD is a published item", "", "DTSTART:20240305T090000Z\n",
         P(mmconv::kMessageClassA), "IPM.Appointment"},
        {"REQUEST class", "REQUEST", "DTSTART:20240305T090000Z\n", P(mmconv::kMessageClassA),
         "IPM.Schedule.Meeting.Request"},
        {"CANCEL class", "CANCEL", "DTSTART:20240305T090000Z\n", P(mmconv::kMessageClassA),
         "IPM.Schedule.Meeting.Canceled"},
        {"method compared exactly", "request", "DTSTART:20240305T090000Z\n",
         P(mmconv::kMessageClassA), "IPM.Appointment"},
        {"CLASS PRIVATE sensitivity", "PUBLISH", "CLASS:PRIVATE\n", P(kSensitivity), "2"},
        {"CLASS PRIVATE private", "PUBLISH", "CLASS:PRIVATE\n", P(kPrivate), "true"},
        {"CLASS PRIVATE no alternate", "PUBLISH", "CLASS:PRIVATE\n", P(kAltRecipientAllowed),
         "false"},
        {"CLASS PUBLIC", "PUBLISH", "CLASS:PUBLIC\n", P(kPrivate), "false"},
        {"CLASS CONFIDENTIAL", "PUBLISH", "CLASS:CONFIDENTIAL\n", P(kSensitivity), "3"},
        {"PRIORITY 1", "PUBLISH", "PRIORITY:1\n", P(mmconv::kPriority), "1"},
        {"PRIORITY 1 importance", "PUBLISH", "PRIORITY:1\n", P(mmconv::kImportance), "2"},
        {"PRIORITY 5", "PUBLISH", "PRIORITY:5\n", P(mmconv::kPriority), "0"},
        {"PRIORITY 9", "PUBLISH", "PRIORITY:9\n", P(mmconv::kPriority), "-1"},
        {"PRIORITY 9 importance", "PUBLISH", "PRIORITY:9\n", P(mmconv::kImportance), "0"},
        {"PRIORITY 0 undefined", "PUBLISH", "PRIORITY:0\n", P(mmconv::kPriority), "0"},
        {"SEQUENCE", "PUBLISH", "SEQUENCE:7\n", P(kSequence), "7"},
        {"DTSTAMP", "PUBLISH", "", P(mmconv::kClientSubmitTime),
         "133485696000000000"},  // 2024-01-01 08:00 UTC
        {"start whole", "PUBLISH", kStart, P(kStartWhole), nine},
        {"start date", "PUBLISH", kStart, P(kStartDate), nine},
        {"common start", "PUBLISH", kStart, P(kCommonStart), nine},
        {"0x8212", "PUBLISH", kStart, P(kStart8212), nine},
        {"no end: 30 minutes", "PUBLISH", kStart, P(kDuration), "30"},
        {"DURATION", "PUBLISH", "DTSTART:20240305T090000Z\nDURATION:PT1H30M\n", P(kDuration), "90"},
        {"DTEND wins over DURATION", "PUBLISH",
         "DTSTART:20240305T090000Z\nDTEND:20240305T091500Z\nDURATION:PT1H\n", P(kDuration), "15"},
        {"end date", "PUBLISH", "DTSTART:20240305T090000Z\nDTEND:20240305T100000Z\n", P(kEndDate),
         FileTimeOf("20240305T100000")},
        {"SUMMARY unescaped", "PUBLISH", "SUMMARY:Lunch\\, then\\nwalk\n", P(mmconv::kSubjectW),
         "Lunch, then\r\nwalk"},
        {"SUMMARY normalized", "PUBLISH", "SUMMARY:Lunch\n", P(mmconv::kNormalizedSubjectW),
         "Lunch"},
        {"SUMMARY ending in a backslash", "PUBLISH", "SUMMARY:bad\\\n", P(mmconv::kSubjectW),
         "(missing)"},
        {"DESCRIPTION body", "PUBLISH", "DESCRIPTION:line 1\\nline 2\n", P(mmconv::kBodyW),
         "line 1\r\nline 2"},
        {"COMMENT of a reply is the body", "REPLY", "COMMENT:sorry\n", P(mmconv::kBodyW), "sorry"},
        {"LOCATION", "PUBLISH", "LOCATION:Room 1\\; east\n", P(kLocation), "Room 1; east"},
        {"busy status OOF", "PUBLISH", "X-MICROSOFT-CDO-BUSYSTATUS:OOF\n", P(kBusyStatus), "3"},
        {"TRANSPARENT is free", "PUBLISH", "TRANSP:TRANSPARENT\n", P(kBusyStatus), "0"},
        {"OPAQUE is busy", "PUBLISH", "TRANSP:OPAQUE\n", P(kBusyStatus), "2"},
        {"an event without TRANSP is busy", "PUBLISH", "", P(kBusyStatus), "2"},
        {"busy status wins over TRANSP", "PUBLISH",
         "TRANSP:TRANSPARENT\nX-MICROSOFT-CDO-BUSYSTATUS:BUSY\n", P(kBusyStatus), "2"},
        {"a request is always tentative", "REQUEST", "X-MICROSOFT-CDO-BUSYSTATUS:OOF\n",
         P(kBusyStatus), "1"},
        {"a request keeps the intended status", "REQUEST", "X-MICROSOFT-CDO-BUSYSTATUS:OOF\n",
         P(kIntendedBusyStatus), "3"},
        {"label", "PUBLISH", "X-MAPI-LABEL:4\n", P(kColor), "4"},
        {"label out of range", "PUBLISH", "X-MAPI-LABEL:11\n", P(kColor), "(missing)"},
        {"all day from VALUE=DATE", "PUBLISH", "DTSTART;VALUE=DATE:20240305\n", P(kSubType),
         "true"},
        {"all day from the CDO line", "PUBLISH",
         "DTSTART:20240305T000000Z\nX-MICROSOFT-CDO-ALLDAYEVENT:TRUE\n", P(kSubType), "true"},
        {"all-day flag compared exactly", "PUBLISH",
         "DTSTART:20240305T000000Z\nX-MICROSOFT-CDO-ALLDAYEVENT:true\n", P(kSubType), "false"},
        {"reminder delta", "PUBLISH",
         "DTSTART:20240305T090000Z\nBEGIN:VALARM\nTRIGGER:-PT15M\n"
         "ACTION:DISPLAY\nEND:VALARM\n",
         P(kReminderDelta), "15"},
        {"reminder set", "PUBLISH",
         "DTSTART:20240305T090000Z\nBEGIN:VALARM\nTRIGGER:-PT15M\nEND:VALARM\n", P(kReminderSet),
         "true"},
        {"reminder signal of a published item", "PUBLISH",
         "DTSTART:20240305T090000Z\nBEGIN:VALARM\nTRIGGER:-P1DT1H\nEND:VALARM\n",
         P(kReminderSignalTime), FileTimeOf("20240304T080000")},
        {"no signal time for a request", "REQUEST",
         "DTSTART:20240305T090000Z\nBEGIN:VALARM\nTRIGGER:-PT15M\nEND:VALARM\n",
         P(kReminderSignalTime), "(missing)"},
        {"X-MAPI-WHEN is the signal time", "PUBLISH",
         "DTSTART:20240305T090000Z\nBEGIN:VALARM\nTRIGGER:-PT15M\n"
         "X-MAPI-WHEN:20240305T084000Z\nEND:VALARM\n",
         P(kReminderSignalTime), FileTimeOf("20240305T084000")},
        {"an absolute trigger sets nothing", "PUBLISH",
         "DTSTART:20240305T090000Z\nBEGIN:VALARM\nTRIGGER;VALUE=DATE-TIME:20240305T080000Z\n"
         "END:VALARM\n",
         P(kReminderSet), "(missing)"},
        {"no alarm: reminder not set", "PUBLISH", kStart, P(kReminderSet), "false"},
        {"reminder time is the start", "PUBLISH",
         "DTSTART:20240305T090000Z\nBEGIN:VALARM\nTRIGGER:-PT5M\nEND:VALARM\n", P(kReminderTime),
         nine},
        {"RECURRENCE-ID replaces", "PUBLISH", "RECURRENCE-ID:20240312T090000Z\n",
         P(kExceptionReplaceTime), FileTimeOf("20240312T090000")},
        {"RECURRENCE-ID marks an exception", "PUBLISH", "RECURRENCE-ID:20240312T090000Z\n",
         P(kIsException), "true"},
        {"request: state flags", "REQUEST", kStart, P(kStateFlags), "3"},
        {"request: response status", "REQUEST", kStart, P(kResponseStatus), "5"},
        {"cancel: state flags", "CANCEL", kStart, P(kStateFlags), "7"},
        {"published without attendees", "PUBLISH", kStart, P(kStateFlags), "0"},
        {"published and cancelled", "PUBLISH", "STATUS:CANCELLED\n", P(kStateFlags), "7"},
        {"reply time from DTSTAMP", "PUBLISH", kStart, P(kApptReplyTime), "133485696000000000"},
    };
    // Each row reads its own fresh message, so no row's properties can leak into another.
    for (const ReadCase& c : cases) {
        // Labels every failure inside the loop with the row's what text.
        SCOPED_TRACE(c.what);
        // The lines are wrapped into one VEVENT inside a calendar carrying the row's METHOD, then
        // read into a new message.
        auto message = ReadAppointment(Calendar(c.method, Event(c.lines)));
        // EXPECT rather than ASSERT, so every failing row is reported in one run.
        EXPECT_EQ(ShowAny(message.Get(), c.prop), c.expected);
    }
}

TEST(AppointmentRead, AttendeesBecomeRecipientsAndSetTheResponseState)
{
    // The expected value can stay a literal here, since no row needs a computed time.
    struct Case {
        const char* what;
        const char* method;
        const char* attendees;
        Prop prop;
        const char* expected;
    };
    // Prepended to every row, and its upper-case MAILTO scheme is still read as an address.
    const char* const organizer = "ORGANIZER;CN=Boss:MAILTO:boss@example.org\n";
    // The two "the user asks" rows show the user's own RSVP decides kReplyRequested even when
    // another attendee asks for a reply. kNotAllowPropose is set only when every attendee carries
    // X-MAPI-DTP=TRUE. A declined user on a published item keeps response status 5 but gets state
    // flags 3.
    const Case cases[] = {
        {"nobody asks for a reply", "REQUEST",
         "ATTENDEE:mailto:a@example.org\nATTENDEE:mailto:b@example.org\n", P(kReplyRequested),
         "false"},
        {"one asks for a reply", "REQUEST",
         "ATTENDEE:mailto:a@example.org\nATTENDEE;RSVP=TRUE:mailto:b@example.org\n",
         P(kResponseRequested), "true"},
        {"the user asks for one", "REQUEST", "ATTENDEE;RSVP=TRUE:mailto:me@example.org\n",
         P(kReplyRequested), "true"},
        {"the user asks for none", "REQUEST",
         "ATTENDEE;RSVP=FALSE:mailto:me@example.org\nATTENDEE;RSVP=TRUE:mailto:b@example.org\n",
         P(kReplyRequested), "false"},
        {"the user may not propose", "REQUEST",
         "ATTENDEE;RSVP=TRUE;X-MAPI-DTP=TRUE:mailto:me@example.org\n", P(kNotAllowPropose), "true"},
        {"everyone may not propose", "REQUEST",
         "ATTENDEE;RSVP=TRUE;X-MAPI-DTP=TRUE:mailto:a@example.org\n"
         "ATTENDEE;X-MAPI-DTP=TRUE:mailto:b@example.org\n",
         P(kNotAllowPropose), "true"},
        {"some may propose", "REQUEST",
         "ATTENDEE;RSVP=TRUE;X-MAPI-DTP=TRUE:mailto:a@example.org\n"
         "ATTENDEE:mailto:b@example.org\n",
         P(kNotAllowPropose), "(missing)"},
        {"accepted reply", "REPLY", "ATTENDEE;PARTSTAT=ACCEPTED:mailto:a@example.org\n",
         P(mmconv::kMessageClassA), "IPM.Schedule.Meeting.Resp.Pos"},
        {"accepted reply status", "REPLY", "ATTENDEE;PARTSTAT=ACCEPTED:mailto:a@example.org\n",
         P(kResponseStatus), "3"},
        {"tentative reply", "REPLY", "ATTENDEE;PARTSTAT=TENTATIVE:mailto:a@example.org\n",
         P(mmconv::kMessageClassA), "IPM.Schedule.Meeting.Resp.Tent"},
        {"declined reply", "REPLY", "ATTENDEE;PARTSTAT=DECLINED:mailto:a@example.org\n",
         P(mmconv::kMessageClassA), "IPM.Schedule.Meeting.Resp.Neg"},
        {"a reply without an answer", "REPLY", "ATTENDEE:mailto:a@example.org\n",
         P(mmconv::kMessageClassA), "IPM.Schedule.Meeting.Resp"},
        {"published, the user accepted", "PUBLISH",
         "ATTENDEE;PARTSTAT=ACCEPTED:mailto:ME@example.org\n", P(kResponseStatus), "3"},
        {"published, the user declined keeps 5", "PUBLISH",
         "ATTENDEE;PARTSTAT=DECLINED:mailto:me@example.org\n", P(kResponseStatus), "5"},
        {"published, the user declined: state", "PUBLISH",
         "ATTENDEE;PARTSTAT=DECLINED:mailto:me@example.org\n", P(kStateFlags), "3"},
        {"published with attendees: invited", "PUBLISH", "ATTENDEE:mailto:a@example.org\n",
         P(kFInvited), "true"},
    };
    // Same shape as the first table, but the organizer always precedes the row's attendees.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Order matters: start, then organizer, then the row's ATTENDEE lines.
        const std::string lines = std::string(kStart) + organizer + c.attendees;
        // Each case again reads a fresh message.
        auto message = ReadAppointment(Calendar(c.method, Event(lines)));
        EXPECT_EQ(ShowAny(message.Get(), c.prop), c.expected);
    }

    // The user as organizer of a published item.
    auto own = ReadAppointment(
        Calendar("PUBLISH", Event(std::string(kStart) + "ORGANIZER:mailto:me@example.org\n" +
                                  "ATTENDEE:mailto:a@example.org\n")));
    // With the user as organizer, state flags become 1 instead of the 0 of a published item
    // without attendees.
    EXPECT_EQ(Show(own.Get(), kStateFlags), "1");
    // The organizer's own response status is 1.
    EXPECT_EQ(Show(own.Get(), kResponseStatus), "1");
}

TEST(AppointmentRead, RecipientRowsCarryFlagsTrackStatusRoleAndName)
{
    auto message = ReadAppointment(Calendar(
        "PUBLISH", Event(std::string(kStart) +
                         "ORGANIZER;CN=\"Boss, The\":MAILTO:boss@example.org\n"
                         "ATTENDEE;CN=Ann;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:ann@"
                         "example.org\n"
                         "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\n"
                         "ATTENDEE;CUTYPE=RESOURCE;ROLE=NON-PARTICIPANT:mailto:room@example.org\n"
                         "ATTENDEE;CN=Again:mailto:BOSS@example.org\n")));
    // Row order follows the input order of the kept lines.
    EXPECT_EQ(
        RecipientRows(message.Get()),
        (std::vector<std::string>{"3 0 1 Boss, The boss@example.org", "1 2 2 Ann ann@example.org",
                                  "1 3 1 bob@example.org bob@example.org",
                                  "1 0 3 room@example.org room@example.org"}));
}

// A recipient already on the message with the same address is updated in place, so the message
// still has exactly one row.
TEST(AppointmentRead, AttendeesAlreadyInTheMessageAreModifiedNotAdded)
{
    // Starts from a message that already has content, rather than an empty memory message.
    OutMessage existing;
    // A header-supplied recipient whose display name differs from the CN below.
    existing.Recipient(1, "Ann from the header", "ann@example.org");
    // The converter writes into existing itself, so the later check sees the merged recipient
    // table.
    mmconv::CAppointmentMsg converter(existing.Get());
    // A failing HRESULT stops the test here, since the rows would mean nothing.
    ASSERT_EQ(converter.VCalendar2MAPI(
                  Calendar("PUBLISH", Event(std::string(kStart) +
                                            "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@"
                                            "example.org\n")),
                  "utf-8"),
              S_OK);
    // The CN replaces the header's display name, and PARTSTAT=ACCEPTED sets track status 3.
    EXPECT_EQ(RecipientRows(existing.Get()),
              (std::vector<std::string>{"1 3 1 Ann ann@example.org"}));
}

// X-MAPI-SENDER=TRUE keeps the organizer out of the recipient table. The later attendee with the
// organizer's address is dropped too, so only Ann remains.
TEST(AppointmentRead, AnOrganizerWrittenFromTheSenderIsNoRecipient)
{
    auto message = ReadAppointment(
        Calendar("REQUEST", Event(std::string(kStart) +
                                  "ORGANIZER;X-MAPI-SENDER=TRUE:MAILTO:boss@example.org\n"
                                  "ATTENDEE;CN=Ann:mailto:ann@example.org\n"
                                  "ATTENDEE;CN=Again:mailto:boss@example.org\n")));
    EXPECT_EQ(RecipientRows(message.Get()),
              (std::vector<std::string>{"1 0 1 Ann ann@example.org"}));
}

TEST(AppointmentRead, AnObjectWithoutMethodTakesThePartsMethod)
{
    // A lower-case "cancel" option still gives the cancel class, unlike a lower-case METHOD line
    // in the first table. An unknown or empty option falls back to a published appointment.
    const std::pair<const char*, const char*> cases[] = {
        {"cancel", "IPM.Schedule.Meeting.Canceled"},
        {"REQUEST", "IPM.Schedule.Meeting.Request"},
        {"", "IPM.Appointment"},
        {"NONSENSE", "IPM.Appointment"},
    };
    // The calendar itself is built with an empty METHOD, so only options.method can choose the
    // class.
    for (const auto& [method, messageClass] : cases) {
        SCOPED_TRACE(method);
        // A fresh message per case, since the converter writes the class into it.
        host::ComPtr<IMessage> message;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
        mmconv::AppointmentOptions options;
        // Set before constructing the converter, which takes the options at construction.
        options.method = method;
        ASSERT_EQ(mmconv::CAppointmentMsg(message.Get(), options)
                      .VCalendar2MAPI(Calendar("", Event(kStart)), "utf-8"),
                  S_OK);
        EXPECT_EQ(ShowProp(message.Get(), mmconv::kMessageClassA), messageClass);
    }
    // The object's own METHOD wins.
    host::ComPtr<IMessage> message;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    mmconv::AppointmentOptions options;
    // Deliberately disagrees with the calendar's REQUEST below.
    options.method = "CANCEL";
    ASSERT_EQ(mmconv::CAppointmentMsg(message.Get(), options)
                  .VCalendar2MAPI(Calendar("REQUEST", Event(kStart)), "utf-8"),
              S_OK);
    // REQUEST in the object beats CANCEL in the options.
    EXPECT_EQ(ShowProp(message.Get(), mmconv::kMessageClassA), "IPM.Schedule.Meeting.Request");
}

TEST(AppointmentRead, UidBecomesTheGlobalObjectId)
{
    // A UID in Outlook's form; the test only needs its hex length and that it comes back
    // unchanged.
    const std::string outlook = "040000008200E00074C5B7101A82E00800000000A0B1C2D3E4F5A60100000000"
                                "000000001000000012345678901234567890123456789012";
    // 112 hex digits, i.e. 56 bytes; guards the literal against editing slips.
    ASSERT_EQ(outlook.size(), 112u);
    // The event is written by hand here, because the UID line must go into the VEVENT itself.
    auto message = ReadAppointment(
        Calendar("PUBLISH", "BEGIN:VEVENT\nUID:" + outlook + "\n" + kStart + "END:VEVENT\n"));
    // Both the clean and the full identifier keep the given hex as is, since it carries no
    // instance date.
    EXPECT_EQ(Show(message.Get(), kCleanGlobalObjectId), outlook);
    EXPECT_EQ(Show(message.Get(), kGlobalObjectId), outlook);

    // Any other UID is wrapped; the full identifier carries the instance's date.
    auto wrapped =
        ReadAppointment(Calendar("REQUEST", std::string("BEGIN:VEVENT\nUID:abc@host\n") + kStart +
                                                "RECURRENCE-ID:20240312T090000Z\nEND:VEVENT\n"));
    // The explicit length 21 keeps the embedded NULs: 8 marker bytes, 4 bytes \x01\0\0\0, the
    // 8-byte UID and a trailing NUL. HexEncode(..., true) matches the upper-case hex of the
    // expected strings.
    const std::string tail = HexEncode(std::string("vCal-Uid\x01\0\0\0abc@host\0", 21), true);
    // The same 32-digit prefix as the Outlook UID, then 8 zero digits for the date and 32 zero
    // digits. "15000000" is 21 as a little-endian 32-bit length, matching the tail's byte count.
    const std::string clean = "040000008200E00074C5B7101A82E008" + std::string(8, '0') +
                              std::string(32, '0') + "15000000" + tail;
    EXPECT_EQ(Show(wrapped.Get(), kCleanGlobalObjectId), clean);
    // The full identifier equals the clean one except for the date field.
    std::string full = clean;
    // Hex offset 32 is byte 16, the 8 zeros of the clean form; 07E8 is year 2024, then month 03
    // and day 0C.
    full.replace(32, 8, "07E8030C");  // 2024-03-12
    EXPECT_EQ(Show(wrapped.Get(), kGlobalObjectId), full);
}

// In a COUNTER, DTSTART/DTEND become the proposed times (10:00–11:00 UTC), while the
// X-MS-OLK-ORIGINAL lines fill the start and end (09:00–09:30). The TENTATIVE PARTSTAT picks the
// response class.
TEST(AppointmentRead, CounterProposalKeepsTheOriginalAndTheProposedTimes)
{
    auto message = ReadAppointment(
        Calendar("COUNTER", Event("DTSTART:20240305T100000Z\nDTEND:20240305T110000Z\n"
                                  "X-MS-OLK-ORIGINALSTART:20240305T090000Z\n"
                                  "X-MS-OLK-ORIGINALEND:20240305T093000Z\n"
                                  "ATTENDEE;PARTSTAT=TENTATIVE:mailto:a@example.org\n")));
    EXPECT_EQ(Show(message.Get(), kCounterProposal), "true");
    EXPECT_EQ(Show(message.Get(), kProposedStart), FileTimeOf("20240305T100000"));
    EXPECT_EQ(Show(message.Get(), kProposedEnd), FileTimeOf("20240305T110000"));
    EXPECT_EQ(Show(message.Get(), kStartWhole), FileTimeOf("20240305T090000"));
    EXPECT_EQ(Show(message.Get(), kEndWhole), FileTimeOf("20240305T093000"));
    EXPECT_EQ(ShowProp(message.Get(), mmconv::kMessageClassA), "IPM.Schedule.Meeting.Resp.Tent");
}

// Europe/Berlin at +0100 from the last Sunday of October and +0200 from the last Sunday of March.
// 2024-03-11 falls before the March change, so 10:00 local is 09:00 UTC.
const char* const kBerlin =
    "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\n"
    "BEGIN:STANDARD\nDTSTART:19701025T030000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:19700329T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

// Two VEVENTs share UID series-1. The one with RECURRENCE-ID modifies the 11 March occurrence of
// the five weekly ones starting 4 March, and EXDATE removes 18 March.
TEST(AppointmentRead, RecurringSeriesCarriesItsBlobZoneAndModifiedOccurrences)
{
    // The third argument adds the VTIMEZONE that the TZID parameters refer to.
    const std::string text = Calendar(
        "PUBLISH",
        "BEGIN:VEVENT\nUID:series-1\nDTSTAMP:20240101T000000Z\n"
        "DTSTART;TZID=Europe/Berlin:20240304T100000\nDTEND;TZID=Europe/Berlin:20240304T110000\n"
        "SUMMARY:Weekly\nRRULE:FREQ=WEEKLY;COUNT=5\nEXDATE;TZID=Europe/Berlin:20240318T100000\n"
        "END:VEVENT\n"
        "BEGIN:VEVENT\nUID:series-1\nDTSTAMP:20240101T000000Z\n"
        "RECURRENCE-ID;TZID=Europe/Berlin:20240311T100000\n"
        "DTSTART;TZID=Europe/Berlin:20240311T140000\nDTEND;TZID=Europe/Berlin:20240311T150000\n"
        "SUMMARY:Weekly, moved\nLOCATION:Elsewhere\nEND:VEVENT\n",
        kBerlin);
    // The whole calendar becomes one message: the master, with the modified occurrence attached.
    auto message = ReadAppointment(text);
    EXPECT_EQ(Show(message.Get(), kRecurring), "true");
    // Expected value as the reader sets it for recurring masters.
    EXPECT_EQ(Show(message.Get(), kApptSideEffects), "369");
    EXPECT_EQ(Show(message.Get(), kTimeZoneDescription), "Europe/Berlin");
    // Show renders binary values as hex, so 96 digits mean a 48-byte structure.
    EXPECT_EQ(Show(message.Get(), kTimeZoneStruct).size(), 96u);
    // The second VEVENT's SUMMARY must not overwrite the master's.
    EXPECT_EQ(ShowProp(message.Get(), mmconv::kSubjectW), "Weekly") << "the master's subject";

    // The recurrence blob is read back as hex text and decoded to bytes for ReadRecurrenceBlob.
    std::string blobBytes;
    ASSERT_TRUE(HexDecode(Show(message.Get(), kRecur), blobBytes));
    mmconv::RecurrenceBlob blob;
    ASSERT_EQ(mmconv::ReadRecurrenceBlob(blobBytes, blob), S_OK);
    EXPECT_EQ(blob.patternType, mmconv::PATTERN_WEEK);
    EXPECT_EQ(blob.occurrenceCount, 5u);
    // Minutes after local midnight: 600 is 10:00 Berlin time, not the 09:00 UTC instant.
    EXPECT_EQ(blob.startTimeOffset, 600u);
    // Days since 1601 in minutes: 2024-03-11 and 2024-03-18 (local dates).
    const uint32_t march11 = 154567 * 1440u, march18 = 154574 * 1440u;
    // The moved occurrence counts as deleted and as modified, so 11 March is in both lists, while
    // the EXDATE'd 18 March is only deleted.
    EXPECT_EQ(blob.deletedInstanceDates, (std::vector<uint32_t>{march11, march18}));
    EXPECT_EQ(blob.modifiedInstanceDates, (std::vector<uint32_t>{march11}));
    ASSERT_EQ(blob.exceptions.size(), 1u);
    // Blob times are local minutes: 11 March plus 600 (10:00 originally), 840 (14:00) and 900
    // (15:00).
    EXPECT_EQ(blob.exceptions[0].originalStartDate, march11 + 600);
    EXPECT_EQ(blob.exceptions[0].startDateTime, march11 + 840);
    EXPECT_EQ(blob.exceptions[0].endDateTime, march11 + 900);
    // 154560 days is 2024-03-04, seven days before 154567. Minutes times 600000000 (60 s of 100 ns
    // ticks) give the FILETIME of that local midnight.
    EXPECT_EQ(Show(message.Get(), kClipStart), std::to_string(uint64_t(154560) * 1440 * 600000000));

    // The modified occurrence is a hidden embedded message.
    host::ComPtr<IAttach> attach;
    // The single modified occurrence is attachment 0.
    ASSERT_EQ(message->OpenAttach(0, nullptr, 0, attach.Out()), S_OK);
    EXPECT_EQ(ShowProp(attach.Get(), mmconv::kAttachMethod), "5");
    EXPECT_EQ(ShowProp(attach.Get(), mmconv::kAttachmentHidden), "true");
    EXPECT_EQ(ShowProp(attach.Get(), mmconv::kAttachmentFlags), "2");
    // Local 14:00 on 11 March as ticks, unlike kStartWhole of the embedded message, which is the
    // UTC instant 13:00.
    EXPECT_EQ(ShowProp(attach.Get(), mmconv::kExceptionStart),
              std::to_string(uint64_t(march11 + 840) * 600000000));
    host::ComPtr<IMessage> embedded;
    // Opens the attachment's data object as an IMessage to check the occurrence's own properties.
    ASSERT_EQ(attach->OpenProperty(mmconv::kAttachDataObj, &IID_IMessage, 0, 0,
                                   reinterpret_cast<LPUNKNOWN*>(embedded.Out())),
              S_OK);
    EXPECT_EQ(ShowProp(embedded.Get(), mmconv::kSubjectW), "Weekly, moved");
    EXPECT_EQ(Show(embedded.Get(), kLocation), "Elsewhere");
    EXPECT_EQ(Show(embedded.Get(), kExceptionalBody), "true");
    // 14:00 Berlin at +0100 is 13:00 UTC.
    EXPECT_EQ(Show(embedded.Get(), kStartWhole), FileTimeOf("20240311T130000"));
    // The original 10:00 local start, 09:00 UTC.
    EXPECT_EQ(Show(embedded.Get(), kExceptionReplaceTime), FileTimeOf("20240311T090000"));
    // Inside the series the embedded message has no kIsException, unlike a stand-alone
    // RECURRENCE-ID item, which reads as true.
    EXPECT_EQ(Show(embedded.Get(), kIsException), "(missing)");
    // The class of an occurrence kept as an embedded message, not IPM.Appointment.
    EXPECT_EQ(ShowProp(embedded.Get(), mmconv::kMessageClassA),
              "IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}");
}

// Unknown X- lines are stored per component and written back with CRLF endings, parameters
// included.
TEST(AppointmentRead, ExtensionLinesAreKeptByComponent)
{
    auto message = ReadAppointment(
        Calendar("PUBLISH", Event(std::string(kStart) + "X-OTHER-CLIENT;A=1:kept\n"
                                                        "BEGIN:VALARM\nTRIGGER:-PT5M\nX-ALARM:yes\n"
                                                        "END:VALARM\n")));
    // SaveCustomTags writes into this string.
    std::string out;
    mmconv::CustomTags::SaveCustomTags(message.Get(), mmconv::COMPONENT_VEVENT, out);
    // Only the VEVENT's own X-line: the alarm's X-ALARM must not show up here.
    EXPECT_EQ(out, "X-OTHER-CLIENT;A=1:kept\r\n");
    // Emptied so the next check sees only the VALARM output.
    out.clear();
    mmconv::CustomTags::SaveCustomTags(message.Get(), mmconv::COMPONENT_VALARM, out);
    EXPECT_EQ(out, "X-ALARM:yes\r\n");
}

}  // namespace
}  // namespace tsrx::test
