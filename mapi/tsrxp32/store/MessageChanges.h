#pragma once
// The client's changes to a folder's messages: read state, deletion, copy
// and move, emptying, and marks for download or deletion. Each reaches the
// server first; a change the server cannot be reached for is kept on the
// cached messages (their state bits) and replayed before the next
// synchronisation.
#include <cstdint>
#include <string>
#include <vector>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx {

class CMsgStore;

// A cached message's state bits: its MAPI flags in the low bits, and the
// store's own. Out of step means flags changed here wait for the server;
// the marks are work for the next replay by themselves.
constexpr ULONG PR_TSRX_MESSAGE_STATE = 0x66EF0003;
// Where a message marked offline for copy or move goes.
constexpr ULONG PR_TSRX_TARGET_MAILBOX = 0x66EE001E;
constexpr ULONG MSG_STATE_IN_STEP = 0x800;
constexpr ULONG MSG_MARK_COPY = 0x10000000;    // with MSG_MARK_DELETE: download
constexpr ULONG MSG_MARK_DELETE = 0x20000000;  // with a target mailbox: move
constexpr ULONG MSG_MARKS = MSG_MARK_COPY | MSG_MARK_DELETE;

constexpr ULONG CLEAR_READ_FLAG = 0x4;
constexpr ULONG GENERATE_RECEIPT_ONLY = 0x10;
constexpr ULONG MSGSTATUS_REMOTE_DOWNLOAD = 0x1000;
constexpr ULONG MSGSTATUS_REMOTE_DELETE = 0x2000;

// Settings of the settings section.
constexpr ULONG PR_TSRX_FULL_CONTENT = 0x66AD000B;
constexpr ULONG PR_TSRX_ERASE_MODE = 0x66B2000B;
constexpr ULONG PR_TSRX_ASK_SIXTEEN = 0x66A8000B;

// A message gone for the client: marked for deletion or for a move that
// waits for the server.
bool HiddenByMarks(ULONG state);

// Deletions erase at once unless the settings say to mark them.
bool EraseMode(CMsgStore& store);

// "1:3,7": sorted UIDs, runs joined.
std::string UidSetText(std::vector<ULONG> uids);

// list null: the whole folder.
HRESULT SetMessagesRead(CMsgStore& store, uint64_t folder, const ENTRYLIST* list, ULONG flags);
HRESULT DeleteFolderMessages(CMsgStore& store, uint64_t folder, const ENTRYLIST* list);
// target is a folder of the same store.
HRESULT CopyFolderMessages(CMsgStore& store, uint64_t folder, const ENTRYLIST* list,
                           uint64_t target, bool move);
HRESULT EmptyFolderMessages(CMsgStore& store, uint64_t folder);
// The remote-status marks (MSGSTATUS_REMOTE_DOWNLOAD, _DELETE) as state
// bits; old gets the status before.
HRESULT SetMessageRemoteStatus(CMsgStore& store, uint64_t folder, uint64_t message, ULONG status,
                               ULONG mask, ULONG* old);
HRESULT GetMessageRemoteStatus(CMsgStore& store, uint64_t folder, uint64_t message, ULONG* status);

}  // namespace tsrx
