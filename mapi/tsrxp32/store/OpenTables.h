#pragma once
// The tables a client holds open over a folder (its contents, or its
// hierarchy), by folder, so that a change in the cache can move their rows
// and notify their subscribers. The client gets a thin table that leaves
// the list on its last release; the list holds the engine's table behind it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mapi/host/ComBase.h"
#include "mapi/tsrxp32/tables/Table.h"
#include "mapi/tsrxp32/tables/TableSource.h"

namespace tsrx {

class COpenTable;
class CMsgStore;

class COpenTableList {
public:
    // A new table over source, entered in the list under the folder.
    HRESULT Open(CMsgStore* store, uint64_t folder, std::shared_ptr<CTableSource> source,
                 std::vector<ULONG> columns, LPMAPITABLE* table);
    // Every open table of the folder moves the rows of these objects (read
    // again, or gone) and then notifies its subscribers.
    void ObjectsChanged(uint64_t folder, const std::vector<uint64_t>& changed,
                        const std::vector<uint64_t>& deleted);
    size_t OpenCount(uint64_t folder);
    bool Empty();

private:
    friend class COpenTable;
    void Remove(const COpenTable* table);

    std::mutex lock_;  // a leaf: no table is called while it is held
    std::multimap<uint64_t, std::pair<const COpenTable*, host::ComPtr<CTable>>> tables_;
};

}  // namespace tsrx
