/*
 * Checks the path from RRULE text to a recurrence blob and back. Build parses an event through
 * RecurrenceReader, calls ParseRRuleString, and keeps the blob, its decoded fields, the reader and
 * the first occurrence in a Built. The tests compare the pattern fields and the rule that
 * SaveRRule writes, and check that rules the blob cannot hold give an empty blob. When libical is
 * present, they also compare up to 200 occurrence starts from the blob with those libical expands,
 * both from the source text and from the text written back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "IcalPeers.h"
#include "RecurrenceSupport.h"
#include "core/DateText.h"

using namespace tsrx;
using namespace tsrx::mmconv;

namespace {

// The reader lives in Built, so a test can also parse with it directly, as the refused-rule test
// does with bad.
struct Built {
    std::string blob;
    RecurrenceBlob fields;
    test::RecurrenceReader reader;
    FirstOccurrence first;
};

// Reads the event text the way the item reader does and builds its blob.
void Build(const std::string& text, const VTimeZone& zone, Built& built)
{
    ASSERT_EQ(built.reader.Parse(text, "utf-8"), S_OK);
    // DTSTART is taken from what the reader stored. Its local fields give the first start, and the
    // first occurrence is made one hour long.
    const CContentLine* start = built.reader.Stored("DTSTART");
    ASSERT_NE(start, nullptr);
    IsoDate date;
    ASSERT_TRUE(ParseIsoDate(start->value, date));
    built.first.start = SecondsFromFields(date.fields);
    built.first.end = built.first.start + 3600;
    ASSERT_EQ(
        ParseRRuleString(built.reader.Lines(), built.first, built.reader.Zones(), zone, built.blob),
        S_OK);
    // An empty blob with S_OK means the rule parsed but has no blob form, so only a non-empty blob
    // is decoded.
    if (!built.blob.empty()) {
        ASSERT_EQ(ReadRecurrenceBlob(built.blob, built.fields), S_OK);
    }
}

// Builds a Berlin event with DTSTART and DTEND both at start. The default is Monday 4 March 2024,
// so rules that take their day from the start take that Monday the 4th.
std::string Rule(const std::string& recurrence, const char* start = "20240304T090000")
{
    return test::Event(test::kBerlinZone, "Europe/Berlin", start, start, recurrence);
}

TEST(RecurrenceRules, RulesBecomeTheirPatterns)
{
    const VTimeZone berlin = test::Zone(test::kBerlinZone);
    // mask is compared with dayOfMonth for the month and month-end patterns, and with dayMask for
    // the rest.
    struct Case {
        const char* rule;
        uint16_t frequency;
        uint16_t pattern;
        uint32_t period;
        uint32_t mask;  // day mask, or day of month
        uint32_t nth;
        const char* written;  // the RRULE written back, without WKST
    } cases[] = {
        {"FREQ=WEEKLY;BYDAY=FR,MO,WE", 0x200B, PATTERN_WEEK, 1, 0x2A, 0,
         "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE,FR"},
        {"FREQ=WEEKLY", 0x200B, PATTERN_WEEK, 1, 0x02, 0, "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO"},
        {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", 0x200A, PATTERN_WEEK, 1, 62, 0,
         "FREQ=DAILY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR"},
        {"FREQ=DAILY;INTERVAL=2", 0x200A, PATTERN_DAY, 2880, 0, 0, "FREQ=DAILY;INTERVAL=2"},
        {"FREQ=YEARLY;INTERVAL=2", 0x200D, PATTERN_MONTH, 24, 4, 0,
         "FREQ=YEARLY;INTERVAL=2;BYMONTHDAY=4;BYMONTH=3"},
        {"FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", 0x200D, PATTERN_MONTH_NTH, 12, 0x10, 4,
         "FREQ=YEARLY;INTERVAL=1;BYDAY=TH;BYSETPOS=4;BYMONTH=11"},
        {"FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1", 0x200C, PATTERN_MONTH_NTH, 1, 0x20, 5,
         "FREQ=MONTHLY;INTERVAL=1;BYDAY=FR;BYSETPOS=-1"},
        {"FREQ=MONTHLY;BYDAY=-1FR", 0x200C, PATTERN_MONTH_NTH, 1, 0x20, 5,
         "FREQ=MONTHLY;INTERVAL=1;BYDAY=FR;BYSETPOS=-1"},
        {"FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=20", 0x200C, PATTERN_MONTH, 3, 20, 0,
         "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=20"},
        {"FREQ=MONTHLY;BYMONTHDAY=-1", 0x200C, PATTERN_MONTH_END, 1, 31, 0,
         "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=-1"},
        {"FREQ=MONTHLY;BYMONTHDAY=30", 0x200C, PATTERN_MONTH, 1, 30, 0,
         "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=28,29,30;BYSETPOS=-1"},
    };
    // Worked values: FREQ=WEEKLY alone takes the start's weekday, Monday, giving mask 0x02.
    // FR,MO,WE gives 0x02|0x08|0x20 = 0x2A and is written back Monday first.
    // FREQ=YEARLY;INTERVAL=2 becomes a month pattern with period 24 and day 4, taken from the 4
    // March start, and gains BYMONTHDAY=4;BYMONTH=3 when written.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Built built;
        Build(Rule(std::string("RRULE:") + c.rule + "\r\n"), berlin, built);
        ASSERT_FALSE(built.blob.empty());
        const RecurrenceBlob& b = built.fields;
        EXPECT_EQ(b.recurFrequency, c.frequency);
        EXPECT_EQ(b.patternType, c.pattern);
        EXPECT_EQ(b.period, c.period);
        // Both ways of saying last Friday, BYSETPOS=-1 and -1FR, decode to nth 5 and are written
        // back alike. BYMONTHDAY=-1 becomes the month-end pattern with day 31. BYMONTHDAY=30 is
        // written as 28,29,30;BYSETPOS=-1.
        EXPECT_EQ(c.pattern == PATTERN_MONTH || c.pattern == PATTERN_MONTH_END ? b.dayOfMonth
                                                                               : b.dayMask,
                  c.mask);
        EXPECT_EQ(b.nth, c.nth);
        // None of these rules has COUNT or UNTIL, so each decodes as endless, with kNoEndDate and
        // an occurrence count of 10.
        EXPECT_EQ(b.endType, kEndNever);
        EXPECT_EQ(b.endDate, kNoEndDate);
        EXPECT_EQ(b.occurrenceCount, 10u);
        std::string out;
        ASSERT_EQ(SaveRRule(out, built.blob, berlin, "Europe/Berlin"), S_OK);
        // rfind from position 0 can only match at 0, so the output must begin with the RRULE line.
        // In every case that line ends with WKST=MO, whatever the input said.
        EXPECT_EQ(out.rfind(std::string("RRULE:") + c.written + ";WKST=MO\r\n", 0), 0u) << out;
    }
}

TEST(RecurrenceRules, RulesTheBlobCannotHoldGiveNoBlob)
{
    const VTimeZone berlin = test::Zone(test::kBerlinZone);
    // Each of these rules parses without error yet yields an empty blob, since Build asserts S_OK
    // before the emptiness check here.
    for (const char* rule :
         {"FREQ=HOURLY", "FREQ=DAILY;BYMONTH=1", "FREQ=DAILY;INTERVAL=2;BYDAY=MO,TU",
          "FREQ=MONTHLY;BYDAY=MO", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=7", "FREQ=MONTHLY;BYDAY=1MO,2TU",
          "FREQ=YEARLY;BYMONTH=1,7", "FREQ=WEEKLY;BYDAY=2MO", "FREQ=DAILY;BYHOUR=9,17",
          "FREQ=YEARLY;BYYEARDAY=100"}) {
        Built built;
        Build(Rule(std::string("RRULE:") + rule + "\r\n"), berlin, built);
        EXPECT_TRUE(built.blob.empty()) << rule;
    }
    Built bad;
    // An unknown FREQ behaves differently: the reader accepts the line, but ParseRRuleString
    // returns E_FAIL and leaves blob empty.
    ASSERT_EQ(bad.reader.Parse(Rule("RRULE:FREQ=SOMETIMES\r\n"), "utf-8"), S_OK);
    std::string blob;
    EXPECT_EQ(
        ParseRRuleString(bad.reader.Lines(), FirstOccurrence{}, bad.reader.Zones(), berlin, blob),
        E_FAIL);
    EXPECT_TRUE(blob.empty());
    std::string out;
    // SaveRRule must refuse 49 zero bytes as a blob and write nothing.
    EXPECT_EQ(SaveRRule(out, std::string(49, '\0'), berlin, "x"), E_FAIL);
    EXPECT_EQ(out, "");
}

// Expands the blob to at most 200 starts. Each start goes from RTime to local seconds, then
// through the zone to UTC seconds, the form libical's spans use.
std::vector<int64_t> OurStarts(const std::string& blob, const VTimeZone& zone)
{
    RecurrenceBlob b;
    std::vector<int64_t> starts;
    EXPECT_EQ(ReadRecurrenceBlob(blob, b), S_OK);
    EXPECT_EQ(SeriesStarts(b, 200, starts), S_OK);
    for (int64_t& start : starts)
        start = zone.LocalToUtc(RTimeToLocalSeconds(start));
    return starts;
}

#if TSRX_TEST_LIBICAL
// Callback for icalcomponent_foreach_recurrence. It appends each span's start to the vector passed
// in as data.
void Collect(icalcomponent*, struct icaltime_span* span, void* data)
{
    static_cast<std::vector<int64_t>*>(data)->push_back(span->start);
}

std::vector<int64_t> LibicalStarts(const std::string& text)
{
    std::vector<int64_t> starts;
    icalcomponent* calendar = icalparser_parse_string(text.c_str());
    EXPECT_NE(calendar, nullptr);
    if (!calendar) return starts;
    icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
    icaltimezone* utc = icaltimezone_get_utc_timezone();
    // The window runs from the epoch to 9,000,000,000 seconds, so for these cases endless rules
    // are bounded by the 200 cap below rather than by the window.
    icalcomponent_foreach_recurrence(event, icaltime_from_timet_with_zone(0, 0, utc),
                                     icaltime_from_timet_with_zone(9000000000LL, 0, utc), Collect,
                                     &starts);
    // Its expansion leaves out RDATE periods; they are added here as
    // libical reads them.
    for (icalproperty* rdate = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); rdate;
         rdate = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype value = icalproperty_get_rdate(rdate);
        // Only period values are taken, and an RDATE whose period is null is skipped.
        if (icalperiodtype_is_null_period(value.period)) continue;
        icalparameter* tzid = icalproperty_get_first_parameter(rdate, ICAL_TZID_PARAMETER);
        // A TZID is looked up among the calendar's own VTIMEZONEs. Without a TZID, the period
        // start is read as UTC.
        icaltimezone* zone =
            tzid ? icalcomponent_get_timezone(calendar, icalparameter_get_tzid(tzid)) : utc;
        starts.push_back(icaltime_as_timet_with_zone(value.period.start, zone));
    }
    icalcomponent_free(calendar);
    // Sorting and removing duplicates merges the RDATE starts into the expansion. The cap matches
    // the 200 that OurStarts asks for.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    if (starts.size() > 200) starts.resize(200);
    return starts;
}
#endif

// Joins the lines, ending each with CRLF as content lines need.
std::string Lines(std::initializer_list<const char*> lines)
{
    std::string out;
    for (const char* line : lines)
        out += std::string(line) + "\r\n";
    return out;
}

// Our blob and libical agree on the first 200 occurrences, both for the
// text the blob came from and for the text written from the blob; and that
// text reads back to the same blob with nothing left to the mask.
TEST(RecurrenceRules, OccurrencesAgreeWithLibical)
{
#if !TSRX_TEST_LIBICAL
    GTEST_SKIP() << "libical (libical-dev) is not installed";
#else
    struct Case {
        const char* zone;
        const char* tzid;
        const char* start;
        std::string recurrence;
        // A second zone lets EXDATE and RDATE values given in that zone be resolved inside the
        // same object.
        const char* otherZone = nullptr;  // a second VTIMEZONE of the object
    } cases[] = {
        {test::kBerlinZone, "Europe/Berlin", "20240301T090000",
         Lines({"RRULE:FREQ=DAILY;COUNT=250"})},
        {test::kBerlinZone, "Europe/Berlin", "20240301T090000",
         Lines({"RRULE:FREQ=DAILY;INTERVAL=3;UNTIL=20250301T080000Z",
                "EXDATE;TZID=Europe/Berlin:20240304T090000,20240331T090000"})},
        {test::kNewYorkZone, "America/New_York", "20240304T173000",
         Lines({"RRULE:FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR",
                "EXDATE;TZID=America/New_York:20240311T173000"})},
        {test::kNewYorkZone, "America/New_York", "20240305T080000",
         Lines({"RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH,SU;WKST=SU;COUNT=40"})},
        {test::kNewYorkZone, "America/New_York", "20240305T080000",
         Lines({"RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH,SU;COUNT=40"})},
        {test::kSydneyZone, "Australia/Sydney", "20240302T100000",
         Lines({"RRULE:FREQ=WEEKLY;BYDAY=SA", "EXDATE;TZID=Australia/Sydney:20240406T100000",
                "RDATE;TZID=Australia/Sydney;VALUE=PERIOD:20240406T150000/20240406T160000"})},
        {test::kBerlinZone, "Europe/Berlin", "20240315T120000",
         Lines({"RRULE:FREQ=MONTHLY;BYMONTHDAY=15;COUNT=30"})},
        {test::kNewYorkZone, "America/New_York", "20240312T090000",
         Lines({"RRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=TU;BYSETPOS=2"})},
        {test::kSydneyZone, "Australia/Sydney", "20240329T083000",
         Lines({"RRULE:FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1;UNTIL=20300101T000000Z"})},
        {test::kBerlinZone, "Europe/Berlin", "20240401T070000",
         Lines({"RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1;COUNT=60"})},
        {test::kNewYorkZone, "America/New_York", "20240704T200000",
         Lines({"RRULE:FREQ=YEARLY;BYMONTH=7;BYMONTHDAY=4"})},
        {test::kUtcZone, "UTC", "20241128T150000",
         Lines({"RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=4TH"})},
        {test::kBerlinZone, "Europe/Berlin", "20240228T100000",
         Lines({"RRULE:FREQ=YEARLY;INTERVAL=2;COUNT=20"})},
        {test::kBerlinZone, "Europe/Berlin", "20240131T100000",
         Lines({"RRULE:FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=24"})},
        {test::kNewYorkZone, "America/New_York", "20240308T230000",
         Lines({"RRULE:FREQ=DAILY;INTERVAL=2;COUNT=100",
                "EXDATE;TZID=America/New_York:20240310T230000,20240314T230000",
                "RDATE;TZID=America/New_York;VALUE=PERIOD:20240314T060000/PT2H"})},
        {test::kBerlinZone, "Europe/Berlin", "20240301T090000",
         Lines({"RRULE:FREQ=WEEKLY;BYDAY=FR;UNTIL=20240322"})},
        // Dates spread over several lines, in UTC and in another zone.
        {test::kBerlinZone, "Europe/Berlin", "20240301T090000",
         Lines({"RRULE:FREQ=DAILY;COUNT=40", "EXDATE;TZID=Europe/Berlin:20240303T090000",
                "EXDATE:20240305T080000Z,20240402T070000Z",
                "EXDATE;TZID=America/New_York:20240309T030000",
                "RDATE;VALUE=PERIOD:20240303T150000Z/20240303T160000Z",
                "RDATE;TZID=Europe/Berlin;VALUE=PERIOD:20240305T180000/PT30M"}),
         test::kNewYorkZone},
        // The 31st, or the last day of shorter months, as the blob keeps it.
        {test::kBerlinZone, "Europe/Berlin", "20240131T100000",
         Lines({"RRULE:FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=-1;COUNT=30"})},
        {test::kNewYorkZone, "America/New_York", "20240229T100000",
         Lines({"RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=28,29;BYSETPOS=-1"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recurrence);
        const VTimeZone zone = test::Zone(c.zone);
        const std::string zones =
            std::string(c.zone) +
            (c.otherZone ? std::string("BEGIN:VTIMEZONE\r\n") + c.otherZone : "");
        const std::string text = test::Event(zones, c.tzid, c.start, c.start, c.recurrence);
        Built built;
        Build(text, zone, built);
        ASSERT_FALSE(built.blob.empty());
        // The first comparison checks starts from our blob against libical's expansion of the
        // source text.
        const std::vector<int64_t> ours = OurStarts(built.blob, zone);
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(ours, LibicalStarts(text));

        std::string written;
        // The second comparison requires that the text written from the blob, with no mask line,
        // expands in libical to the same starts.
        ASSERT_EQ(SaveRRule(written, built.blob, zone, c.tzid), S_OK);
        EXPECT_EQ(written.find("X-MAPI-EXMASK"), std::string::npos) << written;
        const std::string again = test::Event(zones, c.tzid, c.start, c.start, written);
        EXPECT_EQ(LibicalStarts(again), ours) << written;
        Built reread;
        // The third comparison requires that reading the written text again rebuilds the identical
        // blob.
        Build(again, zone, reread);
        EXPECT_EQ(HexEncode(reread.blob, true), HexEncode(built.blob, true)) << written;
    }
#endif
}

}  // namespace
