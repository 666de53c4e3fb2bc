// iCalendar to MAPI to iCalendar to MAPI keeps every mapped property, and
// the peers read every object written on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppointmentSupport.h"
#include "IcalPeers.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/mmconv/AppointmentMsgItems.h"
#include "mapi/mmconv/CustomTags.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"

namespace tsrx::test {
namespace {

using namespace mmconv::appt;
using host::ComPtr;

// The properties the conversion maps, compared between the two readings.
const mmconv::NamedProp* const kNamed[] = {&kSequence,
                                           &kBusyStatus,
                                           &kIntendedBusyStatus,
                                           &kLocation,
                                           &kStartWhole,
                                           &kEndWhole,
                                           &kDuration,
                                           &kColor,
                                           &kSubType,
                                           &kRecur,
                                           &kStateFlags,
                                           &kResponseStatus,
                                           &kApptReplyTime,
                                           &kRecurring,
                                           &kExceptionReplaceTime,
                                           &kFInvited,
                                           &kClipStart,
                                           &kClipEnd,
                                           &kProposedStart,
                                           &kProposedEnd,
                                           &kCounterProposal,
                                           &kNotAllowPropose,
                                           &kExceptionalBody,
                                           &kStart8212,
                                           &kEnd8211,
                                           &kReminderDelta,
                                           &kReminderTime,
                                           &kReminderSet,
                                           &kPrivate,
                                           &kApptSideEffects,
                                           &kCommonStart,
                                           &kCommonEnd,
                                           &kReminderSignalTime,
                                           &kGlobalObjectId,
                                           &kCleanGlobalObjectId,
                                           &kIsException};
// Plain tags in the comparison. The four raw numbers are the same values the read test names
// kAltRecipientAllowed, kStartDate, kEndDate, kReplyRequested and kResponseRequested.
const ULONG kPlain[] = {mmconv::kMessageClassA,
                        mmconv::kSubjectW,
                        mmconv::kNormalizedSubjectW,
                        mmconv::kBodyW,
                        mmconv::kPriority,
                        mmconv::kImportance,
                        mmconv::kSensitivity,
                        0x0002000B,
                        mmconv::kClientSubmitTime,
                        0x00600040,
                        0x00610040,
                        0x0C17000B,
                        0x0063000B};

// Every mapped property of a message, its recipients and its modified
// occurrences, one line each.
std::vector<std::string> Mapped(IMessage* message)
{
    // Lines are built in a fixed order (named, plain, zone, keywords, extension lines, recipients,
    // attachments), so two messages compare line by line.
    std::vector<std::string> out;
    // Each line starts with the property's lid, which Required matches on. A missing value reads
    // "(missing)".
    for (const mmconv::NamedProp* prop : kNamed)
        out.push_back("named " + std::to_string(prop->lid) + " " + Show(message, *prop));
    for (ULONG tag : kPlain)
        out.push_back("tag " + std::to_string(tag) + " " + ShowProp(message, tag));
    // Zone lines appear only for recurring messages, so a change in kRecurring also changes the
    // line count, which RoundTrip checks.
    if (Show(message, kRecurring) == "true") {
        out.push_back("zone " + Show(message, kTimeZoneStruct));
        out.push_back("zone name " + Show(message, kTimeZoneDescription));
    }
    // Looks the tag up by name in PS_PUBLIC_STRINGS as a multi-valued Unicode property; one line
    // per stored word.
    const ULONG keywords =
        mmconv::NamedStringTag(message, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE);
    for (const std::string& word : mmconv::ReadTextList(message, keywords))
        out.push_back("keyword " + word);
    // Extension lines of each of three component sections, one line per section even when empty.
    for (int section : {0, 1, 2}) {
        std::string lines;
        mmconv::CustomTags::SaveCustomTags(message, section, lines);
        out.push_back("extension lines " + std::to_string(section) + " " + lines);
    }
    for (const std::string& row : RecipientRows(message))
        out.push_back("recipient " + row);
    // Walks attachments by number until OpenAttach fails, so a message without attachments adds
    // nothing here.
    for (ULONG number = 0;; ++number) {
        ComPtr<IAttach> attach;
        ComPtr<IMessage> embedded;
        // Fresh ComPtrs per pass release the previous attachment and message.
        if (FAILED(message->OpenAttach(number, nullptr, 0, attach.Out()))) break;
        // Recorded for every attachment, even one whose data is not a message.
        out.push_back("attachment flags " + ShowProp(attach.Get(), mmconv::kAttachmentFlags) + " " +
                      ShowProp(attach.Get(), mmconv::kExceptionStart) + " " +
                      ShowProp(attach.Get(), mmconv::kExceptionEnd));
        // Attachments that are no embedded message add only the flags line.
        if (FAILED(attach->OpenProperty(mmconv::kAttachDataObj, &IID_IMessage, 0, 0,
                                        reinterpret_cast<LPUNKNOWN*>(embedded.Out()))))
            continue;
        // Occurrences are compared recursively, indented two spaces so their lines stay distinct
        // from the master's.
        for (const std::string& line : Mapped(embedded.Get()))
            out.push_back("  " + line);
    }
    return out;
}

// An event without UID or DTSTAMP gets them when it is written, as every
// VEVENT needs them: the identifier and the stamp's properties appear.
bool Required(const std::string& before, const std::string& after)
{
    // Only a property absent on the first reading can be excused.
    if (!before.ends_with(" (missing)")) return false;
    // " (missing)" is 10 characters, so name keeps e.g. "named <lid>".
    const std::string name = before.substr(0, before.size() - 10);
    const std::string stamp = "tag " + std::to_string(mmconv::kClientSubmitTime);
    const std::string reply = "named " + std::to_string(kApptReplyTime.lid);
    // The four properties writing gains: both object identifiers from the generated UID, and the
    // submit and reply times from the generated DTSTAMP.
    for (const std::string& gained :
         {"named " + std::to_string(kGlobalObjectId.lid),
          "named " + std::to_string(kCleanGlobalObjectId.lid), stamp, reply})
        if (name == gained && after.starts_with(gained)) return true;
    return false;
}

// A peer that is not available prints why and is skipped, so the test still passes without it.
void CheckPeers(const std::string& text)
{
    for (const PeerVerdict& verdict : {LibicalReads(text), PythonIcalendarReads(text)}) {
        if (!verdict.skip.empty()) {
            std::printf("peer skipped: %s\n", verdict.skip.c_str());
            continue;
        }
        // The written text goes into the failure message, so a rejection can be read directly.
        EXPECT_TRUE(verdict.accepted) << verdict.detail << "\n" << text;
    }
}

// Reads each item of `text`, writes it, reads that again: both readings
// must hold the same mapped properties, and the peers must read what was
// written.
void RoundTrip(const std::string& text)
{
    // A calendar can hold several items; each one goes around on its own.
    const std::vector<mmconv::CalendarItemText> items = mmconv::SplitCalendarItems(text);
    // Fails the test when splitting finds no item, which would otherwise check nothing.
    ASSERT_FALSE(items.empty());
    for (const mmconv::CalendarItemText& item : items) {
        ComPtr<IMessage> first;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, first.Out()), S_OK);
        mmconv::AppointmentOptions options;
        options.ownAddress = "me@example.org";
        ASSERT_EQ(mmconv::CAppointmentMsg(first.Get(), options).VCalendarItem2MAPI(item, "utf-8"),
                  S_OK);
        // first is read from the source, written to iCalendar, and that text read into second.
        const std::string written = WriteAppointment(first.Get());
        auto second = ReadAppointment(written);
        const std::vector<std::string> before = Mapped(first.Get()), after = Mapped(second.Get());
        // Differing counts are reported, then the shared prefix is still compared line by line.
        EXPECT_EQ(before.size(), after.size());
        // std::min keeps the index inside both vectors when their sizes differ.
        for (size_t i = 0; i < std::min(before.size(), after.size()); ++i)
            if (!Required(before[i], after[i])) {
                EXPECT_EQ(before[i], after[i]) << "written:\n" << written;
            }
        CheckPeers(written);
        // Writing the second reading must give the same first 200 characters, i.e. the output is
        // stable once written.
        EXPECT_EQ(WriteAppointment(second.Get()).substr(0, 200), written.substr(0, 200));
    }
}

