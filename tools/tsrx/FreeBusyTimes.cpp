/*
 * Converts between the tool's UTC time text and the store's time values. ParseUtcTime strips
 * separators, brings the text to the compact form with seconds and hands it to the shared RFC 2445
 * converter. RTimeText goes the other way, through FILETIME and SYSTEMTIME.
 */
#include "tools/tsrx/FreeBusyTimes.h"

#include <cstdio>

#include "core/TzParser.h"
#include "mapi/mmconv/CalendarValues.h"
#include "mapi/mmconv/FreeBusyText.h"
#include "platform/FileTime.h"

namespace tsrx::tool {

bool ParseUtcTime(const std::string& text, uint64_t& fileTime)
{
    std::string compact;
    for (char c : text)
        if (c != '-' && c != ':') compact += c;
    if (compact.empty() || compact.back() != 'Z') return false;
    compact.pop_back();
    // Thirteen characters is the form without seconds (date, T, hour, minute), and appending 00
    // gives the full 15.
    if (compact.size() == 13) compact += "00";
    if (compact.size() != 15) return false;
    static const CTzParser noZones;
    return SUCCEEDED(mmconv::Rfc2445Time2FileTime(compact + "Z", noZones, "", fileTime));
}

std::string RTimeText(LONG rtime)
{
    SYSTEMTIME st{};
    char text[40] = "?";
    if (platform::FileTimeToSystemTime(platform::UInt64ToFileTime(mmconv::RTimeToFileTime(rtime)),
                                       st))
        std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth,
                      st.wDay, st.wHour, st.wMinute, st.wSecond);
    return text;
}

}  // namespace tsrx::tool
