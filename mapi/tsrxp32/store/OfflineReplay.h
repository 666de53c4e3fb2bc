#pragma once
// Changes kept on cached messages while the server could not be reached,
// sent in order before a folder's next synchronisation; and the store's
// offline mode.
#include <cstdint>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx {

class CImapXP;
class CMsgStore;

// Sends the folder's kept changes; the caller holds the session's lock
// with the folder's mailbox selected. A step that fails asks the user
// whether to go on (yes), drop the remaining changes (no) or stop and
// synchronise later (cancel: S_FALSE, the changes stay). A mailbox whose
// UIDVALIDITY changed asks first: its UIDs name other messages now, so
// going on drops the kept changes with the folder's cached messages.
HRESULT ReplayFolderChanges(CMsgStore& store, uint64_t folder, CImapXP& session);

// Keeps the mailbox's UIDVALIDITY on the folder, against which kept
// changes are checked before they are replayed.
HRESULT RecordUidValidity(CMsgStore& store, uint64_t folder, CImapXP& session);

// The offline-state change: offline disconnects the store's session and
// keeps it from connecting; online connects it again. The session keeps
// the state in its profile section, so later logons start the same way.
HRESULT SetStoreOffline(CMsgStore& store, bool offline);
bool StoreIsOffline(CMsgStore& store);

}  // namespace tsrx
