/*
 * Splits header address lists into display name and address pairs, and builds SMTP search keys.
 * ParseAddressList scans the field once, tracking quotes, comments, escapes and angle brackets,
 * and hands each comma- or semicolon-delimited entry to Parse. Parse strips any group name, takes
 * the address from the last angle-bracketed span or else the whole unquoted entry, and the name
 * from the text before the bracket or from a comment.
 */
#include "mapi/mmconv/MailAddress.h"

#include "core/HeaderWords.h"

namespace tsrx::mmconv {

namespace {

std::string Trim(std::string_view text)
{
    // Empty or all-whitespace input gives an empty string.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Drops the quotes of quoted strings (keeping escaped characters) and comments.
std::string Unquote(std::string_view text, bool keepComments)
{
    std::string out;
    bool quoted = false;
    int comment = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash escapes only inside quotes or comments; elsewhere it is copied as is.
        if (c == '\\' && i + 1 < text.size() && (quoted || comment)) {
            out += text[++i];
        } else if (!comment && c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '(') {
            // The outermost parentheses are always dropped and nested ones kept only with
            // keepComments: "a (b (c)) d" gives "a b (c) d" with it and "a  d" without.
            if (comment++ && keepComments) out += c;
        } else if (!quoted && comment && c == ')') {
            if (--comment && keepComments) out += c;
        } else if (!comment || keepComments) {
            out += c;
        }
    }
    return out;
}

bool Parse(std::string_view entry, MailAddress& address)
{
    std::string text = Trim(entry);
    // A group: "name: a, b;" — the name goes, the members stay.
    for (size_t i = 0, quoted = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted ^= 1;
        if (quoted) continue;
        if (text[i] == '<' || text[i] == '@') break;
        if (text[i] == ':') {
            text = Trim(std::string_view(text).substr(i + 1));
            break;
        }
    }
    // The last '<' is used, so a '<' inside an earlier quoted name does not split the entry.
    const size_t open = text.rfind('<');
    if (open != std::string::npos && text.find('>', open) != std::string::npos) {
        address.address =
            Trim(std::string_view(text).substr(open + 1, text.find('>', open) - open - 1));
        address.name = Trim(Unquote(std::string_view(text).substr(0, open), false));
    } else {
        const std::string plain = Unquote(text, false);
        address.address = Trim(plain);
        // "a@b (Name)": the comment is the display name.
        const size_t comment = text.find('(');
        // Unquote has already dropped the comment from the address; the name runs from the first
        // '(' to the last ')'.
        if (comment != std::string::npos && text.find(')', comment) != std::string::npos)
            address.name =
                Trim(std::string_view(text).substr(comment + 1, text.rfind(')') - comment - 1));
    }
    // No '@' is required, so a single word such as "postmaster" passes.
    if (address.address.empty() || address.address.find(' ') != std::string::npos) return false;
    address.name = address.name.empty() ? address.address : DecodeHeaderToUtf8(address.name);
    return true;
}

}  // namespace

std::vector<MailAddress> ParseAddressList(std::string_view value)
{
    std::vector<MailAddress> out;
    size_t start = 0;
    bool quoted = false;
    int comment = 0;
    bool angle = false;
    // The loop runs one past the end on a virtual ',' so the last entry is flushed.
    for (size_t i = 0; i <= value.size(); ++i) {
        const char c = i < value.size() ? value[i] : ',';
        if (c == '\\' && i + 1 < value.size()) {
            ++i;
            continue;
        }
        if (c == '"' && !comment)
            quoted = !quoted;
        else if (!quoted && c == '(')
            ++comment;
        else if (!quoted && c == ')' && comment)
            --comment;
        else if (!quoted && !comment && c == '<')
            angle = true;
        else if (!quoted && !comment && c == '>')
            angle = false;
        else if ((c == ',' || c == ';') && ((!quoted && !comment && !angle) || i == value.size())) {
            MailAddress address;
            if (Parse(value.substr(start, i - start), address)) out.push_back(std::move(address));
            start = i + 1;
        }
    }
    return out;
}

std::string SmtpSearchKey(std::string_view address)
{
    std::string key = "SMTP:";
    for (char c : address)
        key += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    key += '\0';
    return key;
}

}  // namespace tsrx::mmconv
