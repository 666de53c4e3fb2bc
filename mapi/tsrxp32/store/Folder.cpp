/*
 * Implements a folder of the store over its record in the local cache. Changes that concern a
 * server mailbox are sent as commands through the store's session before the cache record is
 * updated. Property reads build a bag from FolderValues. SetProps drops computed tags, sends
 * class, post and view settings or a rename to the server, and then writes the rest to the record.
 * Creating, moving and deleting subfolders check the cached tree, connect, end the watch on the
 * affected subtree, drop any selected mailbox and issue CREATE, RENAME or DELETE. Message
 * operations go to helper functions or the support object, and tables are entered in the store's
 * lists so they follow synchronisation.
 */
#include "mapi/tsrxp32/store/Folder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/host/PropBag.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/ContentsTableSource.h"
#include "mapi/tsrxp32/store/FolderTableSource.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/MessageChanges.h"
#include "mapi/tsrxp32/store/OpenTables.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "mapi/tsrxp32/store/TreeSync.h"
#include "mapi/tsrxp32/store/Watch.h"
#include "mapi/tsrxp32/tables/Table.h"

namespace tsrx {

namespace {

// Folders that live in the cache only, never on the server.
bool IsReservedLocalName(const std::u16string& name)
{
    // Compared exactly, spacing included; a match keeps a new folder in the cache only, even under
    // a server folder.
    return name == u"salesforce.com   " || name == u"~MAPISP(Internal)";
}

// A null value or null string reads as empty.
std::string Text(const SPropValue* v) { return v && v->Value.lpszA ? v->Value.lpszA : ""; }

// A name as the caller passed it: wide with MAPI_UNICODE, else ANSI.
std::u16string NameArgument(const void* name, ULONG flags)
{
    // A null name gives an empty string, which CreateFolder rejects and CopyFolder replaces with
    // the source's own display name.
    if (!name) return {};
    if (flags & MAPI_UNICODE) return static_cast<const char16_t*>(name);
    return host::AnsiToWide(static_cast<const char*>(name));
}

// Connects the store's session for a change that must reach the server.
HRESULT ConnectForChange(CMsgStore& store, CImapXP*& session)
{
    session = store.Session();
    // The session may be absent; then nothing can reach the server.
    if (!session) return TSRX_FAIL(MAPI_E_NETWORK_ERROR, "the store has no session");
    HRESULT hr = session->Connect(store.SettingsSection(), 0);
    // A result of 1 (S_FALSE) means the store works offline, which a server change cannot use, so
    // it becomes a network error.
    if (hr == 1) return TSRX_FAIL(MAPI_E_NETWORK_ERROR, "the store is offline");
    // Other success codes are folded into S_OK.
    return TSRX_FAILED(hr) ? hr : S_OK;
}

// One command and its reply; a refusal becomes the session's error. rows,
// when given, receives the untagged rows of the codes in mask.
HRESULT Command(CImapXP& session, const std::string& line, ULONG mask = 0,
                host::MapiPtr<ImapRows>* rows = nullptr)
{
    // The guard is held from sending the command to reading its reply.
    CImapGuard guard(session);
    HRESULT hr = session.SendCommand("%s", line.c_str());
    if (TSRX_FAILED(hr)) return hr;
    ULONG final = 0;
    ImapRows* got = nullptr;
    if (TSRX_FAILED(hr = session.ReadReply(&final, mask, &got))) return hr;
    // The rows are owned from here, so they are freed on every return, including a refusal.
    host::MapiPtr<ImapRows> owner(got);
    if (final != IMAP_OK) return TSRX_FAIL(MAPI_E_EXTENDED_ERROR, session.ErrorText());
    // Rows are handed over only when the reply is OK.
    if (rows) *rows = std::move(owner);
    return S_OK;
}

std::string Q(const std::string& text) { return CImapXP::Quote(text); }

}  // namespace

HRESULT OpenStoreObject(CMsgStore* store, uint64_t id, uint16_t type, LPCIID iid, ULONG flags,
                        LPUNKNOWN* object)
{
    // Only folder records open here; messages are refused.
    if (type != kFolderRecordType)
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "messages cannot be opened yet");
    CFolder* folder = nullptr;
    HRESULT hr = CFolder::Create(store, id, flags, &folder);
    if (TSRX_FAILED(hr)) return hr;
    // owner drops the reference Create handed back, after QueryInterface has given the caller its
    // own.
    host::ComPtr<CFolder> owner = host::ComPtr<CFolder>::Attach(folder);
    // A null interface asks for IMAPIFolder.
    return folder->QueryInterface(iid ? *iid : IID_IMAPIFolder, reinterpret_cast<void**>(object));
}

