/*
 * Reads a seed file into a CServerStore. ParseSections turns the text into sections, each with a
 * kind, up to two names and key-value entries, and LoadSeed then applies them in file order. An
 * account section must therefore come before the mailbox, message and rules sections that name it.
 * The first problem stops loading with an error that names the section's header line, and sections
 * already applied stay in the store. Message files are read relative to the seed's folder, wrapped
 * when they hold calendar or contact data, and given CR LF line ends before they are appended.
 */
#include "refserver/lib/Seed.h"

#include <ctime>
#include <map>
#include <sstream>

#include "core/DateText.h"
#include "core/ErrorText.h"
#include "platform/Files.h"
#include "refserver/lib/Rules.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

std::string Trim(const std::string& text)
{
    // Spaces, tabs and CR are trimmed, so CR LF files read the same as LF files; an all-blank line
    // gives an empty string.
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// A message file's text with CR LF line ends, as mail is stored.
std::string WithCrLf(const std::string& text)
{
    std::string out;
    // Room for one added CR per 40 characters; if more are needed the string simply grows.
    out.reserve(text.size() + text.size() / 40);
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a bare LF gains a CR, so "a\nb" becomes "a\r\nb" and text already in CR LF is
        // unchanged.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// A calendar or contact file becomes a message holding it, as the server
// keeps groupware items.
std::string WrapItem(const std::string& content, const std::string& type,
                     const std::string& subject, const std::string& from)
{
    // The content follows the header block unchanged; WithCrLf fixes its line ends afterwards.
    return "From: " + from + "\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
           "; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + content;
}

struct Section {
    std::string kind;                // account, mailbox, message, directory, rules
    std::vector<std::string> names;  // the words after the kind
    // Kept in file order, duplicates included; LoadSeed's lookup takes the first entry with a
    // given key.
    std::vector<std::pair<std::string, std::string>> entries;
    // Line number of the section header, used in every error about this section.
    size_t line = 0;
};

HRESULT Problem(const std::string& path, size_t line, const std::string& what)
{
    // The error text has the form "path:line: what", and the code is E_INVALIDARG.
    return Fail(E_INVALIDARG, path + ":" + std::to_string(line) + ": " + what);
}

HRESULT ParseSections(const std::string& path, const std::string& text,
                      std::vector<Section>& sections)
{
    std::istringstream in(text);
    std::string raw;
    size_t number = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::string line = Trim(raw);
        // After trimming, blank lines and lines starting with # are skipped.
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return Problem(path, number, "a section header ends with ]");
            Section section;
            section.line = number;
            // Inside the brackets, the first word is the kind, the next word the first name and
            // the trimmed rest the second; "[mailbox alice Work Projects]" gives kind mailbox and
            // names alice and "Work Projects".
            std::istringstream words(line.substr(1, line.size() - 2));
            words >> section.kind;
            // The last name may contain spaces: it is the rest of the header.
            std::string first;
            if (words >> first) section.names.push_back(first);
            std::string rest;
            std::getline(words, rest);
            if (!Trim(rest).empty()) section.names.push_back(Trim(rest));
            sections.push_back(section);
            continue;
        }
        // Split at the first '=', so a value may itself contain '='; an entry before any section
        // header is an error.
        size_t equals = line.find('=');
        if (equals == std::string::npos || sections.empty())
            return Problem(path, number, "expected key = value");
        sections.back().entries.emplace_back(Trim(line.substr(0, equals)),
                                             Trim(line.substr(equals + 1)));
    }
    return S_OK;
}

}  // namespace

