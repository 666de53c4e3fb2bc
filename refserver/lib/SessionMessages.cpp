// Message commands: fetch, store, copy, append, expunge and erase.
#include <algorithm>
#include <ctime>

#include "core/DateText.h"
#include "core/ErrorText.h"
#include "refserver/lib/Session.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

size_t HeaderEnd(const std::string& body)
{
    // The return value is the offset just past the blank line ending the header, using whichever
    // of CRLF CRLF or LF LF comes first. For "A: 1\r\n\r\nHi", crlf is 4 and the result is 8. With
    // no blank line, the whole body counts as header.
    size_t crlf = body.find("\r\n\r\n");
    size_t lf = body.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return crlf + 4;
    if (lf != std::string::npos) return lf + 2;
    return body.size();
}

// The header lines whose names are in the list (or, with exclude, are not).
std::string HeaderFields(const std::string& header, const std::vector<std::string>& names,
                         bool exclude)
{
    // The header is walked line by line. Continuation lines, which start with a space or tab,
    // follow the keep decision of the field line above them, and the walk stops at the blank line.
    std::string out;
    size_t pos = 0;
    bool keep = false;
    while (pos < header.size()) {
        size_t end = header.find('\n', pos);
        end = end == std::string::npos ? header.size() : end + 1;
        std::string line = header.substr(pos, end - pos);
        pos = end;
        if (line == "\r\n" || line == "\n") break;
        if (line[0] != ' ' && line[0] != '\t') {
            // Names are compared in upper case. A line without ':' takes the whole line as its
            // name, newline included, so it matches no listed name.
            std::string name = UpperAscii(line.substr(0, line.find(':')));
            bool listed = std::find(names.begin(), names.end(), name) != names.end();
            // With exclude set, unlisted fields are kept (HEADER.FIELDS.NOT).
            keep = listed != exclude;
        }
        if (keep) out += line;
    }
    // The result always ends with a blank-line CRLF, even when no fields matched.
    return out + "\r\n";
}

// The field names of a BODY[HEADER.FIELDS (...)] item.
std::vector<std::string> HeaderFieldNames(const std::string& item)
{
    std::vector<std::string> names;
    // For "BODY[HEADER.FIELDS (FROM TO)]" the result is {"FROM", "TO"}. Repeated spaces yield no
    // empty names.
    size_t open = item.find('('), close = item.find(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return names;
    std::string list = item.substr(open + 1, close - open - 1);
    for (size_t p = 0; p < list.size();) {
        size_t space = list.find(' ', p);
        if (space == std::string::npos) space = list.size();
        if (space > p) names.push_back(list.substr(p, space - p));
        p = space + 1;
    }
    return names;
}

bool KnownFetchItem(const std::string& item)
{
    static const char* const kItems[] = {"UID",
                                         "FLAGS",
                                         "INTERNALDATE",
                                         "RFC822.SIZE",
                                         "ORIGUID",
                                         "RFC822",
                                         "BODY[]",
                                         "BODY.PEEK[]",
                                         "RFC822.HEADER",
                                         "BODY[HEADER]",
                                         "BODY.PEEK[HEADER]",
                                         "RFC822.TEXT",
                                         "BODY[TEXT]",
                                         "BODY.PEEK[TEXT]"};
    for (const char* known : kItems)
        if (item == known) return true;
    // Any item containing "[HEADER.FIELDS" with a parenthesised list is accepted, which covers the
    // .NOT and .PEEK forms.
    size_t open = item.find('('), close = item.find(')');
    return item.find("[HEADER.FIELDS") != std::string::npos && open != std::string::npos &&
           close != std::string::npos && open < close;
}

// (name value)(name value)... as read from the client.
bool ReadAttributes(CArgReader& args, std::map<std::string, std::string>& attributes)
{
    if (!args.Take('(')) return false;
    while (!args.Take(')')) {
        std::string name, value;
        if (!args.Take('(') || !args.Atom(name) || !args.Space() || !args.AString(value) ||
            !args.Take(')'))
            return false;
        // When a name appears twice, the later value replaces the earlier one.
        attributes[name] = value;
        args.Space();
    }
    return true;
}

bool ReadFlagList(CArgReader& args, std::string& flags)
{
    std::string raw;
    if (!args.Take('(') || !args.RawThrough(')', raw)) return false;
    // The text RawThrough reads ends with the ')' it stopped at, and that character is dropped:
    // "(\Seen \Flagged)" yields "\Seen \Flagged".
    raw.pop_back();
    flags = raw;
    return true;
}

}  // namespace

