#pragma once
// The folder tree kept in step with the server's mailboxes: TREESYNC with
// the token stored on the IPM subtree, its rows applied to the cache.
#include "mapi/tsrxp32/session/ImapXP.h"

namespace tsrx {

class CMsgStore;

// Runs the tree synchronisation on the store's session; S_FALSE when the
// session is offline. A failure empties the token, so the next run starts
// from scratch.
HRESULT SyncFolderTree(CMsgStore& store, ULONG connectFlags);

// Applies TREESYNC rows (create, rename, delete, key) to the store's
// folders in order; rows of any other kind are passed over.
HRESULT ApplyTreeRows(CMsgStore& store, const ImapRow* rows, ULONG count);

}  // namespace tsrx