HRESULT LoadSeed(CServerStore& store, const std::string& path)
{
    std::string text;
    HRESULT hr = platform::ReadWholeFile(path, text);
    if (FAILED(hr)) return hr;
    std::vector<Section> sections;
    if (FAILED(hr = ParseSections(path, text, sections))) return hr;
    const std::string folder = platform::ParentFolder(path);
    for (const Section& s : sections) {
        // Returns the value of the first entry with the key, or the fallback; the checks below
        // treat an empty value the same as a missing key.
        auto value = [&](const std::string& key, const std::string& fallback = std::string()) {
            for (const auto& [k, v] : s.entries)
                if (k == key) return v;
            return fallback;
        };
        if (s.kind == "account") {
            if (s.names.size() != 1) return Problem(path, s.line, "[account NAME]");
            std::string password = value("password");
            if (password.empty()) return Problem(path, s.line, "an account needs a password");
            Account account;
            if (FAILED(hr = store.CreateAccount(s.names[0], password, value("realname"), account)))
                return Problem(path, s.line, ErrorText());
            // The results of these optional setters are discarded, so a bad trailer, quota or
            // setting does not stop loading.
            if (!value("trailer").empty())
                (void)store.SetAccountField(account.id, "mailTrailer", value("trailer"));
            if (!value("quota").empty())
                (void)store.SetAccountField(account.id, "quotaKb", value("quota"));
            for (const auto& [k, v] : s.entries)
                if (k.rfind("setting ", 0) == 0)
                    (void)store.SetSetting(account.id, Trim(k.substr(8)), v);
        } else if (s.kind == "mailbox") {
            if (s.names.size() != 2) return Problem(path, s.line, "[mailbox ACCOUNT PATH]");
            std::optional<Account> account = store.FindAccount(s.names[0]);
            if (!account) return Problem(path, s.line, "unknown account " + s.names[0]);
            std::optional<Mailbox> mailbox = store.FindMailbox(account->id, s.names[1]);
            Mailbox created;
            // An existing mailbox is reused, and its class changes only when one is given; a new
            // mailbox is created with the class, which may be empty.
            if (!mailbox) {
                if (FAILED(
                        hr = store.CreateMailbox(account->id, s.names[1], value("class"), created)))
                    return Problem(path, s.line, ErrorText());
                mailbox = created;
            } else if (!value("class").empty()) {
                (void)store.SetClass(*mailbox, value("class"));
            }
            for (const auto& [k, v] : s.entries) {
                // Keys starting with "X-" become mailbox info under the whole key; "acl WHO" keys
                // set the access of WHO.
                if (k.rfind("X-", 0) == 0) (void)store.SetInfo(*mailbox, k, v);
                if (k.rfind("acl ", 0) == 0) (void)store.SetAcl(mailbox->id, Trim(k.substr(4)), v);
            }
            if (value("subscribed") == "no") (void)store.SetSubscribed(*mailbox, false);
        } else if (s.kind == "message") {
            if (s.names.size() != 2) return Problem(path, s.line, "[message ACCOUNT PATH]");
            std::optional<Account> account = store.FindAccount(s.names[0]);
            std::optional<Mailbox> mailbox =
                account ? store.FindMailbox(account->id, s.names[1]) : std::nullopt;
            if (!mailbox)
                return Problem(path, s.line, "unknown mailbox " + s.names[0] + " " + s.names[1]);
            std::string file = value("file"), content;
            // The file must be a non-empty relative path without ".."; the empty check comes first
            // so that file[0] exists.
            if (file.empty() || file.find("..") != std::string::npos || file[0] == '/')
                return Problem(path, s.line, "a message needs a file inside the seed folder");
            if (FAILED(platform::ReadWholeFile(platform::JoinPath(folder, file), content)))
                return Problem(path, s.line, ErrorText());
            std::string lower = LowerAscii(file);
            std::string from = account->realName + " <" + account->name + "@tsrx.test>";
            // The extension is tested on the lower-cased name, so ".ICS" also counts; the subject
            // defaults when the section has no subject entry.
            if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".ics")
                content =
                    WrapItem(content, "text/calendar", value("subject", "Calendar item"), from);
            else if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".vcf")
                content = WrapItem(content, "text/x-vcard", value("subject", "Contact"), from);
            content = WithCrLf(content);
            std::string date = value("date");
            // Without a date the message gets the current time; otherwise the text goes through
            // ParseImapDate.
            int64_t internalDate =
                date.empty() ? static_cast<int64_t>(std::time(nullptr)) : ParseImapDate(date);
            std::map<std::string, std::string> attributes;
            for (const auto& [k, v] : s.entries)
                if (k.rfind("attr ", 0) == 0) attributes[Trim(k.substr(5))] = v;
            uint32_t uid = 0;
            if (FAILED(hr = store.AppendMessage(*mailbox, content, value("flags"), internalDate,
                                                attributes, 0, uid)))
                return Problem(path, s.line, ErrorText());
        } else if (s.kind == "directory") {
            if (s.names.empty()) return Problem(path, s.line, "[directory ENTRY]");
            // Both names are joined with one space to form the entry id.
            std::string id = s.names[0] + (s.names.size() > 1 ? " " + s.names[1] : "");
            StoredDirectoryEntry entry;
            // An account's name adds to that account's own entry.
            if (std::optional<Account> account = store.FindAccount(id)) {
                entry.entry = "uid=" + account->name;
                entry.accountId = account->id;
            } else {
                entry.entry = id;
                if (value("mail").empty()) return Problem(path, s.line, "a contact needs mail");
            }
            // Every entry of the section, mail included, becomes an attribute.
            entry.attributes = s.entries;
            if (FAILED(hr = store.AddDirectoryEntry(entry)))
                return Problem(path, s.line, ErrorText());
        } else if (s.kind == "rules") {
            if (s.names.size() != 1) return Problem(path, s.line, "[rules ACCOUNT]");
            std::optional<Account> account = store.FindAccount(s.names[0]);
            if (!account) return Problem(path, s.line, "unknown account " + s.names[0]);
            std::vector<AccountRule> rules;
            for (const auto& [k, v] : s.entries) {
                if (k == "permission") {
                    (void)store.SetRulesPermission(account->id, v);
                } else if (k == "replied") {
                    (void)store.AddRepliedAddress(account->id, v);
                } else if (k == "rule") {
                    // Each value holds one rule; wrapping it in parentheses makes a one-rule list,
                    // and AtEnd rejects any text left after it.
                    CTextArgs in("(" + v + ")");
                    std::vector<AccountRule> one;
                    std::string error;
                    if (!ReadRuleList(in, one, error) || !in.AtEnd())
                        return Problem(path, s.line, "bad rule: " + (error.empty() ? v : error));
                    rules.insert(rules.end(), one.begin(), one.end());
                } else {
                    return Problem(path, s.line, "unknown rules key '" + k + "'");
                }
            }
            // All rule entries of the section are stored together once the loop ends; a section
            // without rule entries stores an empty list.
            if (FAILED(hr = store.SetRules(account->id, rules)))
                return Problem(path, s.line, ErrorText());
        } else {
            return Problem(path, s.line, "unknown section kind '" + s.kind + "'");
        }
    }
    return S_OK;
}

}  // namespace tsrx::refserver
