#pragma once
// What the catalogue keeps of a message beside its place, so that a
// synchronisation finds messages by UID and counts a folder without reading
// every record: the server UID, and whether the message counts, is unread
// or holds a change kept for the server.
#include <cstdint>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx {

constexpr uint8_t kSummaryCounted = 0x01;
constexpr uint8_t kSummaryUnread = 0x02;
constexpr uint8_t kSummaryKept = 0x04;
// Set once the summary follows the record; entries of older files, and
// entries whose record is being rewritten, have it clear.
constexpr uint8_t kSummaryKnown = 0x80;

struct RecordSummary {
    uint32_t key = 0;  // the server UID, 0 when the message has none
    uint8_t bits = 0;
    bool operator==(const RecordSummary&) const = default;
};

// The summary of a record of this type with these properties; objects
// other than messages have an empty known one.
RecordSummary SummarizeRecord(uint16_t type, ULONG count, const SPropValue* props);

}  // namespace tsrx