void CSession::Uid(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.Atom(name) || !args.Space()) return Bad(tag, "UID needs a command");
    name = UpperAscii(name);
    // UID EXPUNGE goes to EraseMessages with onlyDeleted set, while UID ERASE erases the whole
    // set.
    if (name == "FETCH") return FetchMessages(tag, args, true);
    if (name == "STORE") return StoreMessages(tag, args, true);
    if (name == "COPY") return CopyMessages(tag, args, true, false);
    if (name == "MOVE") return CopyMessages(tag, args, true, true);
    if (name == "ERASE") return EraseMessages(tag, args, true, false);
    if (name == "EXPUNGE") return EraseMessages(tag, args, true, true);
    Bad(tag, "Unknown UID command " + name);
}

void CSession::Fetch(const std::string& tag, CArgReader& args) { FetchMessages(tag, args, false); }
void CSession::Store(const std::string& tag, CArgReader& args) { StoreMessages(tag, args, false); }
void CSession::Copy(const std::string& tag, CArgReader& args)
{
    CopyMessages(tag, args, false, false);
}
void CSession::Move(const std::string& tag, CArgReader& args)
{
    CopyMessages(tag, args, false, true);
}

void CSession::Expunge(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    // A read-only mailbox is refused before any rights are checked.
    if (readOnly_) return No(tag, "[READ-ONLY] Mailbox is read-only");
    Resolved resolved;
    resolved.mailbox = selected_;
    if (!HasRights(resolved, "e")) return No(tag, "[NOPERM] Permission denied");
    if (FAILED(store_.EraseMessages(selected_->id, store_.DeletedUids(selected_->id))))
        return No(tag, ErrorText());
    ReportChanges(true);
    Ok(tag, "EXPUNGE completed");
}

void CSession::Erase(const std::string& tag, CArgReader& args)
{
    EraseMessages(tag, args, false, false);
}

bool CSession::ChangeableSet(const std::string& tag, const std::string& set, bool byUid,
                             std::vector<size_t>& indexes)
{
    // The set is parsed first, so a malformed set gets BAD even on a read-only mailbox.
    if (!ParseSet(set, byUid, indexes)) {
        Bad(tag, "Invalid message set");
        return false;
    }
    if (readOnly_) {
        No(tag, "[READ-ONLY] Mailbox is read-only");
        return false;
    }
    return true;
}

