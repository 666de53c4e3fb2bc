#include "mapi/tsrxp32/store/Watch.h"

#include "mapi/Log.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/OpenStores.h"
#include "mapi/tsrxp32/store/StoreIds.h"

namespace tsrx {

std::shared_ptr<CWatch> CWatchMap::Find(const std::string& key)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = watches_.find(key);
    return found == watches_.end() ? nullptr : found->second;
}

std::shared_ptr<CWatch> CWatchMap::FindFolder(uint64_t folder)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [key, watch] : watches_)
        if (watch->folder == folder) return watch;
    return nullptr;
}

bool CWatchMap::Add(const std::string& key, std::shared_ptr<CWatch> watch)
{
    std::lock_guard<std::mutex> guard(lock_);
    return watches_.emplace(key, std::move(watch)).second;
}

std::shared_ptr<CWatch> CWatchMap::Remove(const std::string& key)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = watches_.find(key);
    if (found == watches_.end()) return nullptr;
    std::shared_ptr<CWatch> watch = std::move(found->second);
    watches_.erase(found);
    return watch;
}

std::vector<std::shared_ptr<CWatch>> CWatchMap::All()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::shared_ptr<CWatch>> all;
    for (const auto& [key, watch] : watches_)
        all.push_back(watch);
    return all;
}

std::string WatchKey(const std::string& mailbox, const std::string& account)
{
    if (mailbox.size() < account.size() + 2 || mailbox[0] != '~' ||
        mailbox[account.size() + 1] != '/' ||
        !SameAccount(mailbox.substr(1, account.size()), account))
        return mailbox;
    return mailbox.substr(account.size() + 2);
}

bool IsInboxMailbox(const std::string& mailbox, const std::string& account)
{
    std::string key = WatchKey(mailbox, account);
    if (key.size() != 5) return false;
    for (size_t i = 0; i < 5; ++i)
        if (host::FoldNarrow(key[i]) != host::FoldNarrow("INBOX"[i])) return false;
    return true;
}

namespace {

const SPropValue* RowValue(const ImapRow& row, ULONG tag)
{
    return PpropFindProp(row.props, row.count, tag);
}

// One WATCH command and its reply, under the session's lock.
HRESULT SendWatch(CImapXP& session, const char* onOff, const std::string& mailbox)
{
    CImapGuard guard(session);
    HRESULT hr = session.SendCommand("WATCH %s %s", onOff, CImapXP::Quote(mailbox).c_str());
    if (TSRX_FAILED(hr)) return hr;
    ULONG final = 0;
    if (TSRX_FAILED(hr = session.ReadReply(&final, 0, nullptr))) return hr;
    if (final != IMAP_OK) return TSRX_FAIL(MAPI_E_EXTENDED_ERROR, session.ErrorText());
    return S_OK;
}

// The store and watched folder a pushed row is about: rows that name a
// mailbox "~account/..." and no message.
bool Route(bool spooler, const ImapRow& row, CMsgStore*& store, std::shared_ptr<CWatch>& watch)
{
    if (RowValue(row, PR_IMAP_UID)) return false;
    const SPropValue* name = RowValue(row, PR_IMAP_MAILBOX);
    if (!name || PROP_TYPE(name->ulPropTag) != PT_STRING8 || !name->Value.lpszA ||
        name->Value.lpszA[0] != '~')
        return false;
    std::string mailbox = name->Value.lpszA;
    size_t slash = mailbox.find('/');
    if (slash == std::string::npos || slash < 2) return false;
    store = PeekOpenStore(mailbox.substr(1, slash - 1), spooler);
    if (!store) return false;
    watch = store->Watches().Find(mailbox.substr(slash + 1));
    return watch != nullptr;
}

// The deferred work of a report: one synchronisation, unless a later
// report's task already answered it.
void SyncWatched(CMsgStore& store, CImapXP& session, CWatch& watch)
{
    if (!watch.pending.load()) return;
    // Served inside another holder's command sequence (a nested lock), a
    // synchronisation would change the selected mailbox under it: the
    // task waits for the outermost lock.
    if (session.LockDepth() > 1) {
        session.Queue(watch.mailbox.c_str());
        return;
    }
    // Held for the synchronisation: an open table let go on the way may
    // otherwise drop the store's last reference in the middle of it.
    CMsgStore* held = nullptr;
    if (!SUCCEEDED(FindOpenStore(store.Account(), store.Spooler(), &held))) return;
    host::ComPtr<CMsgStore> hold = host::ComPtr<CMsgStore>::Attach(held);
    watch.pending = false;
    ++watch.runs;
    HRESULT hr = SyncFolderContents(store, watch.folder);
    // A failed synchronisation is retried with the next report; the folder
    // keeps what it had.
    if (TSRX_FAILED(hr)) TSRX_LOG(LOG_PROTOCOL, "synchronising %s failed", watch.mailbox.c_str());
}

// After a reconnection: the server forgot the watches of the old
// connection.
void RenewWatches(bool spooler, CImapXP* session)
{
    // The stores are looked at under the lock their destruction waits for.
    CImapGuard guard(*session);
    for (CMsgStore* store : PeekOpenStores(spooler)) {
        if (store->Session() != session) continue;
        for (const std::shared_ptr<CWatch>& watch : store->Watches().All())
            (void)SendWatch(*session, "ON", watch->mailbox);
    }
}

}  // namespace

