/*
 * Keeps the reference server's accounts, settings, mailbox tree, messages, access lists and
 * outgoing spool in one SQL database, and answers the sessions' queries and updates. Each public
 * method takes the recursive lock_ first, so nested calls such as CreateAccount into CreateMailbox
 * can lock again. Helpers that take no lock are reached only from methods already holding it. Two
 * caches, counts_ per mailbox and sizes_ per account, are adjusted in step with writes, and are
 * dropped when a write fails. Changes go into uidnext/modseq counters and two logs, erased and
 * tree_log, that are pruned behind recorded floors. Message writes call Notify once the lock is
 * released.
 */
#include "refserver/lib/ServerStore.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/ErrorText.h"
#include "platform/Guid.h"
#include "refserver/lib/Passwords.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

// Every statement uses IF NOT EXISTS, so running the whole script on each Open creates a new
// database and leaves an existing one as it is. Account names and replied addresses compare
// without case through COLLATE NOCASE. The per-mailbox rows (info, messages, erased, acl) and
// their attributes hang off their owners through ON DELETE CASCADE.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, real_name TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL, cram_state TEXT NOT NULL, mail_trailer TEXT NOT NULL DEFAULT '',
  quota_kb INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS settings(
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, key TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(account_id, key));
CREATE TABLE IF NOT EXISTS mailboxes(
  id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  ident TEXT NOT NULL UNIQUE, parent_ident TEXT NOT NULL DEFAULT '', name TEXT NOT NULL,
  class TEXT NOT NULL DEFAULT '', subscribed INTEGER NOT NULL DEFAULT 1,
  uidvalidity INTEGER NOT NULL, uidnext INTEGER NOT NULL DEFAULT 1, modseq INTEGER NOT NULL DEFAULT 1,
  UNIQUE(account_id, name));
CREATE TABLE IF NOT EXISTS mailbox_info(
  mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE, key TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(mailbox_id, key));
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY, mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL, orig_uid INTEGER NOT NULL DEFAULT 0, flags TEXT NOT NULL DEFAULT '',
  internal_date INTEGER NOT NULL, size INTEGER NOT NULL, body BLOB NOT NULL,
  modseq INTEGER NOT NULL, created_modseq INTEGER NOT NULL, UNIQUE(mailbox_id, uid));
CREATE INDEX IF NOT EXISTS messages_modseq ON messages(mailbox_id, modseq);
CREATE INDEX IF NOT EXISTS messages_state ON messages(mailbox_id, uid, modseq, flags);
CREATE TABLE IF NOT EXISTS attributes(
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE, name TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(message_id, name));
CREATE TABLE IF NOT EXISTS erased(
  mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE, uid INTEGER NOT NULL,
  modseq INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS erased_modseq ON erased(mailbox_id, modseq);
CREATE TABLE IF NOT EXISTS tree_log(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL, event TEXT NOT NULL, ident TEXT NOT NULL,
  name TEXT NOT NULL, parent_ident TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS tree_log_account ON tree_log(account_id, seq);
CREATE TABLE IF NOT EXISTS log_floors(
  kind TEXT NOT NULL, owner INTEGER NOT NULL, floor INTEGER NOT NULL, PRIMARY KEY(kind, owner));
CREATE TABLE IF NOT EXISTS acl(
  mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE, identifier TEXT NOT NULL,
  rights TEXT NOT NULL, PRIMARY KEY(mailbox_id, identifier));
CREATE TABLE IF NOT EXISTS web_files(
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, name TEXT NOT NULL,
  modified INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(account_id, name));
CREATE TABLE IF NOT EXISTS rules(
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, position INTEGER NOT NULL,
  priority INTEGER NOT NULL, name TEXT NOT NULL, comment TEXT, PRIMARY KEY(account_id, position));
CREATE TABLE IF NOT EXISTS rule_strings(
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, position INTEGER NOT NULL,
  kind TEXT NOT NULL, part INTEGER NOT NULL, item INTEGER NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(account_id, position, kind, part, item));
CREATE TABLE IF NOT EXISTS rules_permission(
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE, permission TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS replied_addresses(
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, address TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY(account_id, address));
CREATE TABLE IF NOT EXISTS directory(
  id INTEGER PRIMARY KEY, entry TEXT NOT NULL UNIQUE,
  account_id INTEGER UNIQUE REFERENCES accounts(id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS directory_attributes(
  directory_id INTEGER NOT NULL REFERENCES directory(id) ON DELETE CASCADE, seq INTEGER NOT NULL,
  name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(directory_id, seq));
CREATE TABLE IF NOT EXISTS spool(
  id INTEGER PRIMARY KEY, mail_from TEXT NOT NULL, rcpt_to TEXT NOT NULL, body BLOB NOT NULL,
  created INTEGER NOT NULL);
)";

// The column order fixes the indices that ReadMailbox reads, 0 for id through 9 for modseq. Both
// must change together.
constexpr const char* kMailboxColumns =
    "id, account_id, ident, parent_ident, name, class, subscribed, uidvalidity, uidnext, modseq";

// Builds a mailbox ident from a fresh GUID by keeping only the hex digits of its text form. Any
// braces or dashes that text holds are dropped.
std::string NewIdent()
{
    // The result of CreateGuid is ignored. The ident is made from whatever guid holds afterwards.
    GUID guid{};
    (void)platform::CreateGuid(guid);
    std::string text = platform::GuidToString(guid);
    std::string ident;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) ident += c;
    return ident;
}

// Returns everything before the last '/', or an empty string for a top-level name. For example,
// "a/b/c" gives "a/b" and "a" gives "".
std::string ParentName(const std::string& name)
{
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

}  // namespace

// Upper-cases a leading "inbox" only when it is the whole name or is followed by '/'. For example,
// "inbox/Work" becomes "INBOX/Work" and "Inbox" becomes "INBOX", while "Inboxes" stays as it is
// because name[5] is 'e'. substr(0, 5) is safe for names shorter than five characters.
std::string CanonicalMailboxName(const std::string& name)
{
    std::string upper = name.substr(0, 5);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "INBOX" && (name.size() == 5 || name[5] == '/')) return "INBOX" + name.substr(5);
    return name;
}

// Opens the database file and applies kSchema. A failed open is returned without touching the
// schema.
HRESULT CServerStore::Open(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    HRESULT hr = db_.Open(path);
    if (FAILED(hr)) return hr;
    return db_.Exec(kSchema);
}

// Replaces the single change callback that Notify calls.
void CServerStore::SetListener(Listener listener)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    listener_ = std::move(listener);
}

// Calls the listener with the id of the changed mailbox. The message-writing methods call this
// after their locked block has closed, so the listener runs without lock_ held. It does nothing
// when no listener is set.
void CServerStore::Notify(int64_t mailboxId)
{
    if (listener_) listener_(mailboxId);
}

// Creates the account row with both a password hash and CRAM-MD5 state, then creates its INBOX. On
// success, account holds the row as read back from the database.
HRESULT CServerStore::CreateAccount(const std::string& name, const std::string& password,
                                    const std::string& realName, Account& account)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Rejects an empty name and any name holding '/', '~', a space, a double quote or a backslash.
    if (name.empty() || name.find_first_of("/~ \"\\") != std::string::npos)
        return Fail(E_INVALIDARG, "invalid account name '" + name + "'");
    std::string hash = HashPassword(password);
    if (hash.empty()) return Fail(E_FAIL, "cannot hash the password");
    CStatement s = db_.Prepare(
        "INSERT INTO accounts(name, real_name, password_hash, cram_state) VALUES(?,?,?,?)");
    s.Bind(1, name).Bind(2, realName).Bind(3, hash).Bind(4, CramMd5State(password));
    // Any failure of the insert is reported as a duplicate name. The NOCASE unique index makes
    // "Bob" clash with "bob".
    if (FAILED(s.Run())) return Fail(E_FAIL, "account '" + name + "' exists already");
    account = *FindAccountById(db_.LastInsertId());
    Mailbox inbox;
    // Goes through CreateMailbox, so the INBOX gets its ident, uidvalidity and a CREATE tree event
    // like any other mailbox.
    return CreateMailbox(account.id, "INBOX", "", inbox);
}

