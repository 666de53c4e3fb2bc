/*
 * Logs a named profile on, opens its default store, and reads that store's folder tree for the
 * tool's commands. LogonProfile must run first: it configures the profile's store service and
 * registers the store module before the session logs on, and the other functions take the store it
 * hands back. OpenIpmSubtree finds the top of the visible tree. ListFolders walks down from there
 * depth first, each level sorted by display name, into a flat vector of ListedFolder, and
 * FindFolder matches paths in that vector without case. FolderNameOf and the walk both cast the
 * IMsgStore to CMsgStore to reach the store's UID and its cached records.
 */
#include "tools/tsrx/ProfileLogon.h"

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapTags.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "mapi/tsrxp32/store/StoreService.h"
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

int LogonProfile(const std::string& name, std::unique_ptr<host::CMapiSession>& session,
                 host::ComPtr<IMsgStore>& store)
{
    std::shared_ptr<host::CProfile> profile;
    // Any failure to open is reported as a missing profile, whatever the HRESULT was.
    HRESULT hr = host::CProfile::Open(name, false, profile);
    if (TSRX_FAILED(hr)) return Failure("no profile " + name);
    // The store service is configured and the module registered before Logon, because Logon is
    // what logs the profile's providers on.
    if (TSRX_FAILED(hr = ConfigureStoreService(*profile))) return Failure(ErrorText());
    RegisterStoreModule();
    hr = host::CMapiSession::Logon(profile, 0, session);
    if (TSRX_FAILED(hr)) {
        // The session's own error text is preferred when Logon left a session with one; otherwise
        // the general error text is used.
        std::string text =
            session && !session->LastErrorText().empty() ? session->LastErrorText() : ErrorText();
        // Only a network error gets the hint to check the server and the profile's port.
        if (hr == MAPI_E_NETWORK_ERROR)
            text += "\ncheck that the server runs and the profile's server and port ('tsrx "
                    "profile show " +
                    name + "')";
        return Failure(text);
    }
    if (TSRX_FAILED(hr = session->OpenDefaultStore(store.Out()))) return Failure(ErrorText());
    return kExitOk;
}

HRESULT OpenIpmSubtree(IMsgStore* store, host::ComPtr<IMAPIFolder>& subtree)
{
    LPSPropValue subtreeId = nullptr;
    HRESULT hr = HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &subtreeId);
    if (TSRX_FAILED(hr)) return hr;
    // owner frees the property buffer when the function returns on either path, so subtreeId stays
    // valid through OpenEntry.
    host::MapiPtr<SPropValue> owner(subtreeId);
    ULONG type = 0;
    hr = store->OpenEntry(subtreeId->Value.bin.cb,
                          reinterpret_cast<LPENTRYID>(subtreeId->Value.bin.lpb), nullptr, 0, &type,
                          reinterpret_cast<LPUNKNOWN*>(subtree.Out()));
    TSRX_FAILED(hr);
    return hr;
}

std::string FolderNameOf(IMsgStore* store, const SBinary& entryId)
{
    // The tool links the store: it reads the record directly rather than
    // through a folder object.
    auto* own = static_cast<CMsgStore*>(store);
    uint64_t id = 0;
    // An identifier that does not parse against this store's UID gives an empty name, as does a
    // record that cannot be read.
    if (!ParseObjectEntryId(own->Uid(), entryId.lpb, entryId.cb, id)) return {};
    PropArray props;
    if (!SUCCEEDED(own->ObjectProps(id, props))) return {};
    const SPropValue* name = props.Find(0x3001001F);
    // A missing or null display name also gives an empty string.
    return name && name->Value.lpszW ? host::Utf16ToUtf8(name->Value.lpszW) : std::string();
}

