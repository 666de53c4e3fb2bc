#include "mapi/tsrxp32/store/ContentsSync.h"

#include <vector>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/MessageChanges.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/OfflineReplay.h"
#include "mapi/tsrxp32/store/OpenTables.h"
#include "mapi/tsrxp32/store/Watch.h"

namespace tsrx {

namespace {

const SPropValue* RowValue(const ImapRow& row, ULONG tag)
{
    for (ULONG i = 0; i < row.count; ++i)
        if (row.props[i].ulPropTag == tag) return &row.props[i];
    return nullptr;
}

SPropValue Long(ULONG tag, ULONG value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}

// The cached message of the folder with this server UID: S_FALSE when none.
HRESULT MessageByUid(CMsgStore& store, uint64_t folder, const SPropValue* uid, uint64_t& id)
{
    id = 0;
    if (!uid) return S_FALSE;
    return store.Cache().ChildByKey(folder, kMessageRecordType, uid->Value.ul, id);
}

}  // namespace

void ServerFlagValues(ULONG flags, std::vector<SPropValue>& values)
{
    ULONG mapi = 0;
    if (flags & IMAP_FLAG_SEEN) mapi |= MSGFLAG_READ;
    if (flags & IMAP_FLAG_DRAFT) mapi |= MSGFLAG_UNSENT;
    values.push_back(Long(PR_MESSAGE_FLAGS, mapi));
    // A flag the server took away takes its mark away too.
    ULONG icon = (flags & IMAP_FLAG_ANSWERED)    ? kIconReplied
                 : (flags & IMAP_FLAG_FORWARDED) ? kIconForwarded
                                                 : kIconDefault;
    values.push_back(Long(mmconv::kIconIndex, icon));
    values.push_back(Long(mmconv::kFlagStatus, (flags & IMAP_FLAG_FLAGGED) ? kFollowUpFlagged : 0));
}

namespace {

// The new-mail event of a message: its identifiers, class and flags.
void NotifyNewMail(CMsgStore& store, uint64_t folder, uint64_t message,
                   const std::vector<SPropValue>& values)
{
    std::string entry = store.EntryIdOf(message), parent = store.EntryIdOf(folder);
    char empty[] = "";
    NOTIFICATION n{};
    n.ulEventType = fnevNewMail;
    n.info.newmail.cbEntryID = static_cast<ULONG>(entry.size());
    n.info.newmail.lpEntryID = reinterpret_cast<LPENTRYID>(entry.data());
    n.info.newmail.cbParentID = static_cast<ULONG>(parent.size());
    n.info.newmail.lpParentID = reinterpret_cast<LPENTRYID>(parent.data());
    n.info.newmail.lpszMessageClass = empty;
    for (const SPropValue& v : values) {
        if (v.ulPropTag == PR_MESSAGE_CLASS && v.Value.lpszA)
            n.info.newmail.lpszMessageClass = v.Value.lpszA;
        if (v.ulPropTag == PR_MESSAGE_FLAGS) n.info.newmail.ulMessageFlags = v.Value.ul;
    }
    // A subscriber that fails does not undo the message.
    (void)store.NotifyNewMail(&n);
}

// The items of a SYNC row that are no message property of their own.
bool IsRowItem(ULONG tag)
{
    switch (tag) {
    case PR_IMAP_SYNC_EVENT:
    case PR_IMAP_ORIGUID:
    case PR_IMAP_UID:
    case PR_IMAP_FLAGS:
    case PR_IMAP_MAILBOX:
    case PR_IMAP_XATTR_ALL:
    case PR_IMAP_MESSAGE_STREAM:
    case PR_MESSAGE_SIZE:
    case PR_MESSAGE_DELIVERY_TIME:
    case PR_TRANSPORT_MESSAGE_HEADERS:
    case PR_BODY:
    case PR_ROWID: return true;
    default: return false;
    }
}

// Of values with the same id, the last given stands: the server's over the
// header's.
void KeepLast(std::vector<SPropValue>& values)
{
    std::vector<SPropValue> kept;
    for (size_t i = 0; i < values.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < values.size() && !later; ++j)
            later = PROP_ID(values[j].ulPropTag) == PROP_ID(values[i].ulPropTag);
        if (!later) kept.push_back(values[i]);
    }
    values.swap(kept);
}

// The record values of a NEW or UPDATED row: the server's items, the
// header's properties, and the MAPI flags the server flags stand for.
HRESULT MessageValues(const ImapRow& row, host::MapiPtr<SPropValue>& header,
                      std::vector<SPropValue>& values)
{
    const SPropValue* headers = RowValue(row, PR_TRANSPORT_MESSAGE_HEADERS);
    if (headers && headers->Value.lpszA) {
        ULONG count = 0;
        LPSPropValue props = nullptr;
        // A header that cannot be read leaves the item with the server's
        // items only.
        if (SUCCEEDED(mmconv::GetHeaderProps(headers->Value.lpszA, &count, &props))) {
            header.reset(props);
            for (ULONG i = 0; i < count; ++i)
                if (PROP_TYPE(props[i].ulPropTag) != PT_ERROR) values.push_back(props[i]);
        }
    }
    // The "MAPI-" attributes the server keeps for the item, as properties;
    // the store's own bookkeeping (0x6600 to 0x67FF) is not theirs to set,
    // and the parser's markers (0xFFF0 and up) are no properties at all.
    for (ULONG i = 0; i < row.count; ++i) {
        const ULONG tag = row.props[i].ulPropTag, id = PROP_ID(tag);
        if (IsRowItem(tag) || (id >= 0x6600 && id <= 0x67FF) || id >= 0xFFF0 ||
            PROP_TYPE(tag) == PT_ERROR || PROP_TYPE(tag) == PT_OBJECT)
            continue;
        values.push_back(row.props[i]);
    }
    for (ULONG tag : {PR_MESSAGE_SIZE, PR_MESSAGE_DELIVERY_TIME, PR_TRANSPORT_MESSAGE_HEADERS})
        if (const SPropValue* v = RowValue(row, tag)) values.push_back(*v);
    const SPropValue* uid = RowValue(row, PR_IMAP_ORIGUID);
    values.push_back(Long(PR_IMAP_UID, uid ? uid->Value.ul : 0));
    if (const SPropValue* flags = RowValue(row, PR_IMAP_FLAGS)) {
        values.push_back(Long(PR_IMAP_FLAGS, flags->Value.ul));
        ServerFlagValues(flags->Value.ul, values);
    }
    KeepLast(values);
    return S_OK;
}

}  // namespace

