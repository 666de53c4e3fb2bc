#pragma once
// Watched folders: the server reports changes of their mailboxes, and
// every report becomes, on the session's worker thread, one incremental
// synchronisation of the folder.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mapi/tsrxp32/session/ImapXP.h"

namespace tsrx {

class CMsgStore;

struct CWatch {
    uint64_t folder = 0;
    std::string mailbox;  // the full server name
    bool inbox = false;
    // A report arrived that no synchronisation has answered yet: later
    // reports of the same burst add nothing.
    std::atomic<bool> pending{false};
    // The last message count the server gave; -1 until it gave one.
    std::atomic<long> serverCount{-1};
    // Synchronisations run for reports, for the store's progress and tests.
    std::atomic<uint32_t> runs{0};
};

// The store's watched folders by mailbox name without "~account/". Its
// lock is a leaf: it is held only to look up, add or remove.
class CWatchMap {
public:
    std::shared_ptr<CWatch> Find(const std::string& key);
    std::shared_ptr<CWatch> FindFolder(uint64_t folder);
    // False when the key is taken.
    bool Add(const std::string& key, std::shared_ptr<CWatch> watch);
    std::shared_ptr<CWatch> Remove(const std::string& key);
    std::vector<std::shared_ptr<CWatch>> All();

private:
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<CWatch>> watches_;
};

// The map key of a mailbox of the store's account: the name after
// "~account/"; names of other accounts stay whole.
std::string WatchKey(const std::string& mailbox, const std::string& account);
// The account's own Inbox, whose new unseen messages are new mail.
bool IsInboxMailbox(const std::string& mailbox, const std::string& account);

// Starts watching the folder's mailbox ("WATCH ON"); S_FALSE for a folder
// without one, or when offline (the watch is sent at the next connection).
HRESULT WatchOn(CMsgStore& store, uint64_t folder);
// Stops watching ("WATCH OFF" when connected); S_FALSE when not watched.
HRESULT WatchOff(CMsgStore& store, uint64_t folder);
// WatchOff for the folder and every folder below it, whose mailbox names
// a rename, move or deletion changes.
HRESULT WatchOffTree(CMsgStore& store, uint64_t folder);
// Drops the folder's watch without a command: its mailbox is gone.
void ForgetWatch(CMsgStore& store, uint64_t folder);

// The response handler of the store sessions; context is the spooler flag.
ULONG StoreResponseHandler(ULONG_PTR spooler, CImapXP* session, ImapRow* row, BOOL deferred);

}  // namespace tsrx
