/*
 * Computes what the catalogue keeps of a record: for a message, its UID as key and the counted,
 * unread and kept bits, taken from its IMAP flags and its kept state; any other type gets only
 * kSummaryKnown.
 */
#include "mapi/tsrxp32/store/RecordSummary.h"

#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapTags.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/MessageChanges.h"
#include "mapi/tsrxp32/store/StoreCache.h"

namespace tsrx {

RecordSummary SummarizeRecord(uint16_t type, ULONG count, const SPropValue* props)
{
    RecordSummary summary;
    summary.bits = kSummaryKnown;
    if (type != kMessageRecordType) return summary;
    // The first value of a tag is the one a record's readers find.
    const SPropValue* uid = PpropFindProp(const_cast<LPSPropValue>(props), count, PR_IMAP_UID);
    const SPropValue* imap = PpropFindProp(const_cast<LPSPropValue>(props), count, PR_IMAP_FLAGS);
    const SPropValue* kept =
        PpropFindProp(const_cast<LPSPropValue>(props), count, PR_TSRX_MESSAGE_STATE);
    summary.key = uid ? uid->Value.ul : 0;
    const ULONG flags = imap ? imap->Value.ul : 0;
    // A message without a state property is taken as in step with the server.
    const ULONG state = kept ? kept->Value.ul : MSG_STATE_IN_STEP;
    if (!(flags & IMAP_FLAG_DELETED) && !HiddenByMarks(state)) {
        summary.bits |= kSummaryCounted;
        if (!(flags & IMAP_FLAG_SEEN)) summary.bits |= kSummaryUnread;
    }
    // Kept does not depend on counted, so a deleted message that still holds a change for the
    // server keeps the bit.
    if (!(state & MSG_STATE_IN_STEP) || (state & MSG_MARKS)) summary.bits |= kSummaryKept;
    return summary;
}

}  // namespace tsrx
