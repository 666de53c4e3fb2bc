#pragma once
// The recurrence rule of iCalendar (RFC 5545 RRULE), as read and written.
#include <string>
#include <string_view>
#include <vector>

#include "core/DateText.h"

namespace tsrx {

enum class RFreq { None, Secondly, Minutely, Hourly, Daily, Weekly, Monthly, Yearly };

struct RWeekday {
    int n = 0;    // 0: every such day; otherwise the n-th, negative from the end
    int day = 0;  // 0 Sunday .. 6 Saturday
    bool operator==(const RWeekday&) const = default;
};

struct RRule {
    RFreq freq = RFreq::None;
    int interval = 1;
    int count = 0;  // 0: not given
    bool hasUntil = false;
    IsoDate until;
    int weekStart = 1;  // Monday
    std::vector<RWeekday> byDay;
    std::vector<int> byMonthDay;
    std::vector<int> byYearDay;
    std::vector<int> byWeekNo;
    std::vector<int> byMonth;
    std::vector<int> bySetPos;
    std::vector<int> byHour;
    std::vector<int> byMinute;
    std::vector<int> bySecond;
};

// Reads "FREQ=...;..." (an "RRULE:" or ":" in front is skipped). Parts with
// names it does not know are ignored; a bad value or a missing FREQ is false.
bool ParseRRule(std::string_view text, RRule& rule);
// "FREQ=...;..." in the order of RFC 5545's grammar.
std::string FormatRRule(const RRule& rule);

extern const char* const kRWeekdayNames[7];  // "SU" .. "SA"

}  // namespace tsrx
