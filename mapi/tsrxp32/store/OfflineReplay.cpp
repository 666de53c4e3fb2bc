#include "mapi/tsrxp32/store/OfflineReplay.h"

#include <vector>

#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/MessageChanges.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/OpenTables.h"
#include "mapi/tsrxp32/store/RecordSummary.h"
#include "platform/UserInterface.h"

namespace tsrx {

namespace {

constexpr uint32_t IDS_STEP_COPY = 10052, IDS_STEP_DELETE = 10055, IDS_STEP_STATUS = 10056;

struct Kept {
    uint64_t id = 0;
    ULONG uid = 0;
    ULONG state = 0;
    ULONG imapFlags = 0;
    ULONG mapiFlags = 0;
    ULONG icon = kIconDefault;
    ULONG followUp = 0;
    ULONG sensitivity = 0;
    std::string target;
};

HRESULT KeptChanges(CMsgStore& store, uint64_t folder, std::vector<Kept>& out)
{
    // Only the messages the catalogue knows to hold a kept change are read.
    std::vector<uint64_t> ids;
    HRESULT hr = store.Cache().ChildrenWith(folder, kMessageRecordType, kSummaryKept, ids);
    if (TSRX_FAILED(hr)) return hr;
    for (uint64_t id : ids) {
        PropArray props;
        if (TSRX_FAILED(hr = store.Cache().ReadProps(id, props))) return hr;
        auto number = [&](ULONG tag, ULONG fallback) {
            const SPropValue* v = props.Find(tag);
            return v ? v->Value.ul : fallback;
        };
        Kept k;
        k.state = number(PR_TSRX_MESSAGE_STATE, MSG_STATE_IN_STEP);
        if ((k.state & MSG_STATE_IN_STEP) && !(k.state & MSG_MARKS)) continue;
        k.id = id;
        k.uid = number(PR_IMAP_UID, 0);
        k.imapFlags = number(PR_IMAP_FLAGS, 0);
        k.mapiFlags = number(PR_MESSAGE_FLAGS, 0);
        k.icon = number(mmconv::kIconIndex, kIconDefault);
        k.followUp = number(mmconv::kFlagStatus, 0);
        k.sensitivity = number(PR_SENSITIVITY, 0);
        if (const SPropValue* target = props.Find(PR_TSRX_TARGET_MAILBOX);
            target && target->Value.lpszA)
            k.target = target->Value.lpszA;
        out.push_back(std::move(k));
    }
    return S_OK;
}

// The server flags a message's cached state stands for.
std::string FlagList(const Kept& k)
{
    std::string flags;
    auto add = [&](const char* flag) { flags += (flags.empty() ? "" : " ") + std::string(flag); };
    if (k.mapiFlags & MSGFLAG_READ) add("\\Seen");
    if (k.mapiFlags & MSGFLAG_UNSENT) add("\\Draft");
    if (k.icon == kIconReplied) add("\\Answered");
    if (k.icon == kIconForwarded) add("$Forwarded");
    if (k.followUp == kFollowUpFlagged) add("\\Flagged");
    if (k.sensitivity == 2) add("$Hidden");
    // Setting the whole list must not take away a deletion mark the
    // message already has on the server.
    if (k.imapFlags & IMAP_FLAG_DELETED) add("\\Deleted");
    return flags;
}

// One command; a refusal is the step's failure with the server's words.
HRESULT Step(CImapXP& session, const std::string& line)
{
    HRESULT hr = session.SendCommand("%s", line.c_str());
    if (TSRX_FAILED(hr)) return hr;
    ULONG final = 0;
    if (TSRX_FAILED(hr = session.ReadReply(&final, 0, nullptr))) return hr;
    if (final != IMAP_OK) return TSRX_FAIL(MAPI_E_EXTENDED_ERROR, session.ErrorText());
    return S_OK;
}

// The changes of one message, in the order the server needs them.
HRESULT ReplayOne(CImapXP& session, const Kept& k, const std::string& mailbox, bool erase,
                  uint32_t& step, std::string& stepName)
{
    const std::string uid = std::to_string(k.uid);
    HRESULT hr = S_OK;
    if (!k.uid) return S_OK;
    // Only flags changed here are sent: a mark alone must not put back
    // flags the server changed meanwhile.
    if (!(k.state & MSG_STATE_IN_STEP) && !(k.state & MSGFLAG_SUBMIT)) {
        step = IDS_STEP_STATUS;
        stepName = FormatText(step, mailbox.c_str());
        if (TSRX_FAILED(hr = Step(session, "UID STORE " + uid + " FLAGS (" + FlagList(k) + ")")))
            return hr;
    }
    const ULONG marks = k.state & MSG_MARKS;
    if (marks == MSG_MARK_COPY && !k.target.empty()) {
        step = IDS_STEP_COPY;
        stepName = FormatText(step, mailbox.c_str(), k.target.c_str());
        if (TSRX_FAILED(hr = Step(session, "UID COPY " + uid + " " + CImapXP::Quote(k.target))))
            return hr;
    }
    if (marks == MSG_MARK_DELETE) {
        if (!k.target.empty()) {
            step = IDS_STEP_COPY;
            stepName = FormatText(step, mailbox.c_str(), k.target.c_str());
            if (TSRX_FAILED(hr = Step(session, "UID COPY " + uid + " " + CImapXP::Quote(k.target))))
                return hr;
        }
        step = IDS_STEP_DELETE;
        stepName = FormatText(step, mailbox.c_str());
        if (TSRX_FAILED(
                hr = Step(session, erase ? "UID ERASE " + uid
                                         : "UID STORE " + uid + " +FLAGS (\\Deleted \\Seen)")))
            return hr;
    }
    return S_OK;
}

// The message is in step again. A download mark, and a whole message
// waiting for its upload, wait for the message code, which fetches and
// sends whole messages: dropping them would lose the user's work.
HRESULT Settle(CMsgStore& store, const Kept& k)
{
    ULONG marks = (k.state & MSG_MARKS) == MSG_MARKS ? MSG_MARKS : 0;
    const bool upload = (k.state & MSGFLAG_SUBMIT) && !(k.state & MSG_MARK_DELETE);
    ULONG state = (k.state & ~(MSG_MARKS | MSGFLAG_SUBMIT)) | marks |
                  (upload ? MSGFLAG_SUBMIT : MSG_STATE_IN_STEP);
    SPropValue v{};
    v.ulPropTag = PR_TSRX_MESSAGE_STATE;
    v.Value.ul = state;
    return store.SetObjectProps(k.id, 1, &v, false);
}

// The mailbox's UIDVALIDITY as the server gives it now.
HRESULT ServerUidValidity(CImapXP& session, const std::string& mailbox, ULONG& validity)
{
    HRESULT hr = session.SendCommand("STATUS %s (UIDVALIDITY)", CImapXP::Quote(mailbox).c_str());
    if (TSRX_FAILED(hr)) return hr;
    ULONG final = 0;
    ImapRows* rows = nullptr;
    if (TSRX_FAILED(hr = session.ReadReply(&final, ImapMask(IMAP_STATUS), &rows))) return hr;
    host::MapiPtr<ImapRows> owner(rows);
    if (final != IMAP_OK) return TSRX_FAIL(MAPI_E_EXTENDED_ERROR, session.ErrorText());
    for (ULONG r = 0; rows && r < rows->count; ++r)
        for (ULONG i = 0; i < rows->rows[r].count; ++i)
            if (rows->rows[r].props[i].ulPropTag == PR_IMAP_UIDVALIDITY) {
                validity = rows->rows[r].props[i].Value.ul;
                return S_OK;
            }
    return TSRX_FAIL(MAPI_E_NOT_FOUND, "the server gave no UIDVALIDITY");
}

HRESULT StoreUidValidity(CMsgStore& store, uint64_t folder, ULONG validity)
{
    SPropValue v{};
    v.ulPropTag = PR_IMAP_UIDVALIDITY;
    v.Value.ul = validity;
    return store.SetObjectProps(folder, 1, &v, false);
}

}  // namespace

HRESULT RecordUidValidity(CMsgStore& store, uint64_t folder, CImapXP& session)
{
    PropArray props;
    HRESULT hr = store.ObjectProps(folder, props);
    if (TSRX_FAILED(hr)) return hr;
    ULONG validity = 0;
    if (TSRX_FAILED(hr = ServerUidValidity(session, FolderMailbox(props), validity))) return hr;
    const SPropValue* known = props.Find(PR_IMAP_UIDVALIDITY);
    if (known && known->Value.ul == validity) return S_OK;
    return StoreUidValidity(store, folder, validity);
}

HRESULT ReplayFolderChanges(CMsgStore& store, uint64_t folder, CImapXP& session)
{
    std::vector<Kept> kept;
    HRESULT hr = KeptChanges(store, folder, kept);
    if (TSRX_FAILED(hr) || kept.empty()) return hr;
    PropArray props;
    if (TSRX_FAILED(hr = store.ObjectProps(folder, props))) return hr;
    const std::string mailbox = FolderMailbox(props);
    if (const SPropValue* known = props.Find(PR_IMAP_UIDVALIDITY)) {
        ULONG validity = 0;
        if (TSRX_FAILED(hr = ServerUidValidity(session, mailbox, validity))) return hr;
        if (validity != known->Value.ul) {
            int answer = MessageBoxText(platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION, 10050,
                                        mailbox.c_str());
            if (answer != platform::IDYES && answer != platform::IDNO) return S_FALSE;
            // Replayed by UID, the changes would land on other messages:
            // they go with the cached messages, and the folder fills again.
            if (TSRX_FAILED(hr = RemoveFolder(store, folder, FolderRemoval::Messages)) ||
                TSRX_FAILED(hr = store.SetSyncKey(folder, "")))
                return hr;
            return StoreUidValidity(store, folder, validity);
        }
    }
    const bool erase = EraseMode(store);
    bool dropRest = false;
    // Open tables show the settled state of the messages they show; one
    // hidden by a delete mark stays out until the synchronisation that
    // follows says whether the server still has it.
    std::vector<uint64_t> settled;
    struct Tell {
        CMsgStore& store;
        uint64_t folder;
        std::vector<uint64_t>& ids;
        ~Tell()
        {
            if (!ids.empty()) store.ContentsTables().ObjectsChanged(folder, ids, {});
        }
    } tell{store, folder, settled};
    for (const Kept& k : kept) {
        if (!dropRest) {
            uint32_t step = 0;
            std::string stepName;
            hr = ReplayOne(session, k, mailbox, erase, step, stepName);
            // A lost connection is no step the user can pass over.
            if (hr == MAPI_E_NETWORK_ERROR) return hr;
            if (TSRX_FAILED(hr)) {
                int answer = MessageBoxText(platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION,
                                            10051, stepName.c_str(), session.ErrorText().c_str());
                if (answer == platform::IDNO) dropRest = true;
                if (answer != platform::IDYES && answer != platform::IDNO) return S_FALSE;
            }
        }
        if (TSRX_FAILED(hr = Settle(store, k))) return hr;
        if (!HiddenByMarks(k.state)) settled.push_back(k.id);
    }
    return S_OK;
}

HRESULT SetStoreOffline(CMsgStore& store, bool offline)
{
    CImapXP* session = store.Session();
    if (!session) return TSRX_FAIL(MAPI_E_NOT_INITIALIZED, "the store has no session");
    ULONG state = session->State();
    HRESULT hr =
        session->SetState(offline ? state & ~IMAP_STATE_ONLINE : state | IMAP_STATE_ONLINE);
    if (TSRX_FAILED(hr)) return hr;
    if (offline) return session->Disconnect();
    return session->Connect(store.SettingsSection(), 0);
}

bool StoreIsOffline(CMsgStore& store)
{
    return store.Session() && !(store.Session()->State() & IMAP_STATE_ONLINE);
}

}  // namespace tsrx
