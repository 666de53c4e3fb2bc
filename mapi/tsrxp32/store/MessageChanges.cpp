/*
 * Carries a client's changes to a folder's messages through to both the IMAP server and the local
 * cache: read marks, deletion, copy or move, emptying, and the remote-status marks. Each operation
 * gathers the cached records it names with ListedMessages. ReachServer then decides whether the
 * server is connected now (Server), the folder has a mailbox but no connection (Kept), or the
 * folder has no mailbox (CacheOnly). Send issues UID-set commands and may lower that reach.
 * Record, Erase or MarkDeleted then write the cache, and Changed brings open contents tables and
 * folder counts up to date. A kept change leaves marks in the message state for a later replay,
 * and a message marked only for deletion disappears from listings.
 */
#include "mapi/tsrxp32/store/MessageChanges.h"

#include <algorithm>

#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/OpenTables.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "mapi/tsrxp32/store/Watch.h"
#include "platform/UserInterface.h"

namespace tsrx {

// Of the bits in MSG_MARKS, the message is hidden only when the delete mark alone is set; with
// every mark set it stays visible.
bool HiddenByMarks(ULONG state) { return (state & MSG_MARKS) == MSG_MARK_DELETE; }

// Builds an IMAP sequence set by sorting, dropping duplicates and joining runs of consecutive UIDs
// as first:last. For example, {7,3,4,5,3,9,10} becomes 3,4,5,7,9,10 and then "3:5,7,9:10". Empty
// input gives an empty string.
std::string UidSetText(std::vector<ULONG> uids)
{
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::string text;
    for (size_t i = 0; i < uids.size();) {
        size_t j = i;
        // j moves forward while the next UID is exactly one more, so it ends on the last UID of
        // the run that starts at i.
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        if (!text.empty()) text += ',';
        text += std::to_string(uids[i]);
        if (j > i) text += ':' + std::to_string(uids[j]);
        i = j + 1;
    }
    return text;
}

namespace {

SPropValue Long(ULONG tag, ULONG value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}

// The cached values of one message that these operations read and rewrite; id is its cache record,
// and a uid of 0 stands for none.
struct Cached {
    uint64_t id = 0;
    ULONG uid = 0;
    ULONG imapFlags = 0;
    ULONG mapiFlags = 0;
    ULONG state = MSG_STATE_IN_STEP;
};

// Missing UID and flag values read as 0, so such a message gets no server command.
HRESULT ReadCached(CMsgStore& store, uint64_t id, Cached& m)
{
    PropArray props;
    HRESULT hr = store.Cache().ReadProps(id, props);
    if (TSRX_FAILED(hr)) return hr;
    m.id = id;
    auto number = [&](ULONG tag, ULONG fallback) {
        const SPropValue* v = props.Find(tag);
        return v ? v->Value.ul : fallback;
    };
    m.uid = number(PR_IMAP_UID, 0);
    m.imapFlags = number(PR_IMAP_FLAGS, 0);
    m.mapiFlags = number(PR_MESSAGE_FLAGS, 0);
    // A record without state bits came from the server and is in step.
    m.state = number(PR_TSRX_MESSAGE_STATE, MSG_STATE_IN_STEP);
    return S_OK;
}

// The folder's messages the list names (all of them without a list); a
// message that is gone or in another folder is left out and partial set.
HRESULT ListedMessages(CMsgStore& store, uint64_t folder, const ENTRYLIST* list,
                       std::vector<Cached>& out, bool& partial)
{
    // Without a list, every message child of the folder is taken. With a list, an identifier of
    // another store fails the whole call, while one naming a missing record, a non-message or
    // another folder only sets partial.
    partial = false;
    std::vector<uint64_t> ids;
    HRESULT hr = S_OK;
    if (!list) {
        if (TSRX_FAILED(hr = store.Cache().Children(folder, kMessageRecordType, ids))) return hr;
    } else {
        for (ULONG i = 0; i < list->cValues; ++i) {
            uint64_t id = 0;
            if (!ParseObjectEntryId(store.Uid(), list->lpbin[i].lpb, list->lpbin[i].cb, id))
                return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "not an entry identifier of this store");
            uint16_t type = 0;
            uint64_t parent = 0;
            if (!SUCCEEDED(store.Cache().ObjectInfo(id, type, parent)) ||
                type != kMessageRecordType || parent != folder) {
                partial = true;
                continue;
            }
            ids.push_back(id);
        }
    }
    for (uint64_t id : ids) {
        Cached m;
        if (TSRX_FAILED(hr = ReadCached(store, id, m))) return hr;
        // A message hidden by its delete mark is skipped. This counts as partial only when a list
        // named it, because the whole-folder case never asked for it.
        if (HiddenByMarks(m.state)) {
            partial = partial || list;
            continue;
        }
        out.push_back(m);
    }
    return S_OK;
}

std::vector<ULONG> Uids(const std::vector<Cached>& messages)
{
    std::vector<ULONG> uids;
    for (const Cached& m : messages)
        if (m.uid) uids.push_back(m.uid);
    return uids;
}

// Where a change goes: the server now, kept for replay, or (a folder the
// server does not have) the cache alone.
enum class Reach { Server, Kept, CacheOnly };

// Results: no mailbox gives CacheOnly; a mailbox without a session gives Kept; a connect result of
// 1 or a network error also gives Kept; any other failure is returned; a good connection gives
// Server.
HRESULT ReachServer(CMsgStore& store, uint64_t folder, std::string& mailbox, CImapXP*& session,
                    Reach& reach)
{
    PropArray props;
    HRESULT hr = store.ObjectProps(folder, props);
    if (TSRX_FAILED(hr)) return hr;
    mailbox = FolderMailbox(props);
    session = store.Session();
    reach = mailbox.empty() ? Reach::CacheOnly : Reach::Kept;
    if (mailbox.empty() || !session) return S_OK;
    hr = session->Connect(store.SettingsSection(), IMAP_CONNECT_OFFLINE_OK);
    // Offline, or the server out of reach: the change waits on the
    // cached messages.
    if (hr == 1 || hr == MAPI_E_NETWORK_ERROR) return S_OK;
    if (TSRX_FAILED(hr)) return hr;
    reach = Reach::Server;
    return S_OK;
}

// Commands on the mailbox, selected first; S_FALSE when the server does
// not know it, MAPI_E_NETWORK_ERROR when the connection went.
HRESULT OnMailbox(CImapXP& session, const std::string& mailbox,
                  const std::vector<std::string>& lines)
{
    CImapGuard guard(session);
    HRESULT hr = session.SelectMailbox(mailbox.c_str(), FALSE);
    // The server answering the select with an extended error is taken to mean it has no such
    // mailbox. The commands then run in order and stop at the first failure or non-OK reply, so
    // later lines are never sent.
    if (hr == MAPI_E_EXTENDED_ERROR) return S_FALSE;
    if (TSRX_FAILED(hr)) return hr;
    for (const std::string& line : lines) {
        if (TSRX_FAILED(hr = session.SendCommand("%s", line.c_str()))) return hr;
        ULONG final = 0;
        if (TSRX_FAILED(hr = session.ReadReply(&final, 0, nullptr))) return hr;
        if (final != IMAP_OK) return TSRX_FAIL(MAPI_E_EXTENDED_ERROR, session.ErrorText());
    }
    return S_OK;
}

// Runs the commands when the server is reachable; a connection lost on
// the way leaves the change kept for replay.
HRESULT Send(CImapXP* session, const std::string& mailbox, const std::vector<std::string>& lines,
             Reach& reach)
{
    // Nothing is sent unless the server is reachable and there are lines. S_FALSE lowers reach to
    // CacheOnly and a lost connection lowers it to Kept. Both report success, so the caller goes
    // on to the cache side with the lowered reach.
    if (reach != Reach::Server || lines.empty()) return S_OK;
    HRESULT hr = OnMailbox(*session, mailbox, lines);
    if (hr == S_FALSE) reach = Reach::CacheOnly;
    if (hr == MAPI_E_NETWORK_ERROR) reach = Reach::Kept;
    return hr == S_FALSE || hr == MAPI_E_NETWORK_ERROR ? S_OK : hr;
}

// Writes a message's changed values; a change kept for replay also
// leaves the message out of step, with the marks and target given.
HRESULT Record(CMsgStore& store, const Cached& m, std::vector<SPropValue> values, bool kept,
               ULONG marks = 0, const std::string* target = nullptr)
{
    // The new flags come from a PR_MESSAGE_FLAGS value when one is given, else from the cached
    // flags. Their low 0x7FF bits replace those of the state; for example, state 0x1003 with flags
    // 0x0001 gives 0x1001.
    ULONG mapi = m.mapiFlags;
    for (const SPropValue& v : values)
        if (v.ulPropTag == PR_MESSAGE_FLAGS) mapi = v.Value.ul;
    ULONG state = (m.state & ~0x7FFu) | (mapi & 0x7FF);
    // Changed flags make the message out of step; marks say the rest.
    if (kept && !values.empty()) state &= ~MSG_STATE_IN_STEP;
    // Marks are only ever added here, never cleared, so a mark already present survives.
    if (kept) state |= marks;
    values.push_back(Long(PR_TSRX_MESSAGE_STATE, state));
    SPropValue v{};
    if (target) {
        v.ulPropTag = PR_TSRX_TARGET_MAILBOX;
        // Points into the caller's string, which lives until SetObjectProps has returned.
        v.Value.lpszA = const_cast<char*>(target->c_str());
        values.push_back(v);
    }
    return store.SetObjectProps(m.id, static_cast<ULONG>(values.size()), values.data(), true);
}

// The cached side of a "+FLAGS (\Deleted \Seen)" the server took.
HRESULT MarkDeleted(CMsgStore& store, const Cached& m)
{
    return Record(store, m,
                  {Long(PR_MESSAGE_FLAGS, m.mapiFlags | MSGFLAG_READ),
                   Long(PR_IMAP_FLAGS, m.imapFlags | IMAP_FLAG_DELETED | IMAP_FLAG_SEEN)},
                  false);
}

// The record goes first; subscribers are told only once it is gone, and an error from the
// notification is never reported.
HRESULT Erase(CMsgStore& store, uint64_t folder, const Cached& m)
{
    HRESULT hr = store.Cache().DeleteObject(m.id);
    if (TSRX_FAILED(hr)) return hr;
    // Subscribers hear of it; one that fails does not bring it back.
    store.Notify(fnevObjectDeleted, MAPI_MESSAGE, m.id, folder, {});
    return S_OK;
}

// Counts and open tables after a change of these messages.
HRESULT Changed(CMsgStore& store, uint64_t folder, const std::vector<uint64_t>& changed,
                const std::vector<uint64_t>& deleted)
{
    // Both lists go to the open tables before the counts are recomputed, and the recount's result
    // is what the caller sees.
    store.ContentsTables().ObjectsChanged(folder, changed, deleted);
    return UpdateFolderCounts(store, folder);
}

// A missing settings section, a missing property or a failed read yields missing; a value that was
// read is freed before returning.
bool SettingBool(CMsgStore& store, ULONG tag, bool missing)
{
    LPSPropValue value = nullptr;
    IProfSect* section = store.SettingsSection();
    if (!section || HrGetOneProp(section, tag, &value) != S_OK || !value) return missing;
    bool on = value->Value.b != 0;
    MAPIFreeBuffer(value);
    return on;
}

// Compares the folder with the record named by the store's wastebasket identifier. Any read or
// parse failure counts as not the trash.
bool IsTrash(CMsgStore& store, uint64_t folder)
{
    PropArray props;
    if (!SUCCEEDED(store.Cache().ReadProps(store.Cache().StoreRecord(), props))) return false;
    const SPropValue* trash = props.Find(PR_IPM_WASTEBASKET_ENTRYID);
    uint64_t id = 0;
    return trash &&
           ParseObjectEntryId(store.Uid(), trash->Value.bin.lpb, trash->Value.bin.cb, id) &&
           id == folder;
}

// Success plus a partial listing becomes MAPI_W_PARTIAL_COMPLETION; failures pass through
// unchanged.
HRESULT Result(HRESULT hr, bool partial)
{
    return SUCCEEDED(hr) && partial ? MAPI_W_PARTIAL_COMPLETION : hr;
}

}  // namespace

