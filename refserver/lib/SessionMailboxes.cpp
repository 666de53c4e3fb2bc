// Mailbox commands: selection, creation, listing, status, classes.
#include <algorithm>

#include "core/DateText.h"
#include "core/ErrorText.h"
#include "refserver/lib/Session.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

// IMAP's LIST wildcards: '*' matches anything, '%' anything but '/'.
bool Matches(const std::string& pattern, size_t p, const std::string& name, size_t n)
{
    // The pattern and the name are walked together, and each literal character must equal the
    // name's character at the same place. For example, "a/%" matches "a/b" but not "a/b/c", and
    // "a*" matches both.
    for (; p < pattern.size(); ++p, ++n) {
        char c = pattern[p];
        if (c == '*' || c == '%') {
            // Each split point k is tried, from taking no characters up to taking the rest of the
            // name, and the rest of the pattern is matched recursively from there. For '%' the
            // loop stops once k reaches a '/', so the wildcard never takes the slash, while '*'
            // goes on past it.
            for (size_t k = n; k <= name.size(); ++k) {
                if (Matches(pattern, p + 1, name, k)) return true;
                if (k < name.size() && c == '%' && name[k] == '/') break;
            }
            return false;
        }
        if (n >= name.size() || name[n] != c) return false;
    }
    // The name must be used up as well: pattern "IN" against name "INBOX" ends with n at 2 of 5
    // and fails.
    return n == name.size();
}

// The permissions pages name a top-level folder "NAME/#ACLs" and list its
// subfolders below "NAME/#ACLs/".
std::string ListReference(const std::string& reference)
{
    // Only a trailing "#ACLs/" that stands alone or follows a '/' is removed. For example,
    // "Team/#ACLs/" becomes "Team/", "#ACLs/" becomes "", and "x#ACLs/" stays as it is.
    const std::string suffix = "#ACLs/";
    if (reference.size() >= suffix.size() &&
        reference.compare(reference.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        (reference.size() == suffix.size() ||
         reference[reference.size() - suffix.size() - 1] == '/'))
        return reference.substr(0, reference.size() - suffix.size());
    return reference;
}

}  // namespace

void CSession::Select(const std::string& tag, CArgReader& args) { SelectMailbox(tag, args, false); }
void CSession::Examine(const std::string& tag, CArgReader& args) { SelectMailbox(tag, args, true); }

