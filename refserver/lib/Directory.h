#pragma once
// The server's directory: one entry per account (attributes computed from
// the account, extended or overridden by stored ones) and the stored
// contact entries; and the LDAP-style filters (RFC 4515 subset) that select
// entries: (a=v), (a=pre*fix*), (a=*), (&...), (|...), (!...).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "refserver/lib/ServerStore.h"

namespace tsrx::refserver {

struct DirectoryEntry {
    std::string entry;
    std::vector<std::pair<std::string, std::string>> attributes;  // multi-valued
    // The first value of the attribute (name compared without case), or null.
    const std::string* Find(const std::string& name) const;
};

// Accounts first (by name), then contacts (by entry name).
std::vector<DirectoryEntry> BuildDirectory(CServerStore& store, const std::string& domain);

class CDirectoryFilter {
public:
    // False with a reason when the text is not a filter.
    bool Parse(const std::string& text, std::string& error);
    bool Matches(const DirectoryEntry& entry) const;

private:
    struct Node {
        enum class Kind { And, Or, Not, Compare } kind = Kind::Compare;
        std::string attribute;
        // The value split at its wildcards: one piece means equality.
        std::vector<std::string> pieces;
        std::vector<Node> children;
    };
    bool ParseNode(const std::string& text, size_t& pos, Node& node, int depth, std::string& error);
    static bool Matches(const Node& node, const DirectoryEntry& entry);

    Node root_;
};

}  // namespace tsrx::refserver
