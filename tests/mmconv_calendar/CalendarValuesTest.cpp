/*
 * Tests the calendar value conversions. They read RFC 2445 date-times into FILETIMEs, using parsed
 * VTIMEZONE text or the machine's TZ zone, and write FILETIMEs back in UTC, local or date-only
 * form. They also turn durations into whole minutes, biases into offsets, and MapiTimeZone
 * structures into VTIMEZONE text and 48-byte item zones and back. Most tests are tables whose
 * expected instants are plain UTC texts turned into seconds by Utc. ScopedTz pins TZ for the tests
 * whose answer depends on the machine's zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "IcalPeers.h"
#include "core/DateText.h"
#include "mapi/mmconv/CalendarValues.h"

using namespace tsrx;
using namespace tsrx::mmconv;

namespace {

// A VTIMEZONE body that starts at TZID with no BEGIN line, which both parsers accept. Standard
// time is +0100 from the last Sunday of October, and daylight time is +0200 from the last Sunday
// of March.
const char* const kBerlin =
    "TZID:Europe/Berlin\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
// One STANDARD rule at -0500 with no RRULE and no DAYLIGHT block, so every date is five hours
// behind UTC.
const char* const kFixed =
    "TZID:Fixed\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:-0500\r\n"
    "TZOFFSETTO:-0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Expected instants as seconds, the same scale FileTimeToSeconds returns, so each table row can
// state its answer as readable UTC text.
int64_t Utc(const char* text) { return static_cast<int64_t>(ParseIsoDateSeconds(text)); }

// Sets TZ for one scope and puts back the previous value, or unsets TZ if there was none, so later
// tests see the environment unchanged.
class ScopedTz {
public:
    explicit ScopedTz(const char* zone)
    {
        // had_ tells an unset TZ apart from one set to an empty string, so the destructor restores
        // exactly what was there.
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        ::setenv("TZ", zone, 1);
    }
    ~ScopedTz()
    {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(CalendarValues, DateTimesReadInTheirZone)
{
    CTzParser zones;
    ASSERT_EQ(zones.Parse(kFixed), S_OK);
    ASSERT_EQ(zones.Parse(kBerlin), S_OK);
    // Z suffixes ignore the zone, and TZID matching ignores case: "europe/berlin" in January gives
    // 11:00Z. A bare date means local midnight, so 20240715 in Berlin summer is 22:00Z the day
    // before. Unknown and empty TZIDs get Berlin's offset (10:00Z), not Fixed's (17:00Z). Short
    // dates or times, month 13, a wrong separator, a doubled Z and a numeric offset all fail.
    struct Case {
        const char* text;
        const char* tzid;
        const char* utc;  // null: fails
    } cases[] = {
        {"20240115T120000Z", "Europe/Berlin", "20240115T120000Z"},
        {"20240115T120000", "europe/berlin", "20240115T110000Z"},
        {"20240715T120000", "Europe/Berlin", "20240715T100000Z"},
        {"20240715", "Europe/Berlin", "20240714T220000Z"},
        {"20240715T120000", "Fixed", "20240715T170000Z"},
        // An unknown zone falls back to the first one, Europe/Berlin.
        {"20240715T120000", "Nowhere", "20240715T100000Z"},
        {"20240715T120000", "", "20240715T100000Z"},
        {"2024071", "Fixed", nullptr},
        {"20241315T120000", "Fixed", nullptr},
        {"20240715T1200", "Fixed", nullptr},
        {"20240715X120000", "Fixed", nullptr},
        {"20240715T120000ZZ", "Fixed", nullptr},
        {"20240715T120000+0100", "Fixed", nullptr},
    };
    for (const Case& c : cases) {
        uint64_t fileTime = 0;
        const HRESULT hr = Rfc2445Time2FileTime(c.text, zones, c.tzid, fileTime);
        if (!c.utc) {
            EXPECT_EQ(hr, E_FAIL) << c.text;
            continue;
        }
        // ASSERT stops at the first unexpected failure, because fileTime would then hold nothing
        // worth comparing.
        ASSERT_EQ(hr, S_OK) << c.text;
        EXPECT_EQ(FileTimeToSeconds(fileTime), Utc(c.utc)) << c.text << " " << c.tzid;
    }
}

// An empty CTzParser ignores the TZID ("X") and uses TZ. With New York, July noon EDT is 16:00Z,
// and the January date alone is midnight EST, 05:00Z.
TEST(CalendarValues, WithoutZonesTheMachineZoneApplies)
{
    ScopedTz tz("America/New_York");
    uint64_t fileTime = 0;
    ASSERT_EQ(Rfc2445Time2FileTime("20240715T120000", CTzParser(), "X", fileTime), S_OK);
    EXPECT_EQ(FileTimeToSeconds(fileTime), Utc("20240715T160000Z"));
    ASSERT_EQ(Rfc2445Time2FileTime("20240115", CTzParser(), "", fileTime), S_OK);
    EXPECT_EQ(FileTimeToSeconds(fileTime), Utc("20240115T050000Z"));
}

TEST(CalendarValues, DateTimesWriteInTheRequestedForm)
{
    VTimeZone berlin;
    ASSERT_EQ(berlin.Parse(kBerlin), S_OK);
    // One instant, 12:00Z in July, is written in every form. Berlin is +0200 then.
    const uint64_t summerNoonUtc = FileTimeFromUnixSeconds(Utc("20240715T120000Z"));
    struct Case {
        // isUtc says whether the FILETIME is UTC or Berlin local time. writeUtc picks a Z form or
        // a local form. writeTime false keeps only the date.
        bool isUtc, writeUtc, writeTime;
        const char* expected;
    } cases[] = {
        {true, true, true, "20240715T120000Z"},  {true, false, true, "20240715T140000"},
        {false, true, true, "20240715T100000Z"}, {false, false, true, "20240715T120000"},
        {true, false, false, "20240715"},
    };
    for (const Case& c : cases) {
        std::string out;
        OutputFileTimeRfc2445(out, summerNoonUtc, c.isUtc, c.writeUtc, c.writeTime, berlin);
        EXPECT_EQ(out, c.expected);
    }
}

// Seconds are dropped, not rounded (PT1H30M59S is 90, PT45S is 0), and a sign is ignored. P1DT2H3M
// is 1440 + 120 + 3 = 1563. A T with nothing after it, a number without a unit, units out of order
// or repeated, weeks mixed with days, and trailing text all fail.
TEST(CalendarValues, Durations)
{
    struct Case {
        const char* text;
        int minutes;  // -1: fails
    } cases[] = {
        {"P1W", 10080},     {"PT15M", 15},   {"-PT15M", 15},     {"+PT15M", 15}, {"P2D", 2880},
        {"P1DT2H3M", 1563}, {"PT1H30M", 90}, {"PT1H30M59S", 90}, {"PT45S", 0},   {"P0D", 0},
        {"P1DT", -1},       {"PT", -1},      {"P1", -1},         {"P", -1},      {"PT", -1},
        {"1D", -1},         {"P1X", -1},     {"PT1M1H", -1},     {"PT1H1H", -1}, {"P1W2D", -1},
        {"PT1HX", -1},      {"-P", -1},
    };
    for (const Case& c : cases) {
        // -7 is a value no row expects, so a success that never writes minutes fails the
        // comparison.
        int minutes = -7;
        const HRESULT hr = DurationStr2Minutes(c.text, minutes);
        if (c.minutes < 0) {
            EXPECT_EQ(hr, E_FAIL) << c.text;
        } else {
            EXPECT_EQ(hr, S_OK) << c.text;
            EXPECT_EQ(minutes, c.minutes) << c.text;
        }
    }
}

// A bias is minutes west of UTC, so the offset has the opposite sign: 210 is -0330 and -330 is
// +0530.
TEST(CalendarValues, BiasesBecomeOffsets)
{
    EXPECT_EQ(BiasToUtcOffset(-60), "+0100");
    EXPECT_EQ(BiasToUtcOffset(300), "-0500");
    EXPECT_EQ(BiasToUtcOffset(0), "+0000");
    EXPECT_EQ(BiasToUtcOffset(-330), "+0530");
    EXPECT_EQ(BiasToUtcOffset(210), "-0330");
}

MapiTimeZone Zone(int bias, int month1, int week1, int hour1, int month2, int week2, int hour2)
{
    MapiTimeZone zone;
    zone.lBias = bias;
    zone.lDaylightBias = -60;
    zone.stStandardDate = {0, uint16_t(month1), 0, uint16_t(week1), uint16_t(hour1), 0, 0, 0};
    zone.stDaylightDate = {0, uint16_t(month2), 0, uint16_t(week2), uint16_t(hour2), 0, 0, 0};
    return zone;
}

// What SaveTimeZone writes reads back as a zone that keeps the same local
// times, and both peers read it.
TEST(CalendarValues, SavedTimeZonesConvertAsTheStructureSays)
{
    struct Case {
        const char* name;
        MapiTimeZone zone;
        const char* local;
        const char* utc;
    } cases[] = {
        {"W. Europe", Zone(-60, 10, 5, 3, 3, 5, 2), "20240715T120000", "20240715T100000Z"},
        {"W. Europe", Zone(-60, 10, 5, 3, 3, 5, 2), "20240115T120000", "20240115T110000Z"},
        {"Eastern", Zone(300, 11, 1, 2, 3, 2, 2), "20240310T030000", "20240310T070000Z"},
        {"Eastern", Zone(300, 11, 1, 2, 3, 2, 2), "20241103T030000", "20241103T080000Z"},
        // Southern hemisphere, with a midnight onset.
        {"Pacific SA", Zone(240, 4, 1, 0, 9, 1, 0), "20240115T120000", "20240115T150000Z"},
        {"Pacific SA", Zone(240, 4, 1, 0, 9, 1, 0), "20240615T120000", "20240615T160000Z"},
        {"India", Zone(-330, 0, 0, 0, 0, 0, 0), "20240615T120000", "20240615T063000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        SaveTimeZone(out, c.name, c.zone);
        CTzParser zones;
        ASSERT_EQ(zones.Parse(out), S_OK) << out;
        uint64_t fileTime = 0;
        ASSERT_EQ(zones.Convert(c.local, c.name, fileTime), S_OK);
        EXPECT_EQ(FileTimeToSeconds(fileTime), Utc(c.utc)) << out;
        EXPECT_EQ(out.find("DAYLIGHT") != std::string::npos, c.zone.stDaylightDate.wMonth != 0);

        // The written zone is wrapped in a minimal calendar with one event that names it by TZID,
        // so the outside readers must resolve the zone, not just parse it.
        const std::string calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:test\r\n" + out +
                                     "BEGIN:VEVENT\r\nUID:1\r\nDTSTAMP:20240101T000000Z\r\n"
                                     "DTSTART;TZID=\"" +
                                     std::string(c.name) + "\":" + c.local +
                                     "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        for (auto reader : {test::LibicalReads, test::PythonIcalendarReads}) {
            const test::PeerVerdict verdict = reader(calendar);
            // A peer that cannot run reports a skip reason; it is printed, not counted as a
            // failure.
            if (!verdict.skip.empty()) {
                std::printf("peer skipped: %s\n", verdict.skip.c_str());
                continue;
            }
            EXPECT_TRUE(verdict.accepted) << verdict.detail << "\n" << calendar;
        }
    }
    // An empty zone name writes no text at all.
    std::string none;
    SaveTimeZone(none, "", Zone(-60, 10, 5, 3, 3, 5, 2));
    EXPECT_EQ(none, "");
}

TEST(CalendarValues, TheItemZoneNeedsExactly48Bytes)
{
    // Tokyo has bias -540 and no daylight rule, which sets the fallback zone clearly apart from
    // the Eastern bytes.
    ScopedTz tz("Asia/Tokyo");
    const MapiTimeZone eastern = Zone(300, 11, 1, 2, 3, 2, 2);
    const std::string bytes = WriteMapiTimeZone(eastern);
    ASSERT_EQ(bytes.size(), 48u);
    MapiTimeZone zone;
    std::string name;
    ASSERT_EQ(GetMessageTZ(&bytes, "Eastern", zone, name), S_OK);
    EXPECT_EQ(zone, eastern);
    EXPECT_EQ(name, "Eastern");

    // Both 47 and 49 bytes are rejected as a zone, yet the call still succeeds. It falls back to
    // the machine's zone under the name "TimeZone", and so does a null buffer below.
    for (const std::string& wrong : {bytes.substr(0, 47), bytes + "x"}) {
        ASSERT_EQ(GetMessageTZ(&wrong, "", zone, name), S_OK);
        EXPECT_EQ(zone.lBias, -540) << "the machine's zone";
        EXPECT_EQ(zone.stDaylightDate.wMonth, 0);
        EXPECT_EQ(name, "TimeZone");
    }
    ASSERT_EQ(GetMessageTZ(nullptr, "", zone, name), S_OK);
    EXPECT_EQ(zone.lBias, -540);
}

}  // namespace
