// The dialect's extension commands.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <sstream>

#include "core/DateText.h"
#include "core/ErrorText.h"
#include "refserver/lib/Session.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

// Synchronisation keys: "UIDVALIDITY.MODSEQ", and inside a run of [MORE]
// batches "UIDVALIDITY.MODSEQ.BASE", BASE being where the run started: what
// was created after it is new to the client even when sent in a later batch.
bool ParseSyncKey(const std::string& key, uint32_t& validity, int64_t& modseq, int64_t& base)
{
    // Examples: "7.120" gives validity 7, modseq 120 and base 120; "7.150.100" gives base 100.
    // "7.", ".5", "7.x", trailing text and a base above the modseq are all rejected.
    size_t dot = key.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == key.size()) return false;
    char* end = nullptr;
    validity = static_cast<uint32_t>(std::strtoul(key.c_str(), &end, 10));
    // strtoul must stop exactly at the dot and a digit must follow it, so no sign or space may
    // start the change number.
    if (end != key.c_str() + dot || !std::isdigit(static_cast<unsigned char>(end[1]))) return false;
    modseq = std::strtoll(key.c_str() + dot + 1, &end, 10);
    base = modseq;
    // A third part is read only when a digit follows the second dot; otherwise end stays on that
    // dot and the final check fails.
    if (*end == '.' && std::isdigit(static_cast<unsigned char>(end[1])))
        base = std::strtoll(end + 1, &end, 10);
    return *end == '\0' && modseq >= 0 && base >= 0 && base <= modseq;
}

std::string Lowered(std::string s) { return LowerAscii(std::move(s)); }

// RFC 4314 letters plus "j", the right to see detailed free/busy times.
constexpr const char* kStorableRights = "lrswipkxteacdj";

// The connector names a top-level mailbox's list "NAME/#ACLs".
std::string AclMailboxName(const std::string& name)
{
    // "Work/#ACLs" becomes "Work"; the bare "/#ACLs" and names without the suffix come back
    // unchanged.
    const std::string suffix = "/#ACLs";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return name.substr(0, name.size() - suffix.size());
    return name;
}

// Stores the first letter outside kStorableRights in bad; an empty string counts as valid.
bool ValidRights(const std::string& rights, char& bad)
{
    for (char c : rights)
        if (std::string(kStorableRights).find(c) == std::string::npos) {
            bad = c;
            return false;
        }
    return true;
}

}  // namespace

std::string CSession::AclIdentifier(const std::string& who)
{
    // An existing account yields its name as the store spells it; otherwise "anyone" in any letter
    // case becomes "anyone", and other text is kept as given.
    if (std::optional<Account> account = store_.FindAccount(who)) return account->name;
    return LowerAscii(who) == "anyone" ? "anyone" : who;
}

std::string CSession::AddressOf(const Account& account) const
{
    return account.name + "@" + config_.localDomain;
}

void CSession::Enable(const std::string& tag, CArgReader& args)
{
    // Takes the rest of the line as whitespace-separated words. Only MAPI, SYNC and EXTENSIONS, in
    // any case, are recorded in enabled_; other words are ignored, and a repeated word is echoed
    // again in ENABLED.
    std::string words = args.Rest();
    std::istringstream in(words);
    std::string enabled;
    for (std::string word; in >> word;) {
        std::string upper = UpperAscii(word);
        if (upper == "MAPI" || upper == "SYNC" || upper == "EXTENSIONS") {
            enabled_.insert(upper);
            enabled += " " + upper;
        }
    }
    // NO only when no recognised word appeared.
    if (enabled.empty()) return No(tag, "Nothing to enable");
    Untagged("ENABLED" + enabled);
    Ok(tag, "ENABLE completed");
}

