/*
 * Round-trips recurrence blobs through iCalendar text and requires the rebuilt bytes to match. A
 * blob is built from an RRULE and given a deleted and a moved occurrence. It is then written to
 * lines with SaveRRule, parsed back, and rebuilt with ParseRRuleString. FromRule and
 * DeleteAndModify prepare the blob, and ThroughText makes one full trip and returns the rebuilt
 * bytes. The tests vary either the pattern kind or single blob fields, and a last test checks that
 * blobs no rule can express make SaveRRule fail with nothing written.
 */
#include <gtest/gtest.h>

#include <functional>

#include "RecurrenceSupport.h"
#include "core/DateText.h"

using namespace tsrx;
using namespace tsrx::mmconv;

namespace {

// The blob of a rule starting at `start` in Berlin time.
RecurrenceBlob FromRule(const std::string& rule, const char* start, const VTimeZone& zone)
{
    // DTSTART and DTEND are both set to start. The blob's duration comes from first instead, which
    // is set 45 minutes long below.
    test::RecurrenceReader reader;
    EXPECT_EQ(reader.Parse(test::Event(test::kBerlinZone, "Europe/Berlin", start, start,
                                       "RRULE:" + rule + "\r\n"),
                           "utf-8"),
              S_OK);
    IsoDate date;
    EXPECT_TRUE(ParseIsoDate(start, date));
    FirstOccurrence first;
    // SecondsFromFields turns the parsed local fields into the seconds that FirstOccurrence holds.
    first.start = SecondsFromFields(date.fields);
    first.end = first.start + 45 * 60;
    std::string bytes;
    EXPECT_EQ(ParseRRuleString(reader.Lines(), first, reader.Zones(), zone, bytes), S_OK);
    RecurrenceBlob b;
    EXPECT_EQ(ReadRecurrenceBlob(bytes, b), S_OK) << rule;
    return b;
}

// Follows each byte with a zero byte, the two-byte form the extended exception's text fields hold.
// This is only right for ASCII input.
std::string Wide(const std::string& ascii)
{
    std::string out;
    for (char c : ascii)
        out += std::string(1, c) + '\0';
    return out;
}

// Deletes the second occurrence and moves the fourth by an hour, with every
// field of the exception overridden.
void DeleteAndModify(RecurrenceBlob& b)
{
    std::vector<int64_t> days;
    // PatternDays gives the first five occurrence days as day numbers, which kMinutesPerDay turns
    // into blob minutes. Every rule in kEveryKind must yield at least five.
    ASSERT_EQ(PatternDays(b, 5, days), S_OK);
    ASSERT_EQ(days.size(), 5u);
    const uint32_t moved = uint32_t(days[3] * kMinutesPerDay);
    // The moved fourth occurrence is listed both as deleted and as modified, next to the plainly
    // deleted second one.
    b.deletedInstanceDates = {uint32_t(days[1] * kMinutesPerDay), moved};
    b.modifiedInstanceDates = {moved};
    RecurrenceException e;
    // The exception runs one hour later than the pattern's times on that day, while
    // originalStartDate keeps the slot it came from.
    e.startDateTime = moved + b.startTimeOffset + 60;
    e.endDateTime = moved + b.endTimeOffset + 60;
    e.originalStartDate = moved + b.startTimeOffset;
    e.overrideFlags = 0x3FF;
    e.subject = "Moved; review, notes";
    // Each length counts one more than the text it belongs to.
    e.subjectLength = static_cast<uint16_t>(e.subject.size() + 1);
    e.meetingType = 1;
    e.reminderDelta = 15;
    e.reminderSet = 1;
    e.location = "Room 4";
    e.locationLength = static_cast<uint16_t>(e.location.size() + 1);
    e.busyStatus = 2;
    e.attachment = 1;
    e.subType = 0;
    e.appointmentColor = 3;
    b.exceptions = {e};
    ExtendedException x;
    // The extended exception repeats the exception's three times and carries the same subject and
    // location in two-byte form.
    x.changeHighlight = std::string("\x08\0\0\0", 4);
    x.startDateTime = e.startDateTime;
    x.endDateTime = e.endDateTime;
    x.originalStartDate = e.originalStartDate;
    x.wideSubject = Wide(e.subject);
    x.wideLocation = Wide(e.location);
    // There is one exception and one extended exception, so the two lists stay the same length.
    b.extendedExceptions = {x};
}

// Clears lines and fills it with the written text, so callers can test it and print it on failure.
std::string ThroughText(const std::string& bytes, const VTimeZone& zone, std::string& lines)
{
    lines.clear();
    EXPECT_EQ(SaveRRule(lines, bytes, zone, "Europe/Berlin"), S_OK);
    RecurrenceBlob b;
    EXPECT_EQ(ReadRecurrenceBlob(bytes, b), S_OK);
    // The reading event's DTSTART and DTEND come from the blob's first occurrence, not from the
    // rule text.
    const FirstOccurrence first = FirstOccurrenceOf(b);
    test::RecurrenceReader reader;
    EXPECT_EQ(reader.Parse(test::Event(test::kBerlinZone, "Europe/Berlin",
                                       FormatIsoDate(first.start, false),
                                       FormatIsoDate(first.end, false), lines),
                           "utf-8"),
              S_OK);
    std::string again;
    EXPECT_EQ(ParseRRuleString(reader.Lines(), first, reader.Zones(), zone, again), S_OK);
    return again;
}

// Each start falls on an occurrence of its rule. For example, 20240310 fits BYMONTHDAY=10, and
// 20241014, the second Monday of October 2024, fits BYDAY=2MO.
const struct {
    const char* rule;
    const char* start;
} kEveryKind[] = {
    {"FREQ=DAILY;INTERVAL=3;COUNT=30", "20240305T091500"},
    {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;UNTIL=20241231T080000Z", "20240305T091500"},
    {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=SU", "20240304T091500"},
    {"FREQ=MONTHLY;BYMONTHDAY=10;COUNT=12", "20240310T091500"},
    {"FREQ=MONTHLY;INTERVAL=2;BYDAY=TH;BYSETPOS=3", "20240321T091500"},
    {"FREQ=MONTHLY;BYDAY=SA,SU;BYSETPOS=-1;COUNT=20", "20240331T091500"},
    {"FREQ=MONTHLY;BYMONTHDAY=-1", "20240331T091500"},
    {"FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=31;COUNT=15", "20240131T091500"},
    {"FREQ=YEARLY;BYMONTH=6;BYMONTHDAY=1", "20240601T091500"},
    {"FREQ=YEARLY;BYMONTH=10;BYDAY=2MO;UNTIL=20400101T000000Z", "20241014T091500"},
};

// Every pattern kind, with a deleted and a modified occurrence, goes to
// text and back byte for byte, and the standard lines say all of it.
TEST(RecurrenceRoundTrip, EveryPatternKindWithExceptions)
{
    const VTimeZone berlin = test::Zone(test::kBerlinZone);
    for (const auto& kind : kEveryKind) {
        SCOPED_TRACE(kind.rule);
        RecurrenceBlob b = FromRule(kind.rule, kind.start, berlin);
        DeleteAndModify(b);
        const std::string bytes = WriteRecurrenceBlob(b);
        std::string lines;
        EXPECT_EQ(HexEncode(ThroughText(bytes, berlin, lines), true), HexEncode(bytes, true))
            << lines;
        EXPECT_EQ(lines.find("X-MAPI-EXMASK"), std::string::npos) << lines;
        // EXDATE and RDATE must both appear, because DeleteAndModify gave every blob a deleted and
        // a moved occurrence.
        EXPECT_NE(lines.find("EXDATE;"), std::string::npos);
        EXPECT_NE(lines.find("RDATE;"), std::string::npos);
    }
}

// Fields the standard lines cannot carry travel in the mask.
TEST(RecurrenceRoundTrip, UnusualBlobsKeepEveryByte)
{
    const VTimeZone berlin = test::Zone(test::kBerlinZone);
    RecurrenceBlob base = FromRule("FREQ=WEEKLY;BYDAY=TU", "20240305T100000", berlin);
    DeleteAndModify(base);
    // Each entry alters one field or part that no standard line states, such as the reserved
    // blocks, trailing bytes or the end type. Even so, the rebuilt bytes must match.
    const std::function<void(RecurrenceBlob&)> changes[] = {
        [](RecurrenceBlob& b) { b.slidingFlag = 1; },
        [](RecurrenceBlob& b) { b.occurrenceCount = 77; },
        [](RecurrenceBlob& b) { b.writerVersion2 = 0x3008; },
        [](RecurrenceBlob& b) {
            b.reservedBlock1 = "abc";
            b.reservedBlock2 = "de";
            b.trailing = "z";
        },
        [](RecurrenceBlob& b) {
            b.firstDOW = 3;
            b.firstDateTime += 1440;
        },
        [](RecurrenceBlob& b) {
            // Adds a deleted date 70 days before the first one already listed.
            b.deletedInstanceDates.push_back(b.deletedInstanceDates[0] - 1440 * 70);
        },
        [](RecurrenceBlob& b) { b.hasAppointmentPart = false; },
        [](RecurrenceBlob& b) { b.endType = kEndNeverOld; },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        // Every change starts from a fresh copy of base, so the changes never pile up.
        RecurrenceBlob b = base;
        changes[i](b);
        const std::string bytes = WriteRecurrenceBlob(b);
        std::string lines;
        EXPECT_EQ(HexEncode(ThroughText(bytes, berlin, lines), true), HexEncode(bytes, true))
            << lines;
    }
}

TEST(RecurrenceRoundTrip, PatternsTheRuleCannotStateAreRefused)
{
    const VTimeZone berlin = test::Zone(test::kBerlinZone);
    RecurrenceBlob base = FromRule("FREQ=DAILY", "20240305T100000", berlin);
    // Each change gives a blob that SaveRRule must refuse, and it must leave lines empty.
    const std::function<void(RecurrenceBlob&)> changes[] = {
        [](RecurrenceBlob& b) { b.calendarType = 1; },
        [](RecurrenceBlob& b) { b.recurFrequency = 0x2009; },
        [](RecurrenceBlob& b) { b.recurFrequency = 0x200B; },  // a day pattern read weekly
        [](RecurrenceBlob& b) { b.endType = 0x2024; },
    };
    for (const auto& change : changes) {
        RecurrenceBlob b = base;
        change(b);
        std::string lines;
        EXPECT_EQ(SaveRRule(lines, WriteRecurrenceBlob(b), berlin, "Europe/Berlin"), E_FAIL);
        EXPECT_EQ(lines, "");
    }
}

}  // namespace