HRESULT WatchOn(CMsgStore& store, uint64_t folder)
{
    PropArray props;
    HRESULT hr = store.ObjectProps(folder, props);
    if (TSRX_FAILED(hr)) return hr;
    std::string mailbox = FolderMailbox(props);
    // The account's top mailbox holds no messages.
    if (mailbox.find('/') == std::string::npos) return S_FALSE;
    std::string key = WatchKey(mailbox, store.Account());
    auto watch = std::make_shared<CWatch>();
    watch->folder = folder;
    watch->mailbox = mailbox;
    watch->inbox = IsInboxMailbox(mailbox, store.Account());
    if (!store.Watches().Add(key, watch)) return S_OK;
    CImapXP* session = store.Session();
    if (!session) {
        store.Watches().Remove(key);
        return TSRX_FAIL(MAPI_E_NOT_INITIALIZED, "the store has no session");
    }
    hr = session->Connect(store.SettingsSection(), IMAP_CONNECT_OFFLINE_OK);
    // Offline, the watch waits for the connection that renews it.
    if (hr == 1) return S_FALSE;
    if (SUCCEEDED(hr)) hr = SendWatch(*session, "ON", mailbox);
    // The user cancelling the connection leaves the watch for later.
    if (hr == MAPI_E_USER_CANCEL) return S_FALSE;
    if (TSRX_FAILED(hr)) {
        store.Watches().Remove(key);
        return hr;
    }
    // The folder the user looks at is served first.
    session->SetForegroundMailbox(mailbox.c_str());
    return S_OK;
}

HRESULT WatchOff(CMsgStore& store, uint64_t folder)
{
    std::shared_ptr<CWatch> watch = store.Watches().FindFolder(folder);
    if (!watch) return S_FALSE;
    store.Watches().Remove(WatchKey(watch->mailbox, store.Account()));
    CImapXP* session = store.Session();
    // A connection that is gone has no watches left to end.
    if (!session || !session->Socket().IsConnected()) return S_OK;
    return SendWatch(*session, "OFF", watch->mailbox);
}

HRESULT WatchOffTree(CMsgStore& store, uint64_t folder)
{
    std::vector<FolderEntry> below;
    HRESULT hr = ListFolders(store, folder, true, below);
    if (TSRX_FAILED(hr)) return hr;
    below.push_back({folder, {}});
    for (const FolderEntry& f : below)
        if (TSRX_FAILED(hr = WatchOff(store, f.id))) return hr;
    return S_OK;
}

void ForgetWatch(CMsgStore& store, uint64_t folder)
{
    if (std::shared_ptr<CWatch> watch = store.Watches().FindFolder(folder))
        store.Watches().Remove(WatchKey(watch->mailbox, store.Account()));
}

ULONG StoreResponseHandler(ULONG_PTR spooler, CImapXP* session, ImapRow* row, BOOL deferred)
{
    if (!session) return 0;
    if (!row) {
        if (deferred) RenewWatches(spooler != 0, session);
        return 0;
    }
    // Reports are handled under the session's command lock, which a store's
    // destruction waits for: the store found stays while this runs.
    CMsgStore* store = nullptr;
    std::shared_ptr<CWatch> watch;
    if ((row->code & IMAP_WATCH_BIT) || !Route(spooler != 0, *row, store, watch)) return 0;
    switch (row->code) {
    case IMAP_EXISTS: {
        if (store->Spooler()) return 0;
        if (deferred) {
            SyncWatched(*store, *session, *watch);
            return 0;
        }
        // The first count is where the folder stands, not a change; the
        // count of a synchronisation's own SELECT is no change either.
        const SPropValue* count = RowValue(*row, PR_CONTENT_COUNT);
        if (!count) return 0;
        long before = watch->serverCount.exchange(static_cast<long>(count->Value.ul));
        if (before < 0 || before == static_cast<long>(count->Value.ul)) return 0;
        return watch->pending.exchange(true) ? 0 : 1;
    }
    case IMAP_MAILBOXMODIFIED:
        if (deferred) {
            SyncWatched(*store, *session, *watch);
            return 0;
        }
        return watch->pending.exchange(true) ? 0 : 1;
    case IMAP_IDLING:
        if (deferred) {
            // The worker's task only waits for whoever holds the session
            // to finish.
            CImapGuard taken(*session);
            return 0;
        }
        return 1;
    default: return 0;
    }
}

}  // namespace tsrx
