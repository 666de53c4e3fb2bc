/*
 * Checks date arithmetic, clamping, parsing and formatting against the C library's timegm and
 * gmtime_r, which serve as an independent oracle. Field/second conversion is swept over centuries
 * on both sides of 1970, including the weekday. The 32-bit conversion is checked at its edges: 0
 * for times before the epoch and for impossible dates, kDateMax from 2038 on. The IMAP, RFC 822
 * and ISO parsers are then fed zone offsets, named zones, short years and malformed text, and each
 * formatter's output is parsed back to the same seconds.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "core/DateText.h"
#include "core/DateTime.h"

namespace tsrx {
namespace {

// The C library's conversion is the independent oracle.
int64_t Oracle(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    // Value-initialised, so every field left unset, such as tm_isdst, is zero rather than garbage.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, so the local time zone of the machine running the tests
    // never enters the expected values.
    return static_cast<int64_t>(timegm(&tm));
}

TEST(CoreDate, FieldsAndSecondsAgreeWithTheCLibrary)
{
    // Runs from roughly 1811 to 2223 in steps of 7777777 seconds, about 90 days; the step is not a
    // whole number of days, so the time of day shifts on every pass.
    for (int64_t s = -5000000000LL; s < 8000000000LL; s += 7777777) {
        const DateFields f = FieldsFromSeconds(s);
        EXPECT_EQ(Oracle(f.year, f.month, f.day, f.hour, f.minute, f.second), s);
        // Both directions are checked: the fields must map back to the oracle's seconds and to the
        // code's own seconds.
        EXPECT_EQ(SecondsFromFields(f), s);
        const time_t t = static_cast<time_t>(s);
        std::tm tm{};
        gmtime_r(&t, &tm);
        // The weekday is expected to follow tm_wday's numbering, with Sunday as 0.
        EXPECT_EQ(f.weekday, tm.tm_wday);
    }
}

TEST(CoreDate, ThirtyTwoBitBounds)
{
    struct Case {
        DateFields fields;
        uint32_t expected;
    };
    // The epoch itself and every earlier moment both give 0. The last second of 2037 passes
    // through unchanged, while the first second of 2038 and anything later give kDateMax.
    // Impossible fields, such as February 29 in 2001 or month 13, also give 0.
    const Case cases[] = {
        {{1970, 1, 1, 0, 0, 0, 0}, 0},
        {{1969, 12, 31, 23, 59, 59, 0}, 0},
        {{2037, 12, 31, 23, 59, 59, 0}, static_cast<uint32_t>(Oracle(2037, 12, 31, 23, 59, 59))},
        {{2038, 1, 1, 0, 0, 0, 0}, kDateMax},
        {{2040, 6, 1, 0, 0, 0, 0}, kDateMax},
        {{2001, 2, 29, 0, 0, 0, 0}, 0},
        {{2001, 13, 1, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields.year);
        EXPECT_EQ(DateFromFields(c.fields), c.expected);
    }
}

TEST(CoreDate, ImapDateTimes)
{
    struct Case {
        const char* text;
        int64_t expected;
    };
    // The zone is subtracted from local time: 02:44:25 at -0700 is 09:44:25 UTC, and at +0130 it
    // is 01:14:25. The cases also accept a padded day, surrounding quotes, numeric months and
    // two-digit years. 00:30 at +0100 is 23:30 on the last day of 1969, so it clamps to 0. A time
    // without seconds is rejected.
    const Case cases[] = {
        {"17-Jul-1996 02:44:25 -0700", Oracle(1996, 7, 17, 9, 44, 25)},
        {" 7-JUL-1996 02:44:25 +0130", Oracle(1996, 7, 7, 1, 14, 25)},
        {"\"01-jan-2000 00:00:00 +0000\"", Oracle(2000, 1, 1)},
        {"5-3-05", Oracle(2005, 3, 5)},
        {"5-Mar-85 10:00:00", Oracle(1985, 3, 5, 10)},
        {"01-Jan-1970 00:30:00 +0100", 0},
        {"01-Jan-2040 00:00:00 +0000", kDateMax},
        {"32-Jan-2000", 0},
        {"01-Foo-2000", 0},
        {"01-Jan-2000 10:00", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseImapDate(c.text), static_cast<uint32_t>(c.expected));
    }
    const uint32_t t = static_cast<uint32_t>(Oracle(1996, 7, 17, 9, 44, 25));
    // The third argument is the zone offset in seconds. Without the zone flag, the text is GMT.
    EXPECT_EQ(FormatImapDate(t, true, -7 * 3600), "17-Jul-1996 02:44:25 -0700");
    EXPECT_EQ(FormatImapDate(t), "17-Jul-1996 09:44:25 GMT");
    // A +0530 round trip checks that half-hour offsets survive formatting and parsing.
    EXPECT_EQ(ParseImapDate(FormatImapDate(t, true, 5 * 3600 + 1800)), t);
}

TEST(CoreDate, Rfc822DateTimes)
{
    struct Case {
        const char* text;
        int defaultZone;
        int64_t expected;
    };
    // Two-digit years 37 and 49 land after 2000 (49 clamps to kDateMax), while 50 is read as 1950
    // and clamps to 0. EST and CDT add five hours, PDT seven, MET subtracts one and MSK three.
    // With no zone or an unknown one, defaultZone applies: 10:52 with 3600 is 09:52 UTC, and with
    // -3600 it is 11:52.
    const Case cases[] = {
        {"Tue, 1 Jul 2003 10:52:37 +0200", 0, Oracle(2003, 7, 1, 8, 52, 37)},
        {"tue 1-jul-03 10: 52: 37 GMT", 0, Oracle(2003, 7, 1, 10, 52, 37)},
        {"1 Jul 37 10:52 UT", 0, Oracle(2037, 7, 1, 10, 52)},
        {"1 Jul 49 10:52 UT", 0, kDateMax},
        {"1 Jul 50 10:52 UTC", 0, 0},
        {"1 Jul 99 10:52 EST", 0, Oracle(1999, 7, 1, 15, 52)},
        {"1 Jul 2000 10:52 PDT", 0, Oracle(2000, 7, 1, 17, 52)},
        {"1 Jul 2000 10:52 MET", 0, Oracle(2000, 7, 1, 9, 52)},
        {"1 Jul 2000 10:52 MSK", 0, Oracle(2000, 7, 1, 7, 52)},
        {"1 Jul 2000 10:52 CDT", 0, Oracle(2000, 7, 1, 15, 52)},
        {"1 Jul 2000 10:52", 3600, Oracle(2000, 7, 1, 9, 52)},
        {"1 Jul 2000 10:52 XYZ", -3600, Oracle(2000, 7, 1, 11, 52)},
        {"1 Jul 2000", 0, Oracle(2000, 7, 1)},
        {"Foo, 1 Jul 2000", 0, 0},
        {"1 Jux 2000", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseRfc822Date(c.text, c.defaultZone), static_cast<uint32_t>(c.expected));
    }
    const uint32_t t = static_cast<uint32_t>(Oracle(2003, 7, 1, 8, 52, 37));
    EXPECT_EQ(FormatRfc822Date(t, true, 2 * 3600), "Tue, 01 Jul 2003 10:52:37 +0200");
    // A negative half-hour zone: 08:52:37 UTC minus 3h30m prints as 05:22:37 -0330.
    EXPECT_EQ(FormatRfc822Date(t, true, -(3 * 3600 + 1800)), "Tue, 01 Jul 2003 05:22:37 -0330");
    EXPECT_EQ(ParseRfc822Date(FormatRfc822Date(t, true, -(3 * 3600 + 1800))), t);
}

TEST(CoreDate, IsoDates)
{
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
        bool hasTime;
        bool utc;
    };
    // Basic and extended forms are accepted; a trailing Z sets utc, and a date alone clears
    // hasTime. The 1601 input is expected to come out as 1971-01-01. A nonexistent February 29, a
    // short date and a time without seconds fail.
    const Case cases[] = {
        {"20240229T123456Z", true, Oracle(2024, 2, 29, 12, 34, 56), true, true},
        {"2024-02-29T12:34:56", true, Oracle(2024, 2, 29, 12, 34, 56), true, false},
        {"20240229", true, Oracle(2024, 2, 29), false, false},
        {"16010101T000000", true, Oracle(1971, 1, 1), true, false},
        {"20230229", false, 0, false, false},
        {"2024022", false, 0, false, false},
        {"20240229T1234", false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IsoDate d;
        // ASSERT stops the case on a mismatch, so d is never read after a failed parse.
        ASSERT_EQ(ParseIsoDate(c.text, d), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(SecondsFromFields(d.fields), c.seconds);
        EXPECT_EQ(d.hasTime, c.hasTime);
        EXPECT_EQ(d.utc, c.utc);
    }
    const int64_t t = Oracle(2024, 2, 29, 12, 34, 56);
    EXPECT_EQ(FormatIsoDate(t, true), "20240229T123456Z");
    // The third argument asks for the date alone; the time of day is dropped.
    EXPECT_EQ(FormatIsoDate(t, false, true), "20240229");
    EXPECT_EQ(ParseIsoDateSeconds(FormatIsoDate(t, true)), static_cast<uint32_t>(t));
}

}  // namespace
}  // namespace tsrx