void CSession::GetMailTrailer(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    // Reads the account again by id, so a trailer changed since login is reported; an empty
    // trailer or a vanished account gives NIL.
    std::optional<Account> account = store_.FindAccountById(account_->id);
    Untagged("MAILTRAILER " + (account && !account->mailTrailer.empty()
                                   ? QuoteString(account->mailTrailer)
                                   : "NIL"));
    Ok(tag, "GETMAILTRAILER completed");
}

void CSession::MyRights(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.AString(name)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    // No rights are demanded here; a mailbox on which RightsOf gives nothing is answered as if it
    // did not exist.
    if (!ExistingMailbox(tag, name, "", "", resolved)) return;
    std::string rights = store_.RightsOf(*account_, *resolved.mailbox);
    if (rights.empty()) return No(tag, "[NONEXISTENT] No such mailbox");
    Untagged("MYRIGHTS " + QuoteString(name) + " " + rights);
    Ok(tag, "MYRIGHTS completed");
}

void CSession::GetQuotaRoot(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.AString(name)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    if (!ExistingMailbox(tag, name, "l", "", resolved)) return;
    // The quota root is the owner's account, so every mailbox of one account shares it.
    std::string root = "~" + resolved.owner.name;
    Untagged("QUOTAROOT " + QuoteString(name) + " " + QuoteString(root));
    // QUOTA follows only when the owner has a quota. Usage is MailboxSize in bytes divided down to
    // whole KiB, so 5000 bytes show as 4.
    if (resolved.owner.quotaKb)
        Untagged("QUOTA " + QuoteString(root) + " (STORAGE " +
                 std::to_string(store_.MailboxSize(resolved.owner.id) / 1024) + " " +
                 std::to_string(resolved.owner.quotaKb) + ")");
    Ok(tag, "GETQUOTAROOT completed");
}

void CSession::Sync(const std::string& tag, CArgReader& args)
{
    std::string first;
    if (!args.AString(first)) return Bad(tag, args.Error());
    // "SYNC CLIENTID" with nothing after it is BAD; an identifier must be exactly 32 hexadecimal
    // digits and is kept in clientId_.
    if (UpperAscii(first) == "CLIENTID" && !args.Peek(' '))
        return Bad(tag, "SYNC CLIENTID needs an identifier");
    if (UpperAscii(first) == "CLIENTID" && args.Space()) {
        std::string id;
        if (!args.AString(id)) return Bad(tag, args.Error());
        if (!ArgsDone(tag, args)) return;
        if (id.size() != 32 || !std::all_of(id.begin(), id.end(), ::isxdigit))
            return Bad(tag, "Bad client identifier");
        clientId_ = id;
        return Ok(tag, "SYNC CLIENTID completed");
    }
    // SYNC "key" [(MESSAGES n)]: the batch size is the server's own choice.
    if (args.Space()) {
        // The parenthesised options are read and discarded.
        std::string options;
        if (!args.Take('(') || !args.RawThrough(')', options)) return Bad(tag, args.Error());
    }
    if (!ArgsDone(tag, args)) return;
    // The state is checked only after the arguments parse, so malformed input is BAD in any state.
    if (state_ != State::Selected) return No(tag, "Select a mailbox first");
    SyncMailbox(tag, first);
}