namespace {
// Reads one accounts row in the order of kAccountColumns below. The two lists must be changed
// together.
Account ReadAccount(CStatement& s)
{
    Account a;
    a.id = s.Int(0);
    a.name = s.Text(1);
    a.realName = s.Text(2);
    a.passwordHash = s.Text(3);
    a.cramState = s.Text(4);
    a.mailTrailer = s.Text(5);
    a.quotaKb = s.Int(6);
    return a;
}
constexpr const char* kAccountColumns =
    "id, name, real_name, password_hash, cram_state, mail_trailer, quota_kb";
}  // namespace

// Uses the column's NOCASE collation, so the lookup ignores case. Returns nullopt when no account
// matches.
std::optional<Account> CServerStore::FindAccount(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s =
        db_.Prepare(std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE name = ?");
    s.Bind(1, name);
    if (!s.Step()) return std::nullopt;
    return ReadAccount(s);
}

std::optional<Account> CServerStore::FindAccountById(int64_t id)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s =
        db_.Prepare(std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE id = ?");
    s.Bind(1, id);
    if (!s.Step()) return std::nullopt;
    return ReadAccount(s);
}

// Lists all accounts in name order.
std::vector<Account> CServerStore::Accounts()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<Account> accounts;
    CStatement s =
        db_.Prepare(std::string("SELECT ") + kAccountColumns + " FROM accounts ORDER BY name");
    while (s.Step())
        accounts.push_back(ReadAccount(s));
    return accounts;
}

// Maps a fixed set of field names to fixed UPDATE statements. An unknown name returns E_INVALIDARG
// without touching the database.
HRESULT CServerStore::SetAccountField(int64_t accountId, const std::string& field,
                                      const std::string& value)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The column comes from this fixed list only, never from the caller's text.
    const char* sql = nullptr;
    // quotaKb arrives as text and is cast to an integer inside SQL. This keeps the single
    // string-binding path below.
    if (field == "realName")
        sql = "UPDATE accounts SET real_name = ? WHERE id = ?";
    else if (field == "mailTrailer")
        sql = "UPDATE accounts SET mail_trailer = ? WHERE id = ?";
    else if (field == "quotaKb")
        sql = "UPDATE accounts SET quota_kb = CAST(? AS INTEGER) WHERE id = ?";
    else if (field == "password") {
        // A password change rewrites the hash and the CRAM-MD5 state together, so both login
        // methods follow the new password.
        CStatement s =
            db_.Prepare("UPDATE accounts SET password_hash = ?, cram_state = ? WHERE id = ?");
        s.Bind(1, HashPassword(value)).Bind(2, CramMd5State(value)).Bind(3, accountId);
        return s.Run();
    }
    if (!sql) return Fail(E_INVALIDARG, "unknown account field " + field);
    CStatement s = db_.Prepare(sql);
    s.Bind(1, value).Bind(2, accountId);
    return s.Run();
}

// INSERT OR REPLACE on the (account_id, key) primary key overwrites an existing value for that
// key.
HRESULT CServerStore::SetSetting(int64_t accountId, const std::string& key,
                                 const std::string& value)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s =
        db_.Prepare("INSERT OR REPLACE INTO settings(account_id, key, value) VALUES(?,?,?)");
    s.Bind(1, accountId).Bind(2, key).Bind(3, value);
    return s.Run();
}

// Returns all settings of the account as a key/value map. The map is empty when none are set.
std::map<std::string, std::string> CServerStore::Settings(int64_t accountId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::map<std::string, std::string> settings;
    CStatement s = db_.Prepare("SELECT key, value FROM settings WHERE account_id = ?");
    s.Bind(1, accountId);
    while (s.Step())
        settings[s.Text(0)] = s.Text(1);
    return settings;
}

// Builds a Mailbox from a row in kMailboxColumns order. It then runs a second query, while the
// first statement is still open, to fill m.info from mailbox_info. Callers hold lock_.
Mailbox CServerStore::ReadMailbox(CStatement& s)
{
    Mailbox m;
    m.id = s.Int(0);
    m.accountId = s.Int(1);
    m.ident = s.Text(2);
    m.parentIdent = s.Text(3);
    m.name = s.Text(4);
    m.cls = s.Text(5);
    m.subscribed = s.Int(6) != 0;
    m.uidValidity = static_cast<uint32_t>(s.Int(7));
    m.uidNext = static_cast<uint32_t>(s.Int(8));
    m.modseq = s.Int(9);
    CStatement info = db_.Prepare("SELECT key, value FROM mailbox_info WHERE mailbox_id = ?");
    info.Bind(1, m.id);
    while (info.Step())
        m.info[info.Text(0)] = info.Text(1);
    return m;
}

// Validates and canonicalises the name, creates any missing ancestors by recursion, then inserts
// the mailbox and logs a CREATE event. For "a/b/c" with nothing present, the recursion creates "a"
// first, then "a/b", then "a/b/c", and each gets its own CREATE event. Only the leaf gets cls;
// ancestors get an empty class.
HRESULT CServerStore::CreateMailbox(int64_t accountId, const std::string& rawName,
                                    const std::string& cls, Mailbox& mailbox)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::string name = CanonicalMailboxName(rawName);
    // Refuses empty names, a leading or trailing '/', and empty path segments such as "a//b".
    if (name.empty() || name.front() == '/' || name.back() == '/' ||
        name.find("//") != std::string::npos)
        return Fail(E_INVALIDARG, "invalid mailbox name");
    // The existence check runs on the canonical name, so creating "inbox" clashes with the stored
    // "INBOX".
    if (FindMailbox(accountId, name))
        return Fail(MakeHResult(0x80040604), "mailbox exists already");
    // Missing parents are created as well, as IMAP's CREATE does.
    std::string parentIdent;
    std::string parentName = ParentName(name);
    if (!parentName.empty()) {
        std::optional<Mailbox> parent = FindMailbox(accountId, parentName);
        Mailbox created;
        if (!parent) {
            // The recursive call takes lock_ again, which the recursive mutex allows.
            HRESULT hr = CreateMailbox(accountId, parentName, "", created);
            if (FAILED(hr)) return hr;
            parent = created;
        }
        parentIdent = parent->ident;
    }
    CStatement s = db_.Prepare("INSERT INTO mailboxes(account_id, ident, parent_ident, name, "
                               "class, uidvalidity) VALUES(?,?,?,?,?,?)");
    // Adding a per-process counter to the clock gives two mailboxes created in the same second
    // different uidvalidity values. The counter is only touched under lock_.
    static uint32_t sequence = 0;
    // For example, at time T the first three calls yield T, T+1 and T+2. uidnext and modseq start
    // at 1 from the schema defaults.
    uint32_t validity = static_cast<uint32_t>(std::time(nullptr)) + sequence++;
    s.Bind(1, accountId)
        .Bind(2, NewIdent())
        .Bind(3, parentIdent)
        .Bind(4, name)
        .Bind(5, cls)
        .Bind(6, validity);
    if (FAILED(s.Run())) return Fail(E_FAIL, "cannot create mailbox: " + db_.LastError());
    // Re-reads the row so mailbox carries the generated id and ident and the schema defaults.
    mailbox = *FindMailboxById(db_.LastInsertId());
    LogTree(accountId, "CREATE", mailbox);
    return S_OK;
}