HRESULT CFolder::Create(CMsgStore* store, uint64_t id, ULONG flags, CFolder** folder)
{
    if (!store || !folder) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *folder = new (std::nothrow) CFolder(store, id, flags);
    if (!*folder) return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
    return S_OK;
}

CFolder::CFolder(CMsgStore* store, uint64_t id, ULONG flags)
    : store_(store, true), id_(id), flags_(flags)
{
}

HRESULT CFolder::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError)
{
    // Errors are described by the store.
    return store_->GetLastError(hResult, ulFlags, lppMAPIError);
}

// SetProps writes to the server and the cache at once, so nothing is left to save.
HRESULT CFolder::SaveChanges(ULONG) { return S_OK; }

HRESULT CFolder::Values(void*& chain, std::vector<SPropValue>& values)
{
    // A one-byte root buffer is passed to FolderValues as chain. On failure it is freed and reset,
    // so the caller owns nothing.
    HRESULT hr = host::MapiAlloc(1, nullptr, &chain);
    if (TSRX_FAILED(hr)) return hr;
    if (TSRX_FAILED(hr = FolderValues(*store_.Get(), id_, chain, values))) {
        MAPIFreeBuffer(chain);
        chain = nullptr;
    }
    return hr;
}

HRESULT CFolder::ValuesBag(host::CPropBag& bag)
{
    void* chain = nullptr;
    std::vector<SPropValue> values;
    HRESULT hr = Values(chain, values);
    if (TSRX_FAILED(hr)) return hr;
    // The chain is freed on every return from here; the values are put into the bag while it still
    // lives.
    host::MapiPtr<void> owner(chain);
    for (const SPropValue& v : values)
        if (TSRX_FAILED(hr = bag.Put(v))) return hr;
    return S_OK;
}

HRESULT CFolder::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                          LPSPropValue* lppPropArray)
{
    if (!lpcValues || !lppPropArray)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    host::CPropBag bag;
    // Each call rebuilds the whole bag from the cache; the bag then answers only the asked tags.
    HRESULT hr = ValuesBag(bag);
    if (TSRX_FAILED(hr)) return hr;
    return bag.GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
}

HRESULT CFolder::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray)
{
    if (!lppPropTagArray) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    host::CPropBag bag;
    HRESULT hr = ValuesBag(bag);
    if (TSRX_FAILED(hr)) return hr;
    return bag.GetPropList(ulFlags, lppPropTagArray);
}

HRESULT CFolder::OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN* lppUnk)
{
    // The output is cleared before the call fails.
    if (lppUnk) *lppUnk = nullptr;
    return TSRX_FAIL(MAPI_E_NO_SUPPORT, "folders have no property objects");
}

