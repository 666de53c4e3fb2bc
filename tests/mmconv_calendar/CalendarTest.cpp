/*
 * Exercises CCalendar, which parses iCalendar text into stored properties, attendees, X- lines,
 * time zones and a method, and writes objects through overridable hooks. The parse tests check
 * which lines reach storage, by component and nesting depth, and where reading stops. TestEvent
 * overrides the recurrence, time zone and component hooks, so SaveCalendarContent and SaveCalendar
 * produce a full object. That object is parsed again by CCalendar and by two peer readers, and a
 * further test with broken input shows that those peers can refuse.
 */
#include <gtest/gtest.h>

#include "IcalPeers.h"
#include "mapi/mmconv/Calendar.h"

using namespace tsrx;
using namespace tsrx::mmconv;

namespace {

// This is the same conversion as the shared test helper: a carriage return goes before each line
// feed.
std::string Crlf(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string StoredValue(const CCalendar& calendar, const char* name)
{
    const CContentLine* line = calendar.Stored(name);
    return line ? line->value : "<none>";
}

TEST(Calendar, DispatchesLinesByComponentAndDepth)
{
    CCalendar calendar;
    // The text probes each rule once. A calendar-level SUMMARY is ignored, and lines inside
    // X-THING and inside a VEVENT nested in VTODO are dropped. An END:VEVENT while VALARM is open
    // is skipped, and the second VCALENDAR after the first END is never read.
    const std::string text = Crlf("BEGIN:VCALENDAR\n"
                                  "METHOD:REQUEST\n"
                                  "PRODID:-//Test//EN\n"
                                  "SUMMARY:not at depth 1\n"
                                  "X-WR-CALNAME:Work\n"
                                  "BEGIN:VEVENT\n"
                                  "SUMMARY:first\n"
                                  "summary:Lunch\n"
                                  "ATTENDEE;CN=A:mailto:a@x\n"
                                  "ATTENDEE;CN=B:mailto:b@x\n"
                                  "X-MICROSOFT-CDO-IMPORTANCE:1\n"
                                  "X-CUSTOM;P=1:kept\n"
                                  "LOCATION:not stored by the base\n"
                                  "BEGIN:VALARM\n"
                                  "TRIGGER:-PT15M\n"
                                  "LAST-TRIGGERED:20240101T000000Z\n"
                                  "X-ALARM-ONLY:yes\n"
                                  "END:VEVENT\n"  // VALARM is open: skipped
                                  "END:VALARM\n"
                                  "BEGIN:X-THING\n"
                                  "UID:inside another component\n"
                                  "END:X-THING\n"
                                  "UID:abc\n"
                                  "END:VEVENT\n"
                                  "BEGIN:VTODO\n"
                                  "BEGIN:VEVENT\n"
                                  "DTSTART:20000101T000000Z\n"  // VEVENT at depth 3
                                  "END:VEVENT\n"
                                  "END:VTODO\n"
                                  "BEGIN:VJOURNAL\n"
                                  "X-IN-JOURNAL:1\n"
                                  "END:VJOURNAL\n"
                                  "END:VCALENDAR\n"
                                  "BEGIN:VCALENDAR\n"
                                  "METHOD:CANCEL\n");
    ASSERT_EQ(calendar.Parse(text, "utf-8"), S_OK);
    // METHOD:CANCEL in the second object does not replace REQUEST, because reading ends at the
    // first END:VCALENDAR.
    EXPECT_EQ(calendar.Method(), METHOD_REQUEST);
    EXPECT_EQ(StoredValue(calendar, "PRODID"), "-//Test//EN");
    // "summary" in lower case still matches, and as the later line it overrides "first".
    EXPECT_EQ(StoredValue(calendar, "SUMMARY"), "Lunch") << "the last occurrence wins";
    EXPECT_EQ(StoredValue(calendar, "TRIGGER"), "-PT15M");
    EXPECT_EQ(StoredValue(calendar, "UID"), "abc");
    EXPECT_EQ(StoredValue(calendar, "DTSTART"), "<none>");
    // LOCATION and X-MICROSOFT-CDO-IMPORTANCE are neither stored nor kept as custom tags, and
    // X-IN-JOURNAL inside VJOURNAL also leaves no tag.
    EXPECT_EQ(StoredValue(calendar, "LOCATION"), "<none>");
    EXPECT_EQ(StoredValue(calendar, "X-MICROSOFT-CDO-IMPORTANCE"), "<none>");
    ASSERT_EQ(calendar.Attendees().size(), 2u);
    EXPECT_EQ(*calendar.Attendees()[1].Param("cn"), "B");

    std::vector<std::string> tags;
    // The number before each custom line is the component it came from: 0 for the calendar, 1 for
    // the VEVENT and 2 for the VALARM.
    for (const CustomTag& tag : calendar.CustomTags())
        tags.push_back(std::to_string(tag.component) + " " + tag.line);
    EXPECT_EQ(tags, (std::vector<std::string>{"0 X-WR-CALNAME:Work", "1 X-CUSTOM;P=1:kept",
                                              "2 LAST-TRIGGERED:20240101T000000Z",
                                              "2 X-ALARM-ONLY:yes"}));
    const auto& table = calendar.ComponentTable();
    // The unknown component X-THING is added to the component table as its eighth entry, at index
    // 7.
    ASSERT_EQ(table.size(), 8u);
    EXPECT_EQ(table[7], "X-THING");
}

TEST(Calendar, ReadingStopsWhereTheObjectEnds)
{
    struct Case {
        const char* text;
        const char* summary;
    } cases[] = {
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:b\r\n",
         "a"},
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:a\r\nSUMMARY:no line end", "a"},
        {"SUMMARY:x\r\nBEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:a\r\n", "<none>"},
        {"* a banner line\r\n\r\n  BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:a\r\n", "a"},
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:folded\r\n  value\r\n", "folded value"},
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY;X=\"open:a\r\nSUMMARY:after\r\n", "after"},
        {"BEGIN:VCALENDAR\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nSUMMARY:a\r\n", "a"},
        {"", "<none>"},
    };
    // Every case parses with S_OK and an empty charset; only the SUMMARY tells how far reading
    // went. In the folded case, the continuation "  value" loses one leading space and joins to
    // give "folded value". A line with an unclosed quoted parameter is dropped, but the next line
    // is still read. A content line before BEGIN:VCALENDAR leaves nothing stored, while a banner,
    // a blank line and an indented BEGIN do not.
    for (const Case& c : cases) {
        CCalendar calendar;
        EXPECT_EQ(calendar.Parse(c.text, ""), S_OK) << c.text;
        EXPECT_EQ(StoredValue(calendar, "SUMMARY"), c.summary) << c.text;
    }
}

