#pragma once
// The contents tables a client holds open, by folder, so that a
// synchronisation can move their rows and notify their subscribers. The
// client gets a thin table that leaves the list on its last release; the
// list holds the engine's table behind it.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "mapi/host/ComBase.h"
#include "mapi/tsrxp32/tables/Table.h"

namespace tsrx {

class CContentsTable;
class CMsgStore;

class CContentsTableList {
public:
    // A new table over the folder's cached messages, entered in the list.
    HRESULT Open(CMsgStore* store, uint64_t folder, LPMAPITABLE* table);
    // Every open table of the folder moves the rows of these objects (read
    // again, or gone) and then notifies its subscribers.
    void ObjectsChanged(uint64_t folder, const std::vector<uint64_t>& changed,
                        const std::vector<uint64_t>& deleted);
    size_t OpenCount(uint64_t folder);

private:
    friend class CContentsTable;
    void Remove(const CContentsTable* table);

    std::mutex lock_;  // a leaf: no table is called while it is held
    std::multimap<uint64_t, std::pair<const CContentsTable*, host::ComPtr<CTable>>> tables_;
};

}  // namespace tsrx