HRESULT CFolder::Rename(const std::string& mailbox, const std::u16string& name)
{
    uint16_t type = 0;
    uint64_t parent = 0;
    // The parent is needed to look for a sibling that already has the new name.
    HRESULT hr = store_->Cache().ObjectInfo(id_, type, parent);
    if (TSRX_FAILED(hr)) return hr;
    uint64_t taken = 0;
    // Finding this folder itself is no collision.
    if (SUCCEEDED(store_->FindChildFolder(parent, name, taken)) && taken != id_)
        return TSRX_FAIL(MAPI_E_COLLISION, "a folder of that name exists");
    PropArray parentProps;
    if (TSRX_FAILED(hr = store_->ObjectProps(parent, parentProps))) return hr;
    std::string level, parentMailbox = FolderMailbox(parentProps);
    // A parent without a mailbox, or a name that cannot be encoded as a mailbox level, is refused
    // before any server contact.
    if (parentMailbox.empty() || !EncodeMailboxLevel(name, level))
        return TSRX_FAIL(MAPI_E_BAD_VALUE, "the name cannot be a mailbox name");
    // For parent mailbox P and encoded level L the new name is P/L.
    std::string renamed = parentMailbox + "/" + level;
    // When the name is unchanged, no command is sent.
    if (renamed == mailbox) return S_OK;
    CImapXP* session = nullptr;
    if (TSRX_FAILED(hr = ConnectForChange(*store_.Get(), session))) return hr;
    // A selected mailbox under the old name is dropped, under the session's guard, before the name
    // goes away.
    if (session->HasSelectedMailbox() && session->SelectedMailbox() == mailbox) {
        CImapGuard guard(*session);
        session->UnselectMailbox(FALSE);
    }
    // The server's reports name mailboxes: those under the old name end.
    if (TSRX_FAILED(hr = WatchOffTree(*store_.Get(), id_))) return hr;
    // The cache is only touched once the server has renamed the mailbox; a refusal leaves every
    // record as it was.
    if (TSRX_FAILED(hr = Command(*session, "RENAME " + Q(mailbox) + " " + Q(renamed)))) return hr;
    // The subfolders' names carry the old name as their prefix.
    std::vector<FolderEntry> below;
    if (TSRX_FAILED(hr = ListFolders(*store_.Get(), id_, true, below))) return hr;
    // The folder itself is added with empty props, since its old name is the mailbox argument.
    below.push_back({id_, {}});
    for (const FolderEntry& f : below) {
        std::string old = f.id == id_ ? mailbox : FolderMailbox(f.props);
        if (old.compare(0, mailbox.size(), mailbox) != 0) continue;
        // Example: renaming A/B to A/C turns a subfolder's A/B/x into A/C/x.
        std::string now = renamed + old.substr(mailbox.size());
        SPropValue v{};
        v.ulPropTag = PR_IMAP_MAILBOX;
        v.Value.lpszA = now.data();
        if (TSRX_FAILED(hr = store_->SetObjectProps(f.id, 1, &v, f.id != id_))) return hr;
    }
    return S_OK;
}

HRESULT CFolder::ServerSetProps(const std::string& mailbox, ULONG count, const SPropValue* props)
{
    CImapXP* session = nullptr;
    HRESULT hr = S_OK;
    // The session connects on first need, so a call with no server properties never connects.
    auto connected = [&] { return session ? S_OK : ConnectForChange(*store_.Get(), session); };
    // Sends one key and value for the mailbox; hr keeps a connection failure.
    auto info = [&](const char* key, const std::string& value) {
        if (TSRX_FAILED(hr = connected())) return hr;
        return Command(*session,
                       "UPDATEMAILBOXINFO " + Q(mailbox) + " ((" + key + " " + Q(value) + "))");
    };
    for (ULONG i = 0; i < count; ++i) {
        const SPropValue& v = props[i];
        switch (v.ulPropTag) {
        case PR_CONTAINER_CLASS: {
            std::string cls = Text(&v);
            std::string lower = cls;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Compared in lower case. IPF.Note, IPF.Imap and an empty class become Default, while
            // IPF.Contact is sent as given.
            if (lower.empty() || lower == "ipf.note" || lower == "ipf.imap") cls = "Default";
            if (TSRX_FAILED(hr = connected()) ||
                TSRX_FAILED(hr = Command(*session, "SETCLASS " + Q(mailbox) + " " + Q(cls))))
                return hr;
            break;
        }
        case PR_DEFAULT_POST_MSGCLASS: {
            std::string cls = Text(&v);
            // Only the exact text IPM.Note becomes Default.
            if (cls == "IPM.Note") cls = "Default";
            if (TSRX_FAILED(hr = info("X-Post-Class", cls))) return hr;
            break;
        }
        case PR_DEFAULT_POST_DISPLAY_NAME:
            if (TSRX_FAILED(hr = info("X-Post-Desc", Text(&v)))) return hr;
            break;
        case PR_VIEW_INFO: {
            std::string encoded = Base64Encode(
                std::string_view(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb));
            // Base64 of n bytes is 4·ceil(n/3) characters: 195 bytes give 260 and pass, 196 give
            // 264 and fail. Properties earlier in the array have already been sent.
            if (encoded.size() > 260)
                return TSRX_FAIL(MAPI_E_BAD_VALUE, "the view information is too long");
            if (TSRX_FAILED(hr = info("X-View-Info", encoded))) return hr;
            break;
        }
        case PR_DISPLAY_NAME:
        case PR_DISPLAY_NAME_W: {
            // The wide name is taken as is; the ANSI one is widened before the rename.
            std::u16string name = v.ulPropTag == PR_DISPLAY_NAME_W
                                      ? std::u16string(v.Value.lpszW ? v.Value.lpszW : u"")
                                      : host::AnsiToWide(Text(&v));
            if (TSRX_FAILED(hr = Rename(mailbox, name))) return hr;
            break;
        }
        // Other tags concern the cache only.
        default: break;
        }
    }
    return S_OK;
}

