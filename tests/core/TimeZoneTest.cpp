/*
 * Tests the time-zone core: VTIMEZONE text parsed by CTzParser and VTimeZone, conversion between
 * local wall-clock seconds and UTC, the day each yearly rule picks, RRULE reading and writing, and
 * conversion to and from the MAPI time-zone structure. Most tests run a table of cases in a loop,
 * and SCOPED_TRACE names the case that fails. The parameterized fixtures set TZ to a named zone
 * and use the system zone database, through localtime_r, as the expected answer. ZoneHistory finds
 * the database's changes, builds a VTIMEZONE from them, and checks conversions around every
 * change. Tests that change TZ put the old value back afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/DateText.h"
#include "core/DateTime.h"
#include "core/ErrorText.h"
#include "core/LocalTimeZone.h"
#include "core/MapiTimeZone.h"
#include "core/RRule.h"
#include "core/TzParser.h"

namespace tsrx {
namespace {

// Full zone with a BEGIN:VTIMEZONE line and CRLF endings, with DAYLIGHT written before STANDARD;
// WritesEachRuleKind relies on that order to show Write reordering.
const char* const kBerlin = "BEGIN:VTIMEZONE\r\n"
                            "TZID:Europe/Berlin\r\n"
                            "BEGIN:DAYLIGHT\r\n"
                            "TZOFFSETFROM:+0100\r\n"
                            "TZOFFSETTO:+0200\r\n"
                            "DTSTART:19700329T020000\r\n"
                            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
                            "END:DAYLIGHT\r\n"
                            "BEGIN:STANDARD\r\n"
                            "TZOFFSETFROM:+0200\r\n"
                            "TZOFFSETTO:+0100\r\n"
                            "DTSTART:19701025T030000\r\n"
                            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
                            "END:STANDARD\r\n"
                            "END:VTIMEZONE\r\n";

// Daylight time from the first Sunday of October to the first Sunday of
// April, across the new year.
const char* const kSydney = "TZID:Australia/Sydney\n"
                            "BEGIN:STANDARD\n"
                            "DTSTART:20080406T030000\n"
                            "TZOFFSETFROM:+1100\n"
                            "TZOFFSETTO:+1000\n"
                            "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\n"
                            "END:STANDARD\n"
                            "BEGIN:DAYLIGHT\n"
                            "DTSTART:20081005T020000\n"
                            "TZOFFSETFROM:+1000\n"
                            "TZOFFSETTO:+1100\n"
                            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\n"
                            "END:DAYLIGHT\n"
                            "END:VTIMEZONE\n";

// A single STANDARD observance with equal offsets and no RRULE: a zone that never changes.
const char* const kTokyo = "BEGIN:VTIMEZONE\r\n"
                           "TZID:Asia/Tokyo\r\n"
                           "BEGIN:STANDARD\r\n"
                           "DTSTART:19700101T000000\r\n"
                           "TZOFFSETFROM:+0900\r\n"
                           "TZOFFSETTO:+0900\r\n"
                           "END:STANDARD\r\n"
                           "END:VTIMEZONE\r\n";

// Seconds for civil fields via SecondsFromFields; the tests use it both for UTC instants and for
// local wall-clock times held as seconds, which is what UtcToLocal and TransitionInstant return.
int64_t Utc(int year, int month, int day, int hour, int minute = 0, int second = 0)
{
    return SecondsFromFields(DateFields{year, month, day, hour, minute, second});
}

TEST(CoreTimeZone, ConvertsOnBothSidesOfEachTransition)
{
    struct Case {
        const char* zone;
        const char* local;
        int64_t utc;
    };
    // Each transition is probed one second before the old clock time ends and at the first clock
    // time of the new offset. Example: Berlin jumps from 02:00 to 03:00 on 31 March 2024, so
    // 01:59:59 at +1 is 00:59:59 UTC and 03:00 at +2 is 01:00 UTC. Local times inside the skipped
    // hour are not probed. The date-only Tokyo case is read as local midnight, which is 15:00 UTC
    // the day before.
    const Case cases[] = {
        // Berlin 2024: daylight from 31 March 02:00, standard from 27 October 03:00.
        {kBerlin, "20240331T015959", Utc(2024, 3, 31, 0, 59, 59)},
        {kBerlin, "20240331T030000", Utc(2024, 3, 31, 1)},
        {kBerlin, "20241027T015959", Utc(2024, 10, 26, 23, 59, 59)},
        {kBerlin, "20241027T030000", Utc(2024, 10, 27, 2)},
        {kBerlin, "20240115T120000", Utc(2024, 1, 15, 11)},
        {kBerlin, "20240715T120000", Utc(2024, 7, 15, 10)},
        // Sydney 2024: standard from 7 April 03:00, daylight from 6 October 02:00.
        {kSydney, "20240115T120000", Utc(2024, 1, 15, 1)},
        {kSydney, "20240407T015959", Utc(2024, 4, 6, 14, 59, 59)},
        {kSydney, "20240407T030000", Utc(2024, 4, 6, 17)},
        {kSydney, "20241006T015959", Utc(2024, 10, 5, 15, 59, 59)},
        {kSydney, "20241006T030000", Utc(2024, 10, 5, 16)},
        {kSydney, "20241231T235959", Utc(2024, 12, 31, 12, 59, 59)},
        {kTokyo, "20240115T120000", Utc(2024, 1, 15, 3)},
        {kTokyo, "20240715T120000", Utc(2024, 7, 15, 3)},
        {kTokyo, "20240715", Utc(2024, 7, 14, 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        // A fresh parser per case keeps zones from earlier cases out of the lookup, so First is
        // the zone just parsed.
        CTzParser parser;
        ASSERT_EQ(parser.Parse(c.zone), S_OK) << ErrorText();
        const VTimeZone* zone = parser.First();
        ASSERT_NE(zone, nullptr);
        uint64_t fileTime = 0;
        // Convert finds the zone by tzid and writes a FILETIME value; the expectation converts the
        // UTC seconds into the same units.
        ASSERT_EQ(parser.Convert(c.local, zone->tzid, fileTime), S_OK);
        EXPECT_EQ(fileTime, FileTimeFromUnixSeconds(c.utc));
        // And back: UTC to the same local time.
        IsoDate local;
        ASSERT_TRUE(ParseIsoDate(c.local, local));
        // The reverse direction compares against the parsed local fields as seconds; a date-only
        // value gives local midnight.
        EXPECT_EQ(zone->UtcToLocal(c.utc), SecondsFromFields(local.fields));
    }
}

TEST(CoreTimeZone, TransitionInstantsOfEachKind)
{
    struct Case {
        const char* rrule;  // null: fixed
        int year;
        int64_t local;
    };
    // DTSTART is 2001-05-06 02:00 and both offsets are zero, so the expected value is 02:00 local
    // on the day the rule picks in the given year. BYDAY=SU with no number takes the first Sunday,
    // 3 March 2024. 5TH in February 2024 is the 29th, but February 2023 has only four Thursdays
    // (2, 9, 16, 23), so the last one is taken. BYYEARDAY=60 in leap 2024 is 31 + 29, that is 29
    // February. With no rule the observance is fixed, and DTSTART comes back for any year asked.
    const Case cases[] = {
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", 2024, Utc(2024, 3, 31, 2)},
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=2SU", 2024, Utc(2024, 3, 10, 2)},
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=SU", 2024, Utc(2024, 3, 3, 2)},
        {"FREQ=YEARLY;BYMONTH=2;BYDAY=5TH", 2024, Utc(2024, 2, 29, 2)},
        {"FREQ=YEARLY;BYMONTH=2;BYDAY=5TH", 2023, Utc(2023, 2, 23, 2)},
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=-2SA", 2024, Utc(2024, 3, 23, 2)},
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=SU;BYSETPOS=-1", 2025, Utc(2025, 3, 30, 2)},
        {"FREQ=YEARLY;BYMONTH=4;BYDAY=SU;BYMONTHDAY=1,2,3,4,5,6,7", 2024, Utc(2024, 4, 7, 2)},
        {"FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=21", 2024, Utc(2024, 3, 21, 2)},
        {"FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=-1", 2024, Utc(2024, 3, 31, 2)},
        {"FREQ=YEARLY;BYYEARDAY=60", 2024, Utc(2024, 2, 29, 2)},
        {"FREQ=YEARLY;BYYEARDAY=-1", 2023, Utc(2023, 12, 31, 2)},
        {nullptr, 2030, Utc(2001, 5, 6, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rrule ? c.rrule : "fixed");
        std::string text = "TZID:X\r\nBEGIN:STANDARD\r\nDTSTART:20010506T020000\r\n"
                           "TZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\n";
        // Without an RRULE line the observance is a fixed one.
        if (c.rrule) text += std::string("RRULE:") + c.rrule + "\r\n";
        text += "END:STANDARD\r\nEND:VTIMEZONE\r\n";
        VTimeZone zone;
        ASSERT_EQ(zone.Parse(text), S_OK) << ErrorText();
        // TransitionInstant is static and takes one observance, here the standard one.
        EXPECT_EQ(VTimeZone::TransitionInstant(zone.standard, c.year), c.local);
        // Written and read again, the rule is the same.
        VTimeZone again;
        // Write must keep every rule form, so the zone read back from its output gives the same
        // instant.
        ASSERT_EQ(again.Parse(zone.Write()), S_OK) << zone.Write();
        EXPECT_EQ(VTimeZone::TransitionInstant(again.standard, c.year), c.local);
    }
}

TEST(CoreTimeZone, RefusesBadZones)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // Refused: no TZID, a zone with only a DAYLIGHT observance, an unknown component, a nested
    // BEGIN, a missing END:VTIMEZONE, a missing END:STANDARD, and an offset without a sign. Also
    // refused are rules that are not yearly, an INTERVAL other than 1, a month with no day, and a
    // month combined with a year day. The last four report the RRULE message instead of the syntax
    // message.
    const Case cases[] = {
        {"BEGIN:STANDARD\nTZOFFSETTO:+0100\nEND:STANDARD\nEND:VTIMEZONE\n",
         "VTimeZone syntax error"},
        {"TZID:X\nBEGIN:DAYLIGHT\nTZOFFSETTO:+0100\nEND:DAYLIGHT\nEND:VTIMEZONE\n",
         "VTimeZone syntax error"},
        {"TZID:X\nBEGIN:X-OTHER\nEND:X-OTHER\nEND:VTIMEZONE\n", "VTimeZone syntax error"},
        {"TZID:X\nBEGIN:STANDARD\nBEGIN:STANDARD\nEND:STANDARD\nEND:VTIMEZONE\n",
         "VTimeZone syntax error"},
        {"TZID:X\nBEGIN:STANDARD\nTZOFFSETTO:+0100\nEND:STANDARD\n", "VTimeZone syntax error"},
        {"TZID:X\nBEGIN:STANDARD\nTZOFFSETTO:+0100\n", "VTimeZone syntax error"},
        {"TZID:X\nBEGIN:STANDARD\nTZOFFSETTO:0100\nEND:STANDARD\nEND:VTIMEZONE\n",
         "VTimeZone syntax error"},
        {"TZID:X\nBEGIN:STANDARD\nRRULE:FREQ=MONTHLY;BYMONTHDAY=1\nEND:STANDARD\nEND:VTIMEZONE\n",
         "incorrect RRULE in TimeZone description"},
        {"TZID:X\nBEGIN:STANDARD\nRRULE:FREQ=YEARLY;INTERVAL=2;BYMONTH=3;BYDAY=1SU\n"
         "END:STANDARD\nEND:VTIMEZONE\n",
         "incorrect RRULE in TimeZone description"},
        {"TZID:X\nBEGIN:STANDARD\nRRULE:FREQ=YEARLY;BYMONTH=3\nEND:STANDARD\nEND:VTIMEZONE\n",
         "incorrect RRULE in TimeZone description"},
        {"TZID:X\nBEGIN:STANDARD\nRRULE:FREQ=YEARLY;BYMONTH=3;BYYEARDAY=5\nEND:STANDARD\n"
         "END:VTIMEZONE\n",
         "incorrect RRULE in TimeZone description"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CTzParser parser;
        // A failed parse must leave no zone behind in the parser and must set the error text.
        EXPECT_EQ(parser.Parse(c.text), E_FAIL);
        EXPECT_EQ(ErrorText(), c.error);
        EXPECT_EQ(parser.size(), 0u);
    }
    CTzParser parser;
    EXPECT_EQ(parser.Parse(""), E_FAIL);
}

TEST(CoreTimeZone, ParserLooksUpTzidsWithoutCase)
{
    // Both zones go into one parser; parsing adds zones rather than replacing them.
    CTzParser parser;
    ASSERT_EQ(parser.Parse(kBerlin), S_OK);
    ASSERT_EQ(parser.Parse(kTokyo), S_OK);
    uint64_t fileTime = 0;
    // The tzid lookup ignores case.
    EXPECT_EQ(parser.Convert("20240115T120000", "europe/BERLIN", fileTime), S_OK);
    EXPECT_EQ(fileTime, FileTimeFromUnixSeconds(Utc(2024, 1, 15, 11)));
    // A trailing Z marks UTC, so no zone is needed and an empty tzid is accepted.
    EXPECT_EQ(parser.Convert("20240115T120000Z", "", fileTime), S_OK);
    EXPECT_EQ(fileTime, FileTimeFromUnixSeconds(Utc(2024, 1, 15, 12)));
    EXPECT_EQ(parser.Convert("20240115T120000", "Europe/Paris", fileTime), E_FAIL);
    // A time with no Z and an empty tzid has no zone to resolve it, so it fails.
    EXPECT_EQ(parser.Convert("20240115T120000", "", fileTime), E_FAIL);
    EXPECT_EQ(parser.Convert("not a date", "Europe/Berlin", fileTime), E_FAIL);
    ASSERT_NE(parser.First(), nullptr);
    // First gives the zone parsed most recently, Tokyo, not the first one parsed.
    EXPECT_EQ(parser.First()->tzid, "Asia/Tokyo");
    parser.Clear();
    EXPECT_EQ(parser.Find("Asia/Tokyo"), nullptr);
}

TEST(CoreTimeZone, LatestOfSeveralRulesIsCurrent)
{
    // Two DAYLIGHT observances: the older one, starting in April, ends with UNTIL in 2006, and the
    // newer one starts in March 2007.
    const std::string text =
        "TZID:US\n"
        "BEGIN:DAYLIGHT\nDTSTART:19870405T020000\nTZOFFSETFROM:-0500\n"
        "TZOFFSETTO:-0400\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z\n"
        "END:DAYLIGHT\n"
        "BEGIN:DAYLIGHT\nDTSTART:20070311T020000\nTZOFFSETFROM:-0500\n"
        "TZOFFSETTO:-0400\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\n"
        "BEGIN:STANDARD\nDTSTART:20071104T020000\nTZOFFSETFROM:-0400\n"
        "TZOFFSETTO:-0500\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\n"
        "END:VTIMEZONE\n";
    VTimeZone zone;
    ASSERT_EQ(zone.Parse(text), S_OK) << ErrorText();
    // The later rule, in March, is the one kept as the current daylight observance.
    EXPECT_EQ(zone.daylight.month, 3);
    // 20 March 2024 is after the second Sunday (10 March), so daylight is in force at -4: 12:00
    // local is 16:00 UTC.
    EXPECT_EQ(zone.LocalToUtc(Utc(2024, 3, 20, 12)), Utc(2024, 3, 20, 16));
}

// Ends and extra dates at the edges of what the text can say parse, write
// and read back, and convert without harm.
TEST(CoreTimeZone, HistoryEdgesSurviveWritingAndReading)
{
    // UNTIL at the first and last instants the text can hold, a date-only UNTIL, a huge and a
    // small COUNT, lists of RDATE values, a date-valued RDATE, and an RDATE at the last second.
    const char* const observances[] = {
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=00010101T000000Z",
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=99991231T235959Z",
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=20100328",
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=1000000000",
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=3",
        "RDATE:20010325T020000,20020331T020000",
        "RDATE;VALUE=DATE:20050327",
        "RDATE:99991231T235959",
    };
    for (const char* observance : observances) {
        SCOPED_TRACE(observance);
        // Each observance line is added to the DAYLIGHT observance after its offsets.
        const std::string text = std::string("TZID:Edge\nBEGIN:STANDARD\nDTSTART:20001029T030000\n"
                                             "TZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
                                             "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\n"
                                             "END:STANDARD\nBEGIN:DAYLIGHT\n"
                                             "DTSTART:20000326T020000\nTZOFFSETFROM:+0100\n"
                                             "TZOFFSETTO:+0200\n") +
                                 observance + "\nEND:DAYLIGHT\nEND:VTIMEZONE\n";
        VTimeZone zone;
        ASSERT_EQ(zone.Parse(text), S_OK) << ErrorText();
        VTimeZone again;
        ASSERT_EQ(again.Parse(zone.Write()), S_OK) << zone.Write();
        // A step of 29 days and one hour moves the samples across different days and hours. The
        // zone read back is compared with the zone first parsed, not with fixed values.
        for (int64_t t = Utc(1999, 1, 1, 0); t < Utc(2012, 1, 1, 0); t += 86400 * 29 + 3600) {
            EXPECT_EQ(again.UtcToLocal(t), zone.UtcToLocal(t)) << t;
            EXPECT_EQ(again.LocalToUtc(t), zone.LocalToUtc(t)) << t;
        }
    }
}

TEST(CoreTimeZone, WritesEachRuleKind)
{
    VTimeZone zone;
    ASSERT_EQ(zone.Parse(kBerlin), S_OK);
    // Write puts STANDARD before DAYLIGHT whatever the input order. Within each observance it
    // writes DTSTART, the two offsets and the RRULE, with CRLF endings.
    EXPECT_EQ(zone.Write(), "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
                            "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
                            "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
                            "END:STANDARD\r\n"
                            "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\n"
                            "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
                            "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n");
    // Parsing into the same VTimeZone replaces its content, so no Berlin rule is left to be
    // written.
    ASSERT_EQ(zone.Parse(kTokyo), S_OK);
    EXPECT_EQ(zone.Write().find("RRULE"), std::string::npos);
    int seconds = 0;
    // Offsets may carry seconds as six digits; FormatUtcOffset writes the seconds only when they
    // are nonzero, so -3600 becomes "-0100".
    EXPECT_TRUE(ParseUtcOffset("-053045", seconds));
    EXPECT_EQ(seconds, -(5 * 3600 + 30 * 60 + 45));
    EXPECT_EQ(FormatUtcOffset(seconds), "-053045");
    EXPECT_EQ(FormatUtcOffset(-3600), "-0100");
}

TEST(CoreRRule, ReadsAndWrites)
{
    struct Case {
        const char* text;
        const char* written;  // null: not valid
    };
    // Accepted inputs may start with "RRULE:" or a bare ":", may use lower-case names, and may
    // contain X- parts, which are dropped. FormatRRule writes the parts in its own fixed order:
    // BYDAY before BYMONTH, and UNTIL before the BY parts. Invalid inputs: no FREQ, an unknown
    // FREQ, month 13, ordinal 0, an unknown weekday, INTERVAL=0, an empty value, and a part
    // without "=".
    const Case cases[] = {
        {"RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10"},
        {":FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR;WKST=SU",
         "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR;WKST=SU"},
        {"freq=daily;count=10", "FREQ=DAILY;COUNT=10"},
        {"FREQ=MONTHLY;UNTIL=20241231T235959Z;BYMONTHDAY=-1;X-NAME=1",
         "FREQ=MONTHLY;UNTIL=20241231T235959Z;BYMONTHDAY=-1"},
        {"FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=-1", "FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=-1"},
        {"FREQ=YEARLY;BYYEARDAY=1,100;UNTIL=20300101",
         "FREQ=YEARLY;UNTIL=20300101;BYYEARDAY=1,100"},
        {"BYMONTH=1", nullptr},
        {"FREQ=SOMETIMES", nullptr},
        {"FREQ=YEARLY;BYMONTH=13", nullptr},
        {"FREQ=YEARLY;BYDAY=0SU", nullptr},
        {"FREQ=YEARLY;BYDAY=1XX", nullptr},
        {"FREQ=YEARLY;INTERVAL=0", nullptr},
        {"FREQ=YEARLY;BYMONTHDAY=", nullptr},
        {"FREQ=YEARLY;COUNT", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RRule rule;
        // ParseRRule must succeed exactly for the cases that have written text.
        ASSERT_EQ(ParseRRule(c.text, rule), c.written != nullptr);
        if (c.written) {
            EXPECT_EQ(FormatRRule(rule), c.written);
        }
    }
}

TEST(CoreMapiTimeZone, StructureAndZonesConvert)
{
    // Berlin as Windows describes it: bias -60, daylight bias -60, last
    // Sunday of October 03:00 and last Sunday of March 02:00.
    MapiTimeZone mapi;
    // The bias is in minutes added to local time to get UTC, so UTC+1 is -60. The date fields
    // follow SYSTEMTIME order (year, month, weekday, day, hour, minute, second, milliseconds);
    // with year 0, day 5 means the last such weekday of the month.
    mapi.lBias = -60;
    mapi.lDaylightBias = -60;
    mapi.stStandardDate = {0, 10, 0, 5, 3, 0, 0, 0};
    mapi.stDaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
    // The written bytes have the fixed structure size, and ReadMapiTimeZone refuses a buffer one
    // byte short.
    const std::string bytes = WriteMapiTimeZone(mapi);
    ASSERT_EQ(bytes.size(), kMapiTimeZoneSize);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xC4\xFF\xFF\xFF", 4));
    MapiTimeZone read;
    ASSERT_TRUE(ReadMapiTimeZone(bytes, read));
    EXPECT_EQ(read, mapi);
    EXPECT_FALSE(ReadMapiTimeZone(bytes.substr(1), read));

    VTimeZone fromMapi;
    ASSERT_EQ(VTimeZoneFromMapi(mapi, "Berlin", fromMapi), S_OK);
    VTimeZone berlin;
    ASSERT_EQ(berlin.Parse(kBerlin), S_OK);
    // The step of three hours and 17 seconds makes the samples fall on varying times of day across
    // 2024.
    for (int64_t t = Utc(2024, 1, 1, 0); t < Utc(2025, 1, 1, 0); t += 3 * 3600 + 17)
        ASSERT_EQ(fromMapi.LocalToUtc(t), berlin.LocalToUtc(t)) << t;

    MapiTimeZone back;
    // Converting the parsed Berlin text back gives the original structure field for field.
    ASSERT_EQ(MapiFromVTimeZone(berlin, back), S_OK);
    EXPECT_EQ(back, mapi);

    VTimeZone tokyo;
    ASSERT_EQ(tokyo.Parse(kTokyo), S_OK);
    // Tokyo has no daylight time, so the standard date's month is left 0.
    ASSERT_EQ(MapiFromVTimeZone(tokyo, back), S_OK);
    EXPECT_EQ(back.lBias, -540);
    EXPECT_EQ(back.stStandardDate.wMonth, 0);
    ASSERT_EQ(VTimeZoneFromMapi(back, "Tokyo", fromMapi), S_OK);
    // The structure without transitions converts back to a fixed +9 zone: 09:00 local is 00:00
    // UTC.
    EXPECT_EQ(fromMapi.LocalToUtc(Utc(2024, 7, 1, 9)), Utc(2024, 7, 1, 0));

    // Both rules name a fixed day of the month, which MapiFromVTimeZone refuses.
    VTimeZone byDate;
    ASSERT_EQ(byDate.Parse("TZID:X\nBEGIN:STANDARD\nTZOFFSETTO:+0100\nRRULE:FREQ=YEARLY;"
                           "BYMONTH=3;BYMONTHDAY=21\nEND:STANDARD\nBEGIN:DAYLIGHT\nTZOFFSETTO:"
                           "+0200\nRRULE:FREQ=YEARLY;BYMONTH=9;BYMONTHDAY=21\nEND:DAYLIGHT\n"
                           "END:VTIMEZONE\n"),
              S_OK);
    EXPECT_EQ(MapiFromVTimeZone(byDate, back), E_FAIL);
}

// A structure from an item is outside input: a field out of range is an
// error, never a rule that computes with it.
TEST(CoreMapiTimeZone, FieldsOutOfRangeAreRefused)
{
    MapiTimeZone berlin;
    berlin.lBias = -60;
    berlin.lDaylightBias = -60;
    berlin.stStandardDate = {0, 10, 0, 5, 3, 0, 0, 0};
    berlin.stDaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
    struct Case {
        const char* what;
        void (*spoil)(MapiTimeZone&);
    };
    // Each case spoils one field of a valid structure. ReadMapiTimeZone must then return false
    // with an error text, and VTimeZoneFromMapi must return E_INVALIDARG without leaving daylight
    // time in the zone. With a nonzero year the date names a real calendar day, so 31 April and
    // day 0 are refused.
    const Case cases[] = {
        {"month 13", [](MapiTimeZone& z) { z.stStandardDate.wMonth = 13; }},
        {"daylight month 0xFFFF", [](MapiTimeZone& z) { z.stDaylightDate.wMonth = 0xFFFF; }},
        {"week 0", [](MapiTimeZone& z) { z.stStandardDate.wDay = 0; }},
        {"week 6", [](MapiTimeZone& z) { z.stDaylightDate.wDay = 6; }},
        {"weekday 7", [](MapiTimeZone& z) { z.stStandardDate.wDayOfWeek = 7; }},
        {"hour 24", [](MapiTimeZone& z) { z.stDaylightDate.wHour = 24; }},
        {"minute 60", [](MapiTimeZone& z) { z.stStandardDate.wMinute = 60; }},
        {"second 60", [](MapiTimeZone& z) { z.stStandardDate.wSecond = 60; }},
        {"milliseconds 1000", [](MapiTimeZone& z) { z.stStandardDate.wMilliseconds = 1000; }},
        {"dated 31 April",
         [](MapiTimeZone& z) { z.stStandardDate = {2024, 4, 0, 31, 2, 0, 0, 0}; }},
        {"dated day 0", [](MapiTimeZone& z) { z.stDaylightDate = {2024, 3, 0, 0, 2, 0, 0, 0}; }},
        {"bias of two days", [](MapiTimeZone& z) { z.lBias = 2 * 24 * 60; }},
        {"daylight bias INT_MIN", [](MapiTimeZone& z) { z.lDaylightBias = INT32_MIN; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapiTimeZone spoiled = berlin;
        c.spoil(spoiled);
        MapiTimeZone read;
        // Clearing first proves that this read set the error text and that it is not left over
        // from an earlier case.
        ClearErrorText();
        EXPECT_FALSE(ReadMapiTimeZone(WriteMapiTimeZone(spoiled), read));
        EXPECT_FALSE(ErrorText().empty());
        VTimeZone zone;
        EXPECT_EQ(VTimeZoneFromMapi(spoiled, "X", zone), E_INVALIDARG);
        EXPECT_FALSE(zone.hasDaylight());
    }
    // The edges themselves are valid.
    MapiTimeZone edges = berlin;
    // The edges: December, Saturday (6), week 5, 23:59:59.999, and a dated 29 February in leap
    // 2024.
    edges.stStandardDate = {0, 12, 6, 5, 23, 59, 59, 999};
    edges.stDaylightDate = {2024, 2, 0, 29, 0, 0, 0, 0};
    MapiTimeZone read;
    EXPECT_TRUE(ReadMapiTimeZone(WriteMapiTimeZone(edges), read));
    EXPECT_EQ(read, edges);
}

// The system's zone database is the oracle for the machine zone.
class MachineZone : public testing::TestWithParam<const char*> {
protected:
    // Skips when the zone file is missing. It records whether TZ was set at all, so TearDown can
    // either restore it or unset it. tzset makes localtime_r use the new TZ.
    void SetUp() override
    {
        if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + GetParam()))
            GTEST_SKIP() << "no zone database";
        const char* old = std::getenv("TZ");
        saved_ = old ? old : "";
        hadTz_ = old != nullptr;
        setenv("TZ", GetParam(), 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool hadTz_ = false;
};

TEST_P(MachineZone, AgreesWithTheSystemAllYear)
{
    VTimeZone zone;
    // The zone built for the machine's TZ and year 2024 must carry the TZ name as its tzid.
    ASSERT_EQ(MachineTimeZone(2024, zone), S_OK);
    EXPECT_EQ(zone.tzid, GetParam());
    // Every half hour of 2024, the local time must be UTC plus the database's tm_gmtoff.
    for (int64_t utc = Utc(2024, 1, 1, 0); utc < Utc(2025, 1, 1, 0); utc += 1800) {
        const time_t t = static_cast<time_t>(utc);
        std::tm tm{};
        localtime_r(&t, &tm);
        ASSERT_EQ(zone.UtcToLocal(utc), utc + tm.tm_gmtoff) << utc;
    }
    // The zone survives being written and read.
    VTimeZone again;
    ASSERT_EQ(again.Parse(zone.Write()), S_OK) << zone.Write();
    EXPECT_EQ(again.LocalToUtc(Utc(2024, 7, 1, 12)), zone.LocalToUtc(Utc(2024, 7, 1, 12)));
}

INSTANTIATE_TEST_SUITE_P(Core, MachineZone,
                         testing::Values("Europe/Berlin", "Australia/Sydney", "Asia/Tokyo",
                                         "America/New_York"));

// The machine's zone is remembered between calls; a changed TZ or year must
// still give the zone and year asked for.
TEST(MachineZoneCache, FollowsTheZoneAndTheYear)
{
    for (const char* name : {"Europe/Berlin", "Asia/Tokyo"})
        if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + name))
            GTEST_SKIP() << "no zone database";
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        int year;
        int64_t utc;
        int64_t offset;  // seconds east of UTC at `utc`
    };
    // Berlin comes back after Tokyo, so a zone remembered from an earlier call must not be
    // returned for a different TZ. The 1979 case checks that a different year also gives a fresh
    // answer.
    const Case cases[] = {
        {"Europe/Berlin", 2024, Utc(2024, 7, 1, 12), 7200},
        {"Europe/Berlin", 2024, Utc(2024, 1, 1, 12), 3600},
        {"Asia/Tokyo", 2024, Utc(2024, 7, 1, 12), 9 * 3600},
        {"Europe/Berlin", 2024, Utc(2024, 7, 1, 12), 7200},
        // 1979 had no summer time in Germany.
        {"Europe/Berlin", 1979, Utc(1979, 7, 1, 12), 3600},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        VTimeZone zone;
        ASSERT_EQ(MachineTimeZone(c.year, zone), S_OK);
        EXPECT_EQ(zone.tzid, c.tz);
        EXPECT_EQ(zone.UtcToLocal(c.utc), c.utc + c.offset) << c.tz << " " << c.year;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The offset and the daylight flag of the system's zone at a UTC time.
struct DatabaseOffset {
    // Seconds east of UTC, from tm_gmtoff.
    int offset = 0;
    bool daylight = false;
    bool operator==(const DatabaseOffset&) const = default;
};

DatabaseOffset OffsetInDatabase(int64_t utc)
{
    const time_t t = static_cast<time_t>(utc);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_isdst is negative when unknown, so only a positive value counts as daylight.
    return DatabaseOffset{static_cast<int>(tm.tm_gmtoff), tm.tm_isdst > 0};
}

// utc is the first second of the new offset, and before and after are the states on either side of
// it.
struct DatabaseTransition {
    int64_t utc;
    DatabaseOffset before, after;
    DateFields onset;  // local, in the time before the change
};

// Every change of the system's zone between two UTC times.
std::vector<DatabaseTransition> TransitionsInDatabase(int64_t begin, int64_t end)
{
    std::vector<DatabaseTransition> found;
    constexpr int64_t kStep = 6 * 3600;  // no zone changes twice within six hours
    DatabaseOffset current = OffsetInDatabase(begin);
    // Samples every six hours; when the state differs at the next sample, a bisection finds the
    // exact second.
    for (int64_t t = begin; t < end; t += kStep) {
        const DatabaseOffset next = OffsetInDatabase(t + kStep);
        if (next == current) continue;
        // Invariant: low still has the current state and high has another; the loop ends when they
        // are adjacent, so high is the first changed second.
        int64_t low = t, high = t + kStep;  // current at low, changed at high
        while (high - low > 1) {
            const int64_t mid = low + (high - low) / 2;
            (OffsetInDatabase(mid) == current ? low : high) = mid;
        }
        // The onset is high under the old offset. Example: Berlin's spring change at 01:00 UTC
        // with +3600 gives 02:00 local.
        found.push_back({high, current, next, FieldsFromSeconds(high + current.offset)});
        current = next;
    }
    return found;
}

// The three ways a generated rule can name its day: the nth weekday (BYDAY=2SU), the last weekday
// (BYDAY=-1SU), or a fixed day (BYMONTHDAY).
enum class DayForm { NthWeekday, LastWeekday, DayOfMonth };

// NthWeekday needs days 1 to 28, weeks one to four, since not every month has a fifth one.
// LastWeekday needs the day to fall in the month's last seven days: 25 March gives 32 > 31 and
// fits, while 24 March does not.
bool FitsForm(const DateFields& d, DayForm form)
{
    switch (form) {
    case DayForm::NthWeekday: return d.day <= 28;
    case DayForm::LastWeekday: return d.day + 7 > DaysInMonth(d.year, d.month);
    default: return true;
    }
}

// Two onsets share a rule if they have the same month and clock time, both fit the form, and the
// day matches. For DayOfMonth the dates must be equal; otherwise the weekday must be equal, and
// for NthWeekday also the week index (day-1)/7, so 10 and 14 March are both index 1.
bool SameDayRule(const DateFields& a, const DateFields& b, DayForm form)
{
    if (a.month != b.month || a.hour != b.hour || a.minute != b.minute || a.second != b.second)
        return false;
    if (!FitsForm(a, form) || !FitsForm(b, form)) return false;
    if (form == DayForm::DayOfMonth) return a.day == b.day;
    return a.weekday == b.weekday &&
           (form == DayForm::LastWeekday || (a.day - 1) / 7 == (b.day - 1) / 7);
}

// Basic iCalendar local date-time, with no zone suffix.
std::string LocalText(const DateFields& d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", d.year, d.month, d.day, d.hour,
                  d.minute, d.second);
    return text;
}

// A VTIMEZONE as a calendar program writes one from the database: each
// run of yearly changes by one rule is a recurring observance that ends
// with its last change, a lone change is a fixed one.
std::string VTimeZoneFromDatabase(const std::string& tzid, int64_t begin,
                                  const std::vector<DatabaseTransition>& transitions, int lastYear)
{
    // The first observance is fixed at 1970-01-01, with both offsets equal to the state before the
    // first change, or the state at begin if there is none. Times before any change resolve to it.
    std::string text = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
    const DatabaseOffset first =
        transitions.empty() ? OffsetInDatabase(begin) : transitions[0].before;
    text += std::string(first.daylight ? "BEGIN:DAYLIGHT" : "BEGIN:STANDARD") +
            "\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:" + FormatUtcOffset(first.offset) +
            "\r\nTZOFFSETTO:" + FormatUtcOffset(first.offset) + "\r\n" +
            (first.daylight ? "END:DAYLIGHT" : "END:STANDARD") + "\r\n";
    // Marks changes already taken into a run, so each change is written in exactly one observance.
    std::vector<bool> used(transitions.size());
    for (size_t i = 0; i < transitions.size(); ++i) {
        if (used[i]) continue;
        const DatabaseTransition& start = transitions[i];
        // The longest run of yearly changes alike, by any form of the day.
        std::vector<size_t> best = {i};
        DayForm bestForm = DayForm::DayOfMonth;
        // Because the test below is a strict >, a run of equal length keeps the earlier form, so
        // LastWeekday wins over NthWeekday and NthWeekday over DayOfMonth.
        for (DayForm form : {DayForm::LastWeekday, DayForm::NthWeekday, DayForm::DayOfMonth}) {
            if (!FitsForm(start.onset, form)) continue;
            std::vector<size_t> run = {i};
            for (size_t j = i + 1; j < transitions.size(); ++j) {
                const DatabaseTransition& previous = transitions[run.back()];
                const DatabaseTransition& next = transitions[j];
                // Only changes between the same two states may join; the year's opposite change is
                // passed over.
                if (used[j] || !(next.before == start.before) || !(next.after == start.after))
                    continue;
                // Changes are in time order: a gap of more than one year ends the run, and another
                // change in the same year is passed over.
                if (next.onset.year != previous.onset.year + 1) {
                    if (next.onset.year > previous.onset.year + 1) break;
                    continue;
                }
                // The first following year that picks a different day ends the run.
                if (!SameDayRule(start.onset, next.onset, form)) break;
                run.push_back(j);
            }
            if (run.size() > best.size()) best = run, bestForm = form;
        }
        for (size_t k : best)
            used[k] = true;
        // The kind follows the state the change leads into.
        const char* kind = start.after.daylight ? "DAYLIGHT" : "STANDARD";
        text += std::string("BEGIN:") + kind + "\r\nDTSTART:" + LocalText(start.onset) +
                "\r\nTZOFFSETFROM:" + FormatUtcOffset(start.before.offset) +
                "\r\nTZOFFSETTO:" + FormatUtcOffset(start.after.offset) + "\r\n";
        // Only a run of two or more gets an RRULE. Its week number is (day-1)/7+1, so 10 March
        // gives 2SU, or -1 for the last weekday.
        if (best.size() > 1) {
            const DateFields& d = start.onset;
            text += "RRULE:FREQ=YEARLY;BYMONTH=" + std::to_string(d.month);
            if (bestForm == DayForm::DayOfMonth)
                text += ";BYMONTHDAY=" + std::to_string(d.day);
            else
                text +=
                    ";BYDAY=" +
                    std::to_string(bestForm == DayForm::LastWeekday ? -1 : (d.day - 1) / 7 + 1) +
                    kRWeekdayNames[d.weekday];
            const DatabaseTransition& last = transitions[best.back()];
            // UNTIL, the UTC instant of the last change in the run, is written only when the run
            // stops before lastYear; a run that reaches lastYear stays open-ended.
            if (last.onset.year < lastYear) text += ";UNTIL=" + FormatIsoDate(last.utc, true);
            text += "\r\n";
        }
        text += std::string("END:") + kind + "\r\n";
    }
    return text + "END:VTIMEZONE\r\n";
}

// Reuses MachineZone's TZ setup, skip and restore for the history test.
class ZoneHistory : public MachineZone {};

// Zones whose rules changed: the observances of their whole history give
// the database's answer on both sides of every change.
TEST_P(ZoneHistory, ConvertsLikeTheDatabaseAroundEveryChange)
{
    const int64_t begin = Utc(1999, 1, 1, 0), end = Utc(2038, 1, 1, 0);
    const std::vector<DatabaseTransition> transitions = TransitionsInDatabase(begin, end);
    ASSERT_GE(transitions.size(), 2u);
    // 2037 is the last whole year scanned, since end is 1 January 2038.
    const std::string text = VTimeZoneFromDatabase(GetParam(), begin, transitions, 2037);
    VTimeZone zone;
    ASSERT_EQ(zone.Parse(text), S_OK) << ErrorText() << "\n" << text;
    int failures = 0;
    for (const DatabaseTransition& change : transitions) {
        if (change.onset.year < 2000) continue;
        // Every half hour within three hours of the change.
        for (int64_t utc = change.utc - 3 * 3600; utc <= change.utc + 3 * 3600; utc += 1800) {
            const int64_t local = utc + OffsetInDatabase(utc).offset;
            // A local time that occurs twice may be either of its instants.
            std::vector<int64_t> instants;
            // All instants within six hours, in 15-minute steps, that show this local time. A
            // repeated hour gives two, and LocalToUtc may return either one.
            for (int64_t other = change.utc - 6 * 3600; other <= change.utc + 6 * 3600;
                 other += 900)
                if (other + OffsetInDatabase(other).offset == local) instants.push_back(other);
            const int64_t back = zone.LocalToUtc(local);
            const bool ok = zone.UtcToLocal(utc) == local &&
                            std::find(instants.begin(), instants.end(), back) != instants.end();
            // Only the first five failures are reported, and the generated zone text is attached
            // to the first.
            if (!ok && ++failures <= 5)
                ADD_FAILURE() << "UTC " << FormatIsoDate(utc, true) << ": local "
                              << FormatIsoDate(zone.UtcToLocal(utc), false) << ", expected "
                              << FormatIsoDate(local, false) << "; back "
                              << FormatIsoDate(back, true) << "\n"
                              << (failures == 1 ? text : "");
        }
    }
    EXPECT_EQ(failures, 0);
    // Daylight time stays current only where it still changes.
    EXPECT_EQ(zone.hasDaylight(), transitions.back().onset.year >= 2037) << text;
    // The history survives being written and read.
    VTimeZone again;
    ASSERT_EQ(again.Parse(zone.Write()), S_OK) << zone.Write();
    for (const DatabaseTransition& change : transitions)
        EXPECT_EQ(again.UtcToLocal(change.utc), zone.UtcToLocal(change.utc));
}

// Zones whose rules changed within the scanned years, together with ones that kept theirs.
INSTANTIATE_TEST_SUITE_P(Core, ZoneHistory,
                         testing::Values("America/Sao_Paulo", "Europe/Moscow", "Asia/Tehran",
                                         "Europe/London", "America/New_York", "Australia/Sydney"));

}  // namespace
}  // namespace tsrx