// Same zone as in the read test: +0100 in winter, +0200 from the last Sunday of March.
const char* const kBerlin =
    "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\n"
    "BEGIN:STANDARD\nDTSTART:19701025T030000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:19700329T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

TEST(AppointmentRoundTrip, CalendarsMadeByTheTests)
{
    // Together the items cover each METHOD used by the reader, all-day and free time, an Outlook
    // identifier, and two recurring rules in Berlin time, one of which spans the March change.
    const std::string made[] = {
        // A plain appointment with every single-valued line.
        Calendar("PUBLISH",
                 Event("DTSTART:20240305T090000Z\nDTEND:20240305T103000Z\nSUMMARY:Plan\\, draft\n"
                       "DESCRIPTION:First\\nSecond\nLOCATION:Room 4\nPRIORITY:1\nSEQUENCE:2\n"
                       "CLASS:PRIVATE\nCATEGORIES:Blue,Red\\, dark\nX-MAPI-LABEL:5\n"
                       "X-MICROSOFT-CDO-BUSYSTATUS:OOF\nX-OTHER:kept\n"
                       "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT25M\nEND:VALARM\n")),
        // All day, free.
        Calendar("PUBLISH", Event("DTSTART;VALUE=DATE:20240305\nDTEND;VALUE=DATE:20240307\n"
                                  "SUMMARY:Away\nTRANSP:TRANSPARENT\n")),
        // A meeting request to the user, from an organizer, with a resource.
        Calendar("REQUEST",
                 Event("DTSTART:20240305T090000Z\nDURATION:PT45M\nSUMMARY:Sync\n"
                       "ORGANIZER;CN=Boss:MAILTO:boss@example.org\n"
                       "ATTENDEE;CN=Me;RSVP=TRUE:MAILTO:me@example.org\n"
                       "ATTENDEE;CN=Ann;ROLE=OPT-PARTICIPANT;RSVP=TRUE:MAILTO:ann@example.org\n"
                       "ATTENDEE;CUTYPE=RESOURCE;ROLE=NON-PARTICIPANT;RSVP=TRUE:MAILTO:"
                       "room@example.org\n"
                       "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\n")),
        // A cancellation.
        Calendar("CANCEL", Event("DTSTART:20240305T090000Z\nDTEND:20240305T100000Z\n"
                                 "SUMMARY:Sync\nSTATUS:CANCELLED\n"
                                 "ORGANIZER:MAILTO:boss@example.org\n"
                                 "ATTENDEE;RSVP=FALSE:MAILTO:me@example.org\n")),
        // A published meeting the user organizes.
        Calendar("PUBLISH", Event("DTSTART:20240305T090000Z\nDTEND:20240305T100000Z\n"
                                  "ORGANIZER;CN=Me:MAILTO:me@example.org\n"
                                  "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED;RSVP=TRUE:MAILTO:ann@"
                                  "example.org\n")),
        // Answers.
        Calendar("REPLY", Event("DTSTART:20240305T090000Z\nDTEND:20240305T100000Z\n"
                                "COMMENT:Fine\nORGANIZER:MAILTO:boss@example.org\n"
                                "ATTENDEE;PARTSTAT=DECLINED:MAILTO:me@example.org\n")),
        // An Outlook identifier.
        Calendar("PUBLISH",
                 "BEGIN:VEVENT\nUID:040000008200E00074C5B7101A82E00800000000A0B1C2D3E4F5A6010000"
                 "0000000000001000000012345678901234567890123456789012\n"
                 "DTSTAMP:20240101T000000Z\nDTSTART:20240305T090000Z\nEND:VEVENT\n"),
        // A recurring series in a zone with a deleted and a moved occurrence.
        Calendar("PUBLISH",
                 "BEGIN:VEVENT\nUID:series-1\nDTSTAMP:20240101T000000Z\n"
                 "DTSTART;TZID=Europe/Berlin:20240304T100000\n"
                 "DTEND;TZID=Europe/Berlin:20240304T110000\nSUMMARY:Weekly\n"
                 "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20240601T000000Z\n"
                 "EXDATE;TZID=Europe/Berlin:20240318T100000\n"
                 "BEGIN:VALARM\nTRIGGER:-PT10M\nEND:VALARM\nEND:VEVENT\n"
                 "BEGIN:VEVENT\nUID:series-1\nDTSTAMP:20240101T000000Z\n"
                 "RECURRENCE-ID;TZID=Europe/Berlin:20240311T100000\n"
                 "DTSTART;TZID=Europe/Berlin:20240311T140000\n"
                 "DTEND;TZID=Europe/Berlin:20240311T150000\nSUMMARY:Weekly\\, moved\n"
                 "LOCATION:Elsewhere\nEND:VEVENT\n",
                 kBerlin),
        // Monthly on the last Friday, never ending, across summer time.
        Calendar("PUBLISH",
                 Event("DTSTART;TZID=Europe/Berlin:20240126T170000\n"
                       "DTEND;TZID=Europe/Berlin:20240126T180000\n"
                       "RRULE:FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1\nSUMMARY:Drinks\n"),
                 kBerlin),
    };
    // Failures are labelled with the whole calendar text.
    for (const std::string& text : made) {
        SCOPED_TRACE(text);
        RoundTrip(text);
    }
}