namespace {

constexpr ULONG kDisplayNameW = 0x3001001F;

std::string TextOf(const SPropValue& v)
{
    // Unicode text is converted to UTF-8 and 8-bit text is returned as is; any other type, such as
    // an error value standing in for a missing column, gives empty.
    if (PROP_TYPE(v.ulPropTag) == PT_UNICODE)
        return v.Value.lpszW ? host::Utf16ToUtf8(v.Value.lpszW) : "";
    if (PROP_TYPE(v.ulPropTag) == PT_STRING8) return v.Value.lpszA ? v.Value.lpszA : "";
    return {};
}

// Any type other than PT_LONG gives 0, so a row that lacks a count shows 0.
ULONG LongOf(const SPropValue& v) { return PROP_TYPE(v.ulPropTag) == PT_LONG ? v.Value.ul : 0; }

// Each UTF-16 unit is folded on its own, so 'INBOX' and 'Inbox' fold to the same string.
std::u16string Folded(const std::string& text)
{
    std::u16string wide = host::Utf8ToUtf16(text);
    for (char16_t& c : wide)
        c = host::FoldWide(c);
    return wide;
}

HRESULT Walk(IMsgStore* store, IMAPIFolder* folder, const std::string& path, ULONG depth,
             std::vector<ListedFolder>& out)
{
    if (depth > 64) return S_OK;  // a cycle would be a broken cache; stop rather than loop
    host::ComPtr<IMAPITable> table;
    HRESULT hr = folder->GetHierarchyTable(0, table.Out());
    if (TSRX_FAILED(hr)) return hr;
    // The order of these columns fixes the p[0] to p[5] indexes read below, so changing one means
    // changing the other.
    SizedSPropTagArray<6> columns{6,
                                  {kDisplayNameW, PR_ENTRYID, PR_CONTENT_COUNT, PR_CONTENT_UNREAD,
                                   PR_CONTAINER_CLASS, PR_IMAP_MAILBOX}};
    if (TSRX_FAILED(hr = table->SetColumns(columns.get(), 0))) return hr;
    // The vector zero-fills the buffer, which leaves cCategories and cExpanded at 0, and it owns
    // the memory, so nothing needs freeing.
    std::vector<uint8_t> raw(CbNewSSortOrderSet(1));
    auto* order = reinterpret_cast<SSortOrderSet*>(raw.data());
    order->cSorts = 1;
    order->aSort[0] = {kDisplayNameW, TABLE_SORT_ASCEND};
    if (TSRX_FAILED(hr = table->SortTable(order, 0))) return hr;
    const MAPIUID& uid = static_cast<CMsgStore*>(store)->Uid();
    // Reads 100 rows at a time until QueryRows returns an empty set.
    for (;;) {
        LPSRowSet rows = nullptr;
        if (TSRX_FAILED(hr = table->QueryRows(100, 0, &rows))) return hr;
        ULONG got = rows->cRows;
        // A failed child open or child walk leaves hr failed, which ends this loop; the rows are
        // freed before that error is returned.
        for (ULONG i = 0; i < got && SUCCEEDED(hr); ++i) {
            const SPropValue* p = rows->aRow[i].lpProps;
            ListedFolder entry;
            entry.name = TextOf(p[0]);
            // A top-level folder's path is its bare name, and deeper folders join with '/':
            // 'Launch' under 'Projects' gives 'Projects/Launch'.
            entry.path = path.empty() ? entry.name : path + "/" + entry.name;
            entry.depth = depth;
            entry.count = LongOf(p[2]);
            entry.unread = LongOf(p[3]);
            entry.cls = TextOf(p[4]);
            entry.mailbox = TextOf(p[5]);
            bool hasId = PROP_TYPE(p[1].ulPropTag) == PT_BINARY;
            // A failed parse leaves entry.id at 0.
            if (hasId) ParseObjectEntryId(uid, p[1].Value.bin.lpb, p[1].Value.bin.cb, entry.id);
            // The entry is pushed before its children are walked, so each folder comes before its
            // subfolders in out.
            out.push_back(entry);
            if (!hasId) continue;
            ULONG type = 0;
            host::ComPtr<IMAPIFolder> child;
            hr =
                store->OpenEntry(p[1].Value.bin.cb, reinterpret_cast<LPENTRYID>(p[1].Value.bin.lpb),
                                 nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(child.Out()));
            if (SUCCEEDED(hr)) hr = Walk(store, child.Get(), entry.path, depth + 1, out);
        }
        FreeProws(rows);
        if (TSRX_FAILED(hr)) return hr;
        if (got == 0) return S_OK;
    }
}

}  // namespace

HRESULT ListFolders(IMsgStore* store, IMAPIFolder* top, std::vector<ListedFolder>& folders)
{
    // Clearing first keeps earlier contents out of the result; on failure, folders holds what was
    // found before the error.
    folders.clear();
    return Walk(store, top, "", 0, folders);
}

HRESULT ListFolders(IMsgStore* store, std::vector<ListedFolder>& folders)
{
    host::ComPtr<IMAPIFolder> subtree;
    HRESULT hr = OpenIpmSubtree(store, subtree);
    if (TSRX_FAILED(hr)) return hr;
    return ListFolders(store, subtree.Get(), folders);
}

const ListedFolder* FindFolder(const std::vector<ListedFolder>& folders, const std::string& path)
{
    // The first match in walk order wins, so when two paths fold alike, the one listed earlier is
    // returned.
    std::u16string wanted = Folded(path);
    for (const ListedFolder& folder : folders)
        if (Folded(folder.path) == wanted) return &folder;
    return nullptr;
}

}  // namespace tsrx::tool