HRESULT CFolder::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems)
{
    // A null array is accepted only with a zero count.
    if (cValues && !lpPropArray) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    if (lppProblems) *lppProblems = nullptr;
    std::vector<SPropValue> kept;
    std::vector<SPropProblem> problems;
    static const ULONG computed[] = {PR_ENTRYID,      PR_PARENT_ENTRYID,     PR_RECORD_KEY,
                                     PR_INSTANCE_KEY, PR_STORE_ENTRYID,      PR_STORE_RECORD_KEY,
                                     PR_OBJECT_TYPE,  PR_FOLDER_CHILD_COUNT, PR_SUBFOLDERS};
    for (ULONG i = 0; i < cValues; ++i) {
        ULONG type = PROP_TYPE(lpPropArray[i].ulPropTag);
        // Error and object values are skipped without a problem entry.
        if (type == PT_ERROR || type == PT_OBJECT) continue;
        bool readOnly = false;
        for (ULONG tag : computed)
            readOnly = readOnly || PROP_ID(tag) == PROP_ID(lpPropArray[i].ulPropTag);
        if (readOnly) {
            // Reported as computed, while the rest of the array is still written.
            problems.push_back(SPropProblem{i, lpPropArray[i].ulPropTag, MAPI_E_COMPUTED});
            continue;
        }
        kept.push_back(lpPropArray[i]);
    }
    PropArray current;
    HRESULT hr = store_->ObjectProps(id_, current);
    if (TSRX_FAILED(hr)) return hr;
    std::string mailbox = FolderMailbox(current);
    // The server goes first and only for a folder with a mailbox; if it fails, nothing is written
    // to the cache.
    if (!mailbox.empty() &&
        TSRX_FAILED(hr = ServerSetProps(mailbox, static_cast<ULONG>(kept.size()), kept.data())))
        return hr;
    // A wide name replaces the narrow one, and the other way round: the
    // record keeps one display name.
    std::vector<std::u16string> wide;
    // Reserved so that later emplace_back calls cannot move strings whose data pointers are
    // already in kept.
    wide.reserve(kept.size());
    for (SPropValue& v : kept)
        if (v.ulPropTag == PR_DISPLAY_NAME) {
            v.ulPropTag = PR_DISPLAY_NAME_W;
            v.Value.lpszW = wide.emplace_back(host::AnsiToWide(Text(&v))).data();
        }
    if (!kept.empty() && TSRX_FAILED(hr = store_->SetObjectProps(
                                         id_, static_cast<ULONG>(kept.size()), kept.data(), true)))
        return hr;
    // Problems are returned only when the caller gave somewhere to put them, and only when there
    // are some.
    if (lppProblems && !problems.empty()) return host::MakeProblems(problems, lppProblems);
    return S_OK;
}

HRESULT CFolder::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems)
{
    if (!lpPropTagArray) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    if (lppProblems) *lppProblems = nullptr;
    // Removal touches the cache record only; nothing is sent to the server.
    return store_->Cache().RemoveProps(id_, *lpPropTagArray);
}

HRESULT CFolder::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                        ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                        LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems)
{
    if (!store_->Support()) return TSRX_FAIL(MAPI_E_NO_SUPPORT, "the store has no support object");
    // Copying is left to the support object's general implementation.
    return store_->Support()->DoCopyTo(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this),
                                       ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam,
                                       lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems);
}

HRESULT CFolder::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                           LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                           ULONG ulFlags, LPSPropProblemArray* lppProblems)
{
    if (!store_->Support()) return TSRX_FAIL(MAPI_E_NO_SUPPORT, "the store has no support object");
    return store_->Support()->DoCopyProps(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this),
                                          lpIncludeProps, ulUIParam, lpProgress, lpInterface,
                                          lpDestObj, ulFlags, lppProblems);
}

