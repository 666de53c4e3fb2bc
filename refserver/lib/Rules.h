/*
 * Declares the size limits, the CTextArgs reader and the templated rule-list reader. ReadRuleList
 * reads each rule's priority, name, conditions, actions and optional comment, with ReadParts
 * handling both the condition and action lists. ReadBoundedString does every string read, and each
 * string draws on a single byte budget for the whole list. Any failure stops at once, with a
 * message in error.
 */
#pragma once
// The rule-list syntax of server-side rules, both directions:
// (rule,rule...) where a rule is (priority,name,(conditions),(actions)[,comment])
// and each condition or action is a parenthesised list of strings. The
// reader works on any source with Take, Peek, ListString and Error: the
// command reader for the wire, CTextArgs for seed files.
#include <cstdlib>
#include <string>
#include <vector>

#include "refserver/lib/ServerStore.h"

namespace tsrx::refserver {

// Caps on rules per list, and on both strings per condition or action and conditions or actions
// per list.
constexpr size_t kMaxRules = 1000;
constexpr size_t kMaxRuleStrings = 256;
// Literals let a list grow past the line limit; this bounds its text.
constexpr size_t kMaxRuleListBytes = 1u << 20;

// A command-reader look-alike over one line of text (no literals).
class CTextArgs {
public:
    // pos_ starts at 0 and moves forward only through Take and ListString.
    explicit CTextArgs(std::string text) : text_(std::move(text)) {}
    bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool Take(char c);
    bool ListString(std::string& value);
    bool AtEnd() const { return pos_ >= text_.size(); }
    const std::string& Error() const { return error_; }

private:
    std::string text_;
    size_t pos_ = 0;
    std::string error_;
};

namespace rules_detail {

template <class Reader>
bool ReadBoundedString(Reader& in, std::string& value, size_t& budget, std::string& error)
{
    // On failure error takes the reader's own message. The budget counts string bytes across the
    // whole list: with 1 MiB left, two strings of 600 KiB fail on the second.
    if (!in.ListString(value)) return (error = in.Error()), false;
    if (value.size() > budget) return (error = "the rule list is too long"), false;
    budget -= value.size();
    return true;
}

template <class Reader>
bool ReadParts(Reader& in, std::vector<std::vector<std::string>>& parts, size_t& budget,
               std::string& error)
{
    if (!in.Take('(')) return (error = "expected '(' before a condition or action list"), false;
    // "()" is an empty list, while "(())" is one condition or action with no strings.
    if (in.Take(')')) return true;
    do {
        if (!in.Take('(')) return (error = "expected '(' before a condition or action"), false;
        std::vector<std::string> strings;
        if (!in.Take(')')) {
            do {
                std::string value;
                if (!ReadBoundedString(in, value, budget, error)) return false;
                // The check comes before push_back, so 256 strings are allowed and the 257th
                // fails.
                if (strings.size() == kMaxRuleStrings)
                    return (error = "too many strings in one condition or action"), false;
                strings.push_back(std::move(value));
            } while (in.Take(','));
            if (!in.Take(')')) return (error = "expected ')' after a condition or action"), false;
        }
        if (parts.size() == kMaxRuleStrings)
            return (error = "too many conditions or actions"), false;
        parts.push_back(std::move(strings));
    } while (in.Take(','));
    if (!in.Take(')')) return (error = "expected ')' after a condition or action list"), false;
    return true;
}

}  // namespace rules_detail

template <class Reader>
bool ReadRuleList(Reader& in, std::vector<AccountRule>& rules, std::string& error)
{
    // rules is cleared first; on failure it keeps the rules read before the error.
    rules.clear();
    size_t budget = kMaxRuleListBytes;
    if (!in.Take('(')) return (error = "a rule list begins with '('"), false;
    if (in.Take(')')) return true;
    do {
        AccountRule rule;
        std::string priority;
        if (!in.Take('(')) return (error = "a rule begins with '('"), false;
        if (!rules_detail::ReadBoundedString(in, priority, budget, error)) return false;
        char* end = nullptr;
        long long value = std::strtoll(priority.c_str(), &end, 10);
        // The priority must be decimal digits only, from 0 to 2147483647: "-1", "12x" and an empty
        // string all fail.
        if (priority.empty() || *end || value < 0 || value > 0x7FFFFFFF)
            return (error = "bad rule priority '" + priority + "'"), false;
        rule.priority = value;
        if (!in.Take(',') || !rules_detail::ReadBoundedString(in, rule.name, budget, error) ||
            !in.Take(','))
            return (error = error.empty() ? "expected ',' name ','" : error), false;
        if (!rules_detail::ReadParts(in, rule.conditions, budget, error)) return false;
        if (!in.Take(',')) return (error = "expected ',' before the actions"), false;
        if (!rules_detail::ReadParts(in, rule.actions, budget, error)) return false;
        if (in.Take(',')) {
            std::string comment;
            if (!rules_detail::ReadBoundedString(in, comment, budget, error)) return false;
            rule.comment = comment;
        }
        if (!in.Take(')')) return (error = "expected ')' after a rule"), false;
        // Checked after the rule is read, so exactly kMaxRules rules fit and one more fails.
        if (rules.size() == kMaxRules) return (error = "too many rules"), false;
        rules.push_back(std::move(rule));
    } while (in.Take(','));
    if (!in.Take(')')) return (error = "expected ')' after the rules"), false;
    return true;
}

std::string FormatRuleList(const std::vector<AccountRule>& rules);

}  // namespace tsrx::refserver
