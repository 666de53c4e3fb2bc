#pragma once
// Seconds since 1 January 1970 UTC and broken-down fields. The 32-bit form
// used by the value library saturates: years before 1970 give 0, years from
// 2038 give all ones. The 64-bit form is exact for any year.
#include <cstdint>

namespace tsrx {

struct DateFields {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 4;  // 0 Sunday .. 6 Saturday; output only
};

constexpr uint32_t kDateMax = 0xFFFFFFFFu;
constexpr int64_t kSecondsPerDay = 86400;

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// Whether month, day, hour, minute and second are in range.
bool FieldsValid(const DateFields& fields);

int64_t DaysFromCivil(int year, int month, int day);
int64_t SecondsFromFields(const DateFields& fields);
DateFields FieldsFromSeconds(int64_t seconds);

// 0 for a date that does not convert or lies before 1970; all ones from 2038.
uint32_t DateFromFields(const DateFields& fields);
DateFields FieldsFromDate(uint32_t date);

// Two-digit years: below `pivot` means 20yy, otherwise 19yy.
int ExpandYear(int year, int digits, int pivot);

}  // namespace tsrx
