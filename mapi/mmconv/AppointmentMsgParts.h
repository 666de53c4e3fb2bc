/*
 * Gathers the raw tags, word tables and helpers used by both directions of the appointment
 * converter.
 */
#pragma once
// What the appointment converter's reader and writer share: property tags
// without a home elsewhere, the vocabularies of its lines, small helpers.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/TzParser.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/mmconv/AppointmentMsg.h"
#include "mapi/mmconv/CalendarValues.h"
#include "mapi/mmconv/TextCase.h"
#include "platform/FileTime.h"

namespace tsrx::mmconv::appt_parts {

inline constexpr ULONG kStartDate = 0x00600040;
inline constexpr ULONG kEndDate = 0x00610040;
inline constexpr ULONG kAlternateRecipientAllowed = 0x0002000B;
inline constexpr ULONG kReplyRequested = 0x0C17000B;
inline constexpr ULONG kResponseRequested = 0x0063000B;
inline constexpr ULONG kReceivedByEmailA = 0x0076001E;
inline constexpr ULONG kRecipientFlags = 0x5FFD0003;
inline constexpr ULONG kRecipientTrackStatus = 0x5FFF0003;
inline constexpr ULONG kRowId = 0x30000003;
inline constexpr ULONG kSenderEmailA = 0x0C1F001E;
inline constexpr ULONG kSentRepresentingEmailA = 0x0065001E;
inline constexpr ULONG kSentRepresentingAddrTypeA = 0x0064001E;
inline constexpr ULONG kAttachNum = 0x0E210003;
// FILETIME counts 100 ns ticks: 60 s × 10,000,000 = 600,000,000.
inline constexpr uint64_t kFileTimePerMinute = 600000000ULL;

inline constexpr const char* kBusyNames[] = {"FREE", "TENTATIVE", "BUSY", "OOF"};
// Index 1 is an empty entry.
inline constexpr const char* kParticipation[] = {
    "NEEDS-ACTION", "", "TENTATIVE", "ACCEPTED", "DECLINED", "COMPLETED", "IN-PROGRESS"};
inline constexpr const char* kRoles[] = {"", "REQ-PARTICIPANT", "OPT-PARTICIPANT",
                                         "NON-PARTICIPANT"};
// Method by class index 0 to 4.
inline constexpr CalendarMethod kClassMethods[] = {METHOD_PUBLISH, METHOD_REQUEST, METHOD_CANCEL,
                                                   METHOD_REPLY, METHOD_COUNTER};

// Joins the two 32-bit halves into one 64-bit count of 100 ns ticks.
inline uint64_t Now()
{
    const FILETIME ft = platform::GetSystemTimeAsFileTime();
    return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

inline std::string UtcText(uint64_t fileTime)
{
    std::string out;
    // Formats with a default-constructed zone.
    OutputFileTimeRfc2445(out, fileTime, true, true, true, VTimeZone{});
    return out;
}

// The rows of a query, freed when it goes.
struct Rows {
    LPSRowSet rows = nullptr;
    Rows() = default;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows()
    {
        // A query that never filled rows leaves a null pointer, and nothing is freed.
        if (rows) FreeProws(rows);
    }
};

}  // namespace tsrx::mmconv::appt_parts