TEST(Calendar, MethodMustMatchExactly)
{
    // Only exact upper-case names are recognised; "cancel" and REFRESH both fall back to PUBLISH.
    for (auto [method, expected] :
         {std::pair{"CANCEL", METHOD_CANCEL}, std::pair{"cancel", METHOD_PUBLISH},
          std::pair{"COUNTER", METHOD_COUNTER}, std::pair{"REFRESH", METHOD_PUBLISH}}) {
        CCalendar calendar;
        ASSERT_EQ(calendar.Parse(std::string("BEGIN:VCALENDAR\r\nMETHOD:") + method +
                                     "\r\nEND:VCALENDAR\r\n",
                                 "utf-8"),
                  S_OK);
        EXPECT_EQ(calendar.Method(), expected) << method;
    }
}

TEST(Calendar, EveryTimeZoneOfTheObjectIsRead)
{
    CCalendar calendar;
    const std::string text =
        Crlf("BEGIN:VCALENDAR\n"
             "BEGIN:VTIMEZONE\nTZID:Zone A\nBEGIN:STANDARD\nDTSTART:19700101T000000\n"
             "TZOFFSETFROM:+0300\nTZOFFSETTO:+0300\nEND:STANDARD\nEND:VTIMEZONE\n"
             "BEGIN:VTIMEZONE\nTZID:Broken\nEND:VTIMEZONE\n"
             "BEGIN:VTIMEZONE\nTZID:Zone B\nBEGIN:STANDARD\nDTSTART:19700101T000000\n"
             "TZOFFSETFROM:-0200\nTZOFFSETTO:-0200\nEND:STANDARD\nEND:VTIMEZONE\n"
             "BEGIN:VEVENT\nDTSTART;TZID=zone b:20240101T100000\nEND:VEVENT\n"
             "END:VCALENDAR\n");
    // The Broken zone has no STANDARD or DAYLIGHT part and is not kept, which leaves two zones.
    // Find matches names regardless of case, and -0200 becomes -7200 seconds.
    ASSERT_EQ(calendar.Parse(text, "utf-8"), S_OK);
    EXPECT_EQ(calendar.Zones().size(), 2u);
    ASSERT_NE(calendar.Zones().Find("ZONE A"), nullptr);
    ASSERT_NE(calendar.Zones().Find("Zone B"), nullptr);
    EXPECT_EQ(calendar.Zones().Find("Zone B")->standard.offsetTo, -7200);
}