// Erasing is on unless the setting says otherwise.
bool EraseMode(CMsgStore& store) { return SettingBool(store, PR_TSRX_ERASE_MODE, true); }

// A receipt-only request changes nothing. The whole folder uses "1:*", which covers every server
// message, including any the cache lacks. A list sends only the UIDs it found, and nothing when
// none of them have a UID.
HRESULT SetMessagesRead(CMsgStore& store, uint64_t folder, const ENTRYLIST* list, ULONG flags)
{
    if (flags & GENERATE_RECEIPT_ONLY) return S_OK;
    const bool clear = (flags & CLEAR_READ_FLAG) != 0;
    std::vector<Cached> messages;
    bool partial = false;
    HRESULT hr = ListedMessages(store, folder, list, messages, partial);
    if (TSRX_FAILED(hr)) return hr;
    std::string mailbox;
    CImapXP* session = nullptr;
    Reach reach = Reach::CacheOnly;
    if (TSRX_FAILED(hr = ReachServer(store, folder, mailbox, session, reach))) return hr;
    const char sign = clear ? '-' : '+';
    std::vector<std::string> lines;
    std::vector<ULONG> uids = Uids(messages);
    if (!list)
        lines.push_back(std::string("STORE 1:* ") + sign + "FLAGS (\\Seen)");
    else if (!uids.empty())
        lines.push_back("UID STORE " + UidSetText(uids) + " " + sign + "FLAGS (\\Seen)");
    if (TSRX_FAILED(hr = Send(session, mailbox, lines, reach))) return hr;
    std::vector<uint64_t> changed;
    for (const Cached& m : messages) {
        ULONG mapi = clear ? m.mapiFlags & ~MSGFLAG_READ : m.mapiFlags | MSGFLAG_READ;
        ULONG imap = clear ? m.imapFlags & ~IMAP_FLAG_SEEN : m.imapFlags | IMAP_FLAG_SEEN;
        // Messages already in the wanted state are neither written nor reported as changed.
        if (mapi == m.mapiFlags && imap == m.imapFlags) continue;
        if (TSRX_FAILED(hr = Record(store, m,
                                    {Long(PR_MESSAGE_FLAGS, mapi), Long(PR_IMAP_FLAGS, imap)},
                                    reach == Reach::Kept)))
            return hr;
        changed.push_back(m.id);
    }
    return Result(Changed(store, folder, changed, {}), partial);
}

