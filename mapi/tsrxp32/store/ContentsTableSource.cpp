/*
 * Supplies the rows of a folder's contents table from the message records cached under that
 * folder. LoadRows lists the folder's message children and passes each through Visit, while
 * ReadRow first checks that a single record is a message of this folder. Visit reads the stored
 * properties, skips messages hidden by their state marks, and appends the computed identifiers
 * before handing the row to the visitor. The appended binaries point into strings local to Visit,
 * so a row is only valid during the visitor call.
 */
#include "mapi/tsrxp32/store/ContentsTableSource.h"

#include <cstring>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapTags.h"
#include "mapi/tsrxp32/store/MessageChanges.h"
#include "mapi/tsrxp32/store/StoreIds.h"

namespace tsrx {

namespace {
// The header's texts are kept wide.
constexpr ULONG kSubjectW = 0x0037001F, kSentRepresentingNameW = 0x0042001F,
                kSenderNameW = 0x0C1A001F;
}  // namespace

// The columns a newly opened table shows; its texts use the wide tags above.
std::vector<ULONG> CContentsTableSource::DefaultColumns()
{
    return {PR_ENTRYID,
            PR_INSTANCE_KEY,
            kSubjectW,
            kSentRepresentingNameW,
            PR_MESSAGE_DELIVERY_TIME,
            PR_MESSAGE_SIZE,
            PR_MESSAGE_FLAGS,
            PR_MESSAGE_CLASS};
}

std::vector<ULONG> CContentsTableSource::AllColumns() const
{
    std::vector<ULONG> columns = DefaultColumns();
    // Adds the other computed values Visit supplies, plus the IMAP UID and flags a record may
    // store.
    for (ULONG tag : {PR_RECORD_KEY, PR_PARENT_ENTRYID, PR_OBJECT_TYPE, PR_STORE_ENTRYID,
                      kSenderNameW, PR_IMAP_UID, PR_IMAP_FLAGS})
        columns.push_back(tag);
    return columns;
}

HRESULT CContentsTableSource::Visit(uint64_t id, const TableRowVisitor& each)
{
    PropArray stored;
    HRESULT hr = store_->Cache().ReadProps(id, stored);
    if (TSRX_FAILED(hr)) return hr;
    // Deleted or moved while offline: gone for the client, kept for replay.
    if (const SPropValue* state = stored.Find(PR_TSRX_MESSAGE_STATE);
        state && HiddenByMarks(state->Value.ul))
        return S_FALSE;
    // The copies share the buffers held by stored, which must outlive the call to each.
    std::vector<SPropValue> values(stored.props.get(), stored.props.get() + stored.count);
    std::string entry = store_->EntryIdOf(id), parent = store_->EntryIdOf(folder_),
                key = ObjectRecordKey(id), storeEntry = store_->StoreEntryId();
    // The SBinary points at the string's own bytes, so entry, parent, key and storeEntry must live
    // until each returns.
    auto binary = [&](ULONG tag, std::string& bytes) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.bin =
            SBinary{static_cast<ULONG>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
        values.push_back(v);
    };
    binary(PR_ENTRYID, entry);
    binary(PR_PARENT_ENTRYID, parent);
    binary(PR_RECORD_KEY, key);
    // Record key and instance key are the same bytes, giving one row per message.
    binary(PR_INSTANCE_KEY, key);
    binary(PR_STORE_ENTRYID, storeEntry);
    SPropValue type{};
    type.ulPropTag = PR_OBJECT_TYPE;
    type.Value.ul = MAPI_MESSAGE;
    values.push_back(type);
    return each(id, values.data(), static_cast<ULONG>(values.size()));
}

HRESULT CContentsTableSource::LoadRows(const SPropTagArray&, const TableRowVisitor& each)
{
    std::vector<uint64_t> ids;
    // Only message records are listed; subfolders are not rows here.
    HRESULT hr = store_->Cache().Children(folder_, kMessageRecordType, ids);
    if (TSRX_FAILED(hr)) return hr;
    for (uint64_t id : ids)
        if (TSRX_FAILED(hr = Visit(id, each))) return hr;
    return S_OK;
}

HRESULT CContentsTableSource::ReadRow(uint64_t id, const SPropTagArray&,
                                      const TableRowVisitor& each)
{
    uint16_t type = 0;
    uint64_t parent = 0;
    HRESULT hr = S_OK;
    // Unreadable info, a record that is no message, another folder's message and a hidden one all
    // read as not found; other Visit failures pass through in hr.
    if (!SUCCEEDED(store_->Cache().ObjectInfo(id, type, parent)) || type != kMessageRecordType ||
        parent != folder_ || (hr = Visit(id, each)) == S_FALSE)
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such message in the folder");
    return hr;
}

}  // namespace tsrx