HRESULT UpdateFolderCounts(CMsgStore& store, uint64_t folder)
{
    // Messages flagged deleted, or marked for deletion, do not count.
    size_t counted = 0, unseen = 0;
    HRESULT hr = store.Cache().ChildCounts(folder, kMessageRecordType, counted, unseen);
    if (TSRX_FAILED(hr)) return hr;
    const ULONG count = static_cast<ULONG>(counted), unread = static_cast<ULONG>(unseen);
    PropArray current;
    if (TSRX_FAILED(hr = store.ObjectProps(folder, current))) return hr;
    const SPropValue* oldCount = current.Find(PR_CONTENT_COUNT);
    const SPropValue* oldUnread = current.Find(PR_CONTENT_UNREAD);
    if (oldCount && oldUnread && oldCount->Value.ul == count && oldUnread->Value.ul == unread)
        return S_OK;
    SPropValue values[] = {Long(PR_CONTENT_COUNT, count), Long(PR_CONTENT_UNREAD, unread)};
    return store.SetObjectProps(folder, 2, values, true);
}

namespace {

ULONG MessageEvents(const ImapRows* rows)
{
    ULONG events = 0;
    for (ULONG r = 0; rows && r < rows->count; ++r) {
        const SPropValue* event = RowValue(rows->rows[r], PR_IMAP_SYNC_EVENT);
        events += event && event->Value.ul != IMAP_SYNC_KEY;
    }
    return events;
}

std::string StoredKey(CMsgStore& store, uint64_t folder)
{
    PropArray props;
    if (!SUCCEEDED(store.ObjectProps(folder, props))) return {};
    const SPropValue* key = props.Find(PR_IMAP_SYNC_KEY);
    return key && key->Value.lpszA ? key->Value.lpszA : "";
}

// Whether messages come whole: in folders of other items than mail, or
// when the settings ask for it.
bool WantsFullContent(CMsgStore& store, const PropArray& folder)
{
    const SPropValue* cls = folder.Find(PR_CONTAINER_CLASS);
    std::string name = cls && cls->Value.lpszA ? cls->Value.lpszA : "";
    if (!name.empty() && name.rfind("IPF.Note", 0) != 0 && name.rfind("IPF.Imap", 0) != 0)
        return true;
    LPSPropValue value = nullptr;
    IProfSect* section = store.SettingsSection();
    if (!section || HrGetOneProp(section, PR_TSRX_FULL_CONTENT, &value) != S_OK || !value)
        return false;
    bool on = value->Value.b != 0;
    MAPIFreeBuffer(value);
    return on;
}

// The converter's message numbers named properties in a map of its own;
// the record keeps the store's numbers for the same names. A name the store
// cannot number is left out.
HRESULT ToStoreNamedIds(CMsgStore& store, IMessage* message, std::vector<SPropValue>& values)
{
    std::vector<ULONG> raw{0};
    for (const SPropValue& v : values)
        if (PROP_ID(v.ulPropTag) >= 0x8000) raw.push_back(v.ulPropTag);
    if ((raw[0] = static_cast<ULONG>(raw.size() - 1)) == 0) return S_OK;
    auto* tags = reinterpret_cast<LPSPropTagArray>(raw.data());
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    LPSPropTagArray ids = nullptr;
    HRESULT hr = message->GetNamesFromIDs(&tags, nullptr, 0, &count, &names);
    host::MapiPtr<LPMAPINAMEID> ownNames(names);
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = store.GetIDsFromNames(count, names, MAPI_CREATE, &ids)))
        return hr;
    host::MapiPtr<SPropTagArray> ownIds(ids);
    std::map<ULONG, ULONG> renumbered;
    for (ULONG i = 0; i < count && i < ids->cValues; ++i)
        if (names[i] && PROP_TYPE(ids->aulPropTag[i]) != PT_ERROR)
            renumbered[PROP_ID(raw[i + 1])] = PROP_ID(ids->aulPropTag[i]);
    std::erase_if(values, [&](SPropValue& v) {
        if (PROP_ID(v.ulPropTag) < 0x8000) return false;
        auto found = renumbered.find(PROP_ID(v.ulPropTag));
        if (found == renumbered.end()) return true;
        v.ulPropTag = PROP_TAG(PROP_TYPE(v.ulPropTag), found->second);
        return false;
    });
    return S_OK;
}

