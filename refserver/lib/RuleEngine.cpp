/*
 * Decides what an account's rules do to one incoming message. ApplyRules orders the rules that
 * have a positive priority, tests each rule's conditions through ConditionHolds, and folds the
 * actions of every matching rule into one RuleOutcome. Conditions read header fields through
 * FieldValues, compare them with Compare, and read dates with ReadDay. Each rule sees the message
 * as earlier matching rules left it, with their added fields and subject tags. IsAutomated serves
 * the "human generated" condition and is also declared for other callers.
 */
#include "refserver/lib/RuleEngine.h"

#include <algorithm>
#include <cstdlib>

#include "refserver/lib/MailText.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

// "2026-12-24", "20261224" or "24-Dec-2026"; 0 when unreadable.
int ReadDay(const std::string& text)
{
    // Two cases: eight digits with no letters are read as yyyymmdd, so "2026-12-24" gives
    // 20261224; otherwise a month name is looked for, and the day and year are read around it.
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.size() == 8 &&
        text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
            std::string::npos)
        return std::atoi(digits.c_str());
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string lower = LowerAscii(text);
    for (int m = 0; m < 12; ++m) {
        size_t at = lower.find(kMonths[m]);
        if (at == std::string::npos) continue;
        // The day is the number leading the text and the year the first digits after the month
        // name, so "24-dec-2026" gives 2026*10000 + 12*100 + 24 = 20261224. If the day or year is
        // out of range, later month names are tried, and the result may end as 0.
        int day = std::atoi(lower.c_str());
        int year = std::atoi(lower.c_str() + lower.find_first_of("0123456789", at));
        if (day >= 1 && day <= 31 && year >= 1970) return year * 10000 + (m + 1) * 100 + day;
    }
    return 0;
}

bool Compare(const std::string& op, const std::string& value, const std::string& wanted)
{
    // The "is" forms match the wanted text as a glob against the raw value; the other forms
    // compare lower-cased copies as plain substrings. An unknown operator never matches.
    std::string o = LowerAscii(op);
    std::string v = LowerAscii(value), w = LowerAscii(wanted);
    if (o == "is") return GlobMatches(wanted, value);
    if (o == "is not") return !GlobMatches(wanted, value);
    if (o == "contains") return v.find(w) != std::string::npos;
    if (o == "not contains" || o == "does not contain") return v.find(w) == std::string::npos;
    // rfind starting at position 0 can only find a match at the very start.
    if (o == "starts with") return v.rfind(w, 0) == 0;
    if (o == "ends with")
        return v.size() >= w.size() && v.compare(v.size() - w.size(), w.size(), w) == 0;
    return false;
}

// The values a condition's field name stands for.
std::vector<std::string> FieldValues(const std::string& field, const RuleInput& input)
{
    std::string f = LowerAscii(field);
    std::vector<std::string> values;
    // Collects every header field with the given name, so a repeated field gives several values.
    auto add = [&](const std::string& name) {
        for (const auto& [n, v] : HeaderFieldsOf(input.message))
            if (LowerAscii(n) == name) values.push_back(v);
    };
    if (f == "from") {
        add("from");
        // With no From field the envelope sender is used instead, so "from" always yields one or
        // more values.
        if (values.empty()) values.push_back(input.sender);
    } else if (f == "any to") {
        add("to");
        add("cc");
    } else {
        add(f);
    }
    return values;
}

bool ConditionHolds(const std::vector<std::string>& c, const RuleInput& input)
{
    if (c.empty()) return false;
    std::string name = LowerAscii(c[0]);
    if (name == "human generated") return !IsAutomated(input.message, input.sender);
    if (name == "current date") {
        if (c.size() < 3) return false;
        std::string op = LowerAscii(c[1]);
        int first = ReadDay(c[2]);
        // An unreadable condition date, or a today of 0, makes every date test false.
        if (!first || !input.today) return false;
        if (op == "after") return input.today > first;
        if (op == "before") return input.today < first;
        if (op == "is") return input.today == first;
        // The range forms need a second readable date, and both ends count as inside.
        int last = c.size() > 3 ? ReadDay(c[3]) : 0;
        if (op == "in" || op == "between")
            return last && input.today >= first && input.today <= last;
        return false;
    }
    if (name == "header field") {
        // The pattern is matched against whole "Name: value" lines.
        if (c.size() < 3) return false;
        std::string op = LowerAscii(c[1]);
        // Any operator containing "not" is negated: "is not" is tested as "is", every other
        // negated form as "contains", and the result over all fields is inverted.
        bool negated = op.find("not") != std::string::npos;
        std::string positive = !negated ? c[1] : op == "is not" ? "is" : "contains";
        bool any = false;
        for (const auto& [n, v] : HeaderFieldsOf(input.message))
            any = any || Compare(positive, n + ": " + v, c[2]) ||
                  Compare(positive, n + ":" + v, c[2]);
        return negated ? !any : any;
    }
    if (c.size() < 3) return false;
    std::string op = LowerAscii(c[1]);
    std::vector<std::string> values = FieldValues(c[0], input);
    // For "in" and "not in", each value's first address is tested: against the address-book
    // callback for "#addressbook", otherwise as a substring of the listed text. A missing callback
    // counts as not found.
    if (op == "in" || op == "not in") {
        bool inside = false;
        for (const std::string& v : values) {
            std::string address = LowerAscii(FirstAddress(v));
            if (LowerAscii(c[2]) == "#addressbook")
                inside = inside || (input.inAddressBook && input.inAddressBook(address));
            else
                inside = inside || LowerAscii(c[2]).find(address) != std::string::npos;
        }
        return op == "in" ? inside : !inside;
    }
    // Negated operators must hold for every value and the others for at least one; with no values
    // the negated form holds and the plain form fails.
    if (op.find("not") != std::string::npos)
        return std::all_of(values.begin(), values.end(),
                           [&](const std::string& v) { return Compare(c[1], v, c[2]); });
    return std::any_of(values.begin(), values.end(),
                       [&](const std::string& v) { return Compare(c[1], v, c[2]); });
}

