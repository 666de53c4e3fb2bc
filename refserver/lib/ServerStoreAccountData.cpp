// Per-account data beside the mailboxes: web files, rules and their
// permission, the replied-addresses subset, the directory, whole access lists.
#include <ctime>

#include "core/ErrorText.h"
#include "refserver/lib/ServerStore.h"

namespace tsrx::refserver {

HRESULT CServerStore::ReplaceAcl(int64_t mailboxId, const std::map<std::string, std::string>& acl)
{
    // ReplaceAcl works in one transaction: it deletes every row of the mailbox, then inserts the
    // new pairs. Any failed statement returns before Commit, so nothing is committed. No listener
    // is notified here.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CTransaction transaction(db_);
    CStatement clear = db_.Prepare("DELETE FROM acl WHERE mailbox_id = ?");
    clear.Bind(1, mailboxId);
    if (FAILED(clear.Run())) return Fail(E_FAIL, "cannot replace the access list");
    for (const auto& [identifier, rights] : acl) {
        // An empty rights string writes no row, so it removes that identifier. For example,
        // {"anyone": "", "bob": "lr"} leaves only bob with "lr".
        if (rights.empty()) continue;
        CStatement s = db_.Prepare("INSERT INTO acl(mailbox_id, identifier, rights) VALUES(?,?,?)");
        s.Bind(1, mailboxId).Bind(2, identifier).Bind(3, rights);
        if (FAILED(s.Run())) return Fail(E_FAIL, "cannot replace the access list");
    }
    return transaction.Commit();
}

HRESULT CServerStore::PutWebFile(int64_t accountId, const std::string& name,
                                 const std::string& data)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // INSERT OR REPLACE lets a second put of the same file overwrite the first, where the table's
    // key allows it. The modified time is always the current clock, never one from the caller.
    CStatement s = db_.Prepare(
        "INSERT OR REPLACE INTO web_files(account_id, name, modified, data) VALUES(?,?,?,?)");
    s.Bind(1, accountId)
        .Bind(2, name)
        .Bind(3, static_cast<int64_t>(std::time(nullptr)))
        .BindBlob(4, data);
    if (FAILED(s.Run())) return Fail(E_FAIL, "cannot store the web file: " + db_.LastError());
    return S_OK;
}

std::optional<WebFile> CServerStore::FindWebFile(int64_t accountId, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s =
        db_.Prepare("SELECT name, modified, data FROM web_files WHERE account_id = ? AND name = ?");
    s.Bind(1, accountId).Bind(2, name);
    if (!s.Step()) return std::nullopt;
    // The columns come back as name, modified, data, but WebFile is ordered name, data, modified.
    // So Text(2) fills data and Int(1) fills modified.
    return WebFile{s.Text(0), s.Text(2), s.Int(1)};
}

HRESULT CServerStore::DeleteWebFile(int64_t accountId, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare("DELETE FROM web_files WHERE account_id = ? AND name = ?");
    s.Bind(1, accountId).Bind(2, name);
    HRESULT hr = s.Run();
    if (FAILED(hr)) return hr;
    // Changes() counts the rows the DELETE removed. Zero rows means the file was not there, and
    // that gives S_FALSE rather than an error.
    return db_.Changes() ? S_OK : S_FALSE;
}

