#pragma once
// A calendar file as the items it holds: each series (the VEVENTs that
// share a UID) as one object of its own, with the file's frame lines and
// time zones, its master first and its modified occurrences apart.
#include <string>
#include <string_view>
#include <vector>

namespace tsrx::mmconv {

struct CalendarItemText {
    std::string master;                   // a whole VCALENDAR object
    std::vector<std::string> exceptions;  // each a whole VCALENDAR object
};

// Reads unfolded or folded text ending lines with CR LF. A file without a
// VEVENT gives no item; VEVENTs with a RECURRENCE-ID but no master of their
// UID become items of their own.
std::vector<CalendarItemText> SplitCalendarItems(std::string_view text);

}  // namespace tsrx::mmconv