void CSession::SelectMailbox(const std::string& tag, CArgReader& args, bool readOnly)
{
    std::string name;
    if (!args.AString(name)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    // The old selection is dropped before the new name is checked, so a failed SELECT or EXAMINE
    // leaves the session Authenticated with nothing selected.
    selected_.reset();
    knownUids_.clear();
    knownModseq_.clear();
    knownLoaded_ = false;
    state_ = State::Authenticated;
    Resolved resolved;
    // Missing mailboxes and ones lacking the l and r rights get the same reply, so the answer does
    // not tell them apart.
    if (!Resolve(name, resolved) || !resolved.mailbox || !HasRights(resolved, "lr"))
        return No(tag, "[NONEXISTENT] Mailbox does not exist or is not accessible");
    selected_ = resolved.mailbox;
    // EXAMINE always opens read-only, and SELECT does too without the w right. The final reply
    // takes READ-ONLY from readOnly_, but the command word from the parameter.
    readOnly_ = readOnly || !HasRights(resolved, "w");
    state_ = State::Selected;
    {
        // The mailbox's pending entry is erased under changedLock_ before the snapshot is taken,
        // so only changes recorded after this point stay queued.
        std::lock_guard<std::mutex> hold(changedLock_);
        changed_.erase(selected_->id);
    }
    // The snapshot taken here supplies the EXISTS, UNSEEN and UIDNEXT values sent below.
    const MailboxSnapshot snapshot = StartKnown();
    Untagged("FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)");
    Untagged("OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded \\*)] "
             "Flags permitted");
    Untagged(std::to_string(snapshot.messages) + " EXISTS");
    // RECENT is always reported as zero.
    Untagged("0 RECENT");
    // A firstUnseen of 0 means there is no unseen message, and the UNSEEN code is left out.
    if (snapshot.firstUnseen)
        Untagged("OK [UNSEEN " + std::to_string(snapshot.firstUnseen) + "] First unseen");
    Untagged("OK [UIDVALIDITY " + std::to_string(selected_->uidValidity) + "] UIDs valid");
    Untagged("OK [UIDNEXT " + std::to_string(snapshot.uidNext) + "] Predicted next UID");
    Untagged("OK [UID " + selected_->ident + "] Mailbox identifier");
    const std::string command = readOnly ? "EXAMINE" : "SELECT";
    Ok(tag, (readOnly_ ? "[READ-ONLY] " : "[READ-WRITE] ") + command + " completed");
}

void CSession::Close(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    // Messages flagged \Deleted are erased only when the mailbox is writable. The store's result
    // is ignored, and no untagged EXPUNGE lines are sent.
    if (!readOnly_) {
        (void)store_.EraseMessages(selected_->id, store_.DeletedUids(selected_->id));
    }
    selected_.reset();
    state_ = State::Authenticated;
    Ok(tag);
}

void CSession::Unselect(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    selected_.reset();
    state_ = State::Authenticated;
    Ok(tag);
}

void CSession::Create(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.AString(name)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    // Trailing slashes are stripped, so "Work//" becomes "Work" and a name made only of slashes
    // becomes empty.
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    Resolved resolved;
    // A name that resolves to an empty path is refused here.
    if (!Resolve(name, resolved) || resolved.path.empty()) return No(tag, "Invalid mailbox name");
    if (resolved.mailbox) return No(tag, "[ALREADYEXISTS] Mailbox exists already");
    // A name that resolves into another account's space is refused, even when the user holds
    // rights there.
    if (resolved.owner.id != account_->id)
        return No(tag, "[NOPERM] Mailboxes are created by their owner");
    Mailbox created;
    if (FAILED(store_.CreateMailbox(account_->id, resolved.path, "", created)))
        return No(tag, ErrorText());
    Ok(tag, "CREATE completed");
}

void CSession::Delete(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.AString(name)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    if (!ExistingMailbox(tag, name, "", "x", resolved)) return;
    // The selection is dropped before the store call, so it is gone even if the deletion then
    // fails.
    if (selected_ && selected_->id == resolved.mailbox->id) {
        selected_.reset();
        state_ = State::Authenticated;
    }
    watched_.erase(resolved.mailbox->id);
    if (FAILED(store_.DeleteMailbox(*resolved.mailbox))) return No(tag, ErrorText());
    Ok(tag, "DELETE completed");
}

void CSession::Rename(const std::string& tag, CArgReader& args)
{
    std::string from, to;
    if (!args.AString(from) || !args.Space() || !args.AString(to)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved source, target;
    if (!Resolve(from, source) || !source.mailbox) return No(tag, "[NONEXISTENT] No such mailbox");
    // The target must resolve to a nonempty path in the same account as the source, so a mailbox
    // cannot be moved into another account's space.
    if (!Resolve(to, target) || target.path.empty() || target.owner.id != source.owner.id)
        return No(tag, "Mailboxes can only be renamed within their account");
    if (target.mailbox) return No(tag, "[ALREADYEXISTS] The new name is taken");
    if (!HasRights(source, "x")) return No(tag, "[NOPERM] Permission denied");
    if (FAILED(store_.RenameMailbox(*source.mailbox, target.path))) return No(tag, ErrorText());
    // The selected mailbox is reloaded by id so that it carries the new name.
    if (selected_ && selected_->id == source.mailbox->id)
        selected_ = store_.FindMailboxById(selected_->id);
    Ok(tag, "RENAME completed");
}

void CSession::Subscribe(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.AString(name)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    if (!ExistingMailbox(tag, name, "l", "", resolved)) return;
    // The subscription is recorded only for the user's own mailboxes. For others' mailboxes the
    // command still answers OK but changes nothing.
    if (resolved.owner.id == account_->id) (void)store_.SetSubscribed(*resolved.mailbox, true);
    Ok(tag, "SUBSCRIBE completed");
}

void CSession::Unsubscribe(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.AString(name)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    // No rights are asked for, so a mailbox can be unsubscribed even after its rights are gone.
    if (!ExistingMailbox(tag, name, "", "", resolved)) return;
    if (resolved.owner.id == account_->id) (void)store_.SetSubscribed(*resolved.mailbox, false);
    Ok(tag, "UNSUBSCRIBE completed");
}

void CSession::List(const std::string& tag, CArgReader& args) { ListMailboxes(tag, args, false); }
void CSession::Lsub(const std::string& tag, CArgReader& args) { ListMailboxes(tag, args, true); }

void CSession::ListMailboxes(const std::string& tag, CArgReader& args, bool subscribedOnly)
{
    // Optional list of extra attributes wanted: MESSAGES UNSEEN CLASS X-.
    std::set<std::string> wanted;
    // Each item is uppercased, so "(messages Unseen)" asks for MESSAGES and UNSEEN. The space
    // between items is optional, but one must follow the closing parenthesis.
    if (args.Take('(')) {
        std::string item;
        while (!args.Take(')')) {
            if (!args.Atom(item)) return Bad(tag, args.Error());
            for (char& c : item)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            wanted.insert(item);
            args.Space();
        }
        if (!args.Space()) return Bad(tag, args.Error());
    }
    std::string reference, pattern;
    if (!args.AString(reference) || !args.Space() || !args.AString(pattern))
        return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    const std::string keyword = subscribedOnly ? "LSUB" : "LIST";
    // An empty pattern only asks for the hierarchy delimiter, so no mailboxes are listed.
    if (pattern.empty()) {
        Untagged(keyword + " (\\Noselect) \"/\" \"\"");
        return Ok(tag, keyword + " completed");
    }
    // This pattern is never empty, so full[0] below is always a valid index.
    std::string full = ListReference(reference) + pattern;
    std::vector<std::pair<std::string, Mailbox>> visible;
    // Identifiers of mailboxes that have children, from the lists loaded once.
    std::set<std::string> parents;
    // Every mailbox's parentIdent goes into parents whether or not the user may see it. The user's
    // own mailboxes are always listed, while others' need the l right.
    auto addAccount = [&](const Account& owner, const std::string& prefix) {
        for (const Mailbox& m : store_.Mailboxes(owner.id)) {
            parents.insert(m.parentIdent);
            if (owner.id == account_->id ||
                store_.RightsOf(*account_, m).find('l') != std::string::npos)
                visible.emplace_back(prefix + m.name, m);
        }
    };
    size_t slash = full.find('/');
    // For "~bob/%", named is "bob". Without a slash, named stays empty and the else branch runs.
    std::string named =
        full[0] == '~' && slash != std::string::npos ? full.substr(1, slash - 1) : std::string();
    // A wildcard in the account part, as in "~%/x", falls through to the general search across all
    // accounts.
    if (!named.empty() && named.find_first_of("*%") == std::string::npos) {
        // "~account/...": that account's mailboxes, one's own included, named
        // with the prefix exactly as the client wrote it.
        if (std::optional<Account> owner = store_.FindAccount(named))
            addAccount(*owner, full.substr(0, slash + 1));
    } else {
        // A pattern that does not start with '~' lists the user's own mailboxes without a prefix.
        // Others' mailboxes appear as "~owner/..." only when the pattern starts with '~' or '*',
        // so "%" lists own mailboxes alone and "*" lists both.
        if (full[0] != '~') addAccount(*account_, "");
        // Other accounts' mailboxes the user may see, under "~owner/".
        if (full[0] == '~' || full[0] == '*')
            for (const Account& other : store_.Accounts())
                if (other.id != account_->id) addAccount(other, "~" + other.name + "/");
    }
    std::string canonicalPattern = CanonicalMailboxName(full);
    for (const auto& [name, m] : visible) {
        if (!Matches(canonicalPattern, 0, name, 0)) continue;
        // LSUB filters after the match, so unsubscribed mailboxes are matched first and then
        // dropped.
        if (subscribedOnly && !m.subscribed) continue;
        std::string attributes = parents.count(m.ident) ? "\\HasChildren" : "\\HasNoChildren";
        // Counts are read only when asked for. MESSAGES leaves out \Deleted messages: 10 messages
        // with 3 deleted gives 7.
        if (wanted.count("MESSAGES") || wanted.count("UNSEEN")) {
            MailboxCounts counts = store_.Counts(m.id);
            if (wanted.count("MESSAGES"))
                attributes += " \\MESSAGES " + std::to_string(counts.messages - counts.deleted);
            if (wanted.count("UNSEEN"))
                attributes += " \\UNSEEN " + std::to_string(counts.unseenUndeleted);
        }
        if (wanted.count("CLASS"))
            attributes += " \\CLASS " + QuoteString(m.cls.empty() ? "default" : m.cls);
        if (wanted.count("X-"))
            for (const auto& [key, value] : m.info)
                attributes += " " + key + " " + QuoteString(value);
        Untagged(keyword + " (" + attributes + ") \"/\" " + QuoteString(name));
    }
    Ok(tag, keyword + " completed");
}

void CSession::Status(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.AString(name) || !args.Space() || !args.Take('(')) return Bad(tag, args.Error());
    std::vector<std::string> items;
    std::string item;
    // Items are uppercased and collected up to ')'. Spaces between items are optional.
    while (!args.Take(')')) {
        if (!args.Atom(item)) return Bad(tag, args.Error());
        for (char& c : item)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        items.push_back(item);
        args.Space();
    }
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    if (!ExistingMailbox(tag, name, "lr", "", resolved)) return;
    const Mailbox& m = *resolved.mailbox;
    MailboxCounts counts = store_.Counts(m.id);
    // Unlike LIST, these counts include messages flagged \Deleted.
    const int64_t messages = counts.messages, unseen = counts.unseen;
    std::string out;
    for (const std::string& what : items) {
        std::string value;
        if (what == "MESSAGES")
            value = std::to_string(messages);
        else if (what == "UNSEEN")
            value = std::to_string(unseen);
        else if (what == "RECENT")
            value = "0";
        else if (what == "UIDNEXT")
            value = std::to_string(m.uidNext);
        else if (what == "UIDVALIDITY")
            value = std::to_string(m.uidValidity);
        else if (what == "CLASS")
            value = QuoteString(m.cls.empty() ? "default" : m.cls);
        else
            return Bad(tag, "Unknown status item " + what);
        out += (out.empty() ? "" : " ") + what + " " + value;
    }
    Untagged("STATUS " + QuoteString(name) + " (" + out + ")");
    Ok(tag, "STATUS completed");
}

void CSession::SetClass(const std::string& tag, CArgReader& args)
{
    std::string name, cls;
    if (!args.AString(name) || !args.Space() || !args.AString(cls)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    // The a right is needed.
    if (!ExistingMailbox(tag, name, "", "a", resolved)) return;
    std::string lower = cls;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "default" in any case, such as "Default", is stored as an empty class. Any other name is
    // stored with its case kept.
    if (FAILED(store_.SetClass(*resolved.mailbox, lower == "default" ? std::string() : cls)))
        return No(tag, ErrorText());
    Ok(tag, "SETCLASS completed");
}

void CSession::UpdateMailboxInfo(const std::string& tag, CArgReader& args)
{
    // UPDATEMAILBOXINFO "name" ((key "value") ...)
    std::string name;
    if (!args.AString(name) || !args.Space() || !args.Take('(')) return Bad(tag, args.Error());
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!args.Take(')')) {
        std::string key, value;
        if (!args.Take('(') || !args.Atom(key) || !args.Space() || !args.AString(value) ||
            !args.Take(')'))
            return Bad(tag, args.Error());
        // The prefix check is case-sensitive, so "x-note" is refused while "X-note" is accepted.
        if (key.rfind("X-", 0) != 0) return Bad(tag, "Only X- attributes can be updated");
        pairs.emplace_back(key, value);
        args.Space();
    }
    if (!ArgsDone(tag, args)) return;
    Resolved resolved;
    // All pairs are parsed before the mailbox is looked up, so a syntax error changes nothing.
    if (!ExistingMailbox(tag, name, "", "a", resolved)) return;
    for (auto& [key, value] : pairs) {
        std::string lower = value;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Pairs are stored one at a time. If one fails, the pairs before it stay stored. A value
        // of "default" in any case clears the key.
        if (FAILED(
                store_.SetInfo(*resolved.mailbox, key, lower == "default" ? std::string() : value)))
            return No(tag, ErrorText());
    }
    Ok(tag, "UPDATEMAILBOXINFO completed");
}

}  // namespace tsrx::refserver