// The name is canonicalised before the lookup, so "inbox/x" finds "INBOX/x". Returns nullopt when
// there is no such mailbox.
std::optional<Mailbox> CServerStore::FindMailbox(int64_t accountId, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare(std::string("SELECT ") + kMailboxColumns +
                               " FROM mailboxes WHERE account_id = ? AND name = ?");
    s.Bind(1, accountId).Bind(2, CanonicalMailboxName(name));
    if (!s.Step()) return std::nullopt;
    return ReadMailbox(s);
}

std::optional<Mailbox> CServerStore::FindMailboxById(int64_t id)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s =
        db_.Prepare(std::string("SELECT ") + kMailboxColumns + " FROM mailboxes WHERE id = ?");
    s.Bind(1, id);
    if (!s.Step()) return std::nullopt;
    return ReadMailbox(s);
}

// Returns the account's mailboxes sorted by name. RenameMailbox uses this list to find
// descendants.
std::vector<Mailbox> CServerStore::Mailboxes(int64_t accountId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<Mailbox> list;
    CStatement s = db_.Prepare(std::string("SELECT ") + kMailboxColumns +
                               " FROM mailboxes WHERE account_id = ? ORDER BY name");
    s.Bind(1, accountId);
    while (s.Step())
        list.push_back(ReadMailbox(s));
    return list;
}

// Refuses the INBOX and any mailbox that still has children, matched by parent_ident. Otherwise it
// deletes the row, and the cascades remove its messages, info, erased log and ACL.
HRESULT CServerStore::DeleteMailbox(const Mailbox& mailbox)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (mailbox.name == "INBOX") return Fail(E_ACCESSDENIED, "the INBOX cannot be deleted");
    CStatement children =
        db_.Prepare("SELECT COUNT(*) FROM mailboxes WHERE account_id = ? AND parent_ident = ?");
    children.Bind(1, mailbox.accountId).Bind(2, mailbox.ident);
    if (children.Step() && children.Int(0) > 0)
        return Fail(E_ACCESSDENIED, "the mailbox has submailboxes");
    CStatement s = db_.Prepare("DELETE FROM mailboxes WHERE id = ?");
    s.Bind(1, mailbox.id);
    HRESULT hr = s.Run();
    // The account's size cache no longer matches once messages are gone, and the mailbox's counts
    // are dead. Both are dropped whatever the outcome, and recomputed on demand.
    sizes_.erase(mailbox.accountId);
    counts_.erase(mailbox.id);
    if (SUCCEEDED(hr)) LogTree(mailbox.accountId, "DELETE", mailbox);
    return hr;
}

// Renames the mailbox and every descendant inside one transaction, keeping all idents. Only the
// renamed mailbox gets a new parent_ident, so the links between descendants stay intact.
HRESULT CServerStore::RenameMailbox(const Mailbox& mailbox, const std::string& rawNewName)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::string newName = CanonicalMailboxName(rawNewName);
    if (mailbox.name == "INBOX") return Fail(E_ACCESSDENIED, "the INBOX cannot be renamed");
    if (newName.empty() || newName.back() == '/' || newName.find("//") != std::string::npos)
        return Fail(E_INVALIDARG, "invalid mailbox name");
    if (FindMailbox(mailbox.accountId, newName))
        return Fail(MakeHResult(0x80040604), "mailbox exists already");
    // Refuses a move under itself. For example, "a" to "a/b" matches the prefix "a/".
    if (newName.rfind(mailbox.name + "/", 0) == 0)
        return Fail(E_INVALIDARG, "a mailbox cannot move into itself");
    std::string parentIdent;
    // A missing parent of the new name is created the same way CreateMailbox does it, before the
    // rename starts.
    if (std::string parentName = ParentName(newName); !parentName.empty()) {
        std::optional<Mailbox> parent = FindMailbox(mailbox.accountId, parentName);
        Mailbox created;
        if (!parent) {
            HRESULT hr = CreateMailbox(mailbox.accountId, parentName, "", created);
            if (FAILED(hr)) return hr;
            parent = created;
        }
        parentIdent = parent->ident;
    }
    CTransaction transaction(db_);
    for (const Mailbox& m : Mailboxes(mailbox.accountId)) {
        // Selects the mailbox itself and names beginning with its name plus '/'. Checking with the
        // slash keeps "ab" from matching a rename of "a".
        if (m.name != mailbox.name && m.name.rfind(mailbox.name + "/", 0) != 0) continue;
        CStatement s = db_.Prepare("UPDATE mailboxes SET name = ?, parent_ident = ? WHERE id = ?");
        // Swaps the old prefix for the new one. For example, renaming "a" to "x/y" turns "a/b/c"
        // into "x/y/b/c".
        s.Bind(1, newName + m.name.substr(mailbox.name.size()))
            .Bind(2, m.id == mailbox.id ? parentIdent : m.parentIdent)
            .Bind(3, m.id);
        if (FAILED(s.Run())) return Fail(E_FAIL, "cannot rename: " + db_.LastError());
        // Logs each renamed row as it stands after the update, so watchers see the new name.
        LogTree(mailbox.accountId, "RENAME", *FindMailboxById(m.id));
    }
    return transaction.Commit();
}

// Writes the subscription flag as 1 or 0.
HRESULT CServerStore::SetSubscribed(const Mailbox& mailbox, bool subscribed)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare("UPDATE mailboxes SET subscribed = ? WHERE id = ?");
    s.Bind(1, subscribed ? 1 : 0).Bind(2, mailbox.id);
    return s.Run();
}

// The class change is logged as a RENAME event carrying the current row. Tree watchers pick it up
// through the same path as a rename.
HRESULT CServerStore::SetClass(const Mailbox& mailbox, const std::string& cls)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare("UPDATE mailboxes SET class = ? WHERE id = ?");
    s.Bind(1, cls).Bind(2, mailbox.id);
    HRESULT hr = s.Run();
    if (SUCCEEDED(hr)) LogTree(mailbox.accountId, "RENAME", *FindMailboxById(mailbox.id));
    return hr;
}