HRESULT CFolder::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                 ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames)
{
    // Named property mapping is kept by the store for all its objects.
    return store_->GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames,
                                   lpppPropNames);
}

HRESULT CFolder::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                 LPSPropTagArray* lppPropTags)
{
    return store_->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
}

HRESULT CFolder::GetContentsTable(ULONG, LPMAPITABLE* lppTable)
{
    if (!lppTable) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppTable = nullptr;
    // The new table is entered in the store's list, so synchronisation can move its rows and
    // notify subscribers.
    HRESULT hr = store_->ContentsTables().Open(
        store_.Get(), id_, std::make_shared<CContentsTableSource>(store_.Get(), id_),
        CContentsTableSource::DefaultColumns(), lppTable);
    if (TSRX_FAILED(hr)) return hr;
    // Watched from here on, so that the table follows the server. Asked
    // before any row loads: a load holds the table's lock, which a
    // synchronisation takes after the session's. A folder that cannot be
    // watched still shows its cached messages.
    (void)WatchOn(*store_.Get(), id_);
    return S_OK;
}

HRESULT CFolder::GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable)
{
    if (!lppTable) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppTable = nullptr;
    // Kept in the store's list, so that the table follows the tree.
    return store_->HierarchyTables().Open(
        store_.Get(), id_,
        std::make_shared<CFolderTableSource>(store_.Get(), id_, (ulFlags & CONVENIENT_DEPTH) != 0),
        CFolderTableSource::DefaultColumns(), lppTable);
}

HRESULT CFolder::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                           ULONG* lpulObjType, LPUNKNOWN* lppUnk)
{
    // No identifier opens this folder itself.
    if (!cbEntryID) {
        // The folder's own entry id goes through the store, the same path as any other open.
        std::string self = store_->EntryIdOf(id_);
        return store_->OpenEntry(static_cast<ULONG>(self.size()),
                                 reinterpret_cast<LPENTRYID>(self.data()), lpInterface, ulFlags,
                                 lpulObjType, lppUnk);
    }
    return store_->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
}

HRESULT CFolder::SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG)
{
    return TSRX_FAIL(MAPI_E_NO_SUPPORT, "folders of this store are no search folders");
}

HRESULT CFolder::GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*)
{
    return TSRX_FAIL(MAPI_E_NO_SUPPORT, "folders of this store are no search folders");
}

HRESULT CFolder::CreateMessage(LPCIID, ULONG, LPMESSAGE* lppMessage)
{
    if (lppMessage) *lppMessage = nullptr;
    return TSRX_FAIL(MAPI_E_NO_SUPPORT, "messages are made by the message code");
}

HRESULT CFolder::CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder,
                              ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags)
{
    if (!lpMsgList || !lpDestFolder)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // A destination that is not one of these folder objects yields null here.
    auto* target = dynamic_cast<CFolder*>(static_cast<IMAPIFolder*>(lpDestFolder));
    // To another store, or a folder that is not ours: message by message
    // through the support object.
    if (!target || target->store_.Get() != store_.Get())
        return store_->Support()->CopyMessages(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this),
                                               lpMsgList, lpInterface, lpDestFolder, ulUIParam,
                                               lpProgress, ulFlags);
    // MESSAGE_MOVE chooses a move over a copy.
    return CopyFolderMessages(*store_.Get(), id_, lpMsgList, target->id_,
                              (ulFlags & MESSAGE_MOVE) != 0);
}

HRESULT CFolder::DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR, LPMAPIPROGRESS, ULONG)
{
    // Progress and flags are not used.
    return DeleteFolderMessages(*store_.Get(), id_, lpMsgList);
}