std::string Part(const std::vector<std::string>& action, size_t i)
{
    return i < action.size() ? action[i] : std::string();
}

}  // namespace

bool IsAutomated(const std::string& message, const std::string& sender)
{
    // Any one of these marks mail as automated: an Auto-Submitted value other than "no", a bulk,
    // list or junk Precedence, any List-Id field, an empty sender, or a sender starting with
    // mailer-daemon@ or postmaster@.
    std::string auto_ = LowerAscii(HeaderValue(message, "Auto-Submitted"));
    std::string precedence = LowerAscii(HeaderValue(message, "Precedence"));
    std::string from = LowerAscii(sender);
    return (!auto_.empty() && auto_ != "no") || precedence == "bulk" || precedence == "list" ||
           precedence == "junk" || !HeaderValue(message, "List-Id").empty() || from.empty() ||
           from.rfind("mailer-daemon@", 0) == 0 || from.rfind("postmaster@", 0) == 0;
}

RuleOutcome ApplyRules(const std::vector<AccountRule>& rules, const RuleInput& input)
{
    RuleOutcome out;
    out.message = input.message;
    std::vector<const AccountRule*> order;
    // Priority 0 switches a rule off; stable_sort keeps rules with equal priorities in list order.
    for (const AccountRule& rule : rules)
        if (rule.priority > 0) order.push_back(&rule);
    std::stable_sort(order.begin(), order.end(), [](const AccountRule* a, const AccountRule* b) {
        return a->priority < b->priority;
    });
    for (const AccountRule* rule : order) {
        // Conditions are tested against the message as previous matching rules changed it.
        RuleInput current = input;
        current.message = out.message;
        // all_of is true for an empty list, so a rule without conditions matches every message.
        if (!std::all_of(
                rule->conditions.begin(), rule->conditions.end(),
                [&](const std::vector<std::string>& c) { return ConditionHolds(c, current); }))
            continue;
        bool stop = false;
        for (const std::vector<std::string>& action : rule->actions) {
            std::string name = LowerAscii(Part(action, 0));
            std::string value = Part(action, 1);
            if (name == "store in" && !value.empty()) {
                out.storeIn.push_back(value);
            } else if (name == "mark") {
                std::string what = LowerAscii(value);
                // Read, flagged and junk map to fixed flags; any other word becomes a keyword made
                // of "$" and the value as written.
                out.flags = ApplyFlags(out.flags,
                                       what == "read"      ? "\\Seen"
                                       : what == "flagged" ? "\\Flagged"
                                       : what == "junk"    ? "$Junk"
                                                           : "$" + value,
                                       '+');
            } else if (name == "add header" && value.find(':') != std::string::npos) {
                size_t colon = value.find(':');
                std::string field = value.substr(colon + 1);
                // Drops the leading spaces of the field value; min keeps erase in range when the
                // value is all spaces, which clears it.
                field.erase(0, std::min(field.find_first_not_of(' '), field.size()));
                out.message = WithHeaderOnTop(out.message, value.substr(0, colon), field);
            } else if (name == "tag subject") {
                out.message =
                    WithSubject(out.message, value + " " + HeaderValue(out.message, "Subject"));
            } else if (name == "reject") {
                // Reject and discard both clear keep, but the actions after them still run, so a
                // later store or mirror is still recorded.
                out.reject = true;
                out.keep = false;
            } else if (name == "discard") {
                out.keep = false;
            } else if (name == "stop processing") {
                // Stop takes effect only after the rest of this rule's actions have run.
                stop = true;
            } else if (name == "reply with") {
                out.replies.push_back(value);
            } else if (name == "redirect to" && !value.empty()) {
                out.forwardTo.push_back(value);
                // Redirect clears keep; mirror below leaves it set.
                out.keep = false;
            } else if (name == "mirror to" && !value.empty()) {
                out.forwardTo.push_back(value);
            }
            // "Copy Attachments to", "Store Encrypted" and "Execute" are not
            // carried out by this server.
        }
        if (stop) break;
    }
    return out;
}

}  // namespace tsrx::refserver