void CSession::EraseMessages(const std::string& tag, CArgReader& args, bool byUid, bool onlyDeleted)
{
    std::string set;
    if (!args.Atom(set)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    std::vector<size_t> indexes;
    if (!ChangeableSet(tag, set, byUid, indexes)) return;
    Resolved resolved;
    resolved.mailbox = selected_;
    // ERASE needs both the t and e rights. UID EXPUNGE needs only e, because it removes messages
    // already flagged \Deleted.
    if (!HasRights(resolved, onlyDeleted ? "e" : "te"))
        return No(tag, "[NOPERM] Permission denied");
    std::vector<uint32_t> uids;
    // Only messages the session already knows in the set are considered. For UID EXPUNGE, those
    // without \Deleted are skipped.
    for (const MessageInfo& m : KnownMessages(indexes))
        if (!onlyDeleted || HasFlag(m.flags, "\\Deleted")) uids.push_back(m.uid);
    if (FAILED(store_.EraseMessages(selected_->id, uids))) return No(tag, ErrorText());
    ReportChanges(true);
    Ok(tag, "ERASE completed");
}

void CSession::FetchMessages(const std::string& tag, CArgReader& args, bool byUid)
{
    std::string set;
    if (!args.Atom(set) || !args.Space()) return Bad(tag, args.Error());
    // Items: one atom, or a parenthesised list. Sections may hold a list.
    std::vector<std::string> items;
    std::string xattrPattern;
    bool wantXattr = false;
    // Without a parenthesis, exactly one item is read and the loop breaks after it.
    bool list = args.Take('(');
    do {
        std::string item;
        if (!args.Atom(item)) return Bad(tag, args.Error());
        item = UpperAscii(item);
        // The atom stops before a section's list, so "BODY[HEADER.FIELDS" is joined with the raw
        // text through ']' to form "BODY[HEADER.FIELDS (FROM TO)]", all uppercased.
        if (item.find('[') != std::string::npos && item.find(']') == std::string::npos) {
            std::string rest;
            if (!args.RawThrough(']', rest)) return Bad(tag, args.Error());
            item += UpperAscii(rest);
        }
        // XATTR takes either '*' or a single parenthesised name pattern, and it is kept apart from
        // items.
        if (item == "XATTR") {
            wantXattr = true;
            if (!args.Space()) return Bad(tag, "XATTR needs its names");
            if (args.Take('*')) {
                xattrPattern = "*";
            } else {
                if (!args.Take('(') || !args.AString(xattrPattern) || !args.Take(')'))
                    return Bad(tag, args.Error());
            }
        } else if (item == "FAST" || item == "ALL" || item == "FULL") {
            // FAST, ALL and FULL all expand to the same three items.
            items.insert(items.end(), {"FLAGS", "INTERNALDATE", "RFC822.SIZE"});
        } else {
            items.push_back(item);
        }
        if (!list) break;
        if (args.Take(')')) break;
        if (!args.Space()) return Bad(tag, args.Error());
    } while (true);
    if (!ArgsDone(tag, args)) return;
    std::vector<size_t> indexes;
    if (!ParseSet(set, byUid, indexes)) return Bad(tag, "Invalid message set");
    // UID FETCH always answers with the UID, placed first when the client did not ask for it.
    if (byUid && std::find(items.begin(), items.end(), "UID") == items.end())
        items.insert(items.begin(), "UID");
    // Items are checked after the FAST, ALL and FULL expansion, so one unknown item rejects the
    // whole command before any output.
    for (const std::string& item : items)
        if (!KnownFetchItem(item)) return Bad(tag, "Unknown fetch item " + item);
    // Erased messages are left out; the client hears of them at the next chance.
    std::vector<MessageInfo> messages = KnownMessages(indexes);
    // Reading a body without PEEK marks the messages seen, in one transaction.
    const bool marksSeen =
        !readOnly_ && std::any_of(items.begin(), items.end(), [](const std::string& i) {
            // Any BODY[...] item without .PEEK counts, including HEADER.FIELDS sections, and so do
            // RFC822 and RFC822.TEXT. RFC822.HEADER does not mark messages seen.
            return i.find(".PEEK") == std::string::npos &&
                   (i.rfind("BODY[", 0) == 0 || i == "RFC822" || i == "RFC822.TEXT");
        });
    std::set<uint32_t> newlySeen;
    if (marksSeen) {
        std::vector<MessageInfo> unseen;
        for (const MessageInfo& m : messages)
            if (!HasFlag(m.flags, "\\Seen")) {
                unseen.push_back(m);
                unseen.back().flags = ApplyFlags(m.flags, "\\Seen", '+');
            }
        // Only messages lacking \Seen are written, all in one SetFlagsMany call. If it fails, the
        // fetch goes on with the old flags and no FLAGS are added.
        if (!unseen.empty() && SUCCEEDED(store_.SetFlagsMany(selected_->id, unseen, nullptr))) {
            // The unseen list was built from messages in the same order, so one forward index is
            // enough to pair each updated entry with its message. The modseq set by the store is
            // copied over.
            size_t next = 0;
            for (MessageInfo& m : messages) {
                if (next == unseen.size() || unseen[next].uid != m.uid) continue;
                m.flags = unseen[next].flags;
                m.modseq = unseen[next++].modseq;
                knownModseq_[m.uid] = m.modseq;
                newlySeen.insert(m.uid);
            }
        }
    }
    const bool listsFlags = std::find(items.begin(), items.end(), "FLAGS") != items.end();
    // The body is loaded once per message when any item needs it. RFC822.SIZE is excluded because
    // the size comes from the message info.
    const bool needBody = std::any_of(items.begin(), items.end(), [](const std::string& i) {
        return i.rfind("BODY", 0) == 0 || (i.rfind("RFC822", 0) == 0 && i != "RFC822.SIZE");
    });
    for (const MessageInfo& m : messages) {
        std::string body;
        // A message whose body cannot be read is skipped with no FETCH line.
        if (needBody && FAILED(store_.MessageBody(m.id, body))) continue;
        std::string out;
        for (const std::string& item : items) {
            std::string value;
            if (item == "UID")
                value = std::to_string(m.uid);
            else if (item == "FLAGS")
                value = "(" + m.flags + ")";
            else if (item == "INTERNALDATE")
                value = "\"" + FormatImapDate(ClampDate(m.internalDate), true, 0) + "\"";
            else if (item == "RFC822.SIZE")
                value = std::to_string(m.size);
            else if (item == "ORIGUID")
                value = std::to_string(m.origUid);
            else if (item == "RFC822" || item == "BODY[]" || item == "BODY.PEEK[]")
                value = QuoteString(body);
            else if (item == "RFC822.HEADER" || item == "BODY[HEADER]" ||
                     item == "BODY.PEEK[HEADER]")
                value = QuoteString(body.substr(0, HeaderEnd(body)));
            else if (item == "RFC822.TEXT" || item == "BODY[TEXT]" || item == "BODY.PEEK[TEXT]")
                value = QuoteString(body.substr(HeaderEnd(body)));
            else
                value = QuoteString(HeaderFields(body.substr(0, HeaderEnd(body)),
                                                 HeaderFieldNames(item),
                                                 item.find(".NOT") != std::string::npos));
            std::string label = item;
            // The reply label drops ".PEEK", so "BODY.PEEK[TEXT]" is answered as "BODY[TEXT]".
            if (size_t peek = label.find(".PEEK"); peek != std::string::npos) label.erase(peek, 5);
            out += (out.empty() ? "" : " ") + label + " " + value;
        }
        if (wantXattr)
            out += (out.empty() ? "" : " ") + std::string("XATTR (") +
                   FormatAttributes(store_.Attributes(m.id), xattrPattern) + ")";
        // When this fetch set \Seen and FLAGS was not asked for, the new flags are appended so the
        // client learns of the change.
        if (!listsFlags && newlySeen.count(m.uid)) out += " FLAGS (" + m.flags + ")";
        Untagged(std::to_string(SequenceOf(m.uid)) + " FETCH (" + out + ")");
    }
    // Only UID FETCH calls ReportChanges here.
    if (byUid) ReportChanges(false);
    Ok(tag, std::string(byUid ? "UID " : "") + "FETCH completed");
}

void CSession::StoreMessages(const std::string& tag, CArgReader& args, bool byUid)
{
    std::string set, what, flags;
    if (!args.Atom(set) || !args.Space() || !args.Atom(what) || !args.Space())
        return Bad(tag, args.Error());
    what = UpperAscii(what);
    // The mode is passed to ApplyFlags: '=' replaces the flags, and '+' or '-' adds or removes
    // them. For example, "+FLAGS.SILENT" gives mode '+', silent set and what "FLAGS".
    char mode = '=';
    if (!what.empty() && (what[0] == '+' || what[0] == '-')) {
        mode = what[0];
        what.erase(0, 1);
    }
    bool silent = what.size() > 7 && what.substr(what.size() - 7) == ".SILENT";
    if (silent) what.resize(what.size() - 7);
    if (what != "FLAGS") return Bad(tag, "STORE changes FLAGS");
    // The flags come either as a parenthesised list or as a single atom.
    if (args.Peek('(')) {
        if (!ReadFlagList(args, flags)) return Bad(tag, args.Error());
    } else if (!args.Atom(flags)) {
        return Bad(tag, args.Error());
    }
    std::map<std::string, std::string> attributes;
    bool hasAttributes = false;
    // XATTR and XATTR.SILENT are both accepted and treated alike. The .SILENT form does not change
    // whether FETCH lines are sent.
    if (args.Space()) {
        std::string keyword;
        if (!args.Atom(keyword) ||
            (UpperAscii(keyword) != "XATTR.SILENT" && UpperAscii(keyword) != "XATTR") ||
            !args.Space() || !ReadAttributes(args, attributes))
            return Bad(tag, "Expected XATTR.SILENT with attributes");
        hasAttributes = true;
    }
    if (!ArgsDone(tag, args)) return;
    std::vector<size_t> indexes;
    if (!ChangeableSet(tag, set, byUid, indexes)) return;
    Resolved resolved;
    resolved.mailbox = selected_;
    // Replacing counts as changing both \Deleted and \Seen. So "FLAGS (\Flagged)" needs t, s and
    // w, while "+FLAGS (\Flagged)" needs only w.
    bool changesDeleted = HasFlag(flags, "\\Deleted") || mode == '=';
    bool changesSeen = HasFlag(flags, "\\Seen") || mode == '=';
    if ((changesDeleted && !HasRights(resolved, "t")) ||
        (changesSeen && !HasRights(resolved, "s")) || !HasRights(resolved, "w"))
        return No(tag, "[NOPERM] Permission denied");
    // All the changes go in one transaction.
    std::vector<MessageInfo> changed = KnownMessages(indexes);
    // New flags are computed for every known message in the set, and all of them are written, even
    // those left unchanged.
    for (MessageInfo& m : changed)
        m.flags = ApplyFlags(m.flags, flags, mode);
    if (FAILED(store_.SetFlagsMany(selected_->id, changed, hasAttributes ? &attributes : nullptr)))
        return No(tag, ErrorText());
    for (size_t i = 0; i < changed.size(); ++i) {
        const MessageInfo& m = changed[i];
        // The modseq the store set for each message is recorded in knownModseq_.
        knownModseq_[m.uid] = m.modseq;
        // .SILENT suppresses the untagged FETCH lines. For UID STORE, each line also carries the
        // UID.
        if (!silent)
            Untagged(std::to_string(SequenceOf(m.uid)) + " FETCH (" +
                     (byUid ? "UID " + std::to_string(m.uid) + " " : "") + "FLAGS (" + m.flags +
                     "))");
    }
    if (byUid) ReportChanges(false);
    Ok(tag, "STORE completed");
}

void CSession::CopyMessages(const std::string& tag, CArgReader& args, bool byUid, bool move)
{
    const std::string command = move ? "MOVE" : "COPY";
    std::string set, name;
    if (!args.Atom(set) || !args.Space() || !args.AString(name)) return Bad(tag, args.Error());
    // "ENCRYPTED certificate": the copies are enveloped to the certificate.
    std::string keyword, certificate;
    bool encrypted = false;
    // ENCRYPTED is accepted only for COPY. For MOVE, any trailing text fails ArgsDone.
    if (!move && args.Space()) {
        if (!args.Atom(keyword) || UpperAscii(keyword) != "ENCRYPTED" || !args.Space() ||
            !args.AString(certificate))
            return args.Broken() ? void() : Bad(tag, "Expected ENCRYPTED and a certificate");
        encrypted = true;
        // The connector ends the literal's line with a space.
        while (args.Space()) {
        }
    }
    if (!ArgsDone(tag, args)) return;
    std::vector<size_t> indexes;
    // MOVE goes through ChangeableSet, which answers on its own, so a read-only source is refused.
    // COPY only parses the set, so it works from a read-only mailbox.
    if (move ? !ChangeableSet(tag, set, byUid, indexes) : !ParseSet(set, byUid, indexes))
        return move ? void() : Bad(tag, "Invalid message set");
    Resolved target;
    // TRYCREATE tells the client that the target mailbox does not exist.
    if (!Resolve(name, target) || !target.mailbox) return No(tag, "[TRYCREATE] No such mailbox");
    Resolved source;
    source.mailbox = selected_;
    // A move stores \Deleted in the source and expunges there (RFC 6851).
    if (!HasRights(target, "i") || (move && !HasRights(source, "te")))
        return No(tag, "[NOPERM] Permission denied");
    // Encrypted copies are handed to CopyEncrypted with the parsed indexes and the target mailbox.
    if (encrypted) return CopyEncrypted(tag, certificate, indexes, *target.mailbox);
    std::vector<MessageInfo> messages = KnownMessages(indexes);
    int64_t bytes = 0;
    for (const MessageInfo& m : messages)
        bytes += m.size;
    const bool sameOwner = target.mailbox->accountId == selected_->accountId;
    // A move within one account leaves the total size unchanged, so quota is checked only for
    // copies and for moves to another account. Three 1000-byte messages need 3000 bytes free
    // there.
    if (!(move && sameOwner) && !store_.HasRoom(target.mailbox->accountId, bytes))
        return No(tag, "[OVERQUOTA] The target account is full");
    std::vector<uint32_t> sourceUids, targetUids;
    if (FAILED(store_.CopyMessages(*selected_, messages, *target.mailbox, move, targetUids)))
        return No(tag, ErrorText());
    for (const MessageInfo& m : messages)
        sourceUids.push_back(m.uid);
    // With no known messages in the set, the reply is a plain OK without COPYUID.
    if (sourceUids.empty()) return Ok(tag, command + " completed");
    // COPYUID carries the target's UIDVALIDITY, then the source UIDs and target UIDs as sets in
    // matching order.
    std::string copyUid = "[COPYUID " + std::to_string(target.mailbox->uidValidity) + " " +
                          UidSetText(sourceUids) + " " + UidSetText(targetUids) + "]";
    // For a move, the COPYUID comes in an untagged OK, sent before ReportChanges.
    if (!move) return Ok(tag, copyUid + " " + command + " completed");
    // The copy's UIDs come before the expunges, in an untagged answer.
    Untagged("OK " + copyUid + " Moved");
    ReportChanges(true);
    Ok(tag, command + " completed");
}

void CSession::Append(const std::string& tag, CArgReader& args)
{
    // APPEND name [(flags)] ["date"] [(REPLACESUID(n) COPYORIGUID XATTR (pairs))] literal
    std::string name, flags, date, body;
    if (!args.AString(name) || !args.Space()) return Bad(tag, args.Error());
    // Flags and date are both optional. The date is recognised by its leading quote.
    if (args.Peek('(')) {
        if (!ReadFlagList(args, flags) || !args.Space()) return Bad(tag, args.Error());
    }
    if (args.Peek('"')) {
        if (!args.AString(date) || !args.Space()) return Bad(tag, args.Error());
    }
    uint32_t replaces = 0;
    bool copyOrigUid = false;
    std::map<std::string, std::string> attributes;
    if (args.Take('(')) {
        while (!args.Take(')')) {
            std::string item;
            if (!args.Atom(item)) return Bad(tag, args.Error());
            std::string upper = UpperAscii(item);
            // The number in REPLACESUID(n) is read with strtoul, so non-numeric text gives 0,
            // which means no replacement.
            if (upper.rfind("REPLACESUID", 0) == 0) {
                std::string number;
                if (!args.Take('(') || !args.Atom(number) || !args.Take(')'))
                    return Bad(tag, "Bad REPLACESUID");
                replaces = static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 10));
            } else if (upper == "COPYORIGUID") {
                copyOrigUid = true;
            } else if (upper == "XATTR") {
                if (!args.Space() || !ReadAttributes(args, attributes))
                    return Bad(tag, "Bad XATTR list");
            } else {
                return Bad(tag, "Unknown APPEND item " + item);
            }
            args.Space();
        }
        if (!args.Space()) return Bad(tag, args.Error());
    }
    if (!args.Peek('{')) return Bad(tag, "APPEND needs the message as a literal");
    // When the reader reports Broken, no answer is sent here.
    if (!args.AString(body)) return args.Broken() ? void() : Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    Resolved target;
    if (!Resolve(name, target) || !target.mailbox) return No(tag, "[TRYCREATE] No such mailbox");
    if (!HasRights(target, "i")) return No(tag, "[NOPERM] Permission denied");
    // Replacing erases the old message: that takes the rights to erase it.
    if (replaces && !HasRights(target, "te"))
        return No(tag, "[NOPERM] Replacing a message needs the rights to erase it");
    // Quota is checked against the body's byte count in the target's account.
    if (!store_.HasRoom(target.mailbox->accountId, static_cast<int64_t>(body.size())))
        return No(tag, "[OVERQUOTA] The account is full");
    // Without a date, the current time is used.
    int64_t internalDate =
        date.empty() ? static_cast<int64_t>(std::time(nullptr)) : ParseImapDate(date);
    uint32_t origUid = 0;
    // ORIGUID is carried over only with COPYORIGUID and only when the replaced UID is found.
    // Otherwise it stays 0.
    if (replaces) {
        std::optional<MessageInfo> old = store_.FindMessage(target.mailbox->id, replaces);
        if (old && copyOrigUid) origUid = old->origUid;
    }
    uint32_t uid = 0;
    if (FAILED(store_.AppendMessage(*target.mailbox, body, flags, internalDate, attributes, origUid,
                                    uid)))
        return No(tag, ErrorText());
    // The old message is erased only after the append succeeded, and the result is ignored. A
    // REPLACESUID that names no message still appends.
    if (replaces) (void)store_.EraseMessages(target.mailbox->id, {replaces});
    // ReportChanges runs only when the target is the selected mailbox.
    if (selected_ && selected_->id == target.mailbox->id) ReportChanges(false);
    // APPENDUID reports the target's UIDVALIDITY and the UID the store assigned.
    Ok(tag, "[APPENDUID " + std::to_string(target.mailbox->uidValidity) + " " +
                std::to_string(uid) + "] APPEND completed");
}

}  // namespace tsrx::refserver
