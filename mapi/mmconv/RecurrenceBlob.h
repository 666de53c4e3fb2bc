#pragma once
// The recurrence blob of appointments and tasks in the published layout of
// the appointment recurrence pattern: the pattern, then (for appointments)
// the exception part. Every byte read is kept, so a blob writes back as it
// was read. Times are local minutes since 1601-01-01 (RTime).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"

namespace tsrx::mmconv {

constexpr uint16_t kRecurVersion = 0x3004;
constexpr uint32_t kRecurVersion2 = 0x3006;
constexpr uint32_t kRecurWriterVersion2 = 0x3009;  // with extended exceptions
constexpr uint16_t kRecurFrequencyBase = 0x2000;   // low byte 10 to 13: daily to yearly
constexpr uint32_t kEndAfterDate = 0x2021;
constexpr uint32_t kEndAfterCount = 0x2022;
constexpr uint32_t kEndNever = 0x2023;
constexpr uint32_t kEndNeverOld = 0xFFFFFFFF;
constexpr uint32_t kNoEndDate = 0x5AE980DF;
constexpr uint32_t kMinutesPerDay = 1440;

enum RecurPatternType : uint16_t {
    PATTERN_DAY = 0,
    PATTERN_WEEK = 1,
    PATTERN_MONTH = 2,
    PATTERN_MONTH_NTH = 3,
    PATTERN_MONTH_END = 4,
};

// Override flags of an exception, in the order their fields follow.
enum ExceptionOverride : uint16_t {
    ARO_SUBJECT = 0x0001,
    ARO_MEETINGTYPE = 0x0002,
    ARO_REMINDERDELTA = 0x0004,
    ARO_REMINDER = 0x0008,
    ARO_LOCATION = 0x0010,
    ARO_BUSYSTATUS = 0x0020,
    ARO_ATTACHMENT = 0x0040,
    ARO_SUBTYPE = 0x0080,
    ARO_APPTCOLOR = 0x0100,
    ARO_EXCEPTIONAL_BODY = 0x0200,
};

struct RecurrenceException {
    uint32_t startDateTime = 0;
    uint32_t endDateTime = 0;
    uint32_t originalStartDate = 0;
    uint16_t overrideFlags = 0;
    uint16_t subjectLength = 0;  // as stored: the 8-bit length plus one
    std::string subject;         // 8-bit
    uint32_t meetingType = 0;
    uint32_t reminderDelta = 0;
    uint32_t reminderSet = 0;
    uint16_t locationLength = 0;
    std::string location;
    uint32_t busyStatus = 0;
    uint32_t attachment = 0;
    uint32_t subType = 0;
    uint32_t appointmentColor = 0;
};

struct ExtendedException {
    std::string changeHighlight;  // the bytes after its size
    std::string reservedEE1;
    uint32_t startDateTime = 0;  // present with a subject or location override
    uint32_t endDateTime = 0;
    uint32_t originalStartDate = 0;
    std::string wideSubject;  // UTF-16LE bytes
    std::string wideLocation;
    std::string reservedEE2;
};

struct RecurrenceBlob {
    // The pattern.
    uint16_t readerVersion = kRecurVersion;
    uint16_t writerVersion = kRecurVersion;
    uint16_t recurFrequency = 0;
    uint16_t patternType = PATTERN_DAY;
    uint16_t calendarType = 0;
    uint32_t firstDateTime = 0;
    uint32_t period = 0;
    uint32_t slidingFlag = 0;
    uint32_t dayMask = 0;     // week and n-th patterns: bit 0 Sunday .. bit 6 Saturday
    uint32_t dayOfMonth = 0;  // month patterns
    uint32_t nth = 0;         // n-th pattern: 1 to 4, 5 the last
    uint32_t endType = kEndNever;
    uint32_t occurrenceCount = 10;
    uint32_t firstDOW = 0;
    std::vector<uint32_t> deletedInstanceDates;
    std::vector<uint32_t> modifiedInstanceDates;
    uint32_t startDate = 0;
    uint32_t endDate = kNoEndDate;

    // The appointment part; absent in a bare pattern.
    bool hasAppointmentPart = true;
    uint32_t readerVersion2 = kRecurVersion2;
    uint32_t writerVersion2 = kRecurWriterVersion2;
    uint32_t startTimeOffset = 0;
    uint32_t endTimeOffset = 0;
    std::vector<RecurrenceException> exceptions;
    std::string reservedBlock1;
    std::vector<ExtendedException> extendedExceptions;  // with writerVersion2 >= 0x3009
    std::string reservedBlock2;
    std::string trailing;  // bytes after the last field
};

// E_FAIL, with the field that ran short, for a blob that ends early or
// states impossible sizes.
HRESULT ReadRecurrenceBlob(std::string_view bytes, RecurrenceBlob& blob);
std::string WriteRecurrenceBlob(const RecurrenceBlob& blob);

// The exception part alone (ExceptionCount to the end), as X-MAPI-EXDATA
// carries it, and its reader.
std::string WriteExceptionPart(const RecurrenceBlob& blob);
HRESULT ReadExceptionPart(std::string_view bytes, RecurrenceBlob& blob);

// Size in bytes of the pattern-specific field of a pattern type; -1 for a
// type this layout does not know.
int PatternSpecificSize(uint16_t patternType);

}  // namespace tsrx::mmconv