// An empty value deletes the key and any other value sets it. Only the insert statement has a
// third parameter to bind.
HRESULT CServerStore::SetInfo(const Mailbox& mailbox, const std::string& key,
                              const std::string& value)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = value.empty()
                       ? db_.Prepare("DELETE FROM mailbox_info WHERE mailbox_id = ? AND key = ?")
                       : db_.Prepare("INSERT OR REPLACE INTO mailbox_info(mailbox_id, key, value) "
                                     "VALUES(?,?,?)");
    s.Bind(1, mailbox.id).Bind(2, key);
    if (!value.empty()) s.Bind(3, value);
    HRESULT hr = s.Run();
    // Like SetClass, the change goes into tree_log as a RENAME of the current row.
    if (SUCCEEDED(hr)) LogTree(mailbox.accountId, "RENAME", *FindMailboxById(mailbox.id));
    return hr;
}

// Appends one event to tree_log with the mailbox's ident, name and parent as given. Callers hold
// lock_. The insert's result is ignored.
void CServerStore::LogTree(int64_t accountId, const std::string& event, const Mailbox& mailbox)
{
    CStatement s = db_.Prepare(
        "INSERT INTO tree_log(account_id, event, ident, name, parent_ident) VALUES(?,?,?,?,?)");
    s.Bind(1, accountId)
        .Bind(2, event)
        .Bind(3, mailbox.ident)
        .Bind(4, mailbox.name)
        .Bind(5, mailbox.parentIdent);
    (void)s.Run();
    // A per-account counter in memory triggers a prune every max(treeLogLimit_/4, 1) events. For
    // example, a limit of 100 prunes on every 25th event. The counter starts at zero each time the
    // process starts.
    int64_t& logged = loggedSincePrune_["tree/" + std::to_string(accountId)];
    if (++logged >= std::max<int64_t>(treeLogLimit_ / 4, 1)) {
        logged = 0;
        PruneTree(accountId);
    }
}

// Returns the account's events with seq greater than afterSeq, oldest first. Once rows are pruned,
// an afterSeq below TreeFloor can no longer be answered from the log.
std::vector<CServerStore::TreeEvent> CServerStore::TreeEvents(int64_t accountId, int64_t afterSeq)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<TreeEvent> events;
    CStatement s = db_.Prepare("SELECT seq, event, ident, name, parent_ident FROM tree_log WHERE "
                               "account_id = ? AND seq > ? ORDER BY seq");
    s.Bind(1, accountId).Bind(2, afterSeq);
    while (s.Step())
        events.push_back({s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)});
    return events;
}

// Gives the account's newest tree_log seq, or 0 when the log holds none.
int64_t CServerStore::TreeSeq(int64_t accountId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare("SELECT COALESCE(MAX(seq), 0) FROM tree_log WHERE account_id = ?");
    s.Bind(1, accountId);
    return s.Step() ? s.Int(0) : 0;
}

// Raises uidnext and returns its previous value as the new message's UID. For example, uidnext 5
// becomes 6 and the call returns 5. Because uidnext starts at 1, a return of 0 means no mailbox
// row matched. Callers hold lock_.
uint32_t CServerStore::NextUid(int64_t mailboxId)
{
    CStatement next = db_.Prepare(
        "UPDATE mailboxes SET uidnext = uidnext + 1 WHERE id = ? RETURNING uidnext - 1");
    next.Bind(1, mailboxId);
    return next.Step() ? static_cast<uint32_t>(next.Int(0)) : 0;
}

// Raises the mailbox's modseq and returns the new value. For example, modseq 1 becomes 2 and the
// call returns 2. Returns 0 when the mailbox row is gone.
int64_t CServerStore::NextModseq(int64_t mailboxId)
{
    CStatement s =
        db_.Prepare("UPDATE mailboxes SET modseq = modseq + 1 WHERE id = ? RETURNING modseq");
    s.Bind(1, mailboxId);
    return s.Step() ? s.Int(0) : 0;
}

// Stores one message with a fresh UID and modseq in a transaction, then its attributes. After the
// commit it updates the caches and notifies the listener. origUid 0 means the message keeps its
// own UID as its original one.
HRESULT CServerStore::AppendMessage(const Mailbox& mailbox, const std::string& body,
                                    const std::string& flags, int64_t internalDate,
                                    const std::map<std::string, std::string>& attributes,
                                    uint32_t origUid, uint32_t& uid)
{
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        CTransaction transaction(db_);
        uid = NextUid(mailbox.id);
        // A zero UID comes back only when the mailbox row is gone, for example after a concurrent
        // delete.
        if (!uid) return Fail(E_FAIL, "the mailbox has gone");
        int64_t modseq = NextModseq(mailbox.id);
        CStatement s = db_.Prepare(
            "INSERT INTO messages(mailbox_id, uid, orig_uid, flags, internal_date, size, body, "
            "modseq, created_modseq) VALUES(?,?,?,?,?,?,?,?,?)");
        s.Bind(1, mailbox.id)
            .Bind(2, uid)
            .Bind(3, origUid ? origUid : uid)
            .Bind(4, NormalFlags(flags))
            .Bind(5, internalDate);
        // created_modseq and modseq start equal. Later flag or attribute writes raise only modseq.
        s.Bind(6, static_cast<int64_t>(body.size()))
            .BindBlob(7, body)
            .Bind(8, modseq)
            .Bind(9, modseq);
        if (FAILED(s.Run())) return Fail(E_FAIL, "cannot store the message: " + db_.LastError());
        int64_t messageId = db_.LastInsertId();
        for (const auto& [name, value] : attributes) {
            CStatement a = db_.Prepare(
                "INSERT OR REPLACE INTO attributes(message_id, name, value) VALUES(?,?,?)");
            a.Bind(1, messageId).Bind(2, name).Bind(3, value);
            if (FAILED(a.Run())) return Fail(E_FAIL, "cannot store attributes: " + db_.LastError());
        }
        HRESULT hr = transaction.Commit();
        if (FAILED(hr)) return hr;
        // Caches are touched only after the commit, so a failed append leaves them untouched. Each
        // adjustment applies only if the entry is cached.
        AddToSize(mailbox.accountId, static_cast<int64_t>(body.size()));
        CountMessage(mailbox.id, NormalFlags(flags), 1);
    }
    // Runs after the lock_ block has closed.
    Notify(mailbox.id);
    return S_OK;
}

namespace {
// The column order fixes the indices ReadMessage uses. The body is left out here and read
// separately by MessageBody.
constexpr const char* kMessageColumns =
    "id, uid, orig_uid, flags, internal_date, size, modseq, created_modseq";
MessageInfo ReadMessage(CStatement& s)
{
    MessageInfo m;
    m.id = s.Int(0);
    m.uid = static_cast<uint32_t>(s.Int(1));
    m.origUid = static_cast<uint32_t>(s.Int(2));
    m.flags = s.Text(3);
    m.internalDate = s.Int(4);
    m.size = s.Int(5);
    m.modseq = s.Int(6);
    m.createdModseq = s.Int(7);
    return m;
}
}  // namespace

// Lists the mailbox's messages in UID order, without bodies.
std::vector<MessageInfo> CServerStore::Messages(int64_t mailboxId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<MessageInfo> list;
    CStatement s = db_.Prepare(std::string("SELECT ") + kMessageColumns +
                               " FROM messages WHERE mailbox_id = ? ORDER BY uid");
    s.Bind(1, mailboxId);
    while (s.Step())
        list.push_back(ReadMessage(s));
    return list;
}

