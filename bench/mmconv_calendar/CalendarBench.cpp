// Reading one calendar of 10,000 events into our content lines and
// components, and into libical's, from the same text in the same run; and
// converting it into MAPI messages and those back into iCalendar.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/AppointmentMsg.h"
#include "mapi/mmconv/AppointmentMsgItems.h"
#include "mapi/mmconv/Calendar.h"

#if TSRX_BENCH_LIBICAL
#include <libical/ical.h>
#endif

namespace {

using namespace tsrx::mmconv;

const std::string& TenThousandEvents()
{
    // The lambda runs once, on the first call, so every benchmark gets the same text without
    // building it again.
    static const std::string text = [] {
        std::string out =
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tsrx bench//EN\r\nMETHOD:PUBLISH\r\n"
            "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
            "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
            "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\n"
            "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
            "END:VTIMEZONE\r\n";
        // The buffer must hold the longest formatted event; snprintf would cut anything longer at
        // 1,023 characters.
        char event[1024];
        for (int i = 0; i < 10000; ++i) {
            // The fields cycle, for example i = 13 gives month 2, day 14 and hour 12 (8 + 13 % 9),
            // with DTEND half an hour after DTSTART.
            const int month = 1 + i % 12, day = 1 + i % 28, hour = 8 + i % 9;
            // DESCRIPTION holds escaped commas, a semicolon and a newline, and runs onto a folded
            // continuation line that begins with a space. One event in five (i % 5 == 0) gets a
            // weekly RRULE with COUNT=10, which makes 2,000 recurring series.
            std::snprintf(
                event, sizeof event,
                "BEGIN:VEVENT\r\nUID:%08d-bench@example.com\r\nDTSTAMP:20240101T000000Z\r\n"
                "DTSTART;TZID=Europe/Berlin:2024%02d%02dT%02d0000\r\n"
                "DTEND;TZID=Europe/Berlin:2024%02d%02dT%02d3000\r\n"
                "SUMMARY:Project review %d\\, room %d\r\n"
                "DESCRIPTION:Agenda: status\\, risks\\; next steps.\\nBring the numbers for "
                "quarter %d and the\r\n  open questions from last week.\r\n"
                "ORGANIZER;CN=\"Organizer %d\":mailto:org%d@example.com\r\n"
                "ATTENDEE;CN=Attendee A;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:"
                "mailto:a%d@example.com\r\n"
                "ATTENDEE;CN=Attendee B;ROLE=OPT-PARTICIPANT:mailto:b%d@example.com\r\n"
                "%sX-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                "TRIGGER:-PT15M\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\nEND:VEVENT\r\n",
                i, month, day, hour, month, day, hour, i, i % 40, 1 + i % 4, i % 50, i % 50, i, i,
                i % 5 == 0 ? "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10\r\n" : "");
            out += event;
        }
        // The calendar closes once, after all 10,000 events.
        return out + "END:VCALENDAR\r\n";
    }();
    return text;
}

// Every line dispatched, as the item converters see them: this reader
// keeps each VEVENT's lines.
class EveryEvent : public CCalendar {
public:
    // The number of lines seen through AddComponentProps, read after parsing so the work cannot be
    // optimised away.
    size_t kept = 0;

protected:
    // Counts each line first and then hands it to the base class, so parsing behaves as it does in
    // CCalendar itself.
    bool AddComponentProps(const CContentLine& line) override
    {
        ++kept;
        return CCalendar::AddComponentProps(line);
    }
};

void BM_OurReader(benchmark::State& state)
{
    const std::string& text = TenThousandEvents();
    for (auto _ : state) {
        // A new calendar in each iteration, so no state from one parse carries into the next.
        EveryEvent calendar;
        calendar.Parse(text, "utf-8");
        benchmark::DoNotOptimize(calendar.kept);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_OurReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Each event (a series with its moved occurrences) into a message of its
// own, as a calendar folder of 10,000 items.
std::vector<tsrx::host::ComPtr<IMessage>> ToMessages(const std::string& text)
{
    std::vector<tsrx::host::ComPtr<IMessage>> messages;
    // If a message cannot be created, the loop stops and returns the messages made so far. The
    // result of VCalendarItem2MAPI is not checked.
    for (const CalendarItemText& item : SplitCalendarItems(text)) {
        tsrx::host::ComPtr<IMessage> message;
        if (FAILED(tsrx::host::CreateMemoryMessage(nullptr, message.Out()))) break;
        CAppointmentMsg(message.Get()).VCalendarItem2MAPI(item, "utf-8");
        messages.push_back(std::move(message));
    }
    return messages;
}

void BM_ToMapiMessages(benchmark::State& state)
{
    const std::string& text = TenThousandEvents();
    size_t count = 0;
    for (auto _ : state) {
        const auto messages = ToMessages(text);
        count = messages.size();
        benchmark::DoNotOptimize(count);
    }
    // The message count from the last iteration shows how many items SplitCalendarItems produced.
    state.counters["messages"] = static_cast<double>(count);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ToMapiMessages)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MapiMessagesToIcal(benchmark::State& state)
{
    // The conversion into MAPI happens once, before the loop, so only the writing back to
    // iCalendar is timed.
    const auto messages = ToMessages(TenThousandEvents());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        for (const auto& message : messages)
            CAppointmentMsg(message.Get()).SaveCalendarContent(out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // The bytes come from the output of the last iteration; every iteration writes the same
    // messages.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MapiMessagesToIcal)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#if TSRX_BENCH_LIBICAL
void BM_Libical(benchmark::State& state)
{
    const std::string& text = TenThousandEvents();
    for (auto _ : state) {
        // The parse is freed in each iteration; it depends on text being NUL-terminated, which
        // c_str provides.
        icalcomponent* calendar = icalparser_parse_string(text.c_str());
        benchmark::DoNotOptimize(calendar);
        icalcomponent_free(calendar);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Libical)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

}  // namespace