// A small item writer over the frame: one VEVENT with free text that needs
// escaping and folding, recurring so that the zone is written.
class TestEvent : public CCalendar {
public:
    // IsRecurring returns this flag, and it decides whether the zone below is written.
    bool recurring = true;
    std::string summary;

protected:
    bool IsRecurring() const override { return recurring; }
    HRESULT GetMessageTZ(MapiTimeZone& zone, std::string& name) const override
    {
        // In the Windows time zone layout, a bias of -60 minutes is one hour east of UTC. The
        // SYSTEMTIME fields read year, month, weekday, day and hour. Standard time therefore
        // starts on the fifth, meaning the last, Sunday of October at 03:00, and daylight time on
        // the last Sunday of March at 02:00.
        zone.lBias = -60;
        zone.lDaylightBias = -60;
        zone.stStandardDate = {0, 10, 0, 5, 3, 0, 0, 0};
        zone.stDaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
        name = "W. Europe Standard Time";
        return S_OK;
    }
    HRESULT SaveCalendarComponentContent(std::string& out) override
    {
        // The column count is carried through every call, so folding counts the line length across
        // pieces. Only the summary is written with kOutputEscape; the fixed text is written with
        // no flags.
        int column = 0;
        OutputStringRfc2445(out, "BEGIN:VEVENT\nUID:1\nDTSTAMP:20240101T000000Z\n", column, 0);
        OutputStringRfc2445(out, "DTSTART;TZID=\"W. Europe Standard Time\":20240301T090000\n",
                            column, 0);
        OutputStringRfc2445(out, "RRULE:FREQ=WEEKLY;COUNT=3\nSUMMARY:", column, 0);
        OutputStringRfc2445(out, summary, column, kOutputEscape);
        OutputStringRfc2445(out, "\nEND:VEVENT\n", column, 0);
        return S_OK;
    }
};