// Returns (uid, modseq) pairs for UIDs strictly below below, in UID order. The covering index
// messages_state is named so the scan stays on the index.
std::vector<std::pair<uint32_t, int64_t>> CServerStore::UidModseqs(int64_t mailboxId,
                                                                   uint32_t below)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<std::pair<uint32_t, int64_t>> list;
    CStatement s = db_.Prepare("SELECT uid, modseq FROM messages INDEXED BY messages_state WHERE "
                               "mailbox_id = ? AND uid < ? ORDER BY uid");
    s.Bind(1, mailboxId).Bind(2, static_cast<int64_t>(below));
    while (s.Step())
        list.emplace_back(static_cast<uint32_t>(s.Int(0)), s.Int(1));
    return list;
}

// Gathers modseq, uidnext, the message count and the sequence number of the first unseen message.
// A missing mailbox gives the snapshot as default-constructed.
MailboxSnapshot CServerStore::Snapshot(int64_t mailboxId)
{
    // One hold of the lock: no write falls between the numbers.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    MailboxSnapshot snapshot;
    CStatement s = db_.Prepare("SELECT modseq, uidnext FROM mailboxes WHERE id = ?");
    s.Bind(1, mailboxId);
    if (!s.Step()) return snapshot;
    snapshot.modseq = s.Int(0);
    snapshot.uidNext = static_cast<uint32_t>(s.Int(1));
    snapshot.messages = Counts(mailboxId).messages;
    if (std::optional<uint32_t> unseen = FirstUnseenUid(mailboxId)) {
        // Turns the first unseen UID into a sequence number by counting the messages up to it. For
        // example, UIDs 3, 7 and 9 with 7 unseen give firstUnseen 2.
        CStatement before = db_.Prepare("SELECT COUNT(*) FROM messages INDEXED BY messages_state "
                                        "WHERE mailbox_id = ? AND uid <= ?");
        before.Bind(1, mailboxId).Bind(2, static_cast<int64_t>(*unseen));
        if (before.Step()) snapshot.firstUnseen = static_cast<size_t>(before.Int(0));
    }
    return snapshot;
}

// Returns messages whose modseq lies in (after, upTo], ordered by modseq then UID. A limit of 0
// binds -1, which SQLite reads as no limit.
std::vector<MessageInfo> CServerStore::MessagesChanged(int64_t mailboxId, int64_t after,
                                                       int64_t upTo, size_t limit)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<MessageInfo> list;
    CStatement s = db_.Prepare(std::string("SELECT ") + kMessageColumns +
                               " FROM messages INDEXED BY messages_modseq WHERE mailbox_id = ? "
                               "AND modseq > ? AND modseq <= ? ORDER BY modseq, uid LIMIT ?");
    s.Bind(1, mailboxId).Bind(2, after).Bind(3, upTo);
    s.Bind(4, limit ? static_cast<int64_t>(limit) : -1);
    while (s.Step())
        list.push_back(ReadMessage(s));
    return list;
}

// Returns the mailbox's modseq, or 0 when the mailbox does not exist.
int64_t CServerStore::MailboxModseq(int64_t mailboxId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare("SELECT modseq FROM mailboxes WHERE id = ?");
    s.Bind(1, mailboxId);
    return s.Step() ? s.Int(0) : 0;
}

// Pads the flags with spaces and searches for " \Seen ", so only the whole flag matches. MIN over
// no rows gives NULL, which becomes nullopt.
std::optional<uint32_t> CServerStore::FirstUnseenUid(int64_t mailboxId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare("SELECT MIN(uid) FROM messages INDEXED BY messages_state WHERE "
                               "mailbox_id = ? AND instr(' ' || flags || ' ', ' \\Seen ') = 0");
    s.Bind(1, mailboxId);
    if (!s.Step() || s.IsNull(0)) return std::nullopt;
    return static_cast<uint32_t>(s.Int(0));
}

// Returns the UIDs flagged \Deleted in ascending order, using the same whole-flag match as
// FirstUnseenUid.
std::vector<uint32_t> CServerStore::DeletedUids(int64_t mailboxId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<uint32_t> uids;
    CStatement s = db_.Prepare("SELECT uid FROM messages WHERE mailbox_id = ? AND "
                               "instr(' ' || flags || ' ', ' \\Deleted ') > 0 ORDER BY uid");
    s.Bind(1, mailboxId);
    while (s.Step())
        uids.push_back(static_cast<uint32_t>(s.Int(0)));
    return uids;
}

// Reads a message's current flags, or nullopt if the row is gone. Callers hold lock_.
std::optional<std::string> CServerStore::FlagsOf(int64_t messageId)
{
    CStatement s = db_.Prepare("SELECT flags FROM messages WHERE id = ?");
    s.Bind(1, messageId);
    if (!s.Step()) return std::nullopt;
    return s.Text(0);
}

// Adjusts the cached counts only. When the mailbox is not cached, nothing happens, and Counts
// later computes the figures from the table.
void CServerStore::CountMessage(int64_t mailboxId, const std::string& flags, int delta)
{
    auto found = counts_.find(mailboxId);
    if (found != counts_.end()) Recount(found->second, flags, delta);
}

// Adds delta to each counter the flags fall under. For example, "\Seen \Deleted" with delta -1
// lowers messages and deleted by one and leaves unseen and unseenUndeleted alone.
void CServerStore::Recount(MailboxCounts& c, const std::string& flags, int delta)
{
    bool deleted = HasFlag(flags, "\\Deleted"), unseen = !HasFlag(flags, "\\Seen");
    c.messages += delta;
    c.deleted += deleted ? delta : 0;
    c.unseen += unseen ? delta : 0;
    c.unseenUndeleted += unseen && !deleted ? delta : 0;
}

// Returns the cached counts, or computes all four in one query and caches them. For an empty
// mailbox, COUNT gives 0 and COALESCE turns the NULL sums into 0.
MailboxCounts CServerStore::Counts(int64_t mailboxId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (auto found = counts_.find(mailboxId); found != counts_.end()) return found->second;
    // Flags are stored normalised: one space between, system flags in one case.
    CStatement s = db_.Prepare(
        "SELECT COUNT(*), COALESCE(SUM(d), 0), COALESCE(SUM(1 - s), 0), COALESCE(SUM((1 - s) * "
        "(1 - d)), 0) FROM (SELECT instr(' ' || flags || ' ', ' \\Deleted ') > 0 AS d, "
        "instr(' ' || flags || ' ', ' \\Seen ') > 0 AS s FROM messages INDEXED BY messages_state "
        "WHERE mailbox_id = ?)");
    s.Bind(1, mailboxId);
    MailboxCounts counts;
    if (s.Step()) {
        counts.messages = s.Int(0);
        counts.deleted = s.Int(1);
        counts.unseen = s.Int(2);
        counts.unseenUndeleted = s.Int(3);
    }
    counts_[mailboxId] = counts;
    return counts;
}

// Looks up one message by mailbox and UID. Returns nullopt when no such message exists.
std::optional<MessageInfo> CServerStore::FindMessage(int64_t mailboxId, uint32_t uid)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare(std::string("SELECT ") + kMessageColumns +
                               " FROM messages WHERE mailbox_id = ? AND uid = ?");
    s.Bind(1, mailboxId).Bind(2, uid);
    if (!s.Step()) return std::nullopt;
    return ReadMessage(s);
}

