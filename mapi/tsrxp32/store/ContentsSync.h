#pragma once
// A folder's cached messages kept in step with its mailbox: SYNC with the
// key stored on the folder, its rows applied as message records.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mapi/tsrxp32/session/ImapXP.h"

namespace tsrx {

class CMsgStore;

// The icons and follow-up state the server's flags stand for.
constexpr ULONG kIconDefault = 0xFFFFFFFF, kIconReplied = 261, kIconForwarded = 262;
constexpr ULONG kFollowUpFlagged = 2;

// The MAPI values of the server's flags (PR_IMAP_FLAGS bits): read and
// unsent message flags, reply or forward icon, follow-up flag.
void ServerFlagValues(ULONG flags, std::vector<SPropValue>& values);

// PR_CONTENT_COUNT and PR_CONTENT_UNREAD from the cached messages: those
// flagged deleted or gone for the client are not counted.
HRESULT UpdateFolderCounts(CMsgStore& store, uint64_t folder);

// Applies SYNC rows (new, updated, erased, key) to the folder's message
// records and keeps its counts in step; more tells that the server has
// another batch.
HRESULT ApplySyncRows(CMsgStore& store, uint64_t folder, const ImapRow* rows, ULONG count,
                      bool& more);
// As above; created receives the UIDs of the messages the rows added.
HRESULT ApplySyncRows(CMsgStore& store, uint64_t folder, const ImapRow* rows, ULONG count,
                      bool& more, std::vector<ULONG>* created);

// Told, after each batch is applied, how many messages it added, changed
// or erased.
using SyncProgress = std::function<void(ULONG changes)>;

// Synchronises the folder's contents until the server has no more; a key
// the server no longer knows drops the cached messages and starts again.
// S_FALSE when the session is offline or the folder is local.
HRESULT SyncFolderContents(CMsgStore& store, uint64_t folder, const SyncProgress& progress = {});

}  // namespace tsrx