// Under Kept, each message gets a delete mark that hides it. With erasing on, or with no UID, the
// record is removed. Otherwise the message is flagged Deleted and Seen and stays listed as
// changed.
HRESULT DeleteFolderMessages(CMsgStore& store, uint64_t folder, const ENTRYLIST* list)
{
    if (!list) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no messages to delete");
    std::vector<Cached> messages;
    bool partial = false;
    HRESULT hr = ListedMessages(store, folder, list, messages, partial);
    if (TSRX_FAILED(hr)) return hr;
    // Asked for exactly sixteen, the client may be at fault: the user
    // decides, and anything but yes deletes nothing.
    if (messages.size() == 16 && SettingBool(store, PR_TSRX_ASK_SIXTEEN, true) &&
        MessageBoxText(platform::MB_YESNO | platform::MB_ICONWARNING, 10057) != platform::IDYES)
        return S_OK;
    // The trash erases whatever the setting says: there is nowhere else
    // for its messages to go.
    const bool erase = EraseMode(store) || IsTrash(store, folder);
    std::string mailbox;
    CImapXP* session = nullptr;
    Reach reach = Reach::CacheOnly;
    if (TSRX_FAILED(hr = ReachServer(store, folder, mailbox, session, reach))) return hr;
    // Watching the folder is started while connected, and its result is ignored.
    if (reach == Reach::Server) (void)WatchOn(store, folder);
    std::vector<std::string> lines;
    std::vector<ULONG> uids = Uids(messages);
    if (!uids.empty())
        lines.push_back(erase ? "UID ERASE " + UidSetText(uids)
                              : "UID STORE " + UidSetText(uids) + " +FLAGS (\\Deleted \\Seen)");
    if (TSRX_FAILED(hr = Send(session, mailbox, lines, reach))) return hr;
    std::vector<uint64_t> changed, deleted;
    for (const Cached& m : messages) {
        if (reach == Reach::Kept) {
            // With no values, the in-step bit is left alone; the delete mark alone makes this work
            // for the replay.
            hr = Record(store, m, {}, true, MSG_MARK_DELETE);
            deleted.push_back(m.id);
        } else if (erase || !m.uid) {
            hr = Erase(store, folder, m);
            deleted.push_back(m.id);
        } else {
            hr = MarkDeleted(store, m);
            changed.push_back(m.id);
        }
        if (TSRX_FAILED(hr)) return hr;
    }
    return Result(Changed(store, folder, changed, deleted), partial);
}

