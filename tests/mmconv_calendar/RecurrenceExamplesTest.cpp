/*
 * Checks the recurrence blob reader and writer against two fixed example blobs. Each is decoded
 * field by field and rewritten byte for byte, then turned into RRULE, EXDATE and RDATE lines and
 * rebuilt from them, and every shorter prefix of one blob is refused. The tests share the hex
 * constants and Day, and take Unhex, the zone fixtures, the event text and RecurrenceReader from
 * RecurrenceSupport.h. Times in a blob are minutes counted from 1 January 1601, so a date is its
 * Day number times 1440, and a time of day is minutes after midnight.
 */
#include <gtest/gtest.h>

#include "RecurrenceSupport.h"
#include "core/DateText.h"

using namespace tsrx;
using namespace tsrx::mmconv;

namespace {

// The examples of the published appointment recurrence pattern
// documentation (MS-OXOCAL 4.1.1): an appointment every three days with
// two deleted occurrences, and a meeting on Mondays, Thursdays and Fridays
// with one moved occurrence whose subject and location changed.
const char* const kEveryThreeDays =
    "043004300A2000000000A0050000E010000000000000212000000A0000000000000002000000A0C1DC0C80D2"
    "DC0C00000000207EDC0C0016DD0C0630000009300000E0010000FE01000000000000000000000000";
const char* const kWeeklyWithException =
    "043004300B2001000000C0210000010000000000000032000000222000000C0000000000000001000000A096"
    "BC0C01000000A096BC0C8020BC0C20ADBC0C0630000009300000580200007602000001003499BC0C5299BC0C"
    "F898BC0C11002200210053696D706C6520526563757272656E6365207769746820657863657074696F6E7308"
    "00070033342F34313431000000000400000000000000000000003499BC0C5299BC0CF898BC0C2100530069006D"
    "0070006C006500200052006500630075007200720065006E006300650020007700690074006800200065007800"
    "630065007000740069006F006E0073000700330034002F0034003100340031000000000000000000";

// Counts days from 1 January 1601, the origin of the blob's times. Day(1601, 1, 2) is 1, so
// multiplying by 1440 gives the blob's minute for that midnight.
int64_t Day(int y, int m, int d) { return DaysFromCivil(y, m, d) - DaysFromCivil(1601, 1, 1); }

TEST(RecurrenceExamples, DailyExampleDecodesToItsFields)
{
    const std::string bytes = test::Unhex(kEveryThreeDays);
    // The exact length guards the field checks below, since any change to the hex text would show
    // up here first.
    ASSERT_EQ(bytes.size(), 0x54u);
    RecurrenceBlob b;
    ASSERT_EQ(ReadRecurrenceBlob(bytes, b), S_OK);
    EXPECT_EQ(b.recurFrequency, 0x200A);
    EXPECT_EQ(b.patternType, PATTERN_DAY);
    EXPECT_EQ(b.firstDateTime, 1440u);
    EXPECT_EQ(b.period, 4320u);
    EXPECT_EQ(b.endType, kEndAfterDate);
    EXPECT_EQ(b.occurrenceCount, 10u);
    // Deleted instances are stored as midnights in minutes since 1601, with no time of day.
    EXPECT_EQ(b.deletedInstanceDates, (std::vector<uint32_t>{uint32_t(Day(2011, 4, 19) * 1440),
                                                             uint32_t(Day(2011, 4, 22) * 1440)}));
    EXPECT_TRUE(b.modifiedInstanceDates.empty());
    // Start and end dates are midnights too. The time of day lives in startTimeOffset: 480 minutes
    // is 08:00, which matches the 080000 EXDATE times in the line test below.
    EXPECT_EQ(b.startDate, Day(2011, 4, 7) * 1440);
    EXPECT_EQ(b.endDate, Day(2011, 5, 4) * 1440);
    EXPECT_EQ(b.writerVersion2, 0x3009u);
    EXPECT_EQ(b.startTimeOffset, 480u);
    EXPECT_EQ(b.endTimeOffset, 510u);
    EXPECT_TRUE(b.exceptions.empty());
    // Writing the decoded fields must give back the input exactly, so no field may be dropped or
    // normalised on the way.
    EXPECT_EQ(WriteRecurrenceBlob(b), bytes);
}

TEST(RecurrenceExamples, WeeklyExampleDecodesToItsFields)
{
    const std::string bytes = test::Unhex(kWeeklyWithException);
    ASSERT_EQ(bytes.size(), 0x106u);
    RecurrenceBlob b;
    ASSERT_EQ(ReadRecurrenceBlob(bytes, b), S_OK);
    EXPECT_EQ(b.recurFrequency, 0x200B);
    EXPECT_EQ(b.patternType, PATTERN_WEEK);
    EXPECT_EQ(b.firstDateTime, 8640u);
    EXPECT_EQ(b.period, 1u);
    EXPECT_EQ(b.dayMask, 0x32u) << "Monday, Thursday, Friday";
    EXPECT_EQ(b.endType, kEndAfterCount);
    EXPECT_EQ(b.occurrenceCount, 12u);
    EXPECT_EQ(b.startDate, Day(2007, 3, 26) * 1440);
    EXPECT_EQ(b.endDate, Day(2007, 4, 20) * 1440) << "the twelfth occurrence";
    EXPECT_EQ(b.startTimeOffset, 600u);
    EXPECT_EQ(b.endTimeOffset, 630u);
    ASSERT_EQ(b.exceptions.size(), 1u);
    const RecurrenceException& e = b.exceptions[0];
    // Exception times are full minutes. 660 after midnight is 11:00, an hour after the pattern's
    // 600 (10:00), while originalStartDate keeps the slot the occurrence was moved from.
    EXPECT_EQ(e.startDateTime, Day(2007, 4, 16) * 1440 + 660);
    EXPECT_EQ(e.endDateTime, Day(2007, 4, 16) * 1440 + 690);
    EXPECT_EQ(e.originalStartDate, Day(2007, 4, 16) * 1440 + 600);
    EXPECT_EQ(e.overrideFlags, ARO_SUBJECT | ARO_LOCATION);
    EXPECT_EQ(e.subject, "Simple Recurrence with exceptions");
    EXPECT_EQ(e.location, "34/4141");
    ASSERT_EQ(b.extendedExceptions.size(), 1u);
    // Each ASCII byte of the location is followed by a zero byte, hence 14 bytes for the seven
    // characters of 34/4141.
    EXPECT_EQ(b.extendedExceptions[0].wideLocation,
              std::string("3\0004\0/\0004\0001\0004\0001\0", 14));
    EXPECT_EQ(WriteRecurrenceBlob(b), bytes);
}

// Written as lines and read back through the calendar reader, each example
// gives its own bytes, and the standard lines alone carry it: no mask.
TEST(RecurrenceExamples, ExamplesWriteAndReadBackByteForByte)
{
    // Each case pairs a blob with the lines it must produce. rdate is null where the example has
    // no moved occurrence, and then no RDATE line may appear at all.
    struct Case {
        const char* hex;
        const char* rrule;
        const char* exdate;
        const char* rdate;
    } cases[] = {
        {kEveryThreeDays, "RRULE:FREQ=DAILY;UNTIL=20110504T080000Z;INTERVAL=3;WKST=SU",
         "EXDATE;TZID=\"UTC\":20110419T080000,20110422T080000", nullptr},
        {kWeeklyWithException, "RRULE:FREQ=WEEKLY;COUNT=12;INTERVAL=1;BYDAY=MO,TH,FR;WKST=SU",
         "EXDATE;TZID=\"UTC\":20070416T100000",
         "RDATE;TZID=\"UTC\";VALUE=PERIOD:20070416T110000/20070416T113000"},
    };
    // UTC is used so that the EXDATE and RDATE times read directly as the blob's minutes.
    const VTimeZone utc = test::Zone(test::kUtcZone);
    for (const Case& c : cases) {
        const std::string bytes = test::Unhex(c.hex);
        std::string lines;
        ASSERT_EQ(SaveRRule(lines, bytes, utc, "UTC"), S_OK);
        EXPECT_NE(lines.find(std::string(c.rrule) + "\r\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find(std::string(c.exdate) + "\r\n"), std::string::npos) << lines;
        // The test requires an RDATE line exactly when the case lists one.
        EXPECT_EQ(lines.find("RDATE;") != std::string::npos, c.rdate != nullptr) << lines;
        if (c.rdate) {
            EXPECT_NE(lines.find(std::string(c.rdate) + "\r\n"), std::string::npos) << lines;
        }
        // Both examples must carry X-MAPI-EXDATA, but neither may need X-MAPI-EXMASK.
        EXPECT_NE(lines.find("X-MAPI-EXDATA:"), std::string::npos);
        EXPECT_EQ(lines.find("X-MAPI-EXMASK"), std::string::npos) << lines;

        RecurrenceBlob b;
        ASSERT_EQ(ReadRecurrenceBlob(bytes, b), S_OK);
        // The reading event's DTSTART and DTEND come from the blob's own first occurrence, which
        // anchors the rule when it is rebuilt.
        const FirstOccurrence first = FirstOccurrenceOf(b);
        test::RecurrenceReader reader;
        ASSERT_EQ(reader.Parse(test::Event(test::kUtcZone, "UTC", FormatIsoDate(first.start, false),
                                           FormatIsoDate(first.end, false), lines),
                               "utf-8"),
                  S_OK);
        std::string again;
        ASSERT_EQ(ParseRRuleString(reader.Lines(), first, reader.Zones(), utc, again), S_OK);
        // Rebuilding from the parsed lines alone must reproduce the original hex text.
        EXPECT_EQ(HexEncode(again, true), c.hex);
    }
}

TEST(RecurrenceExamples, TruncatedBlobsAreRefused)
{
    const std::string bytes = test::Unhex(kWeeklyWithException);
    // Every prefix from empty up to one byte short is tried. Each must fail in the reader and also
    // in SaveRRule.
    for (size_t length = 0; length < bytes.size(); ++length) {
        RecurrenceBlob b;
        const HRESULT hr = ReadRecurrenceBlob(bytes.substr(0, length), b);
        // A bare pattern ends after EndDate: that prefix is a whole blob.
        if (length == 62) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_FALSE(b.hasAppointmentPart);
            continue;
        }
        EXPECT_EQ(hr, E_FAIL) << length;
        std::string out;
        EXPECT_EQ(SaveRRule(out, bytes.substr(0, length), test::Zone(test::kUtcZone), "UTC"),
                  E_FAIL)
            << length;
        // A failing SaveRRule must leave no partial lines behind.
        EXPECT_EQ(out, "") << length;
    }
}

}  // namespace
