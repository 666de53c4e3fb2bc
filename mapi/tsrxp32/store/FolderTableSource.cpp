/*
 * Builds the rows of a folder's hierarchy table from the store cache. LoadRows lists the folders
 * under the table's folder, either its children or its whole subtree. Depth walks parent links to
 * confirm each folder is below the table's folder and to count its level, and VisitFolder hands
 * the folder's values plus PR_DEPTH to the visitor. ReadRow runs the same check and visit for a
 * single id.
 */
#include "mapi/tsrxp32/store/FolderTableSource.h"

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/tsrxp32/session/ImapTags.h"
#include "mapi/tsrxp32/store/FolderTree.h"

namespace tsrx {

// Static, so it needs no table instance. PR_DEPTH is in this list because VisitFolder appends it
// to every row.
std::vector<ULONG> CFolderTableSource::DefaultColumns()
{
    return {PR_DISPLAY_NAME_W, PR_ENTRYID,        PR_INSTANCE_KEY,   PR_DEPTH,
            PR_SUBFOLDERS,     PR_CONTENT_COUNT,  PR_CONTENT_UNREAD, PR_CONTAINER_CLASS,
            PR_FOLDER_TYPE,    PR_PARENT_ENTRYID, PR_RECORD_KEY,     PR_OBJECT_TYPE};
}

// The twelve default tags plus five more, seventeen in all.
std::vector<ULONG> CFolderTableSource::AllColumns() const
{
    std::vector<ULONG> columns = DefaultColumns();
    for (ULONG tag : {PR_COMMENT_W, PR_STORE_ENTRYID, PR_STORE_RECORD_KEY, PR_FOLDER_CHILD_COUNT,
                      PR_IMAP_MAILBOX})
        columns.push_back(tag);
    return columns;
}

// Walks up from id one parent at a time. A direct child meets folder_ on the first step with depth
// 0 and passes in either mode. A grandchild meets it with depth 1, so it passes only when subtree_
// is set. The 4096 cap ends the walk if parent links loop.
bool CFolderTableSource::Depth(uint64_t id, ULONG& depth)
{
    depth = 0;
    for (uint64_t at = id; depth < 4096; ++depth) {
        uint16_t type = 0;
        uint64_t parent = 0;
        // A failed lookup or a zero parent means the chain ended without passing through folder_.
        if (!SUCCEEDED(store_->Cache().ObjectInfo(at, type, parent)) || !parent) return false;
        if (parent == folder_) return subtree_ || depth == 0;
        at = parent;
    }
    return false;
}

namespace {

// owner ties chain to this call, so the row values that point into it must be copied by the
// visitor before it returns.
HRESULT VisitFolder(CMsgStore& store, uint64_t id, ULONG depth, const TableRowVisitor& each)
{
    void* chain = nullptr;
    HRESULT hr = host::MapiAlloc(1, nullptr, &chain);
    if (TSRX_FAILED(hr)) return hr;
    host::MapiPtr<void> owner(chain);
    std::vector<SPropValue> values;
    if (TSRX_FAILED(hr = FolderValues(store, id, chain, values))) return hr;
    SPropValue d{};
    d.ulPropTag = PR_DEPTH;
    d.Value.ul = depth;
    values.push_back(d);
    return each(id, values.data(), static_cast<ULONG>(values.size()));
}

}  // namespace

// The tag set is ignored and every row carries its full value set. Listed folders that Depth
// rejects are skipped, while the first failing visit stops the load and returns its error.
HRESULT CFolderTableSource::LoadRows(const SPropTagArray&, const TableRowVisitor& each)
{
    std::vector<FolderEntry> folders;
    HRESULT hr = ListFolders(*store_.Get(), folder_, subtree_, folders);
    if (TSRX_FAILED(hr)) return hr;
    for (const FolderEntry& f : folders) {
        ULONG depth = 0;
        if (!Depth(f.id, depth)) continue;
        if (TSRX_FAILED(hr = VisitFolder(*store_.Get(), f.id, depth, each))) return hr;
    }
    return S_OK;
}

HRESULT CFolderTableSource::ReadRow(uint64_t id, const SPropTagArray&, const TableRowVisitor& each)
{
    uint16_t type = 0;
    uint64_t parent = 0;
    ULONG depth = 0;
    // An id that is missing, is not a folder record or is not below the table's folder gets
    // MAPI_E_NOT_FOUND.
    if (!SUCCEEDED(store_->Cache().ObjectInfo(id, type, parent)) || type != kFolderRecordType ||
        !Depth(id, depth))
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such folder below the table's folder");
    return VisitFolder(*store_.Get(), id, depth, each);
}

}  // namespace tsrx