// The whole messages of these UIDs, read through the MIME reader into
// their records; the server's flags and size stay as the rows gave them.
HRESULT FetchContents(CMsgStore& store, uint64_t folder, CImapXP& session,
                      const std::vector<ULONG>& uids)
{
    HRESULT hr = mmconv::MMConvInit();
    if (TSRX_FAILED(hr)) return hr;
    ULONG final = 0;
    ImapRows* rows = nullptr;
    if (TSRX_FAILED(
            hr = session.SendCommand("UID FETCH %s (UID BODY.PEEK[])", UidSetText(uids).c_str())) ||
        TSRX_FAILED(hr = session.ReadReply(&final, ImapMask(IMAP_FETCH), &rows)))
        return hr;
    host::MapiPtr<ImapRows> owner(rows);
    if (final != IMAP_OK) return TSRX_FAIL(MAPI_E_EXTENDED_ERROR, session.ErrorText());
    std::vector<uint64_t> changed;
    for (ULONG r = 0; rows && r < rows->count; ++r) {
        const SPropValue* uid = RowValue(rows->rows[r], PR_IMAP_UID);
        const SPropValue* body = RowValue(rows->rows[r], PR_BODY);
        uint64_t known = 0;
        if (TSRX_FAILED(hr = MessageByUid(store, folder, uid, known))) return hr;
        if (hr == S_FALSE || !body || !body->Value.lpszA) continue;
        host::ComPtr<IMessage> message;
        ULONG count = 0;
        LPSPropValue props = nullptr;
        if (TSRX_FAILED(hr = host::CreateMemoryMessage(nullptr, message.Out())) ||
            TSRX_FAILED(hr = mmconv::MimeToMapi(message.Get(), body->Value.lpszA)) ||
            TSRX_FAILED(hr = message->GetProps(nullptr, MAPI_UNICODE, &count, &props)))
            continue;
        host::MapiPtr<SPropValue> owned(props);
        std::vector<SPropValue> values;
        for (ULONG i = 0; i < count; ++i) {
            const ULONG tag = props[i].ulPropTag, id = PROP_ID(tag);
            if (PROP_TYPE(tag) == PT_ERROR || PROP_TYPE(tag) == PT_OBJECT ||
                (id >= 0x6600 && id <= 0x67FF) || tag == PR_MESSAGE_FLAGS ||
                tag == PR_MESSAGE_SIZE || tag == PR_ENTRYID || tag == PR_RECORD_KEY ||
                tag == PR_INSTANCE_KEY)
                continue;
            values.push_back(props[i]);
        }
        if (TSRX_FAILED(hr = ToStoreNamedIds(store, message.Get(), values))) continue;
        if (TSRX_FAILED(hr = store.SetObjectProps(known, static_cast<ULONG>(values.size()),
                                                  values.data(), true)))
            return hr;
        changed.push_back(known);
    }
    store.ContentsTables().ObjectsChanged(folder, changed, {});
    return S_OK;
}

}  // namespace

