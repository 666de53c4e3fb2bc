// The user's busy times from calendar items: occurrences of a recurring
// item in its own zone, deleted and changed occurrences, the window, and
// the flattening of overlapping blocks.
#include <gtest/gtest.h>

#include <ctime>

#include "RTimeText.h"
#include "RecurrenceSupport.h"
#include "core/MapiTimeZone.h"
#include "core/TzParser.h"
#include "mapi/mmconv/CalendarValues.h"
#include "mapi/mmconv/FreeBusyCalendar.h"
#include "mapi/mmconv/RecurrenceBlob.h"

namespace tsrx::test {
namespace {

using namespace tsrx::mmconv;

// Turns both UTC texts into RTime values with RT, so expected blocks can be written in the same
// form as the timestamps they stand for.
FBBlock_1 B(const char* start, const char* end, FBStatus status)
{
    return {RT(start), RT(end), status};
}

// Local wall-clock fields as seconds since 1970.
int64_t Local(int year, int month, int day, int hour, int minute = 0)
{
    // The fields go through timegm, which applies no zone offset: Local(2027, 3, 22, 9) is the
    // instant 2027-03-22 09:00 UTC, which is how local wall-clock times are handed to the
    // recurrence code.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return timegm(&tm);
}

LONG LocalMinutes(int year, int month, int day, int hour, int minute = 0)
{
    // LocalSecondsToRTime turns those seconds into minutes. The result is narrowed to LONG because
    // the blob's instance dates and exception times hold minute counts in that width.
    return static_cast<LONG>(LocalSecondsToRTime(Local(year, month, day, hour, minute)));
}

// Weekly on Mondays at 09:00-10:00 Berlin time from 22 March 2027, four
// times: the second occurrence falls after the change to summer time.
RecurrenceBlob WeeklyBerlinBlob()
{
    // ParseRRuleString takes the rule, the first occurrence's local start and end, and the zone,
    // and writes the encoded blob into bytes. ReadRecurrenceBlob then decodes it into a struct
    // whose fields the tests can edit.
    RecurrenceLines lines;
    lines.rrule = "FREQ=WEEKLY;BYDAY=MO;COUNT=4";
    std::string bytes;
    EXPECT_EQ(ParseRRuleString(lines, {Local(2027, 3, 22, 9), Local(2027, 3, 22, 10)}, CTzParser{},
                               Zone(kBerlinZone), bytes),
              S_OK);
    RecurrenceBlob blob;
    EXPECT_EQ(ReadRecurrenceBlob(bytes, blob), S_OK);
    return blob;
}

// The zone is turned into a MAPI time-zone structure and serialised. WeeklyItem puts this into the
// item's timeZone when the zone should be known.
std::string BerlinStructure()
{
    MapiTimeZone mapi;
    EXPECT_EQ(MapiFromVTimeZone(Zone(kBerlinZone), mapi), S_OK);
    return WriteMapiTimeZone(mapi);
}

// 08:00Z is 09:00 Berlin time, because the offset is +1 on 22 March 2027, before summer time
// starts on Sunday 28 March.
CalendarItemTimes WeeklyItem(const RecurrenceBlob& blob, bool withZone)
{
    CalendarItemTimes item;
    item.start = RTimeToFileTime(RT("20270322T080000Z"));
    item.end = RTimeToFileTime(RT("20270322T090000Z"));
    // The recurrence is written back to bytes, so edits made to the struct, as in
    // DeletedAndChangedOccurrencesAreApplied, reach AppendItemBlocks.
    item.recurrence = WriteRecurrenceBlob(blob);
    if (withZone) item.timeZone = BerlinStructure();
    return item;
}

std::vector<FBBlock_1> Blocks(const CalendarItemTimes& item, const char* from, const char* to,
                              HRESULT expected = S_OK)
{
    // The blocks are returned even when the HRESULT is a failure, so a case can check what was
    // appended before the error.
    std::vector<FBBlock_1> blocks;
    EXPECT_EQ(AppendItemBlocks(item, RT(from), RT(to), blocks), expected);
    return blocks;
}

TEST(FreeBusyCalendarTest, RecurringItemOccursAtItsZonesTimeAcrossSummerTime)
{
    const auto blocks =
        Blocks(WeeklyItem(WeeklyBerlinBlob(), true), "20270301T000000Z", "20270501T000000Z");
    // The first occurrence is at 08:00Z (+1). The later three are at 07:00Z because from 28 March
    // 09:00 Berlin is +2. All four lie inside the March–April window.
    const std::vector<FBBlock_1> expected = {
        B("20270322T080000Z", "20270322T090000Z", fbBusy),
        B("20270329T070000Z", "20270329T080000Z", fbBusy),
        B("20270405T070000Z", "20270405T080000Z", fbBusy),
        B("20270412T070000Z", "20270412T080000Z", fbBusy),
    };
    EXPECT_EQ(blocks, expected);
}

TEST(FreeBusyCalendarTest, DeletedAndChangedOccurrencesAreApplied)
{
    RecurrenceBlob blob = WeeklyBerlinBlob();
    // 5 April is deleted; 29 March moved to Tuesday 14:00-15:30 and out of office.
    blob.deletedInstanceDates = {uint32_t(LocalMinutes(2027, 3, 29, 0)),
                                 uint32_t(LocalMinutes(2027, 4, 5, 0))};
    // The changed occurrence is listed under its new date, 30 March, while 29 March, the date it
    // left, sits among the deleted dates.
    blob.modifiedInstanceDates = {uint32_t(LocalMinutes(2027, 3, 30, 0))};
    RecurrenceException moved;
    // 14:00–15:30 Berlin on 30 March is +2, so the expected block is 12:00–13:30Z.
    moved.startDateTime = LocalMinutes(2027, 3, 30, 14);
    moved.endDateTime = LocalMinutes(2027, 3, 30, 15, 30);
    // The original start, 29 March 09:00 local, ties the exception to the occurrence it replaces.
    moved.originalStartDate = LocalMinutes(2027, 3, 29, 9);
    // Only the busy status is marked as overridden, so fbOutOfOffice replaces the series' busy
    // status for this occurrence.
    moved.overrideFlags = ARO_BUSYSTATUS;
    moved.busyStatus = fbOutOfOffice;
    blob.exceptions = {moved};
    blob.extendedExceptions.clear();
    blob.writerVersion2 = 0x3008;

    auto blocks = Blocks(WeeklyItem(blob, true), "20270301T000000Z", "20270501T000000Z");
    // After flattening, the deleted 5 April and the moved 29 March are gone, and the moved
    // occurrence appears once, as out of office on 30 March.
    blocks = FlattenBlocks(blocks);
    const std::vector<FBBlock_1> expected = {
        B("20270322T080000Z", "20270322T090000Z", fbBusy),
        B("20270330T120000Z", "20270330T133000Z", fbOutOfOffice),
        B("20270412T070000Z", "20270412T080000Z", fbBusy),
    };
    EXPECT_EQ(blocks, expected);
}

TEST(FreeBusyCalendarTest, SeriesThatBeganLongAgoStillOccursInTheWindow)
{
    // Every other day at 12:00 UTC since 2 January 1700, without end.
    RecurrenceLines lines;
    lines.rrule = "FREQ=DAILY;INTERVAL=2";
    std::string bytes;
    // ASSERT rather than EXPECT: without valid bytes the rest of the test is meaningless.
    ASSERT_EQ(ParseRRuleString(lines, {Local(1700, 1, 2, 12), Local(1700, 1, 2, 13)}, CTzParser{},
                               Zone(kUtcZone), bytes),
              S_OK);
    CalendarItemTimes item;
    // The item's own start is in 1700 as well, so the expansion must step from there to 2027
    // without a bound on the count.
    item.start = RTimeToFileTime(LocalMinutes(1700, 1, 2, 12));
    item.end = RTimeToFileTime(LocalMinutes(1700, 1, 2, 13));
    item.recurrence = bytes;
    // 2027-03-21 is 119,512 days after 1700-01-02.
    const std::vector<FBBlock_1> expected = {
        B("20270321T120000Z", "20270321T130000Z", fbBusy),
        B("20270323T120000Z", "20270323T130000Z", fbBusy),
    };
    // Both occurrences fall on the even step counted from 1700. The 25 March occurrence, at 12:00,
    // lies after the window's 00:00 end.
    EXPECT_EQ(Blocks(item, "20270321T000000Z", "20270325T000000Z"), expected);
}

TEST(FreeBusyCalendarTest, WindowAndStatusDecideWhatCounts)
{
    struct Case {
        const char* what;
        CalendarItemTimes item;
        const char *from, *to;
        std::vector<FBBlock_1> expected;
        HRESULT result;
    };
    // A single busy item from 08:00 to 10:00Z. The cases below copy it and change one field each.
    CalendarItemTimes single;
    single.start = RTimeToFileTime(RT("20270322T080000Z"));
    single.end = RTimeToFileTime(RT("20270322T100000Z"));
    CalendarItemTimes tentative = single;
    tentative.busyStatus = fbTentative;
    CalendarItemTimes free = single;
    free.busyStatus = fbFree;
    CalendarItemTimes broken = single;
    // A recurrence field that cannot be parsed as a blob.
    broken.recurrence = "\x04\x30";
    // The second case shows that a block ending exactly at the window's start yields nothing. The
    // "unreadable rule" case shows that AppendItemBlocks reports E_FAIL but has still appended the
    // item's own first occurrence.
    const Case cases[] = {
        {"single item cut by the window",
         single,
         "20270322T090000Z",
         "20270323T000000Z",
         {B("20270322T090000Z", "20270322T100000Z", fbBusy)},
         S_OK},
        {"single item outside the window",
         single,
         "20270322T100000Z",
         "20270323T000000Z",
         {},
         S_OK},
        {"tentative keeps its kind",
         tentative,
         "20270322T000000Z",
         "20270323T000000Z",
         {B("20270322T080000Z", "20270322T100000Z", fbTentative)},
         S_OK},
        {"free is not published", free, "20270322T000000Z", "20270323T000000Z", {}, S_OK},
        {"an unreadable rule leaves the first occurrence",
         broken,
         "20270322T000000Z",
         "20270323T000000Z",
         {B("20270322T080000Z", "20270322T100000Z", fbBusy)},
         E_FAIL},
        {"series cut by the window on both sides",
         WeeklyItem(WeeklyBerlinBlob(), true),
         "20270329T073000Z",
         "20270405T073000Z",
         {B("20270329T073000Z", "20270329T080000Z", fbBusy),
          B("20270405T070000Z", "20270405T073000Z", fbBusy)},
         S_OK},
        // Without the zone the offset of the first occurrence holds for all.
        {"series without its zone",
         WeeklyItem(WeeklyBerlinBlob(), false),
         "20270328T000000Z",
         "20270330T000000Z",
         {B("20270329T080000Z", "20270329T090000Z", fbBusy)},
         S_OK},
    };
    // Streaming c.what names the failing case, since all cases share one EXPECT.
    for (const Case& c : cases)
        EXPECT_EQ(Blocks(c.item, c.from, c.to, c.result), c.expected) << c.what;
}

TEST(FreeBusyCalendarTest, FlatteningGivesEachMinuteTheStrongestKind)
{
    struct Case {
        const char* what;
        std::vector<FBBlock_1> in, out;
    };
    // The order shown by these cases is out of office over busy over tentative, with free dropped.
    // Sorting by start comes first, and equal neighbouring kinds merge, so three busy hours, one
    // repeated, become one 09:00–11:00 block.
    const Case cases[] = {
        {"disjoint blocks are ordered",
         {B("20270322T120000Z", "20270322T130000Z", fbBusy),
          B("20270322T080000Z", "20270322T090000Z", fbTentative)},
         {B("20270322T080000Z", "20270322T090000Z", fbTentative),
          B("20270322T120000Z", "20270322T130000Z", fbBusy)}},
        {"a later overlapping block keeps its own part",
         {B("20270322T090000Z", "20270322T100000Z", fbBusy),
          B("20270322T093000Z", "20270322T110000Z", fbTentative)},
         {B("20270322T090000Z", "20270322T100000Z", fbBusy),
          B("20270322T100000Z", "20270322T110000Z", fbTentative)}},
        {"out of office inside a tentative block splits it",
         {B("20270322T090000Z", "20270322T120000Z", fbTentative),
          B("20270322T100000Z", "20270322T110000Z", fbOutOfOffice)},
         {B("20270322T090000Z", "20270322T100000Z", fbTentative),
          B("20270322T100000Z", "20270322T110000Z", fbOutOfOffice),
          B("20270322T110000Z", "20270322T120000Z", fbTentative)}},
        {"touching and equal blocks of one kind join",
         {B("20270322T090000Z", "20270322T100000Z", fbBusy),
          B("20270322T100000Z", "20270322T110000Z", fbBusy),
          B("20270322T090000Z", "20270322T100000Z", fbBusy)},
         {B("20270322T090000Z", "20270322T110000Z", fbBusy)}},
        {"free and empty blocks go",
         {B("20270322T090000Z", "20270322T100000Z", fbFree),
          B("20270322T100000Z", "20270322T100000Z", fbBusy),
          B("20270322T110000Z", "20270322T100000Z", fbBusy)},
         {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FlattenBlocks(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace tsrx::test

namespace tsrx::test {
namespace {

// A schedule record as this test builds it: start, end and status as three 4-byte little-endian
// values, 12 bytes in all. The uint32_t cast keeps negative values as their bit pattern.
std::string Record(LONG start, LONG end, LONG status)
{
    std::string out;
    for (LONG v : {start, end, status})
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return out;
}

TEST(FreeBusyInfoTest, ScheduleBlobIsWrittenAsTheSameTextOverItsSpan)
{
    // now becomes the DTSTAMP in both texts, so the two outputs can be compared whole.
    const uint64_t now = RTimeToFileTime(RT("20270101T000000Z"));
    const FBBlock_1 busy = B("20270322T080000Z", "20270322T090000Z", fbBusy);
    const FBBlock_1 oof = B("20270323T000000Z", "20270324T000000Z", fbOutOfOffice);
    const FBBlock_1 free = B("20270324T100000Z", "20270324T110000Z", fbFree);
    // Out of order in the blob.
    const std::string blob = Record(oof.m_tmStart, oof.m_tmEnd, oof.m_fbstatus) +
                             Record(free.m_tmStart, free.m_tmEnd, free.m_fbstatus) +
                             Record(busy.m_tmStart, busy.m_tmEnd, busy.m_fbstatus);
    std::string fromBlob, expected;
    ASSERT_EQ(SaveFreeBusyInfo("mailto:al@example.com", blob, now, fromBlob), S_OK);
    const FBBlock_1 ordered[] = {busy, oof, free};
    // The reference text uses the blocks sorted by start, and a span from the earliest start to
    // the latest end taken over all three records.
    ASSERT_EQ(SaveFreeBusyData("mailto:al@example.com", RTimeToFileTime(busy.m_tmStart),
                               RTimeToFileTime(free.m_tmEnd), ordered, 3, now, expected),
              S_OK);
    EXPECT_EQ(fromBlob, expected);
    // The span ends with the free block at 24 March 11:00. So a free record, though not written as
    // a period, still widens DTEND.
    EXPECT_NE(fromBlob.find("DTSTART:20270322T080000Z\r\nDTEND:20270324T110000Z\r\n"),
              std::string::npos)
        << fromBlob;

    struct Case {
        const char* what;
        std::string blob;
    };
    // Twenty bytes is not a multiple of the 12-byte record. The negative times lie before the
    // RTime origin, so that record holds no usable time.
    const Case refused[] = {
        {"empty", ""},
        {"not whole records", blob.substr(0, 20)},
        {"only times before 1601", Record(-5, -1, fbBusy)},
    };
    for (const Case& c : refused) {
        std::string out = "untouched";
        EXPECT_EQ(SaveFreeBusyInfo("", c.blob, now, out), E_FAIL) << c.what;
    }
}

}  // namespace
}  // namespace tsrx::test
