/*
 * Keeps a store's folder records in its cache: listing folders level by level, building a folder's
 * full property set from its stored values plus values computed from its place in the tree,
 * turning mailbox names into display names and back, and removing folders. RemoveFolder drops a
 * folder's messages through RemoveMessages first, then its subfolders depth-first, then the record
 * itself. RemoveMessages asks IpmSubtree whether the folder is the IPM subtree before it resets
 * the folder's synchronisation key. Every cache failure is returned at once, and work already done
 * stays done.
 */
#include "mapi/tsrxp32/store/FolderTree.h"

#include <cstring>

#include "core/MailboxName.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "mapi/tsrxp32/store/Watch.h"

namespace tsrx {

// pending works as a queue walked by index, so folders come out level by level. Without recursive,
// nothing is added after the first folder, so only its direct children are read. For example, a
// root with children A and B, where A holds C, gives A, B, C when recursive.
HRESULT ListFolders(CMsgStore& store, uint64_t folder, bool recursive,
                    std::vector<FolderEntry>& out)
{
    // On a failure, out keeps the entries read before it.
    out.clear();
    std::vector<uint64_t> pending = {folder};
    for (size_t next = 0; next < pending.size(); ++next) {
        std::vector<uint64_t> children;
        HRESULT hr = store.Cache().Children(pending[next], kFolderRecordType, children);
        if (TSRX_FAILED(hr)) return hr;
        for (uint64_t child : children) {
            FolderEntry entry;
            entry.id = child;
            if (TSRX_FAILED(hr = store.Cache().ReadProps(child, entry.props))) return hr;
            out.push_back(std::move(entry));
            if (recursive) pending.push_back(child);
        }
    }
    return S_OK;
}

// values is appended to, not cleared. The stored properties come first, then the computed ones.
// All data is allocated on chain, so it lives as long as the caller's buffer.
HRESULT FolderValues(CMsgStore& store, uint64_t id, void* chain, std::vector<SPropValue>& values)
{
    PropArray stored;
    HRESULT hr = store.Cache().ReadProps(id, stored);
    if (TSRX_FAILED(hr)) return hr;
    for (ULONG i = 0; i < stored.count; ++i) {
        SPropValue copy{};
        // PropCopyMore copies each value's pointed-to data into chain, so the result does not
        // point into stored, which is freed on return.
        if (TSRX_FAILED(hr = PropCopyMore(&copy, &stored.props.get()[i], MAPIAllocateMore, chain)))
            return hr;
        values.push_back(copy);
    }
    auto binary = [&](ULONG tag, const std::string& bytes) {
        BYTE* copy = nullptr;
        // The extra byte is not counted in cb, and it gives an empty string a buffer to point at.
        HRESULT result = host::MapiAlloc(bytes.size() + 1, chain, &copy);
        if (TSRX_FAILED(result)) return result;
        std::memcpy(copy, bytes.data(), bytes.size());
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.bin = SBinary{static_cast<ULONG>(bytes.size()), copy};
        values.push_back(v);
        return S_OK;
    };
    auto number = [&](ULONG tag, ULONG value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.ul = value;
        values.push_back(v);
    };
    uint16_t type = 0;
    uint64_t parent = 0;
    if (TSRX_FAILED(hr = store.Cache().ObjectInfo(id, type, parent))) return hr;
    std::vector<uint64_t> children;
    if (TSRX_FAILED(hr = store.Cache().Children(id, kFolderRecordType, children))) return hr;
    // The root is its own parent, as MAPI's root folders are.
    uint64_t shownParent = id == store.RootFolder() || !parent ? id : parent;
    std::string uid(UidBytes(store.Uid()));
    if (TSRX_FAILED(hr = binary(PR_ENTRYID, store.EntryIdOf(id))) ||
        TSRX_FAILED(hr = binary(PR_PARENT_ENTRYID, store.EntryIdOf(shownParent))) ||
        TSRX_FAILED(hr = binary(PR_RECORD_KEY, ObjectRecordKey(id))) ||
        TSRX_FAILED(hr = binary(PR_INSTANCE_KEY, ObjectRecordKey(id))) ||
        TSRX_FAILED(hr = binary(PR_STORE_ENTRYID, store.StoreEntryId())) ||
        TSRX_FAILED(hr = binary(PR_STORE_RECORD_KEY, uid)))
        return hr;
    number(PR_OBJECT_TYPE, MAPI_FOLDER);
    // Only child folders are counted; messages are not.
    number(PR_FOLDER_CHILD_COUNT, static_cast<ULONG>(children.size()));
    SPropValue sub{};
    sub.ulPropTag = PR_SUBFOLDERS;
    sub.Value.b = children.empty() ? FALSE : TRUE;
    values.push_back(sub);
    // Counts the server has not reported yet are zero.
    for (ULONG tag : {PR_CONTENT_COUNT, PR_CONTENT_UNREAD})
        if (!stored.Find(tag)) number(tag, 0);
    return S_OK;
}

std::string FolderMailbox(const PropArray& props)
{
    const SPropValue* v = props.Find(PR_IMAP_MAILBOX);
    // Empty when the property is absent or its string pointer is null.
    return v && v->Value.lpszA ? v->Value.lpszA : "";
}

std::u16string MailboxDisplayName(const std::string& mailbox)
{
    // Only the last level is shown: "Lists/Work" gives "Work", and a name without '/' is taken
    // whole.
    size_t slash = mailbox.rfind('/');
    std::string level = slash == std::string::npos ? mailbox : mailbox.substr(slash + 1);
    std::string utf8;
    // A name the server did not encode well is shown as it came.
    MailboxNameDecode(level, utf8);
    return host::Utf8ToUtf16(utf8);
}

bool EncodeMailboxLevel(const std::u16string& name, std::string& level)
{
    // A round trip that does not give back the same UTF-16 text shows that the conversion lost
    // something.
    std::string utf8 = host::Utf16ToUtf8(name);
    // A lone surrogate has no UTF-8 form: it cannot name a mailbox.
    if (host::Utf8ToUtf16(utf8) != name) return false;
    if (!CImapXP::IsValidMailboxName(utf8)) return false;
    // The name is encoded only after it has passed the session's name check.
    level = MailboxNameEncode(utf8);
    return true;
}

namespace {

// Deletes each cached message of the folder and announces each deletion with the folder as parent.
// It stops at the first failure, leaving earlier deletions in place.
HRESULT RemoveMessages(CMsgStore& store, uint64_t folder)
{
    std::vector<uint64_t> messages;
    HRESULT hr = store.Cache().Children(folder, kMessageRecordType, messages);
    if (TSRX_FAILED(hr)) return hr;
    for (uint64_t message : messages) {
        if (TSRX_FAILED(hr = store.Cache().DeleteObject(message))) return hr;
        store.Notify(fnevObjectDeleted, MAPI_MESSAGE, message, folder, {});
    }
    // A contents key kept after its messages went would make the next
    // synchronisation incremental, and the dropped messages would never
    // come back. The IPM subtree's key is the tree token: it stays.
    uint64_t subtree = 0;
    if (SUCCEEDED(IpmSubtree(store, subtree)) && subtree == folder) return S_OK;
    PropArray props;
    if (TSRX_FAILED(hr = store.Cache().ReadProps(folder, props))) return hr;
    const SPropValue* key = props.Find(PR_IMAP_SYNC_KEY);
    // With no key, a null key or an empty key there is nothing to reset.
    if (!key || !key->Value.lpszA || !*key->Value.lpszA) return S_OK;
    // The two count values keep the zero they were initialised with, so the counts are reset along
    // with the key.
    SPropValue values[3] = {};
    values[0].ulPropTag = PR_IMAP_SYNC_KEY;
    values[0].Value.lpszA = const_cast<char*>("");
    values[1].ulPropTag = PR_CONTENT_COUNT;
    values[2].ulPropTag = PR_CONTENT_UNREAD;
    return store.SetObjectProps(folder, 3, values, true);
}

}  // namespace

HRESULT RemoveFolder(CMsgStore& store, uint64_t id, FolderRemoval mode)
{
    HRESULT hr = RemoveMessages(store, id);
    // In Messages mode the folder and its subfolders stay.
    if (TSRX_FAILED(hr) || mode == FolderRemoval::Messages) return hr;
    std::vector<uint64_t> children;
    if (TSRX_FAILED(hr = store.Cache().Children(id, kFolderRecordType, children))) return hr;
    for (uint64_t child : children)
        if (TSRX_FAILED(hr = RemoveFolder(store, child, mode))) return hr;
    uint16_t type = 0;
    uint64_t parent = 0;
    // The parent is read while the record still exists, for the notification that follows its
    // deletion.
    if (TSRX_FAILED(hr = store.Cache().ObjectInfo(id, type, parent))) return hr;
    if (TSRX_FAILED(hr = store.Cache().DeleteObject(id))) return hr;
    ForgetWatch(store, id);
    // Subscribers hear of the removal; a failing one does not undo it.
    store.Notify(fnevObjectDeleted, MAPI_FOLDER, id, parent, {});
    return S_OK;
}

HRESULT IpmSubtree(CMsgStore& store, uint64_t& id)
{
    PropArray props;
    HRESULT hr = store.Cache().ReadProps(store.Cache().StoreRecord(), props);
    if (TSRX_FAILED(hr)) return hr;
    const SPropValue* entry = props.Find(PR_IPM_SUBTREE_ENTRYID);
    // A missing property, or an entry identifier that does not parse against this store's UID,
    // both count as not found.
    if (!entry || !ParseObjectEntryId(store.Uid(), entry->Value.bin.lpb, entry->Value.bin.cb, id))
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "the store has no IPM subtree");
    return S_OK;
}

}  // namespace tsrx
