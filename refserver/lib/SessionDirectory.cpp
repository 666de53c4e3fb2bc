// SEARCHDIRECTORY: entries of the server's directory that match a filter.
#include <algorithm>
#include <cctype>

#include "refserver/lib/Directory.h"
#include "refserver/lib/Session.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

void CSession::SearchDirectory(const std::string& tag, CArgReader& args)
{
    // SEARCHDIRECTORY base filter [LIMIT n] attribute...; attributes may be
    // separated by more than one space.
    std::string base, filterText;
    if (!args.AString(base) || !args.Space() || !args.AString(filterText))
        return Bad(tag, args.Error());
    // A limit of 0 means unlimited, so "LIMIT 0" lists every match.
    size_t limit = 0;
    std::vector<std::string> wanted;
    while (args.Space()) {
        // Each pass's Space() takes one space; a further space skips to the next pass, so runs of
        // spaces collapse.
        if (args.Peek(' ')) continue;
        std::string word;
        if (!args.Atom(word)) return Bad(tag, args.Error());
        // LIMIT is recognised only before the first attribute name; at most nine digits keep stoul
        // within range.
        if (wanted.empty() && limit == 0 && UpperAscii(word) == "LIMIT") {
            std::string number;
            if (!args.Space() || !args.Atom(number) || number.size() > 9 ||
                !std::all_of(number.begin(), number.end(), ::isdigit))
                return Bad(tag, "LIMIT needs a number");
            limit = std::stoul(number);
            continue;
        }
        // Attribute names are limited to letters, digits, '-' and '.', since they go into the
        // reply unquoted.
        if (!std::all_of(word.begin(), word.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
            }))
            return Bad(tag, "Bad attribute name " + word);
        wanted.push_back(word);
    }
    if (!ArgsDone(tag, args)) return;
    // Only "$" or an empty base names the directory.
    if (base != "$" && !base.empty()) return No(tag, "[NONEXISTENT] Unknown directory base");
    CDirectoryFilter filter;
    std::string error;
    if (!filter.Parse(filterText, error)) return Bad(tag, "Bad filter: " + error);
    size_t sent = 0;
    bool cut = false;
    for (const DirectoryEntry& entry : BuildDirectory(store_, config_.localDomain)) {
        if (!filter.Matches(entry)) continue;
        // The cut is noticed on the first match past the limit: with LIMIT 2, two matches end with
        // a plain OK, while three send two rows and answer [LIMIT].
        if (limit && sent == limit) {
            cut = true;
            break;
        }
        // Each asked attribute once, with its first value; "none" when empty.
        std::string row = "DIRECTORYDATA " + QuoteString(entry.entry) + " ";
        auto add = [&](const std::string& name, const std::string* value) {
            row +=
                "(" + name + " " + (value && !value->empty() ? QuoteString(*value) : "none") + ")";
        };
        // Without asked attributes, every attribute of the entry is listed; asked ones missing
        // from the entry come out as none.
        if (wanted.empty())
            for (const auto& [name, value] : entry.attributes)
                add(name, &value);
        else
            for (const std::string& name : wanted)
                add(name, entry.Find(name));
        Untagged(row);
        ++sent;
    }
    Ok(tag,
       cut ? "[LIMIT] SEARCHDIRECTORY completed; more entries match" : "SEARCHDIRECTORY completed");
}

}  // namespace tsrx::refserver