HRESULT CFolder::CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment,
                              LPCIID lpInterface, ULONG ulFlags, LPMAPIFOLDER* lppFolder)
{
    if (!lppFolder || !lpszFolderName)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppFolder = nullptr;
    // Name and comment are both read by the MAPI_UNICODE flag.
    std::u16string name = NameArgument(lpszFolderName, ulFlags);
    std::u16string comment = NameArgument(lpszFolderComment, ulFlags);
    if (name.empty()) return TSRX_FAIL(MAPI_E_BAD_VALUE, "a folder needs a name");
    PropArray parentProps;
    HRESULT hr = store_->ObjectProps(id_, parentProps);
    if (TSRX_FAILED(hr)) return hr;
    std::string parentMailbox = FolderMailbox(parentProps);
    // A subfolder of a local folder, or one with a reserved name, stays in the cache only.
    bool onServer = !parentMailbox.empty() && !IsReservedLocalName(name);
    std::string level;
    if (onServer && !EncodeMailboxLevel(name, level))
        return TSRX_FAIL(MAPI_E_BAD_VALUE, "the name cannot be a mailbox name");
    // Opens for modification and writes straight into the caller's output.
    auto open = [&](uint64_t folder) {
        ULONG type = 0;
        std::string entry = store_->EntryIdOf(folder);
        return store_->OpenEntry(static_cast<ULONG>(entry.size()),
                                 reinterpret_cast<LPENTRYID>(entry.data()),
                                 lpInterface ? lpInterface : &IID_IMAPIFolder, MAPI_MODIFY, &type,
                                 reinterpret_cast<LPUNKNOWN*>(lppFolder));
    };
    uint64_t existing = 0;
    // A duplicate is found in the cache before any server contact. With OPEN_IF_EXISTS the
    // existing folder is opened instead of failing.
    if (SUCCEEDED(store_->FindChildFolder(id_, name, existing))) {
        if (ulFlags & OPEN_IF_EXISTS) return open(existing);
        return TSRX_FAIL(MAPI_E_COLLISION, "a folder of that name exists");
    }
    std::vector<SPropValue> extra;
    std::string mailbox;
    host::MapiPtr<ImapRows> listed;
    if (onServer) {
        mailbox = parentMailbox + "/" + level;
        CImapXP* session = nullptr;
        if (TSRX_FAILED(hr = ConnectForChange(*store_.Get(), session)) ||
            TSRX_FAILED(hr = Command(*session, "LIST (MESSAGES UNSEEN CLASS X-) \"\" " + Q(mailbox),
                                     ImapMask(IMAP_LIST), &listed)))
            return hr;
        // An existing mailbox is adopted rather than created, and its counts, class and post
        // settings go into the new record.
        if (!listed || listed->count == 0) {
            // Only a generic folder is made on the server; refused before
            // the mailbox exists, so nothing is left behind.
            if (ulFolderType != FOLDER_GENERIC_TYPE)
                return TSRX_FAIL(E_ACCESSDENIED, "only generic folders are made on the server");
            if (TSRX_FAILED(hr = Command(*session, "CREATE " + Q(mailbox)))) return hr;
        } else {
            const ImapRow& row = listed->rows[0];
            for (ULONG i = 0; i < row.count; ++i)
                switch (row.props[i].ulPropTag) {
                case PR_CONTENT_COUNT:
                case PR_CONTENT_UNREAD:
                case PR_CONTAINER_CLASS:
                case PR_DEFAULT_POST_MSGCLASS:
                case PR_DEFAULT_POST_DISPLAY_NAME: extra.push_back(row.props[i]); break;
                default: break;
                }
        }
        // The parent's mailbox id becomes the new folder's parent id.
        if (const SPropValue* parentId = parentProps.Find(PR_IMAP_MAILBOX_ID)) {
            SPropValue v = *parentId;
            v.ulPropTag = PR_IMAP_PARENT_ID;
            extra.push_back(v);
        }
    }
    if (!comment.empty()) {
        SPropValue v{};
        v.ulPropTag = PR_COMMENT_W;
        // comment lives until the function ends, so the pointer stays valid through
        // CreateFolderRecord.
        v.Value.lpszW = comment.data();
        extra.push_back(v);
    }
    uint64_t folder = 0;
    // A local folder is recorded with an empty mailbox.
    if (TSRX_FAILED(hr = store_->CreateFolderRecord(id_, name, mailbox,
                                                    static_cast<ULONG>(extra.size()), extra.data(),
                                                    folder)))
        return hr;
    // The notification is sent once the record exists, so a later open failure still leaves the
    // folder created.
    store_->Notify(fnevObjectCreated, MAPI_FOLDER, folder, id_, {});
    return open(folder);
}