TEST(Calendar, WrittenObjectsReadBackAndPeersAcceptThem)
{
    // The summary needs escaping for its comma, semicolon, backslash, line feed and trailing
    // space. It then gets 30 copies of a nine-byte UTF-8 sequence, 270 bytes, so folds must fall
    // inside multi-byte text.
    std::string summary = "Budget, plans; and a \\ backslash\nsecond line ";
    for (int i = 0; i < 30; ++i)
        summary += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x85";
    for (bool recurring : {true, false}) {
        TestEvent event;
        event.recurring = recurring;
        event.summary = summary;
        std::string out;
        ASSERT_EQ(event.SaveCalendarContent(out), S_OK);
        // A time zone component is expected only when the event recurs.
        EXPECT_EQ(out.find("BEGIN:VTIMEZONE") != std::string::npos, recurring) << out;
        // With nothing parsed first, the writer opens with METHOD:PUBLISH before PRODID.
        EXPECT_EQ(out.rfind("BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nPRODID:", 0), 0u) << out;
        EXPECT_NE(out.find("\r\nVERSION:2.0\r\n"), std::string::npos);

        CCalendar reader;
        ASSERT_EQ(reader.Parse(out, "utf-8"), S_OK);
        std::string read;
        ASSERT_EQ(UnescapingW(StoredValue(reader, "SUMMARY"), "utf-8", read), S_OK);
        std::string expected = summary;
        // The line feed in the summary is expected back as CRLF after unescaping, and every other
        // character, including the trailing space, must survive.
        expected.replace(expected.find('\n'), 1, "\r\n");
        EXPECT_EQ(read, expected);
        EXPECT_EQ(reader.Zones().size(), recurring ? 1u : 0u);

        for (auto peer : {test::LibicalReads, test::PythonIcalendarReads}) {
            const test::PeerVerdict verdict = peer(out);
            if (!verdict.skip.empty()) {
                std::printf("peer skipped: %s\n", verdict.skip.c_str());
                continue;
            }
            EXPECT_TRUE(verdict.accepted) << verdict.detail << "\n" << out;
        }
    }
}

// The peer checks above mean something only if the peers refuse bad text.
TEST(Calendar, PeersRefuseBrokenObjects)
{
    // Both the DTSTART value and the RRULE frequency are invalid.
    const std::string broken =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:1\r\n"
        "DTSTART:2024-13-45\r\nRRULE:FREQ=SOMETIMES\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    for (auto peer : {test::LibicalReads, test::PythonIcalendarReads}) {
        const test::PeerVerdict verdict = peer(broken);
        if (!verdict.skip.empty()) {
            std::printf("peer skipped: %s\n", verdict.skip.c_str());
            continue;
        }
        EXPECT_FALSE(verdict.accepted) << verdict.detail;
    }
}

TEST(Calendar, CustomTagsOfTheCalendarAreWrittenBack)
{
    TestEvent event;
    event.recurring = false;
    // The method and X-WR-CALNAME come from parsing into the same object that then writes.
    ASSERT_EQ(event.Parse("BEGIN:VCALENDAR\r\nX-WR-CALNAME:Team\r\nMETHOD:REPLY\r\n"
                          "END:VCALENDAR\r\n",
                          "utf-8"),
              S_OK);
    std::string out;
    ASSERT_EQ(event.SaveCalendarContent(out), S_OK);
    EXPECT_NE(out.find("\r\nMETHOD:REPLY\r\n"), std::string::npos);
    // The calendar-level custom line is expected after the event and just before END:VCALENDAR.
    EXPECT_NE(out.find("\r\nEND:VEVENT\r\nX-WR-CALNAME:Team\r\nEND:VCALENDAR\r\n"),
              std::string::npos)
        << out;
}

TEST(Calendar, TheMimePartCarriesTheMethodAndTheObject)
{
    TestEvent event;
    event.recurring = false;
    ASSERT_EQ(event.Parse("BEGIN:VCALENDAR\r\nMETHOD:CANCEL\r\nEND:VCALENDAR\r\n", "utf-8"), S_OK);
    std::string part;
    ASSERT_EQ(event.SaveCalendar(part), S_OK);
    // The header carries the parsed method, the utf-8 charset, a fixed file name and 8bit
    // encoding, with each parameter on a folded line.
    const std::string header = "Content-Type: text/calendar;\r\n method=\"CANCEL\";\r\n"
                               " charset=\"utf-8\";\r\n name=\"meeting.ics\"\r\n"
                               "Content-Transfer-Encoding: 8bit\r\n\r\n";
    ASSERT_EQ(part.substr(0, header.size()), header) << part;
    std::string content;
    ASSERT_EQ(event.SaveCalendarContent(content), S_OK);
    // After the blank line, the part is exactly the calendar content plus one more CRLF.
    EXPECT_EQ(part.substr(header.size()), content + "\r\n");
}

}  // namespace
