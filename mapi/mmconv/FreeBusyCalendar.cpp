#include "mapi/mmconv/FreeBusyCalendar.h"

#include <algorithm>
#include <array>
#include <functional>

#include "core/MapiTimeZone.h"
#include "mapi/Log.h"
#include "mapi/mmconv/Recurrence.h"
#include "mapi/mmconv/RecurrenceBlob.h"

namespace tsrx::mmconv {

namespace {

// A series of many years still ends; a pattern without an end is cut here.
constexpr size_t kMaxPatternDays = 40000;

bool Counted(LONG status) { return status >= fbTentative && status <= fbOutOfOffice; }

void AppendClipped(int64_t start, int64_t end, LONG status, LONG from, LONG to,
                   std::vector<FBBlock_1>& blocks)
{
    start = std::max<int64_t>(start, from);
    end = std::min<int64_t>(end, to);
    if (start < end)
        blocks.push_back(
            {static_cast<LONG>(start), static_cast<LONG>(end), static_cast<FBStatus>(status)});
}

// Local minutes of the item's zone to UTC minutes. Without a readable zone
// the offset is the one between the series' local start time of day and
// its UTC start, which is right for every occurrence but those across a
// daylight-saving change.
std::function<int64_t(int64_t)> LocalToUtc(const CalendarItemTimes& item,
                                           const RecurrenceBlob& blob, LONG utcStart)
{
    MapiTimeZone mapi;
    VTimeZone zone;
    if (!item.timeZone.empty() && ReadMapiTimeZone(item.timeZone, mapi) &&
        SUCCEEDED(VTimeZoneFromMapi(mapi, "", zone)))
        return [zone](int64_t local) {
            return LocalSecondsToRTime(zone.LocalToUtc(RTimeToLocalSeconds(local)));
        };
    const int64_t day = kMinutesPerDay;
    int64_t offset = (int64_t(blob.startTimeOffset) - int64_t(utcStart) % day) % day;
    if (offset > 14 * 60) offset -= day;
    if (offset <= -12 * 60) offset += day;
    return [offset](int64_t local) { return local - offset; };
}

}  // namespace

HRESULT AppendItemBlocks(const CalendarItemTimes& item, LONG from, LONG to,
                         std::vector<FBBlock_1>& blocks)
{
    LONG start = 0, end = 0;
    if (!FileTimeToRTime(item.start, start) || !FileTimeToRTime(item.end, end))
        return TSRX_FAIL(E_FAIL, "the appointment's times lie outside what free/busy holds");
    if (!Counted(item.busyStatus)) return S_OK;
    RecurrenceBlob blob;
    if (item.recurrence.empty()) {
        AppendClipped(start, end, item.busyStatus, from, to, blocks);
        return S_OK;
    }
    if (TSRX_FAILED(ReadRecurrenceBlob(item.recurrence, blob))) {
        AppendClipped(start, end, item.busyStatus, from, to, blocks);
        return TSRX_FAIL(E_FAIL, "the recurrence does not read; only the first occurrence counts");
    }
    const auto toUtc = LocalToUtc(item, blob, start);
    // A series without a count may have begun long before the window: the
    // days are counted from just before it. The pattern keeps its phase,
    // which hangs on its first date, not on its start.
    RecurrenceBlob counted = blob;
    const int64_t firstDay = int64_t(from) / kMinutesPerDay - 2;
    if (blob.endType != kEndAfterCount && firstDay * kMinutesPerDay > int64_t(blob.startDate))
        counted.startDate = static_cast<uint32_t>(firstDay * kMinutesPerDay);
    std::vector<int64_t> days;
    if (HRESULT hr = PatternDays(counted, kMaxPatternDays, days); TSRX_FAILED(hr)) return hr;
    // A day's occurrence lies within a day of its local date either way.
    const int64_t lastDay = int64_t(to) / kMinutesPerDay + 2;
    for (int64_t day : days) {
        if (day > lastDay) break;
        const int64_t midnight = day * kMinutesPerDay;
        if (std::find(blob.deletedInstanceDates.begin(), blob.deletedInstanceDates.end(),
                      uint32_t(midnight)) != blob.deletedInstanceDates.end())
            continue;
        AppendClipped(toUtc(midnight + blob.startTimeOffset), toUtc(midnight + blob.endTimeOffset),
                      item.busyStatus, from, to, blocks);
    }
    for (const RecurrenceException& e : blob.exceptions) {
        const LONG status =
            (e.overrideFlags & ARO_BUSYSTATUS) ? static_cast<LONG>(e.busyStatus) : item.busyStatus;
        if (Counted(status))
            AppendClipped(toUtc(e.startDateTime), toUtc(e.endDateTime), status, from, to, blocks);
    }
    return S_OK;
}

std::vector<FBBlock_1> FlattenBlocks(std::vector<FBBlock_1> blocks)
{
    struct Edge {
        LONG time;
        LONG status;
        int step;
    };
    std::vector<Edge> edges;
    for (const FBBlock_1& b : blocks)
        if (Counted(b.m_fbstatus) && b.m_tmStart < b.m_tmEnd) {
            edges.push_back({b.m_tmStart, b.m_fbstatus, +1});
            edges.push_back({b.m_tmEnd, b.m_fbstatus, -1});
        }
    std::sort(edges.begin(), edges.end(),
              [](const Edge& a, const Edge& b) { return a.time < b.time; });
    std::vector<FBBlock_1> out;
    std::array<int, 4> open{};
    for (size_t i = 0; i < edges.size();) {
        const LONG time = edges[i].time;
        for (; i < edges.size() && edges[i].time == time; ++i)
            open[edges[i].status] += edges[i].step;
        if (i == edges.size()) break;
        LONG status = fbFree;
        for (LONG s = fbOutOfOffice; s >= fbTentative && status == fbFree; --s)
            if (open[s] > 0) status = s;
        if (status == fbFree) continue;
        const LONG next = edges[i].time;
        if (!out.empty() && out.back().m_tmEnd == time && out.back().m_fbstatus == status)
            out.back().m_tmEnd = next;
        else
            out.push_back({time, next, static_cast<FBStatus>(status)});
    }
    return out;
}

}  // namespace tsrx::mmconv
