/*
 * Reads and writes RFC 5545 recurrence rules as "NAME=value" parts joined by ";". ParseRRule
 * resets the rule, trims a prefix and trailing line ends, splits the parts and hands each one to
 * ReadPart. ReadPart matches names case-insensitively and fills one field through ReadInt,
 * ReadList or ReadDays. FormatRRule walks the fields in a fixed order and leaves out the ones
 * still at their defaults. Day and frequency values index the two name tables, so RWeekday::day
 * and RFreq must stay in step with them.
 */
#include "core/RRule.h"

#include <strings.h>

#include <charconv>

namespace tsrx {

const char* const kRWeekdayNames[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

namespace {

// Indexed by the RFreq value, with the empty entry for RFreq::None, so parsing searches from 1 and
// a rule with no frequency formats as "FREQ=".
constexpr const char* kFreqNames[] = {"",      "SECONDLY", "MINUTELY", "HOURLY",
                                      "DAILY", "WEEKLY",   "MONTHLY",  "YEARLY"};

bool Equal(std::string_view a, const char* b)
{
    return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Accepts one leading "+", which std::from_chars alone rejects, then requires the whole text to be
// one number inside [low, high]; empty text and "3x" both fail.
bool ReadInt(std::string_view text, int& value, int low, int high)
{
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low &&
           value <= high;
}

int WeekdayIndex(std::string_view name)
{
    for (int i = 0; i < 7; ++i)
        if (Equal(name, kRWeekdayNames[i])) return i;
    return -1;
}

// A comma list of integers in [low, high] without 0 when `signedRange`.
bool ReadList(std::string_view text, std::vector<int>& values, int low, int high, bool noZero)
{
    // Each item between commas must pass ReadInt and, with noZero, differ from 0. In "1,,2" the
    // empty item fails; a trailing comma as in "1," just ends the loop. An empty text fails
    // because the list stays empty.
    values.clear();
    while (!text.empty()) {
        const size_t comma = text.find(',');
        int value = 0;
        if (!ReadInt(text.substr(0, comma), value, low, high) || (noZero && value == 0))
            return false;
        values.push_back(value);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return !values.empty();
}

// Each item is an optional nonzero ordinal in [-53, 53] followed by a two-letter weekday, as in
// "MO", "2TU" or "-1FR"; the last two characters pick the day.
bool ReadDays(std::string_view text, std::vector<RWeekday>& days)
{
    days.clear();
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        if (item.size() < 2) return false;
        RWeekday day;
        day.day = WeekdayIndex(item.substr(item.size() - 2));
        if (day.day < 0) return false;
        item.remove_suffix(2);
        if (!item.empty() && (!ReadInt(item, day.n, -53, 53) || day.n == 0)) return false;
        days.push_back(day);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return !days.empty();
}

// Returns false only for a known name with a bad value. Each known name overwrites its field, so a
// repeated part keeps its last value.
bool ReadPart(std::string_view name, std::string_view value, RRule& rule)
{
    if (Equal(name, "FREQ")) {
        for (int i = 1; i < 8; ++i)
            if (Equal(value, kFreqNames[i])) {
                rule.freq = static_cast<RFreq>(i);
                return true;
            }
        return false;
    }
    if (Equal(name, "INTERVAL")) return ReadInt(value, rule.interval, 1, 1000000);
    if (Equal(name, "COUNT")) return ReadInt(value, rule.count, 1, 1000000000);
    // hasUntil takes the parse result, so a bad date both clears it and fails the rule.
    if (Equal(name, "UNTIL")) return rule.hasUntil = ParseIsoDate(value, rule.until);
    if (Equal(name, "WKST")) return (rule.weekStart = WeekdayIndex(value)) >= 0;
    if (Equal(name, "BYDAY")) return ReadDays(value, rule.byDay);
    if (Equal(name, "BYMONTHDAY")) return ReadList(value, rule.byMonthDay, -31, 31, true);
    if (Equal(name, "BYYEARDAY")) return ReadList(value, rule.byYearDay, -366, 366, true);
    if (Equal(name, "BYWEEKNO")) return ReadList(value, rule.byWeekNo, -53, 53, true);
    if (Equal(name, "BYMONTH")) return ReadList(value, rule.byMonth, 1, 12, false);
    if (Equal(name, "BYSETPOS")) return ReadList(value, rule.bySetPos, -366, 366, true);
    if (Equal(name, "BYHOUR")) return ReadList(value, rule.byHour, 0, 23, false);
    if (Equal(name, "BYMINUTE")) return ReadList(value, rule.byMinute, 0, 59, false);
    if (Equal(name, "BYSECOND")) return ReadList(value, rule.bySecond, 0, 60, false);
    return true;  // extensions
}

// Writes ";NAME=a,b,c", and nothing for an empty list.
void WriteList(const char* name, const std::vector<int>& values, std::string& out)
{
    if (values.empty()) return;
    out += ';';
    out += name;
    out += '=';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(values[i]);
    }
}

}  // namespace

bool ParseRRule(std::string_view text, RRule& rule)
{
    // Starts from defaults so no field from an earlier call survives.
    rule = RRule{};
    // "RRULE:FREQ=..." and ":FREQ=..." both reduce to "FREQ=...", and the prefix test ignores
    // case.
    if (text.size() >= 6 && Equal(text.substr(0, 6), "RRULE:")) text.remove_prefix(6);
    if (!text.empty() && text[0] == ':') text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    while (!text.empty()) {
        // A part without "=" fails, and so does the empty part in ";;"; a trailing ";" ends the
        // loop instead.
        const size_t semicolon = text.find(';');
        const std::string_view part = text.substr(0, semicolon);
        const size_t equals = part.find('=');
        if (equals == std::string_view::npos) return false;
        if (!ReadPart(part.substr(0, equals), part.substr(equals + 1), rule)) return false;
        if (semicolon == std::string_view::npos) break;
        text.remove_prefix(semicolon + 1);
    }
    // Every part may be valid and the rule still fails when no FREQ was seen.
    return rule.freq != RFreq::None;
}

std::string FormatRRule(const RRule& rule)
{
    std::string out = "FREQ=";
    out += kFreqNames[static_cast<int>(rule.freq)];
    if (rule.hasUntil)
        out += ";UNTIL=" + FormatIsoDate(SecondsFromFields(rule.until.fields), rule.until.utc,
                                         !rule.until.hasTime);
    // COUNT 0, INTERVAL 1 and WKST Monday are the defaults of a fresh RRule and are left out.
    if (rule.count) out += ";COUNT=" + std::to_string(rule.count);
    if (rule.interval != 1) out += ";INTERVAL=" + std::to_string(rule.interval);
    WriteList("BYSECOND", rule.bySecond, out);
    WriteList("BYMINUTE", rule.byMinute, out);
    WriteList("BYHOUR", rule.byHour, out);
    if (!rule.byDay.empty()) {
        out += ";BYDAY=";
        for (size_t i = 0; i < rule.byDay.size(); ++i) {
            if (i) out += ',';
            // An ordinal of 0 means every such day and is not written; n = -1 with day = 5 writes
            // "-1FR".
            if (rule.byDay[i].n) out += std::to_string(rule.byDay[i].n);
            out += kRWeekdayNames[rule.byDay[i].day];
        }
    }
    WriteList("BYMONTHDAY", rule.byMonthDay, out);
    WriteList("BYYEARDAY", rule.byYearDay, out);
    WriteList("BYWEEKNO", rule.byWeekNo, out);
    WriteList("BYMONTH", rule.byMonth, out);
    WriteList("BYSETPOS", rule.bySetPos, out);
    if (rule.weekStart != 1) out += std::string(";WKST=") + kRWeekdayNames[rule.weekStart];
    return out;
}

}  // namespace tsrx