HRESULT CFolder::CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                            LPVOID lpDestFolder, LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam,
                            LPMAPIPROGRESS lpProgress, ULONG ulFlags)
{
    if (!lpDestFolder) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    uint64_t source = 0;
    // The entry id must belong to this store.
    if (!ParseObjectEntryId(store_->Uid(), lpEntryID, cbEntryID, source))
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "not an entry identifier of this store");
    auto* target = dynamic_cast<CFolder*>(static_cast<IMAPIFolder*>(lpDestFolder));
    // Any destination outside this store is refused, for a plain copy as well as a move.
    if (!target || target->store_.Get() != store_.Get())
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "folders are moved within one store only");
    uint16_t type = 0;
    uint64_t parent = 0;
    HRESULT hr = store_->Cache().ObjectInfo(source, type, parent);
    // A missing record, one that is no folder, or one that is not a direct child all read as not
    // found; other failures pass on below.
    if (hr == MAPI_E_NOT_FOUND || (SUCCEEDED(hr) && (type != kFolderRecordType || parent != id_)))
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such subfolder");
    if (TSRX_FAILED(hr)) return hr;
    // Into itself or below itself the folder would hang in the air.
    for (uint64_t at = target->id_; at;) {
        if (at == source) return TSRX_FAIL(MAPI_E_FOLDER_CYCLE, LoadText(22));
        uint16_t atType = 0;
        uint64_t up = 0;
        if (!SUCCEEDED(store_->Cache().ObjectInfo(at, atType, up)) || up == at) break;
        at = up;
    }
    PropArray props, targetProps;
    if (TSRX_FAILED(hr = store_->ObjectProps(source, props)) ||
        TSRX_FAILED(hr = store_->ObjectProps(target->id_, targetProps)))
        return hr;
    std::u16string name = NameArgument(lpszNewFolderName, ulFlags);
    // Without a new name, the source keeps its wide display name.
    if (name.empty()) {
        const SPropValue* display = props.Find(PR_DISPLAY_NAME_W);
        name = display && display->Value.lpszW ? display->Value.lpszW : u"";
    }
    const std::string mailbox = FolderMailbox(props), targetMailbox = FolderMailbox(targetProps);
    std::string level;
    // The target mailbox and the encoded name are checked before the copy branch, so a copy needs
    // them too.
    if (targetMailbox.empty() || !EncodeMailboxLevel(name, level))
        return TSRX_FAIL(MAPI_E_BAD_VALUE, "the name cannot be a mailbox name");
    const std::string moved = targetMailbox + "/" + level;
    if (!(ulFlags & FOLDER_MOVE)) {
        // A copy is made folder by folder and message by message.
        return store_->Support()->CopyFolder(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this),
                                             cbEntryID, lpEntryID, lpInterface, lpDestFolder,
                                             lpszNewFolderName, ulUIParam, lpProgress, ulFlags);
    }
    // A local folder is refused for a move.
    if (mailbox.empty()) return TSRX_FAIL(MAPI_E_NOT_FOUND, "only server folders are moved");
    CImapXP* session = nullptr;
    if (TSRX_FAILED(hr = ConnectForChange(*store_.Get(), session))) return hr;
    host::MapiPtr<ImapRows> status;
    // A successful STATUS means a mailbox already has the new name; any failure is taken as the
    // name being free.
    if (SUCCEEDED(Command(*session, "STATUS " + Q(moved) + " (MESSAGES)", ImapMask(IMAP_STATUS),
                          &status)))
        return TSRX_FAIL(MAPI_E_COLLISION, "a folder of that name exists");
    if (TSRX_FAILED(hr = WatchOffTree(*store_.Get(), source))) return hr;
    // Any selected mailbox is dropped, not only the moved one.
    if (session->HasSelectedMailbox()) {
        CImapGuard guard(*session);
        session->UnselectMailbox(FALSE);
    }
    if (TSRX_FAILED(hr = Command(*session, "RENAME " + Q(mailbox) + " " + Q(moved)))) return hr;
    (void)Command(*session, "UNSUBSCRIBE " + Q(mailbox));
    // The server's rename events move the folder, with its subfolders and
    // cached messages, in the cache.
    return SyncFolderTree(*store_.Get(), 0);
}

