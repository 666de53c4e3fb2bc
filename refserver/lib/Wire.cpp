/*
 * Stateless text helpers for the server's wire format: ASCII case mapping, quoting values as
 * quoted strings or literals, parsing the dialect's escaped quoted strings, editing flag lists,
 * compressing UID lists and formatting attribute lists. Every flag comparison goes through
 * LowerAscii, and the flag helpers split their input with Words, so any run of whitespace
 * separates flags. Nothing here keeps state between calls.
 */
#include "refserver/lib/Wire.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace tsrx::refserver {

// Each byte is cast to unsigned char before toupper, since passing a negative char value is
// undefined; the string is taken by value, changed in place and returned.
std::string UpperAscii(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string LowerAscii(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string QuoteString(const std::string& text)
{
    // The three-argument constructor is needed to put NUL in the search set; a plain "\r\n\0"
    // would end at the NUL. Such text goes out as a literal, e.g. "a\r\nb" becomes "{4}\r\n"
    // followed by its four bytes.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return "{" + std::to_string(text.size()) + "}\r\n" + text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool ReadQuoted(const std::string& text, size_t& pos, std::string& value, std::string& error)
{
    value.clear();
    // pos starts on the opening quote, so the loop steps over it first; on success pos ends one
    // past the closing quote, and on failure error names the cause while value holds what was read
    // so far.
    for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        // A backslash as the very last character leaves the loop and is reported as an
        // unterminated string.
        if (++pos >= text.size()) break;
        c = text[pos];
        if (c == 'e') {
            value += "\r\n";
        } else if (c == 'r') {
            value += '\r';
        } else if (c == 'n') {
            value += '\n';
        } else if (c == 't') {
            value += '\t';
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // At most three digits are read: "\0659" gives the byte 65 followed by the plain
            // character 9, and "\300" fails because 300 is above 255. The --pos undoes the loop's
            // last step so the outer ++pos lands on the first unread character.
            int number = 0;
            size_t digits = 0;
            for (; digits < 3 && pos < text.size() &&
                   std::isdigit(static_cast<unsigned char>(text[pos]));
                 ++digits, ++pos)
                number = number * 10 + (text[pos] - '0');
            --pos;
            if (number > 255) {
                error = "bad number after a backslash";
                return false;
            }
            value += static_cast<char>(number);
        } else {
            // Any other escaped character, including the backslash and the double quote, stands
            // for itself.
            value += c;
        }
    }
    error = "unterminated quoted string";
    return false;
}

namespace {
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}
}  // namespace

bool HasFlag(const std::string& flags, const std::string& flag)
{
    std::string wanted = LowerAscii(flag);
    for (const std::string& word : Words(flags))
        if (LowerAscii(word) == wanted) return true;
    return false;
}

namespace {
// System flags come back in their usual case, so "\SEEN" becomes "\Seen"; any other keyword keeps
// the spelling it was given.
std::string CanonicalFlag(const std::string& flag)
{
    static const char* const kSystem[] = {"\\Answered", "\\Flagged", "\\Deleted",
                                          "\\Seen",     "\\Draft",   "\\Recent"};
    for (const char* system : kSystem)
        if (LowerAscii(flag) == LowerAscii(system)) return system;
    return flag;
}
}  // namespace

std::string NormalFlags(const std::string& flags) { return ApplyFlags("", flags, '+'); }

// Mode '=' ignores current and keeps only the change, '-' removes each changed flag from current,
// and any other mode adds them. Example with mode '+', current "\seen foo" and change "Foo bar":
// the result is "\Seen foo bar", because "Foo" matches the earlier "foo" and is dropped.
std::string ApplyFlags(const std::string& current, const std::string& change, char mode)
{
    std::vector<std::string> result;
    auto add = [&](const std::string& flag) {
        // Flags compare without case (RFC 3501); the first spelling stays.
        auto same = [&](const std::string& w) { return LowerAscii(w) == LowerAscii(flag); };
        if (std::none_of(result.begin(), result.end(), same)) result.push_back(CanonicalFlag(flag));
    };
    if (mode != '=')
        for (const std::string& flag : Words(current))
            add(flag);
    for (const std::string& flag : Words(change)) {
        if (mode == '-') {
            auto same = [&](const std::string& w) { return LowerAscii(w) == LowerAscii(flag); };
            result.erase(std::remove_if(result.begin(), result.end(), same), result.end());
        } else {
            add(flag);
        }
    }
    std::string out;
    for (const std::string& flag : result)
        out += (out.empty() ? "" : " ") + flag;
    return out;
}

// Only neighbours that rise by exactly one are joined, so input order matters: {5,4} gives "5,4"
// and {3,4,4} gives "3:4,4". An empty vector gives an empty string.
std::string UidSetText(const std::vector<uint32_t>& uids)
{
    std::string out;
    for (size_t i = 0; i < uids.size();) {
        size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        out += (out.empty() ? "" : ",") + std::to_string(uids[i]);
        if (j > i) out += ":" + std::to_string(uids[j]);
        i = j + 1;
    }
    return out;
}

std::string FormatAttributes(const std::map<std::string, std::string>& attributes,
                             const std::string& pattern)
{
    // Patterns end in '*' for a prefix; anything else is an exact name.
    bool prefix = !pattern.empty() && pattern.back() == '*';
    std::string stem = prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
    std::string out;
    // The map is ordered by name, so attributes come out sorted; matching ignores case, and a
    // pattern of just "*" matches every name.
    for (const auto& [name, value] : attributes) {
        if (prefix ? LowerAscii(name).rfind(LowerAscii(stem), 0) != 0
                   : LowerAscii(name) != LowerAscii(stem))
            continue;
        // An empty value is quoted rather than bare; "12" and "3-7" go out bare, "12a" as a quoted
        // string.
        bool bare = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || c == '-';
        });
        out += "(" + name + " " + (bare ? value : QuoteString(value)) + ")";
    }
    return out;
}

}  // namespace tsrx::refserver