// Returns the messages that exist among uids and skips missing ones. Below 64 UIDs it does one
// lookup each.
std::vector<MessageInfo> CServerStore::FindMessages(int64_t mailboxId,
                                                    const std::vector<uint32_t>& uids)
{
    std::vector<MessageInfo> found;
    if (uids.size() < 64) {
        for (uint32_t uid : uids)
            if (std::optional<MessageInfo> m = FindMessage(mailboxId, uid)) found.push_back(*m);
        return found;
    }
    // Many UIDs: one ordered scan over their range beats a lookup for each.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // The large case scans from uids.front() to uids.back() and filters with binary_search. This
    // relies on uids being sorted ascending, and the result comes out in UID order.
    CStatement s = db_.Prepare(std::string("SELECT ") + kMessageColumns +
                               " FROM messages WHERE mailbox_id = ? AND uid >= ? AND uid <= ? "
                               "ORDER BY uid");
    s.Bind(1, mailboxId).Bind(2, uids.front()).Bind(3, uids.back());
    while (s.Step()) {
        MessageInfo m = ReadMessage(s);
        if (std::binary_search(uids.begin(), uids.end(), m.uid)) found.push_back(std::move(m));
    }
    return found;
}

// Fails with a not-found HRESULT when the message id has no row.
HRESULT CServerStore::MessageBody(int64_t messageId, std::string& body)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare("SELECT body FROM messages WHERE id = ?");
    s.Bind(1, messageId);
    if (!s.Step()) return Fail(MakeHResult(0x8004010F), "no such message");
    body = s.Text(0);
    return S_OK;
}

// Gives the message a new modseq and replaces its flags with the normalised form. It then adjusts
// the cached counts by taking out the old flags and adding the new ones, and notifies the
// listener.
HRESULT CServerStore::SetFlags(int64_t mailboxId, int64_t messageId, const std::string& flags)
{
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        int64_t modseq = NextModseq(mailboxId);
        const std::string normal = NormalFlags(flags);
        std::optional<std::string> before = FlagsOf(messageId);
        CStatement s = db_.Prepare("UPDATE messages SET flags = ?, modseq = ? WHERE id = ?");
        s.Bind(1, normal).Bind(2, modseq).Bind(3, messageId);
        HRESULT hr = s.Run();
        // When the old flags could not be read or the update failed, the cached counts cannot be
        // adjusted, so they are dropped and recomputed later.
        if (FAILED(hr) || !before) {
            counts_.erase(mailboxId);
            if (FAILED(hr)) return hr;
        } else {
            CountMessage(mailboxId, *before, -1);
            CountMessage(mailboxId, normal, 1);
        }
    }
    Notify(mailboxId);
    return S_OK;
}

// Writes flags, and optionally attributes, for many messages in one transaction. The caller's
// MessageInfo entries are rewritten in place with their normalised flags and new modseqs. An empty
// list returns at once without notifying.
HRESULT CServerStore::SetFlagsMany(int64_t mailboxId, std::vector<MessageInfo>& messages,
                                   const std::map<std::string, std::string>* attributes)
{
    if (messages.empty()) return S_OK;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        CTransaction transaction(db_);
        // Counted on the copy, which replaces the kept counts only once all is committed.
        std::optional<MailboxCounts> counts;
        if (auto found = counts_.find(mailboxId); found != counts_.end()) counts = found->second;
        // Dropping the cached entry before the loop means an early return leaves no stale counts
        // behind. The copy goes back into the cache only after the commit succeeds.
        counts_.erase(mailboxId);
        CStatement update = db_.Prepare("UPDATE messages SET flags = ?, modseq = ? WHERE id = ?");
        CStatement put =
            db_.Prepare("INSERT OR REPLACE INTO attributes(message_id, name, value) VALUES(?,?,?)");
        CStatement drop = db_.Prepare("DELETE FROM attributes WHERE message_id = ? AND name = ?");
        for (MessageInfo& m : messages) {
            m.flags = NormalFlags(m.flags);
            m.modseq = NextModseq(mailboxId);
            // Old flags are read only while a copy still exists. Once one message is missing, the
            // copy is discarded and the rest are not counted.
            std::optional<std::string> before = counts ? FlagsOf(m.id) : std::nullopt;
            if (!before) {
                counts.reset();
            } else {
                Recount(*counts, *before, -1);
                Recount(*counts, m.flags, 1);
            }
            update.Bind(1, m.flags).Bind(2, m.modseq).Bind(3, m.id);
            if (FAILED(update.Run())) return Fail(E_FAIL, "cannot store flags: " + db_.LastError());
            if (!attributes) continue;
            for (const auto& [name, value] : *attributes) {
                // An empty attribute value deletes that attribute and any other value sets it. The
                // two prepared statements are bound again for each message.
                CStatement& s = value.empty() ? drop : put;
                s.Bind(1, m.id).Bind(2, name);
                if (!value.empty()) s.Bind(3, value);
                if (FAILED(s.Run()))
                    return Fail(E_FAIL, "cannot store attributes: " + db_.LastError());
            }
        }
        HRESULT hr = transaction.Commit();
        if (FAILED(hr)) return hr;
        if (counts) counts_[mailboxId] = *counts;
    }
    Notify(mailboxId);
    return S_OK;
}

// Sets or deletes attributes, an empty value deleting, and then gives the message a new modseq so
// MessagesChanged reports it.
HRESULT CServerStore::SetAttributes(int64_t mailboxId, int64_t messageId,
                                    const std::map<std::string, std::string>& attributes)
{
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        CTransaction transaction(db_);
        for (const auto& [name, value] : attributes) {
            CStatement a =
                value.empty()
                    ? db_.Prepare("DELETE FROM attributes WHERE message_id = ? AND name = ?")
                    : db_.Prepare("INSERT OR REPLACE INTO attributes(message_id, name, value) "
                                  "VALUES(?,?,?)");
            a.Bind(1, messageId).Bind(2, name);
            if (!value.empty()) a.Bind(3, value);
            if (FAILED(a.Run())) return Fail(E_FAIL, "cannot store attributes: " + db_.LastError());
        }
        int64_t modseq = NextModseq(mailboxId);
        CStatement s = db_.Prepare("UPDATE messages SET modseq = ? WHERE id = ?");
        s.Bind(1, modseq).Bind(2, messageId);
        (void)s.Run();
        HRESULT hr = transaction.Commit();
        if (FAILED(hr)) return hr;
    }
    Notify(mailboxId);
    return S_OK;
}

// Returns the message's attributes as a name/value map.
std::map<std::string, std::string> CServerStore::Attributes(int64_t messageId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::map<std::string, std::string> attributes;
    CStatement s = db_.Prepare("SELECT name, value FROM attributes WHERE message_id = ?");
    s.Bind(1, messageId);
    while (s.Step())
        attributes[s.Text(0)] = s.Text(1);
    return attributes;
}