HRESULT CFolder::DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR, LPMAPIPROGRESS,
                              ULONG ulFlags)
{
    uint64_t folder = 0;
    if (!ParseObjectEntryId(store_->Uid(), lpEntryID, cbEntryID, folder))
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "not an entry identifier of this store");
    uint16_t type = 0;
    uint64_t parent = 0;
    HRESULT hr = store_->Cache().ObjectInfo(folder, type, parent);
    // A missing record, one that is no folder, or one that is not a direct child all read as not
    // found.
    if (hr == MAPI_E_NOT_FOUND || (SUCCEEDED(hr) && (type != kFolderRecordType || parent != id_)))
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such subfolder");
    if (TSRX_FAILED(hr)) return hr;
    std::vector<uint64_t> children;
    if (TSRX_FAILED(hr = store_->Cache().Children(folder, kFolderRecordType, children))) return hr;
    // Only cached subfolders are counted; having any requires DEL_FOLDERS.
    if (!children.empty() && !(ulFlags & DEL_FOLDERS))
        return TSRX_FAIL(MAPI_E_HAS_FOLDERS, "the folder has subfolders");
    PropArray props;
    if (TSRX_FAILED(hr = store_->ObjectProps(folder, props))) return hr;
    std::string mailbox = FolderMailbox(props);
    if (!mailbox.empty()) {
        CImapXP* session = nullptr;
        if (TSRX_FAILED(hr = ConnectForChange(*store_.Get(), session))) return hr;
        if (session->HasSelectedMailbox()) {
            CImapGuard guard(*session);
            session->UnselectMailbox(FALSE);
        }
        if (TSRX_FAILED(hr = WatchOffTree(*store_.Get(), folder))) return hr;
        // The folder's own name sorts before its children's, which all
        // start with it and a slash.
        std::vector<std::string> names{mailbox};
        if (ulFlags & DEL_FOLDERS) {
            host::MapiPtr<ImapRows> listed;
            // With DEL_FOLDERS, the server lists every mailbox below this one, and their names are
            // added.
            if (TSRX_FAILED(hr = Command(*session, "LIST " + Q(mailbox + "/") + " *",
                                         ImapMask(IMAP_LIST), &listed)))
                return hr;
            for (ULONG r = 0; listed && r < listed->count; ++r)
                for (ULONG i = 0; i < listed->rows[r].count; ++i)
                    if (listed->rows[r].props[i].ulPropTag == PR_IMAP_MAILBOX)
                        names.push_back(Text(&listed->rows[r].props[i]));
            // Children sort after their parents: deleting from the end goes
            // deepest first.
            std::sort(names.begin(), names.end());
        }
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            // Unsubscribing may fail without stopping. A refused DELETE returns at once, so the
            // mailboxes deleted before it stay deleted and the cache is left untouched.
            Command(*session, "UNSUBSCRIBE " + Q(*name));
            if (TSRX_FAILED(hr = Command(*session, "DELETE " + Q(*name)))) return hr;
        }
    }
    // The cache record goes after all server deletes; a local folder comes straight here.
    return RemoveFolder(*store_.Get(), folder, FolderRemoval::Whole);
}

HRESULT CFolder::SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR, LPMAPIPROGRESS, ULONG ulFlags)
{
    // The flags are passed through unchanged.
    return SetMessagesRead(*store_.Get(), id_, lpMsgList, ulFlags);
}

HRESULT CFolder::GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG,
                                  ULONG* lpulMessageStatus)
{
    uint64_t message = 0;
    if (!ParseObjectEntryId(store_->Uid(), lpEntryID, cbEntryID, message))
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "not an entry identifier of this store");
    // The message id comes from an entry id of this store; the helper gets it together with this
    // folder.
    return GetMessageRemoteStatus(*store_.Get(), id_, message, lpulMessageStatus);
}

HRESULT CFolder::SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus,
                                  ULONG ulNewStatusMask, ULONG* lpulOldStatus)
{
    uint64_t message = 0;
    if (!ParseObjectEntryId(store_->Uid(), lpEntryID, cbEntryID, message))
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "not an entry identifier of this store");
    return SetMessageRemoteStatus(*store_.Get(), id_, message, ulNewStatus, ulNewStatusMask,
                                  lpulOldStatus);
}

// The sort order is not kept, yet the call succeeds.
HRESULT CFolder::SaveContentsSort(LPSSortOrderSet, ULONG) { return S_OK; }

HRESULT CFolder::EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG)
{
    // Progress and flags are not used; the helper gets only the store and this folder.
    return EmptyFolderMessages(*store_.Get(), id_);
}

}  // namespace tsrx