HRESULT CServerStore::SetRules(int64_t accountId, const std::vector<AccountRule>& rules)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CTransaction transaction(db_);
    // Both tables are cleared first, so the new list replaces every old rule and string of the
    // account. Either failure returns before Commit.
    for (const char* sql : {"DELETE FROM rules WHERE account_id = ?",
                            "DELETE FROM rule_strings WHERE account_id = ?"}) {
        CStatement clear = db_.Prepare(sql);
        clear.Bind(1, accountId);
        if (FAILED(clear.Run())) return Fail(E_FAIL, "cannot replace the rules");
    }
    // The rule's index in the vector is stored as its position. This is what Rules() orders by and
    // indexes with, so positions run 0, 1, 2 without gaps.
    for (size_t position = 0; position < rules.size(); ++position) {
        const AccountRule& rule = rules[position];
        CStatement s = db_.Prepare(
            "INSERT INTO rules(account_id, position, priority, name, comment) VALUES(?,?,?,?,?)");
        s.Bind(1, accountId)
            .Bind(2, static_cast<int64_t>(position))
            .Bind(3, rule.priority)
            .Bind(4, rule.name);
        // A NULL comment keeps "no comment" apart from an empty comment, which Rules() restores
        // through IsNull.
        if (rule.comment)
            s.Bind(5, *rule.comment);
        else
            s.BindNull(5);
        if (FAILED(s.Run())) return Fail(E_FAIL, "cannot store a rule: " + db_.LastError());
        // Each string becomes its own row, keyed by kind ("c" for conditions, "a" for actions),
        // part and item. For example, conditions {{"From", "is", "x"}} at position 0 give three
        // rows: part 0, items 0 to 2.
        for (const auto& [kind, lists] : {std::pair{"c", &rule.conditions}, {"a", &rule.actions}}) {
            for (size_t part = 0; part < lists->size(); ++part) {
                const std::vector<std::string>& strings = (*lists)[part];
                for (size_t item = 0; item < strings.size(); ++item) {
                    CStatement v =
                        db_.Prepare("INSERT INTO rule_strings(account_id, position, kind, part, "
                                    "item, value) VALUES(?,?,?,?,?,?)");
                    v.Bind(1, accountId)
                        .Bind(2, static_cast<int64_t>(position))
                        .Bind(3, kind)
                        .Bind(4, static_cast<int64_t>(part))
                        .Bind(5, static_cast<int64_t>(item))
                        .Bind(6, strings[item]);
                    if (FAILED(v.Run()))
                        return Fail(E_FAIL, "cannot store a rule: " + db_.LastError());
                }
            }
        }
    }
    return transaction.Commit();
}

std::vector<AccountRule> CServerStore::Rules(int64_t accountId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<AccountRule> rules;
    CStatement s = db_.Prepare(
        "SELECT priority, name, comment FROM rules WHERE account_id = ? ORDER BY position");
    s.Bind(1, accountId);
    // The rules are read first, so that the string rows below can be attached by position as
    // vector index.
    while (s.Step()) {
        AccountRule rule;
        rule.priority = s.Int(0);
        rule.name = s.Text(1);
        if (!s.IsNull(2)) rule.comment = s.Text(2);
        rules.push_back(std::move(rule));
    }
    CStatement v = db_.Prepare("SELECT position, kind, part, value FROM rule_strings WHERE "
                               "account_id = ? ORDER BY position, kind, part, item");
    v.Bind(1, accountId);
    while (v.Step()) {
        auto position = static_cast<size_t>(v.Int(0));
        auto part = static_cast<size_t>(v.Int(2));
        // String rows whose position is past the rules read are skipped rather than indexing out
        // of range.
        if (position >= rules.size()) continue;
        // Any kind other than "c" is treated as an action.
        auto& lists = v.Text(1) == "c" ? rules[position].conditions : rules[position].actions;
        // Parts are grown on demand. An empty list stores no rows, so it comes back as an empty
        // part only when a later part of the same kind has strings; a trailing empty one does not
        // come back.
        if (lists.size() <= part) lists.resize(part + 1);
        lists[part].push_back(v.Text(3));
    }
    return rules;
}

HRESULT CServerStore::SetRulesPermission(int64_t accountId, const std::string& permission)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s =
        db_.Prepare("INSERT OR REPLACE INTO rules_permission(account_id, permission) VALUES(?,?)");
    s.Bind(1, accountId).Bind(2, permission);
    return s.Run();
}

std::string CServerStore::RulesPermission(int64_t accountId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare("SELECT permission FROM rules_permission WHERE account_id = ?");
    s.Bind(1, accountId);
    return s.Step() ? s.Text(0) : std::string();
}

HRESULT CServerStore::AddRepliedAddress(int64_t accountId, const std::string& address)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // OR IGNORE makes adding an address the table already holds succeed quietly, with no second
    // row.
    CStatement s =
        db_.Prepare("INSERT OR IGNORE INTO replied_addresses(account_id, address) VALUES(?,?)");
    s.Bind(1, accountId).Bind(2, address);
    return s.Run();
}

