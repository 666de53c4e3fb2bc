/*
 * Converts between broken-down civil fields and seconds since 1970 UTC with exact 64-bit day
 * arithmetic, and adds a saturating 32-bit form on top. DaysFromCivil and FieldsFromSeconds are
 * inverse era-based computations. DateFromFields validates with FieldsValid before it converts.
 */
#include "core/DateTime.h"

namespace tsrx {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool FieldsValid(const DateFields& f)
{
    // Second 60 is accepted, so a leap second validates; the year itself is not range-checked
    // here.
    return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) &&
           f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 &&
           f.second <= 60;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar, counted in
// 400-year eras that begin on 1 March so that the leap day comes last.
int64_t DaysFromCivil(int year, int month, int day)
{
    const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Worked at the epoch: y is 1969, era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080, so
    // 4*146097+135080-719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

int64_t SecondsFromFields(const DateFields& f)
{
    return DaysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 +
           f.second;
}

DateFields FieldsFromSeconds(int64_t seconds)
{
    int64_t days = seconds / kSecondsPerDay;
    int64_t rest = seconds % kSecondsPerDay;
    // Division truncates toward zero, so -1 second first gives days 0 and rest -1; this step moves
    // it to day -1 at 86399 seconds.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    DateFields f;
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>(rest / 60 % 60);
    f.second = static_cast<int>(rest % 60);
    // days%7 lies in -6..6, and adding 11 keeps the result non-negative: day 0 gives 4 (Thursday)
    // and day -1 gives 3.
    f.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday

    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    f.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    f.year = static_cast<int>(yearOfEra + era * 400 + (f.month <= 2 ? 1 : 0));
    return f;
}

uint32_t DateFromFields(const DateFields& fields)
{
    // The same thresholds as ClampDate, but applied to the year and without a zone.
    if (!FieldsValid(fields) || fields.year < 1970) return 0;
    if (fields.year >= 2038) return kDateMax;
    return static_cast<uint32_t>(SecondsFromFields(fields));
}

DateFields FieldsFromDate(uint32_t date) { return FieldsFromSeconds(date); }

int ExpandYear(int year, int digits, int pivot)
{
    // Years of three or more digits pass unchanged; one-digit years are expanded the same way as
    // two-digit ones.
    if (digits > 2) return year;
    return year < pivot ? 2000 + year : 1900 + year;
}

}  // namespace tsrx