// The target's mailbox is read before anything else, and both folders must have one. Reach is
// checked before sending, so a Send that lowers reach afterwards still leads to marked records.
HRESULT CopyFolderMessages(CMsgStore& store, uint64_t folder, const ENTRYLIST* list,
                           uint64_t target, bool move)
{
    if (!list) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no messages to copy");
    PropArray targetProps;
    HRESULT hr = store.ObjectProps(target, targetProps);
    if (TSRX_FAILED(hr)) return hr;
    const std::string targetMailbox = FolderMailbox(targetProps);
    std::vector<Cached> messages;
    bool partial = false;
    if (TSRX_FAILED(hr = ListedMessages(store, folder, list, messages, partial))) return hr;
    std::string mailbox;
    CImapXP* session = nullptr;
    Reach reach = Reach::CacheOnly;
    if (TSRX_FAILED(hr = ReachServer(store, folder, mailbox, session, reach))) return hr;
    if (reach == Reach::CacheOnly || targetMailbox.empty())
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "messages are copied between server mailboxes only");
    const bool erase = EraseMode(store);
    std::vector<std::string> lines;
    std::vector<ULONG> uids = Uids(messages);
    if (!uids.empty()) {
        const std::string set = UidSetText(uids), to = CImapXP::Quote(targetMailbox);
        // With erasing on, a move is a single UID MOVE. Otherwise the originals are flagged only
        // after the COPY line got an OK reply, since OnMailbox stops at the first failure.
        if (move && erase) {
            lines.push_back("UID MOVE " + set + " " + to);
        } else {
            lines.push_back("UID COPY " + set + " " + to);
            if (move) lines.push_back("UID STORE " + set + " +FLAGS (\\Deleted \\Seen)");
        }
    }
    if (TSRX_FAILED(hr = Send(session, mailbox, lines, reach))) return hr;
    std::vector<uint64_t> changed, deleted;
    for (const Cached& m : messages) {
        // Off the server, each message keeps a copy or delete mark with the target mailbox for
        // replay. A move hides the source message at once.
        if (reach != Reach::Server) {
            hr = Record(store, m, {}, true, move ? MSG_MARK_DELETE : MSG_MARK_COPY, &targetMailbox);
            (move ? deleted : changed).push_back(m.id);
        } else if (!move) {
            // A copy the server has done leaves the source record as it was.
            continue;
        } else if (erase) {
            hr = Erase(store, folder, m);
            deleted.push_back(m.id);
        } else {
            hr = MarkDeleted(store, m);
            changed.push_back(m.id);
        }
        if (TSRX_FAILED(hr)) return hr;
    }
    if (TSRX_FAILED(hr = Changed(store, folder, changed, deleted))) return hr;
    // The copies come into the target's cache from its synchronisation,
    // with the UIDs the server gave them; the copy itself is done even
    // when that fails.
    if (reach == Reach::Server && !uids.empty()) (void)SyncFolderContents(store, target);
    return Result(S_OK, partial);
}