void CSession::SyncMailbox(const std::string& tag, const std::string& key)
{
    const int64_t mailboxId = selected_->id;
    // Reads the mailbox again for its current modseq, since the selected copy may be older.
    std::optional<Mailbox> current = store_.FindMailboxById(mailboxId);
    if (!current) return No(tag, "[NONEXISTENT] The mailbox has gone");
    const Mailbox& mailbox = *current;
    uint32_t validity = mailbox.uidValidity;
    int64_t since = 0, base = 0;
    // An empty key means from scratch, with since and base left at 0. A key is refused when its
    // validity differs, when it lies beyond the mailbox's modseq, or when it is below ErasedFloor,
    // under which erasures are no longer known.
    if (!key.empty() &&
        (!ParseSyncKey(key, validity, since, base) || validity != mailbox.uidValidity ||
         since > mailbox.modseq || since < store_.ErasedFloor(mailboxId)))
        return No(tag, "[RESYNC] Unknown synchronisation key; synchronise from scratch");
    // One batch of events in change order, cut only between two changes: the
    // first batch-size events decide where the cut falls, then everything up
    // to that change is sent.
    const size_t batch = std::max<size_t>(config_.syncBatch, 1);
    // Asking for one more than a batch is enough to tell whether the batch overflows.
    std::vector<MessageInfo> changed =
        store_.MessagesChanged(mailboxId, since, mailbox.modseq, batch + 1);
    // A client that started from scratch has nothing to erase.
    std::vector<ErasedInfo> erased =
        base > 0 ? store_.ErasedSince(mailboxId, since, mailbox.modseq, batch + 1)
                 : std::vector<ErasedInfo>();
    int64_t reached = mailbox.modseq;
    bool more = false;
    // Example with batch 2 and change numbers 5, 7, 7, 9: reached becomes 7, both queries are
    // repeated up to 7, and three events go out because both changes at 7 must travel together;
    // more is set since 7 is below 9.
    if (changed.size() + erased.size() > batch) {
        std::vector<int64_t> order;
        for (const MessageInfo& m : changed)
            order.push_back(m.modseq);
        for (const ErasedInfo& e : erased)
            order.push_back(e.modseq);
        std::sort(order.begin(), order.end());
        reached = order[batch - 1];
        more = reached < mailbox.modseq;
        changed = store_.MessagesChanged(mailboxId, since, reached);
        erased =
            since > 0 ? store_.ErasedSince(mailboxId, since, reached) : std::vector<ErasedInfo>();
    }
    // An erasure has no message; its UID sits in erasedUid.
    struct Event {
        int64_t modseq;
        const MessageInfo* message;
        uint32_t erasedUid;
    };
    std::vector<Event> events;
    for (const MessageInfo& m : changed)
        events.push_back({m.modseq, &m, 0});
    for (const ErasedInfo& e : erased)
        events.push_back({e.modseq, nullptr, e.uid});
    // Stable sorting keeps changed messages ahead of erasures that share a change number.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.modseq < b.modseq; });
    for (const Event& e : events) {
        if (!e.message) {
            Untagged("SYNC ERASE " + std::to_string(e.erasedUid));
            continue;
        }
        const MessageInfo& m = *e.message;
        // Within a [MORE] run base stays at the run's start, so a message created after it is sent
        // as NEW, with header, date and size, even in a later batch.
        bool isNew = m.createdModseq > base;
        std::string items = "UID " + std::to_string(m.uid) + " FLAGS (" + m.flags + ")";
        if (isNew) {
            std::string body;
            (void)store_.MessageBody(m.id, body);
            // The header runs through the blank line that ends it; with no blank line the whole
            // body is sent. A failed body read leaves an empty header.
            size_t end = body.find("\r\n\r\n");
            std::string header = end == std::string::npos ? body : body.substr(0, end + 4);
            items += " INTERNALDATE \"" + FormatImapDate(ClampDate(m.internalDate), true, 0) +
                     "\"" + " RFC822.SIZE " + std::to_string(m.size) + " RFC822.HEADER " +
                     QuoteString(header);
        }
        // Every event carries the message's attributes that match "MAPI-*".
        items += " XATTR (" + FormatAttributes(store_.Attributes(m.id), "MAPI-*") + ")";
        Untagged(std::string("SYNC ") + (isNew ? "NEW " : "UPDATED ") + std::to_string(m.uid) +
                 " (" + items + ")");
    }
    // With [MORE] the key keeps the run's base as a third part, so the next SYNC continues the
    // run; the final key has only validity and change number.
    Untagged(std::string("SYNC KEY ") + (more ? "[MORE] " : "") +
             std::to_string(mailbox.uidValidity) + "." + std::to_string(reached) +
             (more ? "." + std::to_string(base) : std::string()));
    Ok(tag, "SYNC completed");
}

