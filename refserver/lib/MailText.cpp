/*
 * Finds and edits header fields in raw message text with CRLF or bare LF line ends. HeaderLength
 * marks where the header ends, and the readers and the subject rewriter stop there. Glob gives
 * GlobMatches its wildcard matching, which ignores case.
 */
#include "refserver/lib/MailText.h"

#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

size_t HeaderLength(const std::string& message)
{
    // The first blank line of either kind ends the header. The returned length keeps the last
    // header line's break but not the blank line: "A: 1\r\n\r\nbody" gives 6. With no blank line,
    // the whole message is the header.
    size_t crlf = message.find("\r\n\r\n");
    size_t lf = message.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return crlf + 2;
    if (lf != std::string::npos) return lf + 1;
    return message.size();
}

bool Glob(const std::string& p, size_t i, const std::string& t, size_t j)
{
    for (; i < p.size(); ++i, ++j) {
        if (p[i] == '*') {
            // A run of '*' acts as one, and the rest of the pattern is tried at every position
            // through the text's end, so a trailing '*' also matches an empty rest.
            while (i + 1 < p.size() && p[i + 1] == '*')
                ++i;
            for (size_t k = j; k <= t.size(); ++k)
                if (Glob(p, i + 1, t, k)) return true;
            return false;
        }
        if (j >= t.size()) return false;
        // '?' takes any one character; other characters compare one at a time, without case.
        if (p[i] != '?' && LowerAscii(std::string(1, p[i])) != LowerAscii(std::string(1, t[j])))
            return false;
    }
    return j == t.size();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> HeaderFieldsOf(const std::string& message)
{
    std::vector<std::pair<std::string, std::string>> fields;
    const size_t end = HeaderLength(message);
    for (size_t pos = 0; pos < end;) {
        size_t eol = message.find('\n', pos);
        if (eol == std::string::npos || eol > end) eol = end;
        std::string line = message.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        // A folded line is appended to the previous value with its leading blank kept.
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().second += line;
            continue;
        }
        size_t colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Only leading blanks are removed, so a value of blanks only becomes "".
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos
                           ? value.size()
                           : value.find_first_not_of(" \t"));
        fields.emplace_back(line.substr(0, colon), value);
    }
    return fields;
}

std::string HeaderValue(const std::string& message, const std::string& name)
{
    // The header is parsed again on every call.
    for (const auto& [field, value] : HeaderFieldsOf(message))
        if (LowerAscii(field) == LowerAscii(name)) return value;
    return {};
}

std::string FirstAddress(const std::string& value)
{
    size_t open = value.find('<');
    if (open != std::string::npos) {
        size_t close = value.find('>', open);
        if (close != std::string::npos) return value.substr(open + 1, close - open - 1);
    }
    // Without angle brackets, the text before the first comma is trimmed of spaces and tabs: "a@b,
    // c@d" gives "a@b".
    std::string first = value.substr(0, value.find(','));
    size_t start = first.find_first_not_of(" \t");
    size_t stop = first.find_last_not_of(" \t");
    return start == std::string::npos ? std::string() : first.substr(start, stop - start + 1);
}

std::string WithHeaderOnTop(const std::string& message, const std::string& name,
                            const std::string& value)
{
    return name + ": " + value + "\r\n" + message;
}

std::string WithSubject(const std::string& message, const std::string& subject)
{
    const size_t end = HeaderLength(message);
    for (size_t pos = 0; pos < end;) {
        size_t eol = message.find('\n', pos);
        if (eol == std::string::npos || eol >= end) break;
        // The whole field, folded lines included, becomes one line; the fields around it are kept.
        if (LowerAscii(message.substr(pos, 8)) == "subject:") {
            // The field runs on over its folded lines.
            size_t stop = eol + 1;
            while (stop < end && (message[stop] == ' ' || message[stop] == '\t')) {
                size_t next = message.find('\n', stop);
                stop = next == std::string::npos ? end : next + 1;
            }
            return message.substr(0, pos) + "Subject: " + subject + "\r\n" + message.substr(stop);
        }
        pos = eol + 1;
    }
    // With no Subject field, the new one becomes the first header line.
    return WithHeaderOnTop(message, "Subject", subject);
}

std::string HeaderBlock(const std::string& message)
{
    return message.substr(0, HeaderLength(message));
}

bool GlobMatches(const std::string& pattern, const std::string& text)
{
    return Glob(pattern, 0, text, 0);
}

}  // namespace tsrx::refserver
