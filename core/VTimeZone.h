#pragma once
// A time zone as a VTIMEZONE describes it: a standard rule and an optional
// daylight rule, each a yearly transition and the offsets around it. Times
// are seconds since 1970; local times are those seconds read as local
// fields.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/DateTime.h"
#include "core/HResult.h"

namespace tsrx {

enum TzRuleKind : int {
    TzNone = 0,
    TzFixed = 1,             // only DTSTART
    TzDayOfMonth = 2,        // BYMONTH, BYMONTHDAY
    TzWeekdayFromStart = 3,  // BYMONTH, BYDAY=nDD
    TzWeekdayFromEnd = 4,    // BYMONTH, BYDAY=-nDD
    TzDayOfYear = 5,         // BYYEARDAY
};

struct TzRule {
    TzRuleKind kind = TzNone;
    int month = 0;       // 1..12
    int day = 0;         // day of month, weekday 0..6, or day of year, by kind
    int week = 0;        // for the weekday kinds
    int timeOfDay = 0;   // seconds after midnight, from DTSTART
    int offsetFrom = 0;  // seconds east of UTC before the transition
    int offsetTo = 0;    // and after it
    DateFields start;    // DTSTART
};

// One STANDARD or DAYLIGHT sub-component: it applies from its DTSTART to
// its UNTIL (or for COUNT years), and on each RDATE.
struct TzObservance {
    bool daylight = false;
    TzRule rule;
    bool hasUntil = false;
    int64_t untilUtc = 0;        // the last onset allowed
    int count = 0;               // 0: not limited
    std::vector<int64_t> dates;  // RDATE onsets, local times
};

class VTimeZone {
public:
    std::string tzid;
    // The rules in force now: the latest standard rule and the latest
    // daylight rule that has not ended.
    TzRule standard;
    TzRule daylight;  // kind TzNone: no daylight time
    // Every sub-component as read. A zone with a history (more than one
    // rule of a kind, ended rules or extra dates) converts by all of them.
    std::vector<TzObservance> observances;

    // The lines of a VTIMEZONE up to and including "END:VTIMEZONE" (a
    // leading "BEGIN:VTIMEZONE" is allowed). E_FAIL with the error text on
    // a syntax error or a rule without a yearly form.
    HRESULT Parse(std::string_view text);
    // The whole component, lines ended with CR LF.
    std::string Write() const;

    bool hasDaylight() const { return daylight.kind != TzNone; }
    bool hasHistory() const;
    // The local time at which the rule's period starts in the year.
    static int64_t TransitionInstant(const TzRule& rule, int year);
    int64_t LocalToUtc(int64_t local) const;
    int64_t UtcToLocal(int64_t utc) const;
    // The offset east of UTC in force at a local time.
    int OffsetAtLocal(int64_t local) const;

private:
    struct Transition {
        int64_t local;  // the onset, in the time before the change
        int64_t utc;
        int offsetTo;
    };
    // Every onset of every observance that may be the latest one before a
    // time in the year.
    std::vector<Transition> TransitionsAround(int year) const;
    // The offset before the first onset of all.
    int OffsetBeforeHistory() const;
    void ChooseCurrentRules();
};

// "+hhmm" (or "+hhmmss") to seconds; false when malformed.
bool ParseUtcOffset(std::string_view text, int& seconds);
std::string FormatUtcOffset(int seconds);

}  // namespace tsrx
