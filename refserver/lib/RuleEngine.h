#pragma once
// What an account's server-side rules make of one incoming message. Rules
// with a priority above 0 run in priority order; a rule applies when all its
// conditions hold (a rule without conditions applies to every message).
#include <functional>
#include <string>
#include <vector>

#include "refserver/lib/ServerStore.h"

namespace tsrx::refserver {

struct RuleInput {
    std::string message;    // as it arrived
    std::string sender;     // the envelope sender
    std::string recipient;  // the address it arrived for
    int today = 0;          // yyyymmdd, UTC
    // Whether the address is one the directory knows ("#addressbook").
    std::function<bool(const std::string&)> inAddressBook;
};

struct RuleOutcome {
    std::string message;                 // with added fields and subject tags
    std::string flags;                   // from "Mark"
    bool keep = true;                    // deliver to the INBOX
    bool reject = false;                 // refuse, telling the sender
    std::vector<std::string> storeIn;    // extra mailboxes (names as written)
    std::vector<std::string> forwardTo;  // "Redirect to" and "Mirror to"
    std::vector<std::string> replies;    // "Reply with" texts
};

RuleOutcome ApplyRules(const std::vector<AccountRule>& rules, const RuleInput& input);

// Mail that machines sent: automatic replies, lists, bulk, bounces.
bool IsAutomated(const std::string& message, const std::string& sender);

}  // namespace tsrx::refserver