std::vector<std::string> CServerStore::RepliedAddresses(int64_t accountId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<std::string> list;
    CStatement s =
        db_.Prepare("SELECT address FROM replied_addresses WHERE account_id = ? ORDER BY address");
    s.Bind(1, accountId);
    while (s.Step())
        list.push_back(s.Text(0));
    return list;
}

HRESULT CServerStore::ClearRepliedAddresses(int64_t accountId)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CStatement s = db_.Prepare("DELETE FROM replied_addresses WHERE account_id = ?");
    s.Bind(1, accountId);
    return s.Run();
}

HRESULT CServerStore::AddDirectoryEntry(const StoredDirectoryEntry& entry)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // An empty name is refused before the transaction starts.
    if (entry.entry.empty()) return Fail(E_INVALIDARG, "a directory entry needs a name");
    CTransaction transaction(db_);
    CStatement insert = db_.Prepare(
        "INSERT INTO directory(entry, account_id) VALUES(?,?) ON CONFLICT(entry) DO NOTHING");
    insert.Bind(1, entry.entry);
    // accountId 0 is stored as NULL. DirectoryEntries turns it back into 0 with COALESCE.
    if (entry.accountId)
        insert.Bind(2, entry.accountId);
    else
        insert.BindNull(2);
    if (FAILED(insert.Run()))
        return Fail(E_FAIL, "cannot add directory entry '" + entry.entry + "': " + db_.LastError());
    // The id is looked up again, so the same path serves both a new entry and an existing one.
    CStatement find = db_.Prepare("SELECT id FROM directory WHERE entry = ?");
    find.Bind(1, entry.entry);
    if (!find.Step()) return Fail(E_FAIL, "directory entry '" + entry.entry + "' is missing");
    int64_t id = find.Int(0);
    // Values of the attributes named are replaced; several values of one
    // attribute in the same call are all kept.
    for (const auto& [name, value] : entry.attributes) {
        (void)value;
        // All deletes run in a pass before any insert. If they were interleaved, the second value
        // of an attribute named twice would delete the first. The delete matches names without
        // case, so "Mail" also clears "mail".
        CStatement clear = db_.Prepare(
            "DELETE FROM directory_attributes WHERE directory_id = ? AND name = ? COLLATE NOCASE");
        clear.Bind(1, id).Bind(2, name);
        if (FAILED(clear.Run())) return Fail(E_FAIL, "cannot update the directory");
    }
    for (const auto& [name, value] : entry.attributes) {
        CStatement s = db_.Prepare(
            "INSERT INTO directory_attributes(directory_id, seq, name, value) VALUES(?, (SELECT "
            "COALESCE(MAX(seq), 0) + 1 FROM directory_attributes WHERE directory_id = ?), ?, ?)");
        s.Bind(1, id).Bind(2, id).Bind(3, name).Bind(4, value);
        if (FAILED(s.Run())) return Fail(E_FAIL, "cannot update the directory: " + db_.LastError());
    }
    return transaction.Commit();
}

std::vector<StoredDirectoryEntry> CServerStore::DirectoryEntries()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<StoredDirectoryEntry> entries;
    // index maps a directory row id to its slot in entries, so that the attribute rows, read
    // separately, can be attached.
    std::map<int64_t, size_t> index;
    CStatement s =
        db_.Prepare("SELECT id, entry, COALESCE(account_id, 0) FROM directory ORDER BY entry");
    while (s.Step()) {
        index[s.Int(0)] = entries.size();
        entries.push_back({s.Text(1), s.Int(2), {}});
    }
    CStatement a =
        db_.Prepare("SELECT directory_id, name, value FROM directory_attributes ORDER BY "
                    "directory_id, seq");
    // Attributes are appended in seq order within each entry. Rows whose directory_id matches no
    // entry are skipped.
    while (a.Step()) {
        auto found = index.find(a.Int(0));
        if (found != index.end())
            entries[found->second].attributes.emplace_back(a.Text(1), a.Text(2));
    }
    return entries;
}

}  // namespace tsrx::refserver
