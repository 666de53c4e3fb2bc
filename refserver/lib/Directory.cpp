/*
 * Builds the server's directory entries and selects them with LDAP-style filters. BuildDirectory
 * makes an entry of computed attributes for each account, lets that account's stored attributes
 * replace computed ones by name, then appends the stored contact entries. Parse turns filter text
 * into a tree of Node values held in root_, with every value piece in lowercase. Matches walks
 * that tree against one entry, where an attribute may occur several times and any of its values
 * can satisfy a comparison.
 */
#include "refserver/lib/Directory.h"

#include <algorithm>
#include <cctype>

#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

// The root is depth 0, so at most 33 nested levels are read, which bounds ParseNode's recursion.
constexpr int kMaxFilterDepth = 32;

bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

// Wildcard match without regard to case: pieces[0] is a prefix, the last
// piece a suffix, the ones between appear in order.
bool PiecesMatch(const std::vector<std::string>& pieces, const std::string& rawValue)
{
    // The pieces are already lowercase from ParseNode, so only the value is lowered.
    std::string value = LowerAscii(rawValue);
    if (pieces.size() == 1) return value == pieces[0];
    const std::string& first = pieces.front();
    const std::string& last = pieces.back();
    // Prefix and suffix may not overlap, so "ab*ba" needs at least four characters and fails on
    // "aba". "(cn=*)" has two empty pieces and matches any value.
    if (value.size() < first.size() + last.size()) return false;
    if (value.compare(0, first.size(), first) != 0) return false;
    if (value.compare(value.size() - last.size(), last.size(), last) != 0) return false;
    size_t pos = first.size();
    const size_t end = value.size() - last.size();
    // For "a*b*c" on "axbyc", the prefix ends at 1, "b" is found at 2, and it must end before the
    // suffix starts at 4.
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        size_t found = value.find(pieces[i], pos);
        if (found == std::string::npos || found + pieces[i].size() > end) return false;
        pos = found + pieces[i].size();
    }
    return true;
}

// Replaces the first value of the attribute, or appends one when there is none.
void Set(DirectoryEntry& entry, const std::string& name, const std::string& value)
{
    for (auto& [n, v] : entry.attributes)
        if (SameText(n, name)) {
            v = value;
            return;
        }
    entry.attributes.emplace_back(name, value);
}

}  // namespace

const std::string* DirectoryEntry::Find(const std::string& name) const
{
    for (const auto& [n, v] : attributes)
        if (SameText(n, name)) return &v;
    return nullptr;
}

std::vector<DirectoryEntry> BuildDirectory(CServerStore& store, const std::string& domain)
{
    std::vector<DirectoryEntry> accounts, contacts;
    std::vector<StoredDirectoryEntry> stored = store.DirectoryEntries();
    for (const Account& account : store.Accounts()) {
        DirectoryEntry entry;
        entry.entry = "uid=" + account.name;
        // "A B C" gives sn "C" and givenName "A B". A cn of one word is its own sn and gets no
        // givenName.
        std::string cn = account.realName.empty() ? account.name : account.realName;
        size_t space = cn.rfind(' ');
        entry.attributes = {{"objectclass", "TessaroAccount"},
                            {"objectclass", "inetOrgPerson"},
                            {"uid", account.name},
                            {"mail", account.name + "@" + domain},
                            {"cn", cn},
                            {"sn", space == std::string::npos ? cn : cn.substr(space + 1)},
                            {"hostServer", domain}};
        if (space != std::string::npos)
            entry.attributes.emplace_back("givenName", cn.substr(0, space));
        // All values of each replaced name are removed before the stored values are appended. A
        // second stored entry for the same account also removes the first one's values of those
        // names.
        for (const StoredDirectoryEntry& extra : stored)
            if (extra.accountId == account.id) {
                // Stored values replace the computed ones of the same name.
                for (const auto& replaced : extra.attributes)
                    entry.attributes.erase(
                        std::remove_if(
                            entry.attributes.begin(), entry.attributes.end(),
                            [&](const auto& a) { return SameText(a.first, replaced.first); }),
                        entry.attributes.end());
                entry.attributes.insert(entry.attributes.end(), extra.attributes.begin(),
                                        extra.attributes.end());
            }
        accounts.push_back(std::move(entry));
    }
    // A stored entry with accountId zero is a contact. It gets objectclass inetOrgPerson only when
    // it has no objectclass at all.
    for (const StoredDirectoryEntry& extra : stored) {
        if (extra.accountId) continue;
        DirectoryEntry entry{extra.entry, extra.attributes};
        if (!entry.Find("objectclass")) Set(entry, "objectclass", "inetOrgPerson");
        contacts.push_back(std::move(entry));
    }
    accounts.insert(accounts.end(), std::make_move_iterator(contacts.begin()),
                    std::make_move_iterator(contacts.end()));
    return accounts;
}