// Saved to the server and fetched again, an item is a mail message whose
// content is its calendar part.
TEST(AppointmentRoundTrip, ThroughTheMailForm)
{
    // A meeting request to the user and a six-week series with one moved occurrence.
    const std::string texts[] = {
        Calendar("REQUEST",
                 Event("DTSTART:20240305T090000Z\nDTEND:20240305T100000Z\nSUMMARY:Sync\n"
                       "DESCRIPTION:Agenda\\nItems\nORGANIZER;CN=Boss:MAILTO:boss@example.org\n"
                       "ATTENDEE;CN=Me;RSVP=TRUE:MAILTO:me@example.org\n"
                       "ATTENDEE;CN=Ann;RSVP=TRUE:MAILTO:ann@example.org\n")),
        Calendar("PUBLISH",
                 "BEGIN:VEVENT\nUID:series-1\nDTSTAMP:20240101T000000Z\n"
                 "DTSTART;TZID=Europe/Berlin:20240304T100000\n"
                 "DTEND;TZID=Europe/Berlin:20240304T110000\nSUMMARY:Weekly\n"
                 "RRULE:FREQ=WEEKLY;COUNT=6\nEND:VEVENT\n"
                 "BEGIN:VEVENT\nUID:series-1\nDTSTAMP:20240101T000000Z\n"
                 "RECURRENCE-ID;TZID=Europe/Berlin:20240311T100000\n"
                 "DTSTART;TZID=Europe/Berlin:20240311T140000\n"
                 "DTEND;TZID=Europe/Berlin:20240311T150000\nSUMMARY:Moved\nEND:VEVENT\n",
                 kBerlin),
    };
    // Each text is visited twice: n/2 picks the text and an odd n adds the HTML body and file,
    // e.g. n = 3 is the second text with extras.
    for (size_t n = 0; n < std::size(texts) * 2; ++n) {
        const std::string& text = texts[n / 2];
        SCOPED_TRACE(text);
        // Each item once as it is, once with a file and an HTML body, which
        // the mail form carries around the calendar.
        OutMessage item;
        mmconv::AppointmentOptions own;
        own.ownAddress = "me@example.org";
        // Converted with the user's address, the same address the mail reader below receives as.
        ASSERT_EQ(mmconv::CAppointmentMsg(item.Get(), own).VCalendar2MAPI(text, "utf-8"), S_OK);
        if (n % 2) {
            // The extras must leave every mapped property unchanged after the trip through MIME.
            item.Text(mmconv::kBodyHtml, "<p>Agenda</p>");
            item.File("notes.txt", "some notes", "text/plain");
        }
        // A raw pointer owned by item, which lives until the end of this pass.
        IMessage* first = item.Get();
        std::string mime;
        mmconv::MapiToMimeOptions options;
        // A fixed seed for the MIME boundaries.
        options.boundarySeed = 7;
        ASSERT_EQ(mmconv::MapiToMime(first, mime, options), S_OK);
        // The calendar part must carry its method parameter, on a folded continuation line after
        // "text/calendar;".
        EXPECT_NE(mime.find("Content-Type: text/calendar;\r\n method=\""), std::string::npos)
            << mime;
        ComPtr<IMessage> second;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, second.Out()), S_OK);
        mmconv::MimeToMapiOptions in;
        // The same address as ownAddress above, so the response state is derived the same way on
        // both sides.
        in.receivingAddress = "me@example.org";
        ASSERT_EQ(mmconv::MimeToMapi(second.Get(), mime, in), S_OK);
        const std::vector<std::string> before = Mapped(first), after = Mapped(second.Get());
        // ASSERT here, since the loop below indexes after by before's positions.
        ASSERT_EQ(before.size(), after.size()) << mime;
        // Modified occurrences must travel inside the calendar part, not as attached messages.
        EXPECT_EQ(mime.find("message/rfc822"), std::string::npos) << "occurrences are no files";
        // The mail reader gives every message a priority, an importance, a
        // sensitivity and a body; those defaults are not changes.
        const std::string defaults[] = {"tag " + std::to_string(mmconv::kPriority) + " 0",
                                        "tag " + std::to_string(mmconv::kImportance) + " 1",
                                        "tag " + std::to_string(mmconv::kSensitivity) + " 0",
                                        "tag " + std::to_string(mmconv::kBodyW) + " "};
        for (size_t i = 0; i < before.size(); ++i) {
            // A difference is excused only when the first reading lacked the property and the
            // second shows exactly one of these defaults.
            const bool gainedDefault =
                before[i].ends_with(" (missing)") &&
                std::find(std::begin(defaults), std::end(defaults), after[i]) != std::end(defaults);
            if (!gainedDefault) {
                EXPECT_EQ(before[i], after[i]) << mime;
            }
        }
    }
}

