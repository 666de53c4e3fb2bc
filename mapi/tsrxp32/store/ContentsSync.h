#pragma once
// A folder's cached messages kept in step with its mailbox: SYNC with the
// key stored on the folder, its rows applied as message records.
#include <cstdint>
#include <functional>
#include <string>

#include "mapi/tsrxp32/session/ImapXP.h"

namespace tsrx {

class CMsgStore;

// Applies SYNC rows (new, updated, erased, key) to the folder's message
// records and keeps its counts in step; more tells that the server has
// another batch.
HRESULT ApplySyncRows(CMsgStore& store, uint64_t folder, const ImapRow* rows, ULONG count,
                      bool& more);

// Told, after each batch is applied, how many messages it added, changed
// or erased.
using SyncProgress = std::function<void(ULONG changes)>;

// Synchronises the folder's contents until the server has no more; a key
// the server no longer knows drops the cached messages and starts again.
// S_FALSE when the session is offline or the folder is local.
HRESULT SyncFolderContents(CMsgStore& store, uint64_t folder, const SyncProgress& progress = {});

}  // namespace tsrx