HRESULT ApplySyncRows(CMsgStore& store, uint64_t folder, const ImapRow* rows, ULONG count,
                      bool& more)
{
    return ApplySyncRows(store, folder, rows, count, more, nullptr);
}

namespace {

HRESULT ApplyRowsLocked(CMsgStore& store, uint64_t folder, const ImapRow* rows, ULONG count,
                        bool& more, std::vector<ULONG>* created, std::vector<uint64_t>& changed,
                        std::vector<uint64_t>& deleted)
{
    PropArray folderProps;
    HRESULT hr = store.ObjectProps(folder, folderProps);
    if (TSRX_FAILED(hr)) return hr;
    const bool inbox = IsInboxMailbox(FolderMailbox(folderProps), store.Account());
    for (ULONG r = 0; r < count; ++r) {
        const ImapRow& row = rows[r];
        const SPropValue* event =
            row.code == IMAP_SYNC ? RowValue(row, PR_IMAP_SYNC_EVENT) : nullptr;
        if (!event) continue;
        const SPropValue* uid = RowValue(row, PR_IMAP_ORIGUID);
        switch (event->Value.ul) {
        case IMAP_SYNC_ERASE: {
            uint64_t known = 0;
            if (TSRX_FAILED(hr = MessageByUid(store, folder, uid, known))) return hr;
            if (hr == S_FALSE) break;
            if (TSRX_FAILED(hr = store.Cache().DeleteObject(known))) return hr;
            store.Notify(fnevObjectDeleted, MAPI_MESSAGE, known, folder, {});
            deleted.push_back(known);
            break;
        }
        case IMAP_SYNC_NEW:
        case IMAP_SYNC_UPDATED: {
            if (!uid) break;
            host::MapiPtr<SPropValue> header;
            std::vector<SPropValue> values;
            if (TSRX_FAILED(hr = MessageValues(row, header, values))) return hr;
            uint64_t known = 0;
            if (TSRX_FAILED(hr = MessageByUid(store, folder, uid, known))) return hr;
            if (hr == S_OK) {
                if (TSRX_FAILED(hr = store.SetObjectProps(known, static_cast<ULONG>(values.size()),
                                                          values.data(), true)))
                    return hr;
                changed.push_back(known);
                break;
            }
            uint64_t id = 0;
            if (TSRX_FAILED(hr = store.Cache().CreateObject(kMessageRecordType, folder,
                                                            static_cast<ULONG>(values.size()),
                                                            values.data(), id)))
                return hr;
            store.Notify(fnevObjectCreated, MAPI_MESSAGE, id, folder, {});
            changed.push_back(id);
            if (created) created->push_back(uid->Value.ul);
            const SPropValue* flags = RowValue(row, PR_IMAP_FLAGS);
            if (inbox && event->Value.ul == IMAP_SYNC_NEW &&
                !(flags && (flags->Value.ul & IMAP_FLAG_SEEN)))
                NotifyNewMail(store, folder, id, values);
            break;
        }
        case IMAP_SYNC_KEY: {
            const SPropValue* key = RowValue(row, PR_IMAP_SYNC_KEY);
            const SPropValue* moreValue = RowValue(row, PR_IMAP_SYNC_MORE);
            more = moreValue && moreValue->Value.b;
            if (TSRX_FAILED(
                    hr = store.SetSyncKey(folder, key && key->Value.lpszA ? key->Value.lpszA : "")))
                return hr;
            break;
        }
        default: break;
        }
    }
    return UpdateFolderCounts(store, folder);
}

}  // namespace

