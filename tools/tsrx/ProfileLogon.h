#pragma once
// Logs a profile on as the mail client would: its store service is added
// when the profile was made by `tsrx profile create`, then the MAPI session
// logs its providers on.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapi/host/MapiSession.h"

namespace tsrx::tool {

// kExitOk, or the failure already printed.
int LogonProfile(const std::string& name, std::unique_ptr<host::CMapiSession>& session,
                 host::ComPtr<IMsgStore>& store);

// The store's IPM subtree, the top of the folders people see.
HRESULT OpenIpmSubtree(IMsgStore* store, host::ComPtr<IMAPIFolder>& subtree);

// The display name of an object of the store by entry identifier, for
// people; empty when it names nothing.
std::string FolderNameOf(IMsgStore* store, const SBinary& entryId);

// One folder of the tree below the IPM subtree as people see it.
struct ListedFolder {
    std::string name, path, cls, mailbox;  // path: levels joined by '/'
    ULONG depth = 0, count = 0, unread = 0;
    uint64_t id = 0;  // the folder's object in the cache
};

// The folders below top, each level sorted by name, every folder followed
// by its own subfolders.
HRESULT ListFolders(IMsgStore* store, IMAPIFolder* top, std::vector<ListedFolder>& folders);
// The same below the store's IPM subtree.
HRESULT ListFolders(IMsgStore* store, std::vector<ListedFolder>& folders);

// The entry of folders whose path is path, compared without case; nullptr
// when there is none.
const ListedFolder* FindFolder(const std::vector<ListedFolder>& folders, const std::string& path);

}  // namespace tsrx::tool
