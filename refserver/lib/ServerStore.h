#pragma once
// The reference server's data: accounts, mailboxes, messages and their
// attributes, kept in SQLite. One lock serialises all access; callers hold
// no SQL. A change to a mailbox is reported to the listener so that other
// sessions hear of it.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/HResult.h"
#include "refserver/lib/Db.h"

namespace tsrx::refserver {

struct Account {
    int64_t id = 0;
    std::string name, realName, passwordHash, cramState, mailTrailer;
    int64_t quotaKb = 0;  // 0: no limit
};

struct Mailbox {
    int64_t id = 0, accountId = 0;
    std::string ident, parentIdent, name, cls;
    std::map<std::string, std::string> info;  // X-Post-Class, X-Post-Desc, X-View-Info
    bool subscribed = true;
    uint32_t uidValidity = 0, uidNext = 1;
    int64_t modseq = 0;
};

struct MessageInfo {
    int64_t id = 0;
    uint32_t uid = 0, origUid = 0;
    std::string flags;         // space-separated, as given
    int64_t internalDate = 0;  // seconds since 1970
    int64_t size = 0, modseq = 0, createdModseq = 0;
};

struct MailboxCounts {
    int64_t messages = 0, deleted = 0, unseen = 0, unseenUndeleted = 0;
};

// A mailbox as one moment saw it: what SELECT reports.
struct MailboxSnapshot {
    int64_t modseq = 0;
    uint32_t uidNext = 1;
    int64_t messages = 0;
    size_t firstUnseen = 0;  // sequence number from 1, 0 when all are seen
};

struct WebFile {
    std::string name, data;
    int64_t modified = 0;  // seconds since 1970
};

// A server-side mail rule: each condition and action is a list of strings.
struct AccountRule {
    int64_t priority = 0;  // 0: the rule is off
    std::string name;
    std::vector<std::vector<std::string>> conditions, actions;
    std::optional<std::string> comment;
};

// A directory entry as stored: accountId 0 for a contact, otherwise the
// account whose computed attributes the stored ones extend or override.
struct StoredDirectoryEntry {
    std::string entry;
    int64_t accountId = 0;
    std::vector<std::pair<std::string, std::string>> attributes;  // multi-valued
};

struct ErasedInfo {
    uint32_t uid = 0;
    int64_t modseq = 0;
};

class CServerStore {
public:
    using Listener = std::function<void(int64_t mailboxId)>;

    HRESULT Open(const std::string& path);
    void SetListener(Listener listener);

    // Accounts. Passwords are hashed here; the clear text is not kept.
    HRESULT CreateAccount(const std::string& name, const std::string& password,
                          const std::string& realName, Account& account);
    std::optional<Account> FindAccount(const std::string& name);
    std::optional<Account> FindAccountById(int64_t id);
    std::vector<Account> Accounts();
    HRESULT SetAccountField(int64_t accountId, const std::string& field, const std::string& value);
    HRESULT SetSetting(int64_t accountId, const std::string& key, const std::string& value);
    std::map<std::string, std::string> Settings(int64_t accountId);

    // Mailboxes, named by their path within the account ("INBOX", "Work/2026").
    HRESULT CreateMailbox(int64_t accountId, const std::string& name, const std::string& cls,
                          Mailbox& mailbox);
    std::optional<Mailbox> FindMailbox(int64_t accountId, const std::string& name);
    std::optional<Mailbox> FindMailboxById(int64_t id);
    std::vector<Mailbox> Mailboxes(int64_t accountId);
    HRESULT DeleteMailbox(const Mailbox& mailbox);
    // Renames the mailbox and everything below it.
    HRESULT RenameMailbox(const Mailbox& mailbox, const std::string& newName);
    HRESULT SetSubscribed(const Mailbox& mailbox, bool subscribed);
    HRESULT SetClass(const Mailbox& mailbox, const std::string& cls);
    HRESULT SetInfo(const Mailbox& mailbox, const std::string& key, const std::string& value);
    // Tree changes after seq, for incremental tree synchronisation.
    struct TreeEvent {
        int64_t seq;
        std::string event, ident, name, parentIdent;
    };
    std::vector<TreeEvent> TreeEvents(int64_t accountId, int64_t afterSeq);
    int64_t TreeSeq(int64_t accountId);
    // Tree events at or below this sequence number are no longer logged.
    int64_t TreeFloor(int64_t accountId);