// Deletes the given UIDs with one shared modseq, records each found one in the erased log, and
// updates the caches. Callers hold lock_ and run it inside a transaction. UIDs with no row are
// skipped and not logged.
HRESULT CServerStore::EraseLocked(int64_t mailboxId, const std::vector<uint32_t>& uids)
{
    int64_t modseq = NextModseq(mailboxId);
    CStatement erase =
        db_.Prepare("DELETE FROM messages WHERE mailbox_id = ? AND uid = ? RETURNING size, flags");
    CStatement log = db_.Prepare("INSERT INTO erased(mailbox_id, uid, modseq) VALUES(?,?,?)");
    int64_t freed = 0;
    for (uint32_t uid : uids) {
        erase.Bind(1, mailboxId).Bind(2, uid);
        // The RETURNING row supplies the size and flags, so the caches can be adjusted without a
        // separate read.
        bool found = erase.Step();
        if (found) {
            freed += erase.Int(0);
            CountMessage(mailboxId, erase.Text(1), -1);
        }
        // Draining the statement and then checking Failed catches an error that shows up only
        // after the first row. Reset lets the same statement be bound for the next UID.
        while (erase.Step()) {
        }
        bool failed = erase.Failed();
        erase.Reset();
        if (failed) return Fail(E_FAIL, "cannot erase: " + db_.LastError());
        if (!found) continue;
        log.Bind(1, mailboxId).Bind(2, uid).Bind(3, modseq);
        if (FAILED(log.Run())) return Fail(E_FAIL, "cannot log the erase: " + db_.LastError());
    }
    // Subtracts the freed bytes from the owning account's cached size, if it is cached.
    AddToSize(AccountOf(mailboxId), -freed);
    // Looking for rows to prune costs a walk over the log; it is done once
    // per quarter of the bound's worth of new rows.
    int64_t& logged = loggedSincePrune_["erased/" + std::to_string(mailboxId)];
    // Counts every requested UID, found or not. For example, with erasedLogLimit_ 1000 a prune is
    // attempted once 250 have built up.
    logged += static_cast<int64_t>(uids.size());
    if (logged >= std::max<int64_t>(erasedLogLimit_ / 4, 1)) {
        logged = 0;
        PruneErased(mailboxId);
    }
    return S_OK;
}

// Maps a mailbox to its account, or 0 when the mailbox is gone.
int64_t CServerStore::AccountOf(int64_t mailboxId)
{
    CStatement s = db_.Prepare("SELECT account_id FROM mailboxes WHERE id = ?");
    s.Bind(1, mailboxId);
    return s.Step() ? s.Int(0) : 0;
}

// Adjusts the size only when the account is cached. Otherwise MailboxSize sums from the table
// later.
void CServerStore::AddToSize(int64_t accountId, int64_t bytes)
{
    auto found = sizes_.find(accountId);
    if (found != sizes_.end()) found->second += bytes;
}

// Returns the highest seq or modseq pruned from a log, or 0 if that log was never pruned.
int64_t CServerStore::Floor(const std::string& kind, int64_t owner)
{
    CStatement s = db_.Prepare("SELECT floor FROM log_floors WHERE kind = ? AND owner = ?");
    s.Bind(1, kind).Bind(2, owner);
    return s.Step() ? s.Int(0) : 0;
}

// Records a new floor for the kind and owner, replacing any earlier one.
void CServerStore::SetFloor(const std::string& kind, int64_t owner, int64_t floor)
{
    CStatement s =
        db_.Prepare("INSERT OR REPLACE INTO log_floors(kind, owner, floor) VALUES(?,?,?)");
    s.Bind(1, kind).Bind(2, owner).Bind(3, floor);
    (void)s.Run();
}

// Keeps the newer half of a change log once it holds more than limit rows;
// a cut inside one change takes the whole change. Table and column names
// are the store's own constants.
void CServerStore::PruneLog(const char* table, const char* ownerColumn, const char* seqColumn,
                            const char* floorKind, int64_t owner, int64_t limit)
{
    // Picks the seq at a given offset from the newest. For example, with 10 rows numbered 1 to 10
    // and a limit of 8, offset 8 finds 2, so there are more than limit rows and pruning goes on.
    const std::string nth = std::string("SELECT ") + seqColumn + " FROM " + table + " WHERE " +
                            ownerColumn + " = ? ORDER BY " + seqColumn + " DESC LIMIT 1 OFFSET ?";
    CStatement cut = db_.Prepare(nth);
    cut.Bind(1, owner).Bind(2, limit);
    if (!cut.Step()) return;
    CStatement half = db_.Prepare(nth);
    // Offset limit/2, 4 in the example, finds 6. Deleting everything at or below 6 keeps 7 to 10.
    // Rows that share the floor's modseq all go together.
    half.Bind(1, owner).Bind(2, limit / 2);
    if (!half.Step()) return;
    int64_t floor = half.Int(0);
    const std::string remove = std::string("DELETE FROM ") + table + " WHERE " + ownerColumn +
                               " = ? AND " + seqColumn + " <= ?";
    CStatement drop = db_.Prepare(remove);
    drop.Bind(1, owner).Bind(2, floor);
    // The floor is recorded only when the delete succeeds. Readers compare their position against
    // it.
    if (SUCCEEDED(drop.Run())) SetFloor(floorKind, owner, floor);
}

// Prunes the mailbox's erased log by modseq and records the floor under kind "erased".
void CServerStore::PruneErased(int64_t mailboxId)
{
    PruneLog("erased", "mailbox_id", "modseq", "erased", mailboxId, erasedLogLimit_);
}

// Prunes the account's tree_log by seq and records the floor under kind "tree".
void CServerStore::PruneTree(int64_t accountId)
{
    PruneLog("tree_log", "account_id", "seq", "tree", accountId, treeLogLimit_);
}

// Both limits are at least 2, so limit/2 is at least 1 and a prune always keeps some rows.
void CServerStore::SetLogLimits(int64_t erased, int64_t tree)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    erasedLogLimit_ = std::max<int64_t>(erased, 2);
    treeLogLimit_ = std::max<int64_t>(tree, 2);
}

// Returns the highest modseq pruned from this mailbox's erased log. ErasedSince cannot report
// erases at or below it.
int64_t CServerStore::ErasedFloor(int64_t mailboxId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return Floor("erased", mailboxId);
}

// Returns the highest tree_log seq pruned for this account, or 0 if none was pruned.
int64_t CServerStore::TreeFloor(int64_t accountId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return Floor("tree", accountId);
}

// Runs EraseLocked in its own transaction. An empty list returns at once without notifying.
HRESULT CServerStore::EraseMessages(int64_t mailboxId, const std::vector<uint32_t>& uids)
{
    if (uids.empty()) return S_OK;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        CTransaction transaction(db_);
        HRESULT hr = EraseLocked(mailboxId, uids);
        if (SUCCEEDED(hr)) hr = transaction.Commit();
        // EraseLocked changed the caches before the rollback, so every cached size and count is
        // dropped and rebuilt from the database later.
        if (FAILED(hr)) {
            sizes_.clear();
            counts_.clear();
            return hr;
        }
    }
    Notify(mailboxId);
    return S_OK;
}