bool CDirectoryFilter::Parse(const std::string& text, std::string& error)
{
    // A bare item without its parentheses is taken as well.
    std::string wrapped = !text.empty() && text[0] == '(' ? text : "(" + text + ")";
    size_t pos = 0;
    // After a failed parse, root_ holds only what was read before the error.
    root_ = Node();
    if (!ParseNode(wrapped, pos, root_, 0, error)) return false;
    // Text after a complete filter fails, e.g. "(a=1)(b=2)" without an enclosing operator.
    if (pos != wrapped.size()) {
        error = "text after the filter";
        return false;
    }
    return true;
}

// Reads one item in parentheses from pos and leaves pos just past its ')'.
bool CDirectoryFilter::ParseNode(const std::string& text, size_t& pos, Node& node, int depth,
                                 std::string& error)
{
    if (depth > kMaxFilterDepth) {
        error = "filter nested too deeply";
        return false;
    }
    if (pos >= text.size() || text[pos] != '(') {
        error = "expected '(' in the filter";
        return false;
    }
    ++pos;
    if (pos < text.size() && (text[pos] == '&' || text[pos] == '|' || text[pos] == '!')) {
        char op = text[pos++];
        node.kind = op == '&' ? Node::Kind::And : op == '|' ? Node::Kind::Or : Node::Kind::Not;
        // Operands must follow the operator directly, with no blanks between them.
        while (pos < text.size() && text[pos] == '(') {
            node.children.emplace_back();
            if (!ParseNode(text, pos, node.children.back(), depth + 1, error)) return false;
        }
        if (node.children.empty() || (op == '!' && node.children.size() != 1)) {
            error = std::string("wrong number of operands for '") + op + "'";
            return false;
        }
    } else {
        // The value runs to the first ')', so a literal ')' must be escaped. Only the first '='
        // splits, so later ones stay in the value.
        size_t equals = text.find('=', pos);
        size_t close = text.find(')', pos);
        if (equals == std::string::npos || close == std::string::npos || equals > close) {
            error = "expected attribute=value";
            return false;
        }
        node.attribute = text.substr(pos, equals - pos);
        // Forms such as "a>=1" or "a~=1" fail here because the attribute part contains '>' or '~'.
        if (node.attribute.empty() ||
            !std::all_of(node.attribute.begin(), node.attribute.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
            })) {
            error = "bad attribute name '" + node.attribute + "'";
            return false;
        }
        node.pieces.emplace_back();
        // "pre*fix*" gives "pre", "fix" and an empty last piece: a prefix, a middle part and any
        // ending.
        for (pos = equals + 1; pos < close; ++pos) {
            char c = text[pos];
            if (c == '*') {
                node.pieces.emplace_back();
            } else if (c == '\\') {
                // RFC 4515: a backslash and two hexadecimal digits.
                if (pos + 2 >= close || !std::isxdigit(static_cast<unsigned char>(text[pos + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(text[pos + 2]))) {
                    error = "bad escape in the filter";
                    return false;
                }
                // An escaped '*' becomes a literal character, not a wildcard.
                node.pieces.back() +=
                    static_cast<char>(std::stoi(text.substr(pos + 1, 2), nullptr, 16));
                pos += 2;
            } else if (c == '(') {
                error = "unescaped '(' in a filter value";
                return false;
            } else {
                node.pieces.back() += c;
            }
        }
        for (std::string& piece : node.pieces)
            piece = LowerAscii(piece);
        // pos is left on the ')' found above, and the shared check below consumes it.
        pos = close;
    }
    if (pos >= text.size() || text[pos] != ')') {
        error = "expected ')' in the filter";
        return false;
    }
    ++pos;
    return true;
}

bool CDirectoryFilter::Matches(const DirectoryEntry& entry) const { return Matches(root_, entry); }

bool CDirectoryFilter::Matches(const Node& node, const DirectoryEntry& entry)
{
    switch (node.kind) {
    case Node::Kind::And:
        return std::all_of(node.children.begin(), node.children.end(),
                           [&](const Node& child) { return Matches(child, entry); });
    case Node::Kind::Or:
        return std::any_of(node.children.begin(), node.children.end(),
                           [&](const Node& child) { return Matches(child, entry); });
    case Node::Kind::Not: return !Matches(node.children.front(), entry);
    // An entry without the attribute never matches, so "(!(a=*))" selects exactly the entries that
    // lack it.
    case Node::Kind::Compare:
        for (const auto& [name, value] : entry.attributes)
            if (SameText(name, node.attribute) && PiecesMatch(node.pieces, value)) return true;
        return false;
    }
    return false;
}

}  // namespace tsrx::refserver