HRESULT ApplySyncRows(CMsgStore& store, uint64_t folder, const ImapRow* rows, ULONG count,
                      bool& more, std::vector<ULONG>* created)
{
    more = false;
    std::vector<uint64_t> changed, deleted;
    // One hold of the cache file's lock for the whole batch, so no other
    // process writes between the reading of the folder and its changes.
    // Open tables follow after it, also when applying stopped half-way:
    // a table's load takes its own lock before the cache's.
    HRESULT hr = store.WithCacheLock([&] {
        return ApplyRowsLocked(store, folder, rows, count, more, created, changed, deleted);
    });
    if (!changed.empty() || !deleted.empty())
        store.ContentsTables().ObjectsChanged(folder, changed, deleted);
    return hr;
}

HRESULT SyncFolderContents(CMsgStore& store, uint64_t folder, const SyncProgress& progress)
{
    PropArray props;
    HRESULT hr = store.ObjectProps(folder, props);
    if (TSRX_FAILED(hr)) return hr;
    std::string mailbox = FolderMailbox(props);
    // The account's top is no mailbox of messages.
    if (mailbox.empty() || mailbox.find('/') == std::string::npos) return S_FALSE;
    CImapXP* session = store.Session();
    if (!session) return TSRX_FAIL(MAPI_E_NOT_INITIALIZED, "the store has no session");
    hr = session->Connect(store.SettingsSection(), IMAP_CONNECT_OFFLINE_OK);
    if (hr == 1) return S_FALSE;
    if (TSRX_FAILED(hr)) return hr;
    CImapGuard guard(*session);
    if (TSRX_FAILED(hr = session->SelectMailbox(mailbox.c_str(), FALSE))) return hr;
    // Changes kept while offline go first, so that the rows coming back
    // already carry them; the user may put the whole folder off.
    if (TSRX_FAILED(hr = ReplayFolderChanges(store, folder, *session)) || hr == S_FALSE) return hr;
    const bool fullContent = WantsFullContent(store, props);
    // Filled from scratch, the folder keeps the UIDVALIDITY its UIDs
    // belong to.
    bool fromScratch = StoredKey(store, folder).empty();
    bool restarted = false;
    // A server batch is at least one message: the loop ends.
    for (;;) {
        std::string key = StoredKey(store, folder);
        ULONG final = 0;
        ImapRows* rows = nullptr;
        if (TSRX_FAILED(hr = session->SendCommand("SYNC %s (MESSAGES %d)",
                                                  CImapXP::Quote(key).c_str(), 5)) ||
            TSRX_FAILED(hr = session->ReadReply(&final, ImapMask(IMAP_SYNC), &rows)))
            return hr;
        host::MapiPtr<ImapRows> owner(rows);
        if (final != IMAP_OK) {
            // A key the server does not know: refill from scratch, once.
            if (key.empty() || restarted)
                return TSRX_FAIL(MAPI_E_EXTENDED_ERROR, session->ErrorText());
            restarted = true;
            if (TSRX_FAILED(hr = RemoveFolder(store, folder, FolderRemoval::Messages)) ||
                TSRX_FAILED(hr = store.SetSyncKey(folder, "")))
                return hr;
            continue;
        }
        bool more = false;
        std::vector<ULONG> created;
        hr = ApplySyncRows(store, folder, rows ? rows->rows : nullptr, rows ? rows->count : 0, more,
                           &created);
        if (TSRX_FAILED(hr)) {
            // Rows the cache cannot take: it starts again from scratch, once.
            if (hr == MAPI_E_NETWORK_ERROR || restarted) return hr;
            restarted = true;
            if (TSRX_FAILED(hr = RemoveFolder(store, folder, FolderRemoval::Messages)) ||
                TSRX_FAILED(hr = store.SetSyncKey(folder, "")))
                return hr;
            continue;
        }
        if (progress) progress(MessageEvents(rows));
        if (fullContent && !created.empty()) {
            hr = FetchContents(store, folder, *session, created);
            // A message whose content could not be had stays a header item.
            if (hr == MAPI_E_NETWORK_ERROR) return hr;
        }
        if (more) continue;
        if (fromScratch || restarted) {
            hr = RecordUidValidity(store, folder, *session);
            // A server that does not give it leaves kept changes unchecked.
            if (hr == MAPI_E_NETWORK_ERROR) return hr;
        }
        return S_OK;
    }
}

}  // namespace tsrx
