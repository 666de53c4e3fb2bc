#include "mapi/tsrxp32/store/HierarchyChanges.h"

#include <algorithm>

#include "mapi/boundary/MapiTypes.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/OpenTables.h"

namespace tsrx {

namespace {

// The folder and every folder above it: a table of any of them that shows
// its whole subtree shows the folder's children.
void AddChain(CMsgStore& store, uint64_t folder, std::vector<uint64_t>& chain)
{
    for (int steps = 0; folder && steps < 4096; ++steps) {
        if (std::find(chain.begin(), chain.end(), folder) != chain.end()) return;
        chain.push_back(folder);
        uint16_t type = 0;
        uint64_t parent = 0;
        if (!SUCCEEDED(store.Cache().ObjectInfo(folder, type, parent)) || parent == folder) return;
        folder = parent;
    }
}

// A moved folder's subfolders change depth in the tables of the folders
// above it.
void AddSubtree(CMsgStore& store, uint64_t folder, std::vector<uint64_t>& ids)
{
    std::vector<uint64_t> pending{folder};
    for (size_t next = 0; next < pending.size() && next < 65536; ++next) {
        std::vector<uint64_t> children;
        if (!SUCCEEDED(store.Cache().Children(pending[next], kFolderRecordType, children)))
            continue;
        for (uint64_t child : children)
            if (std::find(pending.begin(), pending.end(), child) == pending.end())
                pending.push_back(child);
    }
    ids.insert(ids.end(), pending.begin() + 1, pending.end());
}

}  // namespace

void CHierarchyChanges::Add(CMsgStore& store, ULONG event, uint64_t id, uint64_t parent,
                            uint64_t oldParent)
{
    Change change;
    AddChain(store, parent, change.tables);
    switch (event) {
    case fnevObjectCreated:
        // The parent's row tells that it has subfolders now.
        change.changed = {id, parent};
        break;
    case fnevObjectDeleted:
        change.deleted = {id};
        change.changed = {parent};
        break;
    case fnevObjectMoved:
        AddChain(store, oldParent, change.tables);
        change.changed = {id, parent, oldParent};
        AddSubtree(store, id, change.changed);
        break;
    default: change.changed = {id}; break;
    }
    std::lock_guard<std::mutex> guard(lock_);
    pending_.push_back(std::move(change));
}

void CHierarchyChanges::Deliver(CMsgStore& store)
{
    std::vector<Change> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        taken.swap(pending_);
    }
    for (const Change& change : taken)
        for (uint64_t folder : change.tables)
            store.HierarchyTables().ObjectsChanged(folder, change.changed, change.deleted);
}

}  // namespace tsrx
