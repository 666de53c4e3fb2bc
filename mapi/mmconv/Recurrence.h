#pragma once
// A recurring item's rule both ways: the recurrence blob from RRULE, EXDATE,
// RDATE and the connector's own X-MAPI-EXDATA and X-MAPI-EXMASK lines, and
// those lines from the blob. Blob times are local times of the item's zone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"
#include "core/TzParser.h"
#include "core/VTimeZone.h"
#include "mapi/mmconv/ContentLine.h"
#include "mapi/mmconv/RecurrenceBlob.h"

namespace tsrx::mmconv {

// The stored lines of one item that describe its recurrence.
struct RecurrenceLines {
    std::string rrule;  // the RRULE value
    std::vector<CContentLine> exdates;
    std::vector<CContentLine> rdates;
    std::string exdata;  // the X-MAPI-EXDATA value
    std::string exmask;  // the X-MAPI-EXMASK value
};

// The first occurrence, in local seconds (wall-clock time of the item's zone
// read as UTC fields).
struct FirstOccurrence {
    int64_t start = 0;
    int64_t end = 0;
};

// Builds the blob. S_OK with an empty blob when the rule cannot be stored
// (the item is then a single occurrence); E_FAIL when the RRULE does not
// read.
HRESULT ParseRRuleString(const RecurrenceLines& lines, const FirstOccurrence& first,
                         const CTzParser& zones, const VTimeZone& itemZone, std::string& blob);

// Appends the RRULE, EXDATE, RDATE, X-MAPI-EXDATA and (when the standard
// lines do not say everything) X-MAPI-EXMASK lines. E_FAIL for a blob that
// is short or holds a pattern the lines cannot state; the lines written
// before the failure stay.
HRESULT SaveRRule(std::string& out, std::string_view blob, const VTimeZone& itemZone,
                  std::string_view tzName);

// The first occurrence a blob states, for items written from a blob alone.
FirstOccurrence FirstOccurrenceOf(const RecurrenceBlob& blob);

// Up to `limit` days (since 1601-01-01) on which the pattern falls, from
// StartDate to its end; deleted and modified occurrences are not applied.
HRESULT PatternDays(const RecurrenceBlob& blob, size_t limit, std::vector<int64_t>& days);
// Up to `limit` starts (local minutes since 1601) of the series: the
// pattern's occurrences less the deleted ones, with the exceptions' starts.
HRESULT SeriesStarts(const RecurrenceBlob& blob, size_t limit, std::vector<int64_t>& starts);

// Local seconds since 1970 and minutes since 1601.
int64_t LocalSecondsToRTime(int64_t seconds);
int64_t RTimeToLocalSeconds(int64_t minutes);

}  // namespace tsrx::mmconv
