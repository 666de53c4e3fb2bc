/*
 * Splits a calendar file into one object per series in two passes. The first pass unfolds the text
 * and walks it line by line, sending each CR LF line to the VCALENDAR frame, to the shared
 * VTIMEZONE text, or to the block of one top-level VEVENT, and notes each event's UID and whether
 * it has a RECURRENCE-ID. The second pass wraps every event in a rebuilt VCALENDAR holding the
 * frame and all zones, and attaches each modified occurrence to the first master of its UID.
 */
#include "mapi/mmconv/AppointmentMsgItems.h"

#include <map>

#include "mapi/mmconv/ContentLine.h"
#include "mapi/mmconv/TextCase.h"

namespace tsrx::mmconv {

namespace {

struct EventBlock {
    std::string text;
    std::string uid;
    bool isException = false;
};

// "BEGIN:NAME" or "END:NAME" of a component line, else empty.
std::string_view ComponentOf(std::string_view line, std::string_view keyword)
{
    // The keyword must be followed directly by ':', so a bare "BEGIN" or "BEGINX:..." gives empty
    // and the line counts as an ordinary line.
    if (!StartsWithNoCase(line, keyword) || line.size() <= keyword.size() ||
        line[keyword.size()] != ':')
        return {};
    return line.substr(keyword.size() + 1);
}

}  // namespace

std::vector<CalendarItemText> SplitCalendarItems(std::string_view folded)
{
    std::string text(folded);
    Unfolding(text);
    std::string frame;  // lines of VCALENDAR itself
    std::string zones;  // every VTIMEZONE
    std::vector<EventBlock> events;
    std::string* sink = nullptr;
    bool inEvent = false;
    int depth = 0;
    int blockDepth = 0;
    // A last line without a CR LF is never read.
    for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
        const std::string_view line = std::string_view(text).substr(pos, end - pos + 2);
        const std::string_view bare = line.substr(0, line.size() - 2);
        const std::string_view begin = ComponentOf(bare, "BEGIN");
        const std::string_view close = ComponentOf(bare, "END");
        if (!begin.empty()) {
            ++depth;
            // Depth 2 means a direct child of VCALENDAR. Deeper components such as a VALARM leave
            // the sink as it is, so their lines stay inside their parent's block.
            if (depth == 2 && EqualsNoCase(begin, "VEVENT")) {
                events.emplace_back();
                sink = &events.back().text;
                inEvent = true;
                blockDepth = depth;
            } else if (depth == 2 && EqualsNoCase(begin, "VTIMEZONE")) {
                sink = &zones;
                inEvent = false;
                blockDepth = depth;
            } else if (depth == 2) {
                // Other top-level components lose their lines, including the lines nested in them.
                sink = nullptr;
                inEvent = false;
                blockDepth = depth;
            }
            if (sink) sink->append(line);
            continue;
        }
        if (!close.empty()) {
            if (depth >= 2 && sink) sink->append(line);
            // Only the END at the block's own depth closes it. Nested END lines are just appended.
            if (depth == blockDepth) sink = nullptr, inEvent = false, blockDepth = 0;
            // The END of the outer calendar stops the scan, so anything after the first VCALENDAR
            // is ignored.
            if (--depth <= 0) break;
            continue;
        }
        if (depth == 1) {
            frame.append(line);
        } else if (sink) {
            sink->append(line);
            // Only lines directly in the event give its UID and exception flag. A UID inside a
            // nested VALARM is at depth 3 and is skipped.
            if (depth == 2 && inEvent) {
                if (StartsWithNoCase(bare, "UID:") || StartsWithNoCase(bare, "UID;"))
                    events.back().uid = bare.substr(bare.find(':') + 1);
                if (StartsWithNoCase(bare, "RECURRENCE-ID")) events.back().isException = true;
            }
        }
    }

    const auto whole = [&](const std::string& event) {
        return "BEGIN:VCALENDAR\r\n" + frame + zones + event + "END:VCALENDAR\r\n";
    };
    std::vector<CalendarItemText> items;
    std::map<std::string, size_t> masters;  // uid to item
    for (const EventBlock& event : events)
        if (!event.isException && !event.uid.empty() && !masters.count(event.uid)) {
            masters[event.uid] = items.size();
            items.push_back({whole(event.text), {}});
        } else if (!event.isException) {
            items.push_back({whole(event.text), {}});
        }
    // Exceptions are handled only after every master is known, so one listed before its master
    // still finds it. An exception with an empty UID never matches, because an empty UID is never
    // registered.
    for (const EventBlock& event : events) {
        if (!event.isException) continue;
        const auto master = masters.find(event.uid);
        if (master != masters.end())
            items[master->second].exceptions.push_back(whole(event.text));
        else
            items.push_back({whole(event.text), {}});
    }
    return items;
}

}  // namespace tsrx::mmconv