std::string CSession::TreeAttributes(const Mailbox& mailbox)
{
    // An empty class is reported as "default"; info keys follow unquoted, each with its quoted
    // value.
    std::string attributes =
        "\\CLASS " + QuoteString(mailbox.cls.empty() ? "default" : mailbox.cls);
    for (const auto& [k, v] : mailbox.info)
        attributes += " " + k + " " + QuoteString(v);
    return "(" + attributes + ")";
}

void CSession::TreeSync(const std::string& tag, CArgReader& args)
{
    // TREESYNC "token" ["~account"]: the second argument asks for the tree of
    // another account, as far as the user may see it.
    std::string token, root;
    if (!args.AString(token)) return Bad(tag, args.Error());
    // The optional second argument must be "~name" with no slash; without it the user's own tree
    // is listed.
    if (args.Space() && !args.AString(root)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Account owner = *account_;
    std::string prefix = "~" + account_->name + "/";
    if (!root.empty()) {
        if (root[0] != '~' || root.find('/') != std::string::npos)
            return Bad(tag, "The tree is named ~account");
        std::optional<Account> named = store_.FindAccount(root.substr(1));
        if (!named) return No(tag, "[NONEXISTENT] No such account");
        owner = *named;
        prefix = root + "/";
    }
    const bool own = owner.id == account_->id;
    auto parentText = [](const std::string& ident) {
        return ident.empty() ? std::string("NIL") : QuoteString(ident);
    };
    // An empty token asks for the whole tree; a numeric token must lie between TreeFloor and this
    // sequence, otherwise the answer is RESYNC.
    const int64_t current = store_.TreeSeq(owner.id);
    int64_t since = 0;
    if (!token.empty()) {
        char* end = nullptr;
        since = std::strtoll(token.c_str(), &end, 10);
        if (*end || since < 0 || since > current || since < store_.TreeFloor(owner.id))
            return No(tag, "[RESYNC] Unknown tree token; synchronise from scratch");
    }
    // In the user's own tree every mailbox counts; in another account's tree only those where the
    // user holds the l right. Keyed by ident.
    std::map<std::string, Mailbox> mailboxes;
    for (const Mailbox& m : store_.Mailboxes(owner.id))
        if (own || store_.RightsOf(*account_, m).find('l') != std::string::npos)
            mailboxes.emplace(m.ident, m);
    // A parent the user may not see is left out of the shared tree.
    auto parentOf = [&](const std::string& ident) {
        // An empty parent ident gives NIL in either tree.
        return own || mailboxes.count(ident) ? parentText(ident) : std::string("NIL");
    };
    if (token.empty()) {
        // Parents come before their children: names sort that way.
        std::vector<const Mailbox*> sorted;
        for (const auto& [ident, m] : mailboxes)
            sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(),
                  [](const Mailbox* a, const Mailbox* b) { return a->name < b->name; });
        for (const Mailbox* m : sorted)
            Untagged("SYNC CREATE " + QuoteString(m->ident) + " " + QuoteString(prefix + m->name) +
                     " " + parentOf(m->parentIdent) + " " + TreeAttributes(*m));
    } else {
        // DELETE is reported for every deleted ident, even in another account's tree. Other events
        // for mailboxes the user cannot list are dropped, and an own-tree event for a mailbox that
        // has since gone gets empty attributes.
        for (const CServerStore::TreeEvent& e : store_.TreeEvents(owner.id, since)) {
            if (e.event == "DELETE") {
                Untagged("SYNC DELETE " + QuoteString(e.ident));
                continue;
            }
            auto found = mailboxes.find(e.ident);
            if (!own && found == mailboxes.end()) continue;
            Untagged(
                "SYNC " + e.event + " " + QuoteString(e.ident) + " " +
                QuoteString(prefix + e.name) + " " + parentOf(e.parentIdent) + " " +
                (found == mailboxes.end() ? std::string("()") : TreeAttributes(found->second)));
        }
    }
    // The token returned is the sequence read before the events were listed.
    Untagged("SYNC KEY " + std::to_string(current));
    Ok(tag, "TREESYNC completed");
}

