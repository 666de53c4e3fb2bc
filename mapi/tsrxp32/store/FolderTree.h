#pragma once
// The folder records of a store: listing, reading with the properties a
// folder computes from its place, finding by name or mailbox identifier,
// and removal.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mapi/tsrxp32/store/StoreCache.h"

namespace tsrx {

class CMsgStore;

// Properties kept on folders beside MAPI's.
constexpr ULONG PR_DISPLAY_NAME_W = 0x3001001F;
constexpr ULONG PR_COMMENT_W = 0x3004001F;
constexpr ULONG PR_FOLDER_CHILD_COUNT = 0x66380003;
constexpr ULONG PR_VIEW_INFO = 0x36E00102;

// How much of a folder a removal drops. Both drop the cached messages; the
// server-delete mode also drops the subfolders and the record itself.
enum class FolderRemoval : ULONG { Messages = 0xD, Whole = 0xC };

struct FolderEntry {
    uint64_t id = 0;
    PropArray props;
};

// The child folders of folder, all descendants when recursive (parents
// before their children).
HRESULT ListFolders(CMsgStore& store, uint64_t folder, bool recursive,
                    std::vector<FolderEntry>& out);

// The stored values of a folder and the computed ones (identifiers, keys,
// object type, subfolder count), copied into chain.
HRESULT FolderValues(CMsgStore& store, uint64_t id, void* chain, std::vector<SPropValue>& values);

// The folder's mailbox name; empty for a local folder.
std::string FolderMailbox(const PropArray& props);
// The last level of a mailbox name, decoded to the display name it shows.
std::u16string MailboxDisplayName(const std::string& mailbox);
// A display name as one level of a mailbox name; false when it cannot be one.
bool EncodeMailboxLevel(const std::u16string& name, std::string& level);

HRESULT RemoveFolder(CMsgStore& store, uint64_t id, FolderRemoval mode);

// The IPM subtree of the store, from its entry identifier.
HRESULT IpmSubtree(CMsgStore& store, uint64_t& id);

}  // namespace tsrx
