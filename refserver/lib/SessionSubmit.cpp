// XSUBMIT: the envelope and the dot-stuffed message in one exchange.
#include <algorithm>
#include <ctime>

#include "core/ErrorText.h"
#include "refserver/lib/Delivery.h"
#include "refserver/lib/Session.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

// How much of one overlong message line is read past before the client is
// dropped.
constexpr size_t kMaxSkippedLine = 16u << 20;

bool SplitAddress(const std::string& address, std::string& local, std::string& domain)
{
    size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
    if (address.find_first_of(" \t\r\n<>\"") != std::string::npos) return false;
    local = address.substr(0, at);
    domain = address.substr(at + 1);
    return true;
}

}  // namespace

void CSession::XSubmit(const std::string& tag, CArgReader& args)
{
    // XSUBMIT (NOTIFY (FAILURE DELAY [SUCCESS]) SIZE n MAILFROM {n}
    std::string word, notify, size;
    if (!args.Take('(') || !args.Atom(word) || UpperAscii(word) != "NOTIFY" || !args.Space() ||
        !args.Take('(') || !args.RawThrough(')', notify) || !args.Space() || !args.Atom(word) ||
        UpperAscii(word) != "SIZE" || !args.Space() || !args.Atom(size) || !args.Space() ||
        !args.Atom(word) || UpperAscii(word) != "MAILFROM" || !args.Space())
        return Bad(tag, "Expected XSUBMIT (NOTIFY (...) SIZE n MAILFROM {n}");
    size_t literal = 0;
    bool nonSync = false;
    if (!args.PendingLiteral(literal, nonSync))
        return args.Broken() ? void() : Bad(tag, args.Error());
    unsigned long long declared = std::strtoull(size.c_str(), nullptr, 10);
    // A client that waits for the continuation hears the refusal at once; one
    // that sends on without waiting is heard out first.
    bool tooLarge = declared > config_.maxLiteral;
    if (tooLarge && !nonSync) return No(tag, "[LIMIT] Message too large");
    if (!nonSync) Send("+ Sender\r\n");
    std::string from;
    if (!args.ReadLiteral(literal, from)) return;
    std::string local, domain;
    std::optional<Account> fresh = store_.FindAccountById(account_->id);
    std::string allowed = AddressOf(*account_);
    std::string userFrom = store_.Settings(account_->id)["UserFrom"];
    if (!SplitAddress(from, local, domain) ||
        (LowerAscii(from) != LowerAscii(allowed) &&
         LowerAscii(userFrom).find("<" + LowerAscii(from) + ">") == std::string::npos &&
         LowerAscii(userFrom) != LowerAscii(from)))
        return No(tag, "[NOPERM] The sender " + from + " is not this account's address");
    if (!args.Take(')') || !args.Take('(')) return Bad(tag, "Expected )( before the recipients");
    std::vector<std::string> recipients;
    for (;;) {
        if (!args.PendingLiteral(literal, nonSync))
            return args.Broken() ? void() : Bad(tag, args.Error());
        if (!nonSync) Send("+ Recipient\r\n");
        std::string to;
        if (!args.ReadLiteral(literal, to)) return;
        if (!SplitAddress(to, local, domain)) return No(tag, "Invalid recipient address " + to);
        if (LowerAscii(domain) == LowerAscii(config_.localDomain) && !store_.FindAccount(local))
            return No(tag, "[NONEXISTENT] Unknown recipient " + to);
        recipients.push_back(to);
        if (args.Take(')')) break;
        if (!args.Space()) return Bad(tag, "Expected another recipient or )");
    }
    if (!ArgsDone(tag, args)) return;
    if (tooLarge) return No(tag, "[LIMIT] Message too large");
    Send("+ Send the message, end with a line holding one full stop\r\n");
    // The message is read to its end even when it is refused, so that its
    // lines are never taken for commands.
    const size_t limit = config_.maxLiteral + 1024;
    std::string body, line;
    for (;;) {
        HRESULT hr = connection_->ReadLine(line, limit, config_.idleTimeoutMs);
        if (hr == E_OUTOFMEMORY) {
            tooLarge = true;
            hr = connection_->SkipLine(std::max<size_t>(4 * limit, kMaxSkippedLine),
                                       config_.idleTimeoutMs);
            if (hr == S_OK) continue;
        }
        if (hr != S_OK) {
            stop_ = true;
            return;
        }
        if (line == ".") break;
        if (tooLarge) continue;
        body += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
        if (body.size() > limit) {
            tooLarge = true;
            body.clear();
        }
    }
    if (tooLarge) return No(tag, "[LIMIT] Message too large");
    // The terminator's own CR LF is not part of the message.
    if (body.size() >= 2) body.resize(body.size() - 2);
    std::string error;
    CDelivery delivery(store_, config_.localDomain);
    bool success = UpperAscii(" " + notify).find(" SUCCESS") != std::string::npos;
    if (!delivery.Deliver(from, recipients, body, success, error)) return No(tag, error);
    Ok(tag, "XSUBMIT completed");
}

}  // namespace tsrx::refserver
