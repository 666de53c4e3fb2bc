/*
 * Reads a VTIMEZONE text into observances, each a STANDARD or DAYLIGHT sub-component held as one
 * TzRule with its RDATE list, UNTIL and COUNT, and writes a zone back out in the same form. After
 * END:VTIMEZONE, ChooseCurrentRules picks one standard and one daylight rule. Conversions then
 * take one of two paths. Without history, the two chosen yearly rules decide through
 * TransitionInstant. With history, TransitionsAround lists every onset near the year, and the
 * latest one before the time gives the offset; onsets are local times of the period before them.
 */
#include "core/VTimeZone.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

#include "core/DateText.h"
#include "core/ErrorText.h"
#include "core/RRule.h"

namespace tsrx {

namespace {

constexpr const char* kSyntaxError = "VTimeZone syntax error";
constexpr const char* kRuleError = "incorrect RRULE in TimeZone description";

// True only when the view equals the C string in full, ignoring ASCII case. The length test keeps
// a prefix from matching, so "ENDX" does not equal "END".
bool Equal(std::string_view a, const char* b)
{
    return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Content lines with folding undone.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}
    // Gives the next logical line without its CR, or false once the text is used up. A physical
    // line that starts with a space or tab continues the previous one, with that first character
    // dropped: "TZID:Eu" followed by " rope/X" yields "TZID:Europe/X".
    bool next(std::string& line)
    {
        line.clear();
        bool any = false;
        while (pos_ < text_.size()) {
            size_t end = text_.find('\n', pos_);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view piece = text_.substr(pos_, end - pos_);
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            // The logical line is complete, and pos_ is left at this piece so that the next call
            // starts with it. An empty physical line also ends the line before it.
            if (any && (piece.empty() || (piece[0] != ' ' && piece[0] != '\t'))) return true;
            if (any)
                line.append(piece.substr(1));
            else
                line.append(piece);
            any = true;
            // This goes past the end when the text lacks a final newline, and the loop test then
            // stops.
            pos_ = end + 1;
        }
        return any;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

struct ContentLine {
    std::string_view name;
    std::string_view value;
};

// The name runs to the first ';' or ':'. The value follows the first colon outside double quotes,
// so in DTSTART;TZID="A:B":19700101T000000 the value is 19700101T000000. A line with no such colon
// has an empty value.
ContentLine Split(std::string_view line)
{
    ContentLine result;
    const size_t nameEnd = line.find_first_of(";:");
    result.name = line.substr(0, nameEnd);
    // The value starts after the first colon outside quoted parameters.
    bool quoted = false;
    for (size_t i = nameEnd == std::string_view::npos ? line.size() : nameEnd; i < line.size();
         ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ':' && !quoted) {
            result.value = line.substr(i + 1);
            break;
        }
    }
    return result;
}

// Maps a yearly RRULE with interval 1 onto one TzRule, using only the first entry of each list.
// Any other frequency, interval or combination returns false and leaves the rule untouched.
bool RuleFromRRule(const RRule& r, TzRule& rule)
{
    if (r.freq != RFreq::Yearly || r.interval != 1) return false;
    const bool month = !r.byMonth.empty();
    // For example, BYMONTHDAY=8,9,10,11,12,13,14 has low 8, giving week (8-1)/7+1 = 2.
    // BYMONTHDAY=-7 through -1 has high -1, giving week 1 counted from the end.
    if (month && !r.byDay.empty() && r.byMonthDay.size() == 7) {
        // The older form of "n-th weekday": the weekday among seven days.
        const auto [low, high] = std::minmax_element(r.byMonthDay.begin(), r.byMonthDay.end());
        rule.month = r.byMonth[0];
        rule.day = r.byDay[0].day;
        if (*low > 0) {
            rule.kind = TzWeekdayFromStart;
            rule.week = (*low - 1) / 7 + 1;
        } else {
            rule.kind = TzWeekdayFromEnd;
            rule.week = (-*high - 1) / 7 + 1;
        }
        return true;
    }
    if (month && !r.byMonthDay.empty()) {
        rule.kind = TzDayOfMonth;
        rule.month = r.byMonth[0];
        rule.day = r.byMonthDay[0];
        return true;
    }
    if (month && !r.byDay.empty()) {
        rule.month = r.byMonth[0];
        rule.day = r.byDay[0].day;
        int n = r.byDay[0].n;
        // A plain weekday takes its position from BYSETPOS, so BYDAY=SU;BYSETPOS=-1 becomes the
        // last Sunday. With neither a position nor BYSETPOS, the first such weekday is used.
        if (n == 0 && !r.bySetPos.empty()) n = r.bySetPos[0];
        rule.kind = n < 0 ? TzWeekdayFromEnd : TzWeekdayFromStart;
        rule.week = n < 0 ? -n : std::max(n, 1);
        return true;
    }
    // Day-of-year rules apply only without BYMONTH, and rule.month is left as it was.
    if (!month && !r.byYearDay.empty()) {
        rule.kind = TzDayOfYear;
        rule.day = r.byYearDay[0];
        return true;
    }
    return false;
}

// RDATE values: date-times (or dates) separated by commas, local times.
bool ParseDates(std::string_view value, std::vector<int64_t>& dates)
{
    // Only each item's fields are kept, so an item is read as a local time even when it carries a
    // UTC mark. An empty value adds nothing and succeeds. On a bad item, the dates before it stay
    // appended.
    while (!value.empty()) {
        const size_t comma = value.find(',');
        IsoDate date;
        if (!ParseIsoDate(value.substr(0, comma), date)) return false;
        dates.push_back(SecondsFromFields(date.fields));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return true;
}

// Reads one STANDARD or DAYLIGHT sub-component after its BEGIN line.
HRESULT ParseObservance(LineReader& lines, TzObservance& observance)
{
    // The rule starts as a fixed onset at DTSTART and becomes recurring only through an RRULE.
    // Offsets, DTSTART and RRULE may come in any order.
    TzRule& rule = observance.rule;
    rule = TzRule{};
    rule.kind = TzFixed;
    bool haveStart = false;
    RRule recurrence;
    bool haveRecurrence = false;
    std::string line;
    while (lines.next(line)) {
        const ContentLine c = Split(line);
        // Sub-components do not nest. Any END closes this one, whatever its value.
        if (Equal(c.name, "BEGIN")) return Fail(E_FAIL, kSyntaxError);
        if (Equal(c.name, "END")) {
            // Without a DTSTART, the rule starts on 1601-01-01.
            if (!haveStart) rule.start = DateFields{1601, 1, 1};
            // UNTIL is converted here rather than when the RRULE is read, so that a TZOFFSETFROM
            // that comes after the RRULE still counts. For example, UNTIL=20061029 with
            // TZOFFSETFROM +0200 gives 2006-10-29 23:59:59 local, stored as 21:59:59 UTC.
            if (haveRecurrence && recurrence.hasUntil) {
                // A floating or date-only UNTIL is read in the time before the
                // change, to the end of its day when it has no time.
                const IsoDate& until = recurrence.until;
                int64_t seconds = SecondsFromFields(until.fields);
                if (!until.hasTime) seconds += kSecondsPerDay - 1;
                observance.hasUntil = true;
                observance.untilUtc = until.utc ? seconds : seconds - rule.offsetFrom;
            }
            if (haveRecurrence) observance.count = recurrence.count;
            return S_OK;
        }
        if (Equal(c.name, "TZOFFSETFROM")) {
            if (!ParseUtcOffset(c.value, rule.offsetFrom)) return Fail(E_FAIL, kSyntaxError);
        } else if (Equal(c.name, "TZOFFSETTO")) {
            if (!ParseUtcOffset(c.value, rule.offsetTo)) return Fail(E_FAIL, kSyntaxError);
        } else if (Equal(c.name, "DTSTART")) {
            IsoDate date;
            if (!ParseIsoDate(c.value, date)) return Fail(E_FAIL, kSyntaxError);
            rule.start = date.fields;
            // This is seconds past midnight, and every yearly onset of a recurring rule takes this
            // time of day.
            rule.timeOfDay = date.fields.hour * 3600 + date.fields.minute * 60 + date.fields.second;
            haveStart = true;
        } else if (Equal(c.name, "RDATE")) {
            if (!ParseDates(c.value, observance.dates)) return Fail(E_FAIL, kSyntaxError);
        } else if (Equal(c.name, "RRULE")) {
            const TzRuleKind fixed = rule.kind;
            // An RRULE that does not parse, or that RuleFromRRule cannot map, fails the whole
            // zone.
            if (!ParseRRule(c.value, recurrence) || !RuleFromRRule(recurrence, rule)) {
                rule.kind = fixed;
                return Fail(E_FAIL, kRuleError);
            }
            haveRecurrence = true;
        }
    }
    // The text ended before END.
    return Fail(E_FAIL, kSyntaxError);
}

// Ties count as later, so among rules with the same start, the one met last in the list wins.
bool Later(const TzRule& a, const TzRule& b)
{
    return SecondsFromFields(a.start) >= SecondsFromFields(b.start);
}

int DaysInYear(int year) { return IsLeapYear(year) ? 366 : 365; }

// C++ % keeps the dividend's sign, so adding 11 before the second % keeps the result in 0..6 for
// negative day counts: days = -1 gives (-1 + 11) % 7 = 3. The result is compared with TzRule::day,
// so both must use one numbering.
int WeekdayOf(int year, int month, int day)
{
    const int64_t days = DaysFromCivil(year, month, day);
    return static_cast<int>(((days % 7) + 11) % 7);
}

}  // namespace

// Accepts "+HHMM" or "+HHMMSS", or the same with "-", after dropping trailing spaces. Minutes and
// seconds must be at most 59, and hours may go up to 99. For example, "-0430" gives -(4*3600 +
// 30*60) = -16200.
bool ParseUtcOffset(std::string_view text, int& seconds)
{
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    if ((text.size() != 5 && text.size() != 7) || (text[0] != '+' && text[0] != '-')) return false;
    int fields[3] = {0, 0, 0};
    // The accepted lengths are odd, so each pair text[i], text[i+1] lies inside the text.
    for (size_t i = 1, f = 0; i < text.size(); i += 2, ++f) {
        if (text[i] < '0' || text[i] > '9' || text[i + 1] < '0' || text[i + 1] > '9') return false;
        fields[f] = (text[i] - '0') * 10 + (text[i + 1] - '0');
    }
    if (fields[1] > 59 || fields[2] > 59) return false;
    const int value = fields[0] * 3600 + fields[1] * 60 + fields[2];
    seconds = text[0] == '-' ? -value : value;
    return true;
}

// Seconds are written only when the offset is not a whole number of minutes: -16200 gives "-0430",
// and 3661 gives "+010101". The % 100 keeps hours to two digits.
std::string FormatUtcOffset(int seconds)
{
    const int value = seconds < 0 ? -seconds : seconds;
    char text[16];
    if (value % 60)
        std::snprintf(text, sizeof text, "%c%02d%02d%02d", seconds < 0 ? '-' : '+',
                      value / 3600 % 100, value / 60 % 60, value % 60);
    else
        std::snprintf(text, sizeof text, "%c%02d%02d", seconds < 0 ? '-' : '+', value / 3600 % 100,
                      value / 60 % 60);
    return text;
}

// Properties other than TZID, BEGIN and END are ignored, and lines after END:VTIMEZONE are never
// read. A failed parse leaves whatever was read before the error.
HRESULT VTimeZone::Parse(std::string_view text)
{
    *this = VTimeZone{};
    LineReader lines(text);
    std::string line;
    bool first = true;
    while (lines.next(line)) {
        const ContentLine c = Split(line);
        // BEGIN:VTIMEZONE is skipped only as the first line, and the text may also start straight
        // with its properties. Anywhere else it fails, because BEGIN then needs STANDARD or
        // DAYLIGHT.
        const bool leadingBegin = first && Equal(c.name, "BEGIN") && Equal(c.value, "VTIMEZONE");
        first = false;
        if (leadingBegin) continue;
        if (Equal(c.name, "TZID")) {
            tzid.assign(c.value);
        } else if (Equal(c.name, "BEGIN")) {
            const bool isStandard = Equal(c.value, "STANDARD");
            if (!isStandard && !Equal(c.value, "DAYLIGHT")) return Fail(E_FAIL, kSyntaxError);
            TzObservance observance;
            observance.daylight = !isStandard;
            if (const HRESULT hr = ParseObservance(lines, observance); FAILED(hr)) return hr;
            observances.push_back(std::move(observance));
        } else if (Equal(c.name, "END")) {
            if (!Equal(c.value, "VTIMEZONE")) return Fail(E_FAIL, kSyntaxError);
            ChooseCurrentRules();
            // A zone needs a TZID and a chosen standard rule. A text that ends without
            // END:VTIMEZONE fails below.
            if (tzid.empty() || standard.kind == TzNone) return Fail(E_FAIL, kSyntaxError);
            return S_OK;
        }
    }
    return Fail(E_FAIL, kSyntaxError);
}

namespace {

// Writes one sub-component with a floating DTSTART built from the start date and timeOfDay. A
// fixed rule gets no RRULE. UNTIL, COUNT and RDATE lines appear only when an observance is passed.
void WriteRule(const char* name, const TzRule& rule, std::string& out,
               const TzObservance* observance = nullptr)
{
    // The end of a recurring rule, as RRULE parts.
    std::string end;
    if (observance && observance->hasUntil)
        end += ";UNTIL=" + FormatIsoDate(observance->untilUtc, true);
    if (observance && observance->count) end += ";COUNT=" + std::to_string(observance->count);
    char start[32];
    std::snprintf(start, sizeof start, "%04d%02d%02dT%02d%02d%02d", rule.start.year % 10000,
                  rule.start.month % 100, rule.start.day % 100, rule.timeOfDay / 3600 % 100,
                  rule.timeOfDay / 60 % 60, rule.timeOfDay % 60);
    out += std::string("BEGIN:") + name + "\r\n";
    out += std::string("DTSTART:") + start + "\r\n";
    out += "TZOFFSETFROM:" + FormatUtcOffset(rule.offsetFrom) + "\r\n";
    out += "TZOFFSETTO:" + FormatUtcOffset(rule.offsetTo) + "\r\n";
    switch (rule.kind) {
    case TzDayOfMonth:
        out += "RRULE:FREQ=YEARLY;BYMONTH=" + std::to_string(rule.month) +
               ";BYMONTHDAY=" + std::to_string(rule.day) + end + "\r\n";
        break;
    case TzWeekdayFromStart:
    case TzWeekdayFromEnd:
        // For example, week 1 counted from the end writes BYDAY=-1 followed by the name of weekday
        // rule.day.
        out += "RRULE:FREQ=YEARLY;BYMONTH=" + std::to_string(rule.month) +
               ";BYDAY=" + std::to_string(rule.kind == TzWeekdayFromEnd ? -rule.week : rule.week) +
               kRWeekdayNames[rule.day % 7] + end + "\r\n";
        break;
    case TzDayOfYear:
        out += "RRULE:FREQ=YEARLY;BYYEARDAY=" + std::to_string(rule.day) + end + "\r\n";
        break;
    default: break;
    }
    if (observance)
        for (int64_t date : observance->dates)
            out += "RDATE:" + FormatIsoDate(date, false) + "\r\n";
    out += std::string("END:") + name + "\r\n";
}

}  // namespace

std::string VTimeZone::Write() const
{
    std::string out = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
    // With history, every observance is written as it was read. Otherwise only the chosen standard
    // rule is written, plus the daylight one when there is one.
    if (hasHistory()) {
        for (const TzObservance& observance : observances)
            WriteRule(observance.daylight ? "DAYLIGHT" : "STANDARD", observance.rule, out,
                      &observance);
    } else {
        WriteRule("STANDARD", standard, out);
        if (hasDaylight()) WriteRule("DAYLIGHT", daylight, out);
    }
    out += "END:VTIMEZONE\r\n";
    return out;
}

// Gives the local time, in seconds, of the rule's onset in the given year. A fixed rule ignores
// the year, and kinds not handled give 0.
int64_t VTimeZone::TransitionInstant(const TzRule& rule, int year)
{
    int month = rule.month, day = 1;
    switch (rule.kind) {
    case TzFixed:
        return DaysFromCivil(rule.start.year, rule.start.month, rule.start.day) * kSecondsPerDay +
               rule.timeOfDay;
    case TzDayOfMonth: {
        const int last = DaysInMonth(year, month);
        // Negative days count from the end, with -1 the last day. The clamp turns day 31 into 30
        // in a 30-day month.
        day = rule.day < 0 ? last + 1 + rule.day : rule.day;
        day = std::clamp(day, 1, last);
        break;
    }
    case TzWeekdayFromStart: {
        // Finds the first matching weekday on or after day 7*(week-1)+1. Week 2 searches from day
        // 8, so if day 8 falls two weekdays after the wanted one, day = 8 + 5 = 13.
        const int first = 7 * (std::max(rule.week, 1) - 1) + 1;
        const int last = DaysInMonth(year, month);
        day = first + (rule.day - WeekdayOf(year, month, first) + 7) % 7;
        // A fifth weekday that the month lacks means the last one.
        while (day > last)
            day -= 7;
        break;
    }
    case TzWeekdayFromEnd: {
        // Finds the last matching weekday on or before that day. In a 31-day month with week 1, if
        // day 31 is two weekdays after the wanted one, day = 31 - 2 = 29. The loop matters only
        // for week numbers beyond the month's length.
        const int last = DaysInMonth(year, month) - 7 * (std::max(rule.week, 1) - 1);
        day = last - (WeekdayOf(year, month, last) - rule.day + 7) % 7;
        while (day < 1)
            day += 7;
        break;
    }
    case TzDayOfYear: {
        const int count = DaysInYear(year);
        // As for months, -1 is the last day of the year, and the clamp keeps day 366 inside a
        // 365-day year.
        int yearDay = rule.day < 0 ? count + 1 + rule.day : rule.day;
        yearDay = std::clamp(yearDay, 1, count);
        return (DaysFromCivil(year, 1, 1) + yearDay - 1) * kSecondsPerDay + rule.timeOfDay;
    }
    default: return 0;
    }
    return DaysFromCivil(year, month, day) * kSecondsPerDay + rule.timeOfDay;
}

namespace {

bool InDaylight(const VTimeZone& zone, int64_t local)
{
    // Both onsets are taken in the year of the local time. When daylight begins first, as in the
    // northern hemisphere, daylight time lies between the two onsets. When both onsets are equal,
    // the time is never daylight.
    if (!zone.hasDaylight()) return false;
    const int year = FieldsFromSeconds(local).year;
    const int64_t s = VTimeZone::TransitionInstant(zone.standard, year);
    const int64_t d = VTimeZone::TransitionInstant(zone.daylight, year);
    if (s >= d) return local >= d && local < s;
    return local < s || local >= d;  // daylight time across the new year
}

// A recurring rule with neither UNTIL nor COUNT, which is still in force.
bool Open(const TzObservance& o) { return o.rule.kind != TzFixed && !o.hasUntil && !o.count; }

// The local time of the last onset of an observance that ends.
int64_t FinalOnset(const TzObservance& o)
{
    const TzRule& rule = o.rule;
    const int64_t start = SecondsFromFields(rule.start);
    // A recurring rule for which no onset passes the checks below stays at INT64_MIN, so it sorts
    // before every other.
    int64_t last = rule.kind == TzFixed ? start : INT64_MIN;
    for (int64_t date : o.dates)
        last = std::max(last, date);
    if (rule.kind == TzFixed) return last;
    // A yearly rule has one onset a year, so with COUNT the last onset falls in start year + count
    // - 1.
    if (o.count)
        last = std::max(last, VTimeZone::TransitionInstant(rule, rule.start.year + o.count - 1));
    // The year before the UNTIL's local year is tried as well, because that year's onset is the
    // last one when UNTIL comes before the onset of its own year.
    if (o.hasUntil) {
        const int year = FieldsFromSeconds(o.untilUtc + rule.offsetFrom).year;
        for (int y : {year - 1, year}) {
            const int64_t onset = VTimeZone::TransitionInstant(rule, y);
            if (onset >= start && onset - rule.offsetFrom <= o.untilUtc)
                last = std::max(last, onset);
        }
    }
    return last;
}

}  // namespace

// History means anything beyond one plain yearly rule per kind: more than two observances, two of
// one kind, or any UNTIL, COUNT or RDATE. Without history, conversions use only the chosen
// standard and daylight rules.
bool VTimeZone::hasHistory() const
{
    if (observances.size() > 2) return true;
    int standards = 0, daylights = 0;
    for (const TzObservance& observance : observances) {
        ++(observance.daylight ? daylights : standards);
        if (observance.hasUntil || observance.count || !observance.dates.empty()) return true;
    }
    return standards > 1 || daylights > 1;
}

void VTimeZone::ChooseCurrentRules()
{
    // The rules that still recur are current, the latest of each kind;
    // without history, simply the latest of each kind.
    const bool history = hasHistory();
    const TzObservance* latestStandard = nullptr;
    const TzObservance* latestDaylight = nullptr;
    for (const TzObservance& observance : observances) {
        // With history, fixed or ended observances are passed over here.
        if (history && !Open(observance)) continue;
        const TzObservance*& slot = observance.daylight ? latestDaylight : latestStandard;
        if (!slot || Later(observance.rule, slot->rule)) slot = &observance;
    }
    if (history && !latestStandard) {
        // Every standard rule ended: the latest one, or when every rule of
        // all ended, the one whose change came last, whose offset stays.
        const TzObservance* last = nullptr;
        for (const TzObservance& observance : observances) {
            // While a daylight rule is still open, only standard observances qualify, and the
            // latest start wins.
            if (latestDaylight && !observance.daylight &&
                (!last || Later(observance.rule, last->rule)))
                last = &observance;
            // When no rule is open at all, either kind qualifies by its last onset, so a daylight
            // rule can become standard. On equal onsets, the earlier one in the list stays.
            if (!latestDaylight && (!last || FinalOnset(observance) > FinalOnset(*last)))
                last = &observance;
        }
        latestStandard = last;
    }
    // A kind for which nothing was chosen gets a default TzRule.
    standard = latestStandard ? latestStandard->rule : TzRule{};
    daylight = latestDaylight ? latestDaylight->rule : TzRule{};
}

// Collects every onset that can decide the offset near the year: each RDATE and fixed start
// whatever its year, plus the yearly onsets from year - 1 to year + 1 that the start, COUNT and
// UNTIL allow. Each Transition keeps the local onset, its UTC time read in the period before it
// (onset - offsetFrom), and the offset that follows.
std::vector<VTimeZone::Transition> VTimeZone::TransitionsAround(int year) const
{
    std::vector<Transition> transitions;
    for (const TzObservance& o : observances) {
        const TzRule& rule = o.rule;
        const auto add = [&](int64_t onset) {
            transitions.push_back(Transition{onset, onset - rule.offsetFrom, rule.offsetTo});
        };
        for (int64_t date : o.dates)
            add(date);
        const int64_t start = SecondsFromFields(rule.start);
        if (rule.kind == TzFixed) {
            add(start);
            continue;
        }
        // The years next to this one, and the last year of a rule that ended,
        // whose onset stays the latest one until another rule's.
        std::vector<int> years = {year - 1, year, year + 1};
        // For example, a rule that ended in 1996, asked about 2020, yields nothing in 2019 through
        // 2021 but still yields its 1996 onset.
        if (o.hasUntil) {
            const int last = FieldsFromSeconds(o.untilUtc + rule.offsetFrom).year;
            years.push_back(last - 1);
            years.push_back(last);
        }
        if (o.count) years.push_back(rule.start.year + o.count - 1);
        for (int y : years) {
            // Years after year + 1 cannot come before a time in the year. A year listed twice adds
            // the same onset twice, which does not change the latest-onset searches because they
            // use a strict comparison.
            if (y < rule.start.year || y > year + 1) continue;
            if (o.count && y - rule.start.year >= o.count) continue;
            const int64_t onset = TransitionInstant(rule, y);
            if (onset < start) continue;
            if (o.hasUntil && onset - rule.offsetFrom > o.untilUtc) continue;
            add(onset);
        }
    }
    return transitions;
}

// Gives the offset in force before the earliest-starting observance, where equal starts go to the
// one listed later. When there are no observances, it gives the standard offset.
int VTimeZone::OffsetBeforeHistory() const
{
    const TzObservance* first = nullptr;
    for (const TzObservance& observance : observances)
        if (!first || Later(first->rule, observance.rule)) first = &observance;
    return first ? first->rule.offsetFrom : standard.offsetTo;
}

// Without history, the two yearly rules decide. With history, the offset comes from the transition
// with the latest UTC time whose local onset is at or before the time. When no such transition
// exists, the time comes before them all.
int VTimeZone::OffsetAtLocal(int64_t local) const
{
    if (!hasHistory()) return InDaylight(*this, local) ? daylight.offsetTo : standard.offsetTo;
    // As with two rules: an onset is a local time of the period before it.
    const Transition* latest = nullptr;
    const std::vector<Transition> transitions = TransitionsAround(FieldsFromSeconds(local).year);
    for (const Transition& t : transitions)
        if (t.local <= local && (!latest || t.utc > latest->utc)) latest = &t;
    return latest ? latest->offsetTo : OffsetBeforeHistory();
}

// For example, 12:00 local at an offset of +3600 gives 11:00 UTC.
int64_t VTimeZone::LocalToUtc(int64_t local) const { return local - OffsetAtLocal(local); }

// Each transition instant is a local time of the period before it, so the
// UTC time is read with that period's offset for each comparison.
int64_t VTimeZone::UtcToLocal(int64_t utc) const
{
    // With history, the transitions' UTC times are compared with the time directly.
    if (hasHistory()) {
        const Transition* latest = nullptr;
        const std::vector<Transition> transitions = TransitionsAround(FieldsFromSeconds(utc).year);
        for (const Transition& t : transitions)
            if (t.utc <= utc && (!latest || t.utc > latest->utc)) latest = &t;
        return utc + (latest ? latest->offsetTo : OffsetBeforeHistory());
    }
    if (!hasDaylight()) return utc + standard.offsetTo;
    // For example, with standard at -5h, daylight at -4h and d at 02:00 local, UTC 07:00 reads as
    // 02:00 in standard time, which reaches d, so the result is 03:00.
    const int64_t asStandard = utc + standard.offsetTo;
    const int64_t asDaylight = utc + daylight.offsetTo;
    // Both onsets are taken in the year of the standard reading.
    const int year = FieldsFromSeconds(asStandard).year;
    const int64_t s = TransitionInstant(standard, year);
    const int64_t d = TransitionInstant(daylight, year);
    const bool inDaylight =
        s >= d ? asStandard >= d && asDaylight < s : asDaylight < s || asStandard >= d;
    return inDaylight ? asDaylight : asStandard;
}

}  // namespace tsrx