    // Messages.
    HRESULT AppendMessage(const Mailbox& mailbox, const std::string& body, const std::string& flags,
                          int64_t internalDate,
                          const std::map<std::string, std::string>& attributes, uint32_t origUid,
                          uint32_t& uid);
    std::vector<MessageInfo> Messages(int64_t mailboxId);
    // UIDs below `below` with their change numbers, in UID order.
    std::vector<std::pair<uint32_t, int64_t>> UidModseqs(int64_t mailboxId, uint32_t below);
    MailboxSnapshot Snapshot(int64_t mailboxId);
    // Messages changed (or added) after modseq `after` up to `upTo`, in change
    // order; at most limit of them when limit is not 0.
    std::vector<MessageInfo> MessagesChanged(int64_t mailboxId, int64_t after, int64_t upTo,
                                             size_t limit = 0);
    // The mailbox's current change number.
    int64_t MailboxModseq(int64_t mailboxId);
    // The lowest UID of a message without \Seen.
    std::optional<uint32_t> FirstUnseenUid(int64_t mailboxId);
    // UIDs of the messages flagged \Deleted.
    std::vector<uint32_t> DeletedUids(int64_t mailboxId);
    MailboxCounts Counts(int64_t mailboxId);
    std::optional<MessageInfo> FindMessage(int64_t mailboxId, uint32_t uid);
    // The messages of these UIDs (ascending) that exist, in UID order.
    std::vector<MessageInfo> FindMessages(int64_t mailboxId, const std::vector<uint32_t>& uids);
    HRESULT MessageBody(int64_t messageId, std::string& body);
    HRESULT SetFlags(int64_t mailboxId, int64_t messageId, const std::string& flags);
    // New flags (and, when given, attributes) for many messages in one
    // transaction; each message's new modseq is written back into it.
    HRESULT SetFlagsMany(int64_t mailboxId, std::vector<MessageInfo>& messages,
                         const std::map<std::string, std::string>* attributes);
    HRESULT SetAttributes(int64_t mailboxId, int64_t messageId,
                          const std::map<std::string, std::string>& attributes);
    std::map<std::string, std::string> Attributes(int64_t messageId);
    // Copies the messages, attributes and all, into the target; a move also
    // erases them from the source. One transaction; target UIDs in order.
    HRESULT CopyMessages(const Mailbox& source, const std::vector<MessageInfo>& messages,
                         const Mailbox& target, bool move, std::vector<uint32_t>& targetUids);
    // Removes messages for good and logs them for synchronisation.
    HRESULT EraseMessages(int64_t mailboxId, const std::vector<uint32_t>& uids);
    // Erasures after modseq up to upTo, in change order, at most limit when
    // limit is not 0.
    std::vector<ErasedInfo> ErasedSince(int64_t mailboxId, int64_t modseq, int64_t upTo = INT64_MAX,
                                        size_t limit = 0);
    // Erasures at or below this modseq are no longer logged: a client that
    // knows less must start over.
    int64_t ErasedFloor(int64_t mailboxId);
    // Log rows kept per mailbox (erasures) and per account (tree changes);
    // beyond them the oldest half goes, and clients that knew less start over.
    void SetLogLimits(int64_t erased, int64_t tree);
    // Bytes of all the account's messages, kept as a running total.
    int64_t MailboxSize(int64_t accountId);
    // Whether the account's quota leaves room for this many more bytes.
    bool HasRoom(int64_t accountId, int64_t bytes);