// Copies or moves messages into target in one transaction. Each copy gets a fresh UID and modseq,
// with orig_uid set to that new UID, and targetUids receives the new UIDs in input order. A move
// erases the sources in the same transaction.
HRESULT CServerStore::CopyMessages(const Mailbox& source, const std::vector<MessageInfo>& messages,
                                   const Mailbox& target, bool move,
                                   std::vector<uint32_t>& targetUids)
{
    targetUids.clear();
    if (messages.empty()) return S_OK;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        CTransaction transaction(db_);
        // Flags, date, size and body come from the source row as it is now, not from the caller's
        // MessageInfo.
        CStatement copy = db_.Prepare(
            "INSERT INTO messages(mailbox_id, uid, orig_uid, flags, internal_date, size, body, "
            "modseq, created_modseq) SELECT ?, ?, ?, flags, internal_date, size, body, ?, ? FROM "
            "messages WHERE id = ?");
        CStatement attributes = db_.Prepare("INSERT INTO attributes(message_id, name, value) "
                                            "SELECT ?, name, value FROM attributes WHERE "
                                            "message_id = ?");
        std::vector<uint32_t> sourceUids;
        for (const MessageInfo& m : messages) {
            uint32_t uid = NextUid(target.id);
            if (!uid) return Fail(E_FAIL, "the mailbox has gone");
            int64_t modseq = NextModseq(target.id);
            copy.Bind(1, target.id).Bind(2, uid).Bind(3, uid).Bind(4, modseq).Bind(5, modseq);
            copy.Bind(6, m.id);
            // Changes() other than 1 means the source row no longer exists, and the copy fails.
            if (FAILED(copy.Run()) || db_.Changes() != 1)
                return Fail(E_FAIL, "cannot copy the message: " + db_.LastError());
            // Copies the source's attributes onto the new row, whose id LastInsertId gives.
            attributes.Bind(1, db_.LastInsertId()).Bind(2, m.id);
            if (FAILED(attributes.Run()))
                return Fail(E_FAIL, "cannot copy attributes: " + db_.LastError());
            targetUids.push_back(uid);
            sourceUids.push_back(m.uid);
        }
        // The target account's cached size grows by the sizes the caller passed in.
        int64_t bytes = 0;
        for (const MessageInfo& m : messages)
            bytes += m.size;
        AddToSize(target.accountId, bytes);
        HRESULT hr = move ? EraseLocked(source.id, sourceUids) : S_OK;
        if (SUCCEEDED(hr)) hr = transaction.Commit();
        if (FAILED(hr)) {
            sizes_.clear();
            counts_.clear();
            return hr;
        }
        // The copies took the flags the rows hold now, which the caller may
        // have read earlier: the target's counts are taken again when asked.
        counts_.erase(target.id);
    }
    // Both mailboxes are notified outside the lock, the source only when messages were moved.
    Notify(target.id);
    if (move) Notify(source.id);
    return S_OK;
}

// Returns erased UIDs with modseq in (modseq, upTo], ordered by modseq then UID. A limit of 0
// means no limit.
std::vector<ErasedInfo> CServerStore::ErasedSince(int64_t mailboxId, int64_t modseq, int64_t upTo,
                                                  size_t limit)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<ErasedInfo> list;
    CStatement s = db_.Prepare("SELECT uid, modseq FROM erased WHERE mailbox_id = ? AND modseq > ? "
                               "AND modseq <= ? ORDER BY modseq, uid LIMIT ?");
    s.Bind(1, mailboxId)
        .Bind(2, modseq)
        .Bind(3, upTo)
        .Bind(4, limit ? static_cast<int64_t>(limit) : -1);
    while (s.Step())
        list.push_back({static_cast<uint32_t>(s.Int(0)), s.Int(1)});
    return list;
}

// Returns the account's total message bytes across all its mailboxes, caching the sum on first
// use.
int64_t CServerStore::MailboxSize(int64_t accountId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (auto found = sizes_.find(accountId); found != sizes_.end()) return found->second;
    CStatement s = db_.Prepare("SELECT COALESCE(SUM(size), 0) FROM messages JOIN mailboxes ON "
                               "messages.mailbox_id = mailboxes.id WHERE mailboxes.account_id = ?");
    s.Bind(1, accountId);
    int64_t size = s.Step() ? s.Int(0) : 0;
    sizes_[accountId] = size;
    return size;
}

// A missing account or a quota of 0 always has room. For example, quotaKb 100 allows 102400 bytes,
// so 100000 stored plus 3000 new is refused.
bool CServerStore::HasRoom(int64_t accountId, int64_t bytes)
{
    std::optional<Account> owner = FindAccountById(accountId);
    if (!owner || !owner->quotaKb) return true;
    return MailboxSize(accountId) + bytes <= owner->quotaKb * 1024;
}

// Returns the mailbox's ACL entries as identifier-to-rights text.
std::map<std::string, std::string> CServerStore::Acl(int64_t mailboxId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::map<std::string, std::string> acl;
    CStatement s = db_.Prepare("SELECT identifier, rights FROM acl WHERE mailbox_id = ?");
    s.Bind(1, mailboxId);
    while (s.Step())
        acl[s.Text(0)] = s.Text(1);
    return acl;
}

// Replaces an identifier's rights. All entries matching it without case are removed first, and
// empty rights leave it removed. A new entry keeps the identifier's case as given.
HRESULT CServerStore::SetAcl(int64_t mailboxId, const std::string& identifier,
                             const std::string& rights)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CTransaction transaction(db_);
    // Identifiers compare without case, as account names do.
    CStatement clear =
        db_.Prepare("DELETE FROM acl WHERE mailbox_id = ? AND lower(identifier) = lower(?)");
    clear.Bind(1, mailboxId).Bind(2, identifier);
    if (FAILED(clear.Run())) return Fail(E_FAIL, "cannot change the access list");
    if (!rights.empty()) {
        CStatement s = db_.Prepare("INSERT INTO acl(mailbox_id, identifier, rights) VALUES(?,?,?)");
        s.Bind(1, mailboxId).Bind(2, identifier).Bind(3, rights);
        if (FAILED(s.Run())) return Fail(E_FAIL, "cannot change the access list");
    }
    return transaction.Commit();
}

// Merges the letters of every entry whose identifier matches without case, each letter once, in
// first-seen order.
std::string CServerStore::AclRights(int64_t mailboxId, const std::string& identifier)
{
    std::string rights;
    for (const auto& [who, letters] : Acl(mailboxId))
        if (LowerAscii(who) == LowerAscii(identifier))
            for (char c : letters)
                if (rights.find(c) == std::string::npos) rights += c;
    return rights;
}

std::string CServerStore::RightsOf(const Account& user, const Mailbox& mailbox)
{
    // The owner always gets this fixed full set, whatever the ACL says.
    if (user.id == mailbox.accountId) return "lrswipkxteacd";
    // Others get the union of the "anyone" rights and their own. For example, "lr" and "rsw" give
    // "lrsw".
    std::string rights = AclRights(mailbox.id, "anyone");
    for (char c : AclRights(mailbox.id, user.name))
        if (rights.find(c) == std::string::npos) rights += c;
    return rights;
}

// Queues one outgoing message with its envelope addresses and the current time in seconds.
HRESULT CServerStore::Spool(const std::string& from, const std::string& to, const std::string& body)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s =
        db_.Prepare("INSERT INTO spool(mail_from, rcpt_to, body, created) VALUES(?,?,?,?)");
    s.Bind(1, from).Bind(2, to).BindBlob(3, body).Bind(4, static_cast<int64_t>(std::time(nullptr)));
    return s.Run();
}

// Returns the number of messages in the spool, or 0 when the count cannot be read.
int64_t CServerStore::SpoolCount()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare("SELECT COUNT(*) FROM spool");
    return s.Step() ? s.Int(0) : 0;
}

}  // namespace tsrx::refserver
