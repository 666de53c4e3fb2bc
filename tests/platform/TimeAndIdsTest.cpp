/*
 * Checks conversions between 64-bit tick counts, FILETIME, SYSTEMTIME, Unix seconds and local
 * time, along with GUID creation and text form, thread and process ids, the tick clock, and the
 * folders taken from the environment. The known-instant cases go both ways. Fields are checked
 * after converting ticks, then the expected fields are converted back and must give the same
 * ticks.
 */
#include <set>

#include <gtest/gtest.h>

#include "platform/FileTime.h"
#include "platform/Folders.h"
#include "platform/Guid.h"
#include "platform/Thread.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::platform;

namespace {

TEST(FileTime, KnownInstantsConvertBothWays)
{
    const struct {
        uint64_t ticks;
        // SYSTEMTIME fields in order are year, month, day of week, day, hour, minute, second and
        // milliseconds.
        SYSTEMTIME st;
    } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},                      // Monday
        {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},  // Thursday
        {125911584000000000ULL, {2000, 1, 6, 1, 0, 0, 0, 0}},  // Saturday
        {125963424000000000ULL, {2000, 3, 3, 1, 0, 0, 0, 0}},  // leap year
        {128167344003030000ULL, {2007, 2, 5, 23, 20, 0, 0, 303}},
        {2650467743999990000ULL, {9999, 12, 5, 31, 23, 59, 59, 999}},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(UInt64ToFileTime(c.ticks), st)) << c.ticks;
        EXPECT_EQ(st.wYear, c.st.wYear);
        EXPECT_EQ(st.wMonth, c.st.wMonth);
        EXPECT_EQ(st.wDay, c.st.wDay);
        // Day of week is produced by FileTimeToSystemTime, so it is compared here and traced by
        // tick value on failure.
        EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek) << c.ticks;
        EXPECT_EQ(st.wHour, c.st.wHour);
        EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds);
        FILETIME back{};
        ASSERT_TRUE(SystemTimeToFileTime(c.st, back));
        // Minutes and seconds are not compared field by field above; converting back to the same
        // ticks covers them.
        EXPECT_EQ(FileTimeToUInt64(back), c.ticks);
    }
}

TEST(FileTime, RejectsImpossibleFields)
{
    // Day of week is 0 throughout; each case breaks a rule on the day, month, year range, hour or
    // milliseconds.
    const SYSTEMTIME bad[] = {
        {2001, 2, 0, 29, 0, 0, 0, 0},  // not a leap year
        {1900, 2, 0, 29, 0, 0, 0, 0}, {2000, 13, 0, 1, 0, 0, 0, 0},   {1600, 12, 0, 31, 0, 0, 0, 0},
        {2000, 1, 0, 1, 24, 0, 0, 0}, {2000, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME ft{};
        EXPECT_FALSE(SystemTimeToFileTime(st, ft))
            << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    }
    SYSTEMTIME leap{2000, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(leap, ft));
    SYSTEMTIME out{};
    // A tick value with the top bit set is refused.
    EXPECT_FALSE(FileTimeToSystemTime(UInt64ToFileTime(0x8000000000000000ULL), out));
}

TEST(FileTime, UnixSecondsRoundTripIncludingBefore1970)
{
    for (int64_t seconds :
         {int64_t(0), int64_t(1), int64_t(-1), int64_t(2147483647), int64_t(-11644473600)}) {
        // Negative seconds, before the Unix epoch, must round trip as well.
        EXPECT_EQ(FileTimeToUnixSeconds(UnixSecondsToFileTime(seconds)), seconds);
    }
    FILETIME now = GetSystemTimeAsFileTime();
    EXPECT_GT(FileTimeToUnixSeconds(now), 1700000000);
}

TEST(FileTime, LocalTimeFollowsTheZone)
{
    // POSIX TZ counts hours west as positive, so "UTC-2" puts local time 7200 seconds ahead; tzset
    // makes the C library reread TZ.
    test::ScopedEnv tz("TZ", "UTC-2");  // POSIX sign: two hours east
    tzset();
    FILETIME utc = UnixSecondsToFileTime(1000000000), local{}, back{};
    ASSERT_TRUE(FileTimeToLocalFileTime(utc, local));
    EXPECT_EQ(FileTimeToUnixSeconds(local) - 1000000000, 7200);
    ASSERT_TRUE(LocalFileTimeToFileTime(local, back));
    EXPECT_EQ(FileTimeToUInt64(back), FileTimeToUInt64(utc));
}

TEST(Guid, IsRandomVersionFourAndRoundTripsAsText)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        GUID guid{};
        ASSERT_EQ(CreateGuid(guid), S_OK);
        // The top four bits of Data3 hold the version, 4 for random, and the top two bits of
        // Data4[0] must be binary 10, the RFC 4122 variant.
        EXPECT_EQ(guid.Data3 >> 12, 4);
        EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
        std::string text = GuidToString(guid);
        // insert returns false in second for a duplicate, so all 100 texts must differ.
        EXPECT_TRUE(seen.insert(text).second);
        GUID parsed{};
        ASSERT_TRUE(GuidFromString(text, parsed));
        EXPECT_EQ(parsed, guid);
    }
}

TEST(Guid, ParsesThePublishedFormAndRejectsOthers)
{
    GUID guid{};
    // Parsing accepts lowercase hex without braces, while GuidToString writes uppercase inside
    // braces.
    ASSERT_TRUE(GuidFromString("00062002-0000-0000-c000-000000000046", guid));
    EXPECT_EQ(guid.Data1, 0x00062002u);
    EXPECT_EQ(guid.Data4[0], 0xC0);
    EXPECT_EQ(guid.Data4[7], 0x46);
    EXPECT_EQ(GuidToString(guid), "{00062002-0000-0000-C000-000000000046}");
    // Refused: empty text, a missing closing brace, a non-hex digit, a hyphen in the wrong place,
    // and one digit too many.
    for (const char* bad :
         {"", "{00062002-0000-0000-C000-000000000046", "00062002-0000-0000-C000-00000000004G",
          "000620020-000-0000-C000-000000000046", "00062002-0000-0000-C000-0000000000461"})
        EXPECT_FALSE(GuidFromString(bad, guid)) << bad;
}

TEST(Thread, IdsAndTicks)
{
    EXPECT_NE(GetCurrentThreadId(), 0u);
    EXPECT_NE(GetCurrentProcessId(), 0u);
    uint64_t before = GetTickCount64();
    Sleep(15);
    // The tick count must advance by at least the 15 passed to Sleep.
    EXPECT_GE(GetTickCount64() - before, 15u);
}

TEST(Folders, FollowTheEnvironment)
{
    test::IsolatedHome home;
    // All four folders are derived from the IsolatedHome path.
    EXPECT_EQ(TempFolder(), home.Path());
    EXPECT_EQ(UserConfigFolder(), home.Path() + "/config/tsrxp");
    EXPECT_EQ(AppDataFolder(), home.Path() + "/data/tsrxp");
    EXPECT_EQ(SystemConfigFolder(), home.Path() + "/etc/tsrxp");
}

}  // namespace