// "ERASE 1:*" is sent whatever the cache holds. partial stays false without a list, so no partial
// result is returned. Under Kept the visible messages get delete marks; otherwise their records
// are removed.
HRESULT EmptyFolderMessages(CMsgStore& store, uint64_t folder)
{
    std::vector<Cached> messages;
    bool partial = false;
    HRESULT hr = ListedMessages(store, folder, nullptr, messages, partial);
    if (TSRX_FAILED(hr)) return hr;
    std::string mailbox;
    CImapXP* session = nullptr;
    Reach reach = Reach::CacheOnly;
    if (TSRX_FAILED(hr = ReachServer(store, folder, mailbox, session, reach))) return hr;
    if (TSRX_FAILED(hr = Send(session, mailbox, {"ERASE 1:*"}, reach))) return hr;
    if (reach == Reach::Kept) {
        std::vector<uint64_t> deleted;
        for (const Cached& m : messages) {
            if (TSRX_FAILED(hr = Record(store, m, {}, true, MSG_MARK_DELETE))) return hr;
            deleted.push_back(m.id);
        }
        return Changed(store, folder, {}, deleted);
    }
    std::vector<uint64_t> deleted;
    for (const Cached& m : messages) {
        if (TSRX_FAILED(hr = Erase(store, folder, m))) return hr;
        deleted.push_back(m.id);
    }
    return Changed(store, folder, {}, deleted);
}

