/*
 * Holds the out-of-line parts of the rule-list syntax: CTextArgs reading over a single line of
 * text, and FormatRuleList writing rules back in the form ReadRuleList reads.
 */
#include "refserver/lib/Rules.h"

#include "refserver/lib/ArgReader.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

bool CTextArgs::Take(char c)
{
    if (!Peek(c)) {
        error_ = std::string("expected '") + c + "'";
        return false;
    }
    ++pos_;
    return true;
}

bool CTextArgs::ListString(std::string& value)
{
    // A quoted string goes to ReadQuoted, which advances pos_; otherwise a bare run of atom
    // characters is taken, stopping at a comma because commas separate list items.
    if (Peek('"')) return ReadQuoted(text_, pos_, value, error_);
    size_t start = pos_;
    while (pos_ < text_.size() && IsAtomChar(text_[pos_]) && text_[pos_] != ',')
        ++pos_;
    if (pos_ == start) {
        error_ = "expected a string";
        return false;
    }
    value = text_.substr(start, pos_ - start);
    return true;
}

namespace {

std::string FormatParts(const std::vector<std::vector<std::string>>& parts)
{
    std::string out = "(";
    for (size_t i = 0; i < parts.size(); ++i) {
        // Zero parts give "()" and two empty parts give "((),())", the shapes ReadParts accepts.
        out += i ? ",(" : "(";
        for (size_t j = 0; j < parts[i].size(); ++j)
            out += (j ? "," : "") + QuoteString(parts[i][j]);
        out += ")";
    }
    return out + ")";
}

}  // namespace

std::string FormatRuleList(const std::vector<AccountRule>& rules)
{
    std::string out = "(";
    for (size_t i = 0; i < rules.size(); ++i) {
        const AccountRule& rule = rules[i];
        out += (i ? ",(" : "(") + std::to_string(rule.priority) + "," + QuoteString(rule.name) +
               "," + FormatParts(rule.conditions) + "," + FormatParts(rule.actions);
        // The comment is written only when set, matching the optional fifth item ReadRuleList
        // reads.
        if (rule.comment) out += "," + QuoteString(*rule.comment);
        out += ")";
    }
    return out + ")";
}

}  // namespace tsrx::refserver