// Calendars of the test data that Debian's python3-icalendar installs.
TEST(AppointmentRoundTrip, CalendarsFromDebianTestData)
{
    // Debian's install path; the test skips itself when none of the files are there.
    const std::filesystem::path folder = "/usr/lib/python3/dist-packages/icalendar/tests";
    const char* const files[] = {"recurrence.ics",   "timezoned.ics",
                                 "multiple.ics",     "america_new_york.ics",
                                 "pacific_fiji.ics", "x_location.ics",
                                 "encoding.ics",     "issue_112_missing_tzinfo_on_exdate.ics"};
    // Counts the files actually read, to tell a missing package from a passing run.
    size_t read = 0;
    for (const char* name : files) {
        std::ifstream in(folder / name, std::ios::binary);
        // A missing file is skipped, since the set installed can vary.
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        std::string data = text.str();
        // Some of these files end their lines with LF alone.
        if (data.find("\r\n") == std::string::npos) data = Crlf(data);
        SCOPED_TRACE(name);
        RoundTrip(data);
        ++read;
    }
    // Skips rather than passes when nothing was read, so the result shows nothing was checked.
    if (read == 0) GTEST_SKIP() << "python3-icalendar's test data is not installed in " << folder;
}

}  // namespace
}  // namespace tsrx::test