namespace {

// Every mark set gives a download status, the delete mark alone gives a delete status, and
// anything else gives 0.
ULONG StatusOfMarks(ULONG state)
{
    switch (state & MSG_MARKS) {
    case MSG_MARKS: return MSGSTATUS_REMOTE_DOWNLOAD;
    case MSG_MARK_DELETE: return MSGSTATUS_REMOTE_DELETE;
    default: return 0;
    }
}

// A message outside the folder, or a record that is not a message, is reported as not found.
HRESULT FolderMessage(CMsgStore& store, uint64_t folder, uint64_t message, Cached& m)
{
    uint16_t type = 0;
    uint64_t parent = 0;
    if (!SUCCEEDED(store.Cache().ObjectInfo(message, type, parent)) || type != kMessageRecordType ||
        parent != folder)
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such message in the folder");
    return ReadCached(store, message, m);
}

}  // namespace

HRESULT GetMessageRemoteStatus(CMsgStore& store, uint64_t folder, uint64_t message, ULONG* status)
{
    if (!status) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    Cached m;
    HRESULT hr = FolderMessage(store, folder, message, m);
    if (TSRX_FAILED(hr)) return hr;
    *status = StatusOfMarks(m.state);
    return S_OK;
}

// *old gets the status before any change. The wanted status keeps the unmasked bits of before and
// takes the masked ones from status, limited to the two remote bits. For example, before = delete
// with mask and status = download gives both bits, and download wins, so every mark is set. An
// unchanged status writes nothing.
HRESULT SetMessageRemoteStatus(CMsgStore& store, uint64_t folder, uint64_t message, ULONG status,
                               ULONG mask, ULONG* old)
{
    Cached m;
    HRESULT hr = FolderMessage(store, folder, message, m);
    if (TSRX_FAILED(hr)) return hr;
    const ULONG before = StatusOfMarks(m.state);
    if (old) *old = before;
    const ULONG remote = MSGSTATUS_REMOTE_DOWNLOAD | MSGSTATUS_REMOTE_DELETE;
    const ULONG wanted = ((before & ~mask) | (status & mask)) & remote;
    if (wanted == before) return S_OK;
    ULONG marks = (wanted & MSGSTATUS_REMOTE_DOWNLOAD) ? MSG_MARKS
                  : (wanted & MSGSTATUS_REMOTE_DELETE) ? MSG_MARK_DELETE
                                                       : 0;
    // A mark is work for the next replay by itself.
    ULONG state = (m.state & ~MSG_MARKS) | marks;
    SPropValue value = Long(PR_TSRX_MESSAGE_STATE, state);
    if (TSRX_FAILED(hr = store.SetObjectProps(message, 1, &value, true))) return hr;
    // A delete mark alone hides the message, so it is reported deleted; any other outcome reports
    // it changed.
    return Changed(store, folder,
                   HiddenByMarks(state) ? std::vector<uint64_t>{} : std::vector<uint64_t>{message},
                   HiddenByMarks(state) ? std::vector<uint64_t>{message} : std::vector<uint64_t>{});
}

}  // namespace tsrx