void CSession::Watch(const std::string& tag, CArgReader& args)
{
    std::string onOff, name;
    if (!args.Atom(onOff) || !args.Space() || !args.AString(name)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    onOff = UpperAscii(onOff);
    if (onOff != "ON" && onOff != "OFF") return Bad(tag, "WATCH ON or WATCH OFF");
    Resolved resolved;
    // The mailbox must be visible through the l and r rights. WATCH ON again replaces the stored
    // name; WATCH OFF on an unwatched mailbox still succeeds.
    if (!ExistingMailbox(tag, name, "lr", "", resolved)) return;
    if (onOff == "ON")
        watched_[resolved.mailbox->id] = name;
    else
        watched_.erase(resolved.mailbox->id);
    Ok(tag, "WATCH completed");
}

void CSession::ReadClientSettings(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.AString(name) || !args.Space() || !args.Take('(')) return Bad(tag, args.Error());
    std::vector<std::string> keys;
    // Keys are atoms inside parentheses; the space between them is optional.
    while (!args.Take(')')) {
        std::string key;
        if (!args.Atom(key)) return Bad(tag, args.Error());
        keys.push_back(key);
        args.Space();
    }
    if (!ArgsDone(tag, args)) return;
    // Only the user's own name, compared ignoring ASCII case, is accepted.
    if (Lowered(name) != Lowered(account_->name))
        return No(tag, "[NOPERM] Settings of other accounts are private");
    std::map<std::string, std::string> settings = store_.Settings(account_->id);
    std::string out;
    for (const std::string& key : keys) {
        std::string value;
        // Setting names match ignoring case; when several match, the last in map order wins.
        for (const auto& [k, v] : settings)
            if (Lowered(k) == Lowered(key)) value = v;
        if (value.empty()) {
            if (Lowered(key) == "realname")
                value = account_->realName;
            else if (Lowered(key) == "accountname")
                value = account_->name;
            else if (Lowered(key) == "userfrom")
                value = (account_->realName.empty() ? "" : "\"" + account_->realName + "\" ") +
                        "<" + AddressOf(*account_) + ">";
        }
        // Keys are echoed in the client's spelling and order.
        out += (out.empty() ? "" : " ") + key + " " + QuoteString(value);
    }
    Untagged("CLIENTSETTINGS (" + out + ")");
    Ok(tag, "READCLIENTSETTINGS completed");
}

void CSession::Time(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    // The server's current time, passed through ClampDate as message dates are.
    Untagged("TIME \"" + FormatImapDate(ClampDate(std::time(nullptr)), true, 0) + "\"");
    Ok(tag, "TIME completed");
}

void CSession::GetAcl(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.AString(name)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    // The root of the user's own account, an empty path, is answered directly with only the
    // owner's row, without ExistingMailbox or the stored list.
    if (Resolve(AclMailboxName(name), resolved) && resolved.path.empty() &&
        resolved.owner.id == account_->id) {
        // The account's root holds no messages; only its owner has rights.
        Untagged("ACL " + QuoteString(name) + " " + QuoteString(account_->name) + " lrswipkxteacd");
        return Ok(tag, "GETACL completed");
    }
    if (!ExistingMailbox(tag, AclMailboxName(name), "", "", resolved)) return;
    // Either the a or the l right is enough to read the list.
    if (!HasRights(resolved, "a") && !HasRights(resolved, "l"))
        return No(tag, "[NOPERM] Permission denied");
    // The owner's row comes first with fixed rights, then the stored rows; the reply names the
    // mailbox as the client did, suffix included.
    std::string out =
        "ACL " + QuoteString(name) + " " + QuoteString(resolved.owner.name) + " lrswipkxteacd";
    for (const auto& [who, rights] : store_.Acl(resolved.mailbox->id))
        out += " " + QuoteString(who) + " " + rights;
    Untagged(out);
    Ok(tag, "GETACL completed");
}