    // Access lists: identifier -> rights letters. The owner has every right.
    std::map<std::string, std::string> Acl(int64_t mailboxId);
    HRESULT SetAcl(int64_t mailboxId, const std::string& identifier, const std::string& rights);
    // The rights of one identifier, compared without case.
    std::string AclRights(int64_t mailboxId, const std::string& identifier);
    std::string RightsOf(const Account& user, const Mailbox& mailbox);
    // Replaces the whole list at once.
    HRESULT ReplaceAcl(int64_t mailboxId, const std::map<std::string, std::string>& acl);

    // Web files (free/busy publications) of an account, by file name.
    HRESULT PutWebFile(int64_t accountId, const std::string& name, const std::string& data);
    std::optional<WebFile> FindWebFile(int64_t accountId, const std::string& name);
    // S_FALSE when there was no such file.
    HRESULT DeleteWebFile(int64_t accountId, const std::string& name);

    // Server-side rules, replaced as a whole, and the permission text that
    // says which rules the account may store ("" when none was set).
    HRESULT SetRules(int64_t accountId, const std::vector<AccountRule>& rules);
    std::vector<AccountRule> Rules(int64_t accountId);
    HRESULT SetRulesPermission(int64_t accountId, const std::string& permission);
    std::string RulesPermission(int64_t accountId);
    // Addresses that already got the automatic reply; named subsets.
    HRESULT AddRepliedAddress(int64_t accountId, const std::string& address);
    std::vector<std::string> RepliedAddresses(int64_t accountId);
    HRESULT ClearRepliedAddresses(int64_t accountId);

    // Directory entries beyond what accounts give by themselves. Adding to an
    // existing entry replaces the values of the attributes named.
    HRESULT AddDirectoryEntry(const StoredDirectoryEntry& entry);
    std::vector<StoredDirectoryEntry> DirectoryEntries();

    // Outgoing mail for recipients the server does not hold.
    HRESULT Spool(const std::string& from, const std::string& to, const std::string& body);
    int64_t SpoolCount();

private:
    int64_t NextModseq(int64_t mailboxId);
    uint32_t NextUid(int64_t mailboxId);
    HRESULT EraseLocked(int64_t mailboxId, const std::vector<uint32_t>& uids);
    // Running account sizes: changed by the bytes added or removed, dropped
    // (and summed again when asked) when a change is not known in bytes.
    void AddToSize(int64_t accountId, int64_t bytes);
    // Running message counts of a mailbox, kept like the sizes; a flag change
    // drops the mailbox's counts.
    void CountMessage(int64_t mailboxId, const std::string& flags, int delta);
    static void Recount(MailboxCounts& counts, const std::string& flags, int delta);
    std::optional<std::string> FlagsOf(int64_t messageId);
    int64_t AccountOf(int64_t mailboxId);
    // Drops the oldest log rows beyond the bound and records the floor.
    void PruneLog(const char* table, const char* ownerColumn, const char* seqColumn,
                  const char* floorKind, int64_t owner, int64_t limit);
    void PruneErased(int64_t mailboxId);
    void PruneTree(int64_t accountId);
    int64_t Floor(const std::string& kind, int64_t owner);
    void SetFloor(const std::string& kind, int64_t owner, int64_t floor);
    void LogTree(int64_t accountId, const std::string& event, const Mailbox& mailbox);
    void Notify(int64_t mailboxId);
    Mailbox ReadMailbox(CStatement& s);

    std::recursive_mutex lock_;
    CDatabase db_;
    std::map<int64_t, int64_t> sizes_;
    std::map<int64_t, MailboxCounts> counts_;
    int64_t erasedLogLimit_ = 20000, treeLogLimit_ = 5000;
    // Rows logged since the last pruning, by "erased/MAILBOX" and "tree/ACCOUNT".
    std::map<std::string, int64_t> loggedSincePrune_;
    Listener listener_;
};

// "INBOX" in any case is "INBOX"; other names keep their case.
std::string CanonicalMailboxName(const std::string& name);

}  // namespace tsrx::refserver
