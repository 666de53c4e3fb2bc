#pragma once
// Free/busy tests write their times as iCalendar UTC text.
#include <gtest/gtest.h>

#include "core/TzParser.h"
#include "mapi/mmconv/CalendarValues.h"
#include "mapi/mmconv/FreeBusyText.h"

namespace tsrx::test {

// "20261214T090000Z" as an RTime (minutes since 1601).
inline LONG RT(const char* text)
{
    static const CTzParser noZones;
    uint64_t fileTime = 0;
    EXPECT_EQ(mmconv::Rfc2445Time2FileTime(text, noZones, "", fileTime), S_OK) << text;
    LONG rtime = -1;
    EXPECT_TRUE(mmconv::FileTimeToRTime(fileTime, rtime));
    return rtime;
}

}  // namespace tsrx::test