void CSession::SetAclCommand(const std::string& tag, CArgReader& args)
{
    std::string name, who, rights;
    if (!args.AString(name) || !args.Space() || !args.AString(who) || !args.Space() ||
        !args.AString(rights))
        return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    if (!ExistingMailbox(tag, AclMailboxName(name), "", "a", resolved)) return;
    // The owner is compared with the identifier as sent, before AclIdentifier changes its
    // spelling.
    if (Lowered(who) == Lowered(resolved.owner.name))
        return No(tag, "The owner's rights cannot change");
    who = AclIdentifier(who);
    std::string current = store_.AclRights(resolved.mailbox->id, who);
    char mode = '=';
    // A leading '+' adds rights, '-' removes them, and anything else replaces the whole set. With
    // current "lr": "+rw" gives "lrw", "-r" gives "l", "w" gives "w".
    if (!rights.empty() && (rights[0] == '+' || rights[0] == '-')) {
        mode = rights[0];
        rights.erase(0, 1);
    }
    std::string updated = mode == '=' ? std::string() : current;
    // Checked after the sign is stripped, so the sign is never taken for a right.
    if (char bad = 0; !ValidRights(rights, bad))
        return Bad(tag, std::string("Unknown right ") + bad);
    // Added letters are appended only when absent, so no right appears twice.
    for (char c : rights) {
        if (mode == '-')
            updated.erase(std::remove(updated.begin(), updated.end(), c), updated.end());
        else if (updated.find(c) == std::string::npos)
            updated += c;
    }
    if (FAILED(store_.SetAcl(resolved.mailbox->id, who, updated))) return No(tag, ErrorText());
    Ok(tag, "SETACL completed");
}

void CSession::DeleteAcl(const std::string& tag, CArgReader& args)
{
    std::string name, who;
    if (!args.AString(name) || !args.Space() || !args.AString(who)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    if (!ExistingMailbox(tag, AclMailboxName(name), "", "a", resolved)) return;
    // Stores an empty rights string for the identifier.
    if (FAILED(store_.SetAcl(resolved.mailbox->id, AclIdentifier(who), "")))
        return No(tag, ErrorText());
    Ok(tag, "DELETEACL completed");
}

void CSession::ReplaceAcl(const std::string& tag, CArgReader& args)
{
    // REPLACEACL name {member rights}: the new list as a whole.
    std::string name;
    if (!args.AString(name)) return Bad(tag, args.Error());
    std::map<std::string, std::string> acl;
    // Pairs are parsed and checked before the mailbox is looked up; a later pair for the same
    // identifier overwrites the earlier one.
    while (args.Space()) {
        std::string who, rights;
        if (!args.AString(who) || !args.Space() || !args.AString(rights))
            return Bad(tag, args.Error());
        if (char bad = 0; !ValidRights(rights, bad))
            return Bad(tag, std::string("Unknown right ") + bad);
        if (who.empty()) return Bad(tag, "Empty identifier");
        acl[AclIdentifier(who)] = rights;
    }
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    if (!ExistingMailbox(tag, AclMailboxName(name), "", "a", resolved)) return;
    // The owner's row comes back from GETACL; its rights are fixed.
    for (auto it = acl.begin(); it != acl.end();)
        it = Lowered(it->first) == Lowered(resolved.owner.name) ? acl.erase(it) : std::next(it);
    // The store receives the whole list; with no pairs given, an empty list is passed on.
    if (FAILED(store_.ReplaceAcl(resolved.mailbox->id, acl))) return No(tag, ErrorText());
    Ok(tag, "REPLACEACL completed");
}

}  // namespace tsrx::refserver
