// Server-side rules of the logged-in account, and the subset of addresses
// that already got the automatic reply.
#include "core/ErrorText.h"
#include "refserver/lib/Rules.h"
#include "refserver/lib/Session.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {
// Without a configured permission every rule may be stored.
constexpr const char* kDefaultRulesPermission = "All";
}  // namespace

void CSession::GetAccountRules(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    std::string permission = store_.RulesPermission(account_->id);
    if (permission.empty()) permission = kDefaultRulesPermission;
    Untagged("ACCOUNTRULES " + QuoteString(permission) + " " +
             FormatRuleList(store_.Rules(account_->id)));
    Ok(tag, "GETACCOUNTRULES completed");
}

void CSession::SetAccountRules(const std::string& tag, CArgReader& args)
{
    std::vector<AccountRule> rules;
    std::string error;
    if (!ReadRuleList(args, rules, error))
        return args.Broken() ? void() : Bad(tag, "Bad rule list: " + error);
    if (!ArgsDone(tag, args)) return;
    // Stored as given, also rules beyond the permission: the client checks
    // them against it and warns its user.
    if (FAILED(store_.SetRules(account_->id, rules))) return No(tag, ErrorText());
    Ok(tag, "SETACCOUNTRULES completed");
}

void CSession::RemoveSubset(const std::string& tag, CArgReader& args)
{
    std::string subset;
    if (!args.AString(subset)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    if (LowerAscii(subset) != "repliedaddresses")
        return No(tag, "[NONEXISTENT] No such subset " + subset);
    if (FAILED(store_.ClearRepliedAddresses(account_->id))) return No(tag, ErrorText());
    Ok(tag, "REMOVESUBSET completed");
}

}  // namespace tsrx::refserver
