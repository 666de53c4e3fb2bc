/*
 * Brings the cached folder tree in line with the server's tree sync. SyncFolderTree connects and
 * reads the sync token kept on the IPM subtree. With no token it first empties cached server
 * folders. It then sends TREESYNC and passes the reply rows to ApplyTreeRows. ApplyTreeRows keeps
 * a map from server mailbox identifier to cached folder id, built once from the tree and updated
 * by each create, rename and delete. This lets later rows in one batch find parents made by
 * earlier rows. A failure clears the stored key, so the next run starts from scratch.
 */
#include "mapi/tsrxp32/store/TreeSync.h"

#include <map>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/MsgStore.h"

namespace tsrx {

namespace {

const SPropValue* RowValue(const ImapRow& row, ULONG tag)
{
    // This is a linear search, and the first value with the tag wins.
    for (ULONG i = 0; i < row.count; ++i)
        if (row.props[i].ulPropTag == tag) return &row.props[i];
    return nullptr;
}

std::string RowText(const ImapRow& row, ULONG tag)
{
    const SPropValue* v = RowValue(row, tag);
    // A missing tag and a null string both give an empty string, which callers treat as absent.
    return v && v->Value.lpszA ? v->Value.lpszA : "";
}

// Mailbox identifiers of the store's server folders, by walking the tree.
HRESULT MailboxIds(CMsgStore& store, uint64_t subtree, std::map<std::string, uint64_t>& ids)
{
    std::vector<FolderEntry> folders;
    HRESULT hr = ListFolders(store, subtree, true, folders);
    if (TSRX_FAILED(hr)) return hr;
    // The map is cleared only after the listing succeeds. Folders without a mailbox identifier are
    // skipped, and a duplicated identifier keeps the last folder listed.
    ids.clear();
    for (const FolderEntry& f : folders)
        if (const SPropValue* v = f.props.Find(PR_IMAP_MAILBOX_ID); v && v->Value.lpszA)
            ids[v->Value.lpszA] = f.id;
    return S_OK;
}

// The properties of a create or rename row that a folder keeps; the view
// information comes as Base64 text and is kept as its bytes in view.
std::vector<SPropValue> FolderPropsOf(const ImapRow& row, std::string& view)
{
    std::vector<SPropValue> kept;
    for (ULONG i = 0; i < row.count; ++i) {
        // Each value is copied, so its tag can be rewritten without changing the row.
        SPropValue v = row.props[i];
        // These three tags steer the sync and are not kept as folder properties.
        if (v.ulPropTag == PR_IMAP_SYNC_EVENT || v.ulPropTag == PR_IMAP_LIST_FLAGS ||
            v.ulPropTag == PR_IMAP_SYNC_MORE)
            continue;
        if (v.ulPropTag == PR_DEFAULT_VIEW_ENTRYID_TEXT) {
            // The returned value points into view, so the caller must keep view alive and
            // unchanged while it uses the vector.
            view = Base64Decode(v.Value.lpszA ? v.Value.lpszA : "");
            v.ulPropTag = PR_VIEW_INFO;
            v.Value.bin =
                SBinary{static_cast<ULONG>(view.size()), reinterpret_cast<BYTE*>(view.data())};
        }
        kept.push_back(v);
    }
    return kept;
}

HRESULT ApplyCreateOrRename(CMsgStore& store, uint64_t subtree, const ImapRow& row, bool create,
                            std::map<std::string, uint64_t>& ids)
{
    std::string ident = RowText(row, PR_IMAP_MAILBOX_ID);
    std::string mailbox = RowText(row, PR_IMAP_MAILBOX);
    // A row without an identifier or a mailbox name changes nothing.
    if (ident.empty() || mailbox.empty()) return S_OK;
    std::string parentIdent = RowText(row, PR_IMAP_PARENT_ID);
    auto parentAt = ids.find(parentIdent);
    // A parent identifier that is empty or not in the map places the folder directly under the
    // subtree.
    uint64_t parent = parentIdent.empty() || parentAt == ids.end() ? subtree : parentAt->second;
    std::u16string name = MailboxDisplayName(mailbox);
    std::string view;
    std::vector<SPropValue> props = FolderPropsOf(row, view);
    HRESULT hr = S_OK;
    auto known = ids.find(ident);
    uint64_t folder = 0;
    if (known == ids.end()) {
        // A rename of an unknown identifier is ignored. A create first reuses a folder of the same
        // name under the parent, and only makes a new record when none is found. The created
        // notification is sent in either case.
        if (!create) return S_OK;
        if (!SUCCEEDED(store.FindChildFolder(parent, name, folder)) &&
            TSRX_FAILED(hr = store.CreateFolderRecord(parent, name, mailbox, 0, nullptr, folder)))
            return hr;
        store.Notify(fnevObjectCreated, MAPI_FOLDER, folder, parent, {});
    } else {
        folder = known->second;
        SPropValue shown{};
        // The display name is compared like any other value below, so a rename only writes it when
        // it differs.
        shown.ulPropTag = PR_DISPLAY_NAME_W;
        shown.Value.lpszW = name.data();
        props.push_back(shown);
        uint16_t type = 0;
        uint64_t stored = 0;
        if (TSRX_FAILED(hr = store.Cache().ObjectInfo(folder, type, stored))) return hr;
        // A move below one of its own subfolders would cut the branch off:
        // such a row is passed over.
        bool cycle = false;
        // This walks up from the new parent through each object's parent. Reaching the folder
        // itself means the move would form a cycle. The walk ends at id 0, at a failed lookup, or
        // after 4096 steps. Example: folder 7 has child 9 and the row names 9 as parent; at is 9,
        // then 7, so cycle becomes true and the move is skipped.
        for (uint64_t at = parent, steps = 0; at && !cycle && steps < 4096; ++steps) {
            cycle = at == folder;
            uint16_t t = 0;
            if (!SUCCEEDED(store.Cache().ObjectInfo(at, t, at))) break;
        }
        // The folder moves only when its parent differs. The notification carries the old parent,
        // taken from stored.
        if (stored != parent && !cycle) {
            if (TSRX_FAILED(hr = store.Cache().MoveObject(folder, parent))) return hr;
            store.Notify(fnevObjectMoved, MAPI_FOLDER, folder, parent, {}, folder, stored);
        }
    }
    // Only what changed is written, so an unchanged tree costs no writes.
    PropArray current;
    if (TSRX_FAILED(hr = store.ObjectProps(folder, current))) return hr;
    std::vector<SPropValue> changed;
    for (const SPropValue& v : props) {
        const SPropValue* old = current.Find(v.ulPropTag);
        // A value is written when the folder lacks it or when LPropCompareProp finds it different.
        if (!old || old->ulPropTag != v.ulPropTag ||
            LPropCompareProp(const_cast<SPropValue*>(old), const_cast<SPropValue*>(&v)) != 0)
            changed.push_back(v);
    }
    if (!changed.empty() &&
        TSRX_FAILED(hr = store.SetObjectProps(folder, static_cast<ULONG>(changed.size()),
                                              changed.data(), true)))
        return hr;
    // Recording the folder here lets later rows in the same batch use it as a parent.
    ids[ident] = folder;
    return S_OK;
}

}  // namespace

HRESULT ApplyTreeRows(CMsgStore& store, const ImapRow* rows, ULONG count)
{
    uint64_t subtree = 0;
    HRESULT hr = IpmSubtree(store, subtree);
    if (TSRX_FAILED(hr)) return hr;
    std::map<std::string, uint64_t> ids;
    if (TSRX_FAILED(hr = MailboxIds(store, subtree, ids))) return hr;
    for (ULONG r = 0; r < count; ++r) {
        const ImapRow& row = rows[r];
        // Rows of any other code, and sync rows without an event, are skipped.
        if (row.code != IMAP_SYNC) continue;
        const SPropValue* event = RowValue(row, PR_IMAP_SYNC_EVENT);
        if (!event) continue;
        switch (event->Value.ul) {
        // The server's sync key is kept on the subtree, where SyncFolderTree reads it next time.
        case IMAP_SYNC_KEY: hr = store.SetSyncKey(subtree, RowText(row, PR_IMAP_SYNC_KEY)); break;
        case IMAP_SYNC_CREATE:
        case IMAP_SYNC_RENAME:
            hr = ApplyCreateOrRename(store, subtree, row, event->Value.ul == IMAP_SYNC_CREATE, ids);
            break;
        case IMAP_SYNC_DELETE: {
            auto known = ids.find(RowText(row, PR_IMAP_MAILBOX_ID));
            // A delete of an unknown identifier is ignored.
            if (known == ids.end()) break;
            uint64_t folder = known->second;
            // The folder's subfolders go with it: forget their identifiers.
            std::vector<FolderEntry> gone;
            if (TSRX_FAILED(hr = ListFolders(store, folder, true, gone))) break;
            // Entries for the folder and all of its descendants are erased, so a later row with
            // one of those identifiers is treated as a new folder.
            for (auto it = ids.begin(); it != ids.end();) {
                bool drop = it->second == folder;
                for (const FolderEntry& g : gone)
                    drop = drop || it->second == g.id;
                it = drop ? ids.erase(it) : std::next(it);
            }
            hr = RemoveFolder(store, folder, FolderRemoval::Whole);
            break;
        }
        default: break;
        }
        // The first failure stops the batch; rows applied before it stay applied.
        if (TSRX_FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT SyncFolderTree(CMsgStore& store, ULONG connectFlags)
{
    CImapXP* session = store.Session();
    if (!session) return TSRX_FAIL(MAPI_E_NOT_INITIALIZED, "the store has no session");
    uint64_t subtree = 0;
    HRESULT hr = IpmSubtree(store, subtree);
    if (TSRX_FAILED(hr)) return hr;
    hr = session->Connect(store.SettingsSection(), connectFlags);
    // A Connect result of 1, the value of S_FALSE, is returned as S_FALSE without syncing.
    if (hr == 1) return S_FALSE;
    if (TSRX_FAILED(hr)) return hr;
    PropArray props;
    if (TSRX_FAILED(hr = store.ObjectProps(subtree, props))) return hr;
    const SPropValue* key = props.Find(PR_IMAP_SYNC_KEY);
    std::string token = key && key->Value.lpszA ? key->Value.lpszA : "";
    if (token.empty()) {
        // From scratch: the cached contents of every server folder below the
        // account's top are refilled, except the main store's Inbox.
        std::vector<FolderEntry> folders;
        if (TSRX_FAILED(hr = ListFolders(store, subtree, true, folders))) return hr;
        for (const FolderEntry& f : folders) {
            std::string mailbox = FolderMailbox(f.props);
            // A mailbox name without a slash is skipped. In the main store, a name whose part
            // after the first slash is INBOX is skipped too. Example: in the main store "a/INBOX"
            // keeps its messages, while "a/Sent" is emptied.
            size_t slash = mailbox.find('/');
            if (slash == std::string::npos) continue;
            if (store.IsMainStore() && mailbox.substr(slash + 1) == "INBOX") continue;
            if (TSRX_FAILED(hr = RemoveFolder(store, f.id, FolderRemoval::Messages))) return hr;
        }
    }
    ImapRows* rows = nullptr;
    {
        // The guard covers only the command and its reply; it is released before the rows are
        // applied.
        CImapGuard guard(*session);
        ULONG final = 0;
        // A second store shows another account's tree: the server is told
        // whose.
        std::string account;
        // Only a second store appends the quoted mailbox of its subtree to the command.
        if (!store.IsMainStore()) account = " " + CImapXP::Quote(FolderMailbox(props));
        hr = session->SendCommand("TREESYNC %s%s", CImapXP::Quote(token).c_str(), account.c_str());
        // The reply collects the IMAP_SYNC rows. A final code other than IMAP_OK becomes an
        // extended error carrying the session's error text.
        if (SUCCEEDED(hr)) hr = session->ReadReply(&final, ImapMask(IMAP_SYNC), &rows);
        if (SUCCEEDED(hr) && final != IMAP_OK)
            hr = TSRX_FAIL(MAPI_E_EXTENDED_ERROR, session->ErrorText());
    }
    // owner frees the rows on every path. A null rows pointer is passed on as zero rows.
    host::MapiPtr<ImapRows> owner(rows);
    if (SUCCEEDED(hr))
        hr = ApplyTreeRows(store, rows ? rows->rows : nullptr, rows ? rows->count : 0);
    if (TSRX_FAILED(hr)) {
        // The next run starts from scratch.
        store.SetSyncKey(subtree, "");
        return hr;
    }
    return S_OK;
}

}  // namespace tsrx
