#pragma once
// Logs a profile on as the mail client would: its store service is added
// when the profile was made by `tsrx profile create`, then the MAPI session
// logs its providers on.
#include <memory>
#include <string>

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

}  // namespace tsrx::tool
