/*
 * Delivers submitted mail to local accounts or to the spool, and writes the server's own mail:
 * delivery notices, rejection notices, forwards and automatic answers. Deliver first checks every
 * local recipient, then passes each one to DeliverLocal, which runs the account's rules, or to the
 * spool. Mail the server writes goes through Post, which puts local copies straight into INBOX
 * without rules. Store finds or creates the target mailbox before it appends.
 */
#include "refserver/lib/Delivery.h"

#include <ctime>

#include "core/DateText.h"
#include "platform/Guid.h"
#include "refserver/lib/Directory.h"
#include "refserver/lib/MailText.h"
#include "refserver/lib/RuleEngine.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

// The GUID's text without its first and last characters, used as a unique part of Message-IDs and
// MIME boundaries.
std::string UniqueToken()
{
    GUID guid{};
    (void)platform::CreateGuid(guid);
    std::string text = platform::GuidToString(guid);
    return text.substr(1, text.size() - 2);
}

// Today's UTC date as one integer, year * 10000 + month * 100 + day, which sorts like the date;
// tm_year counts from 1900 and tm_mon from zero, hence the corrections.
int TodayUtc()
{
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    return (parts.tm_year + 1900) * 10000 + (parts.tm_mon + 1) * 100 + parts.tm_mday;
}

// "$Junk$" is the junk folder, whatever its language; a name in the owner's
// account-qualified form loses its prefix.
std::string FolderName(const Account& account, const std::string& name)
{
    if (name == "$Junk$") return "Junk";
    // For account "acct", "~ACCT/Work" gives "Work" because the prefix compares without case,
    // "/Archive" gives "Archive", and any other name stays as it is.
    const std::string own = "~" + LowerAscii(account.name) + "/";
    if (LowerAscii(name).rfind(own, 0) == 0) return name.substr(own.size());
    return name.rfind('/', 0) == 0 ? name.substr(1) : name;
}

}  // namespace

CDelivery::CDelivery(CServerStore& store, std::string localDomain)
    : store_(store), domain_(std::move(localDomain))
{
}

// Only the text after the last '@' is compared with the local domain, without case; the part
// before it is returned unchanged. An address without '@' is never local.
bool CDelivery::IsLocal(const std::string& address, std::string& account) const
{
    size_t at = address.rfind('@');
    if (at == std::string::npos || LowerAscii(address.substr(at + 1)) != LowerAscii(domain_))
        return false;
    account = address.substr(0, at);
    return true;
}

bool CDelivery::Deliver(const std::string& from, const std::vector<std::string>& to,
                        const std::string& message, bool notifySuccess, std::string& error)
{
    // Every local recipient must exist and have room before anyone gets it.
    std::vector<std::pair<std::string, std::optional<Account>>> recipients;
    // Remote recipients pass with an empty account, which the second pass reads as spooling. Each
    // quota check weighs this one message against the account's current use.
    for (const std::string& address : to) {
        std::string name;
        std::optional<Account> account;
        if (IsLocal(address, name)) {
            account = store_.FindAccount(name);
            if (!account) {
                error = "[NONEXISTENT] Unknown recipient " + address;
                return false;
            }
            if (!store_.HasRoom(account->id, static_cast<int64_t>(message.size()))) {
                error = "[OVERQUOTA] The mailbox of " + address + " is full";
                return false;
            }
        }
        recipients.emplace_back(address, account);
    }
    std::string report;
    // Second pass: each success adds a block of delivery-status fields for that recipient to the
    // report.
    for (const auto& [address, account] : recipients) {
        bool local = account.has_value();
        if (local ? !DeliverLocal(*account, from, message, true)
                  : FAILED(store_.Spool(from, address, message))) {
            error = "Cannot deliver to " + address;
            return false;
        }
        report += "\r\nFinal-Recipient: rfc822; " + address +
                  "\r\nAction: " + (local ? "delivered" : "relayed") + "\r\nStatus: 2.0.0\r\n";
    }
    if (notifySuccess) {
        // The report has three parts: a short text, the delivery-status fields and the original
        // header block. Notice gets empty text here and returns header fields only, so this body
        // supplies its own Content-Type and blank line.
        const std::string boundary = "=_delivery_" + UniqueToken();
        std::string text = "Content-Type: multipart/report; report-type=delivery-status; "
                           "boundary=\"" +
                           boundary + "\"\r\n\r\n--" + boundary +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYour message was "
                           "delivered.\r\n\r\n--" +
                           boundary +
                           "\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; " +
                           domain_ + "\r\n" + report + "\r\n--" + boundary +
                           "\r\nContent-Type: text/rfc822-headers\r\n\r\n" + HeaderBlock(message) +
                           "\r\n--" + boundary + "--\r\n";
        std::string subject = HeaderValue(message, "Subject");
        Post("MAILER-DAEMON@" + domain_, from,
             Notice(from, "Delivered: " + subject, "", "MIME-Version: 1.0\r\n") + text);
    }
    return true;
}

// extraHeaders is appended as given, so each of its fields must already end in CRLF.
std::string CDelivery::Notice(const std::string& to, const std::string& subject,
                              const std::string& text, const std::string& extraHeaders) const
{
    // Without text the caller adds its own content fields and body.
    std::string header = "From: Mail Delivery System <MAILER-DAEMON@" + domain_ + ">\r\nTo: <" +
                         to + ">\r\nSubject: " + subject +
                         "\r\nDate: " + FormatRfc822Date(ClampDate(std::time(nullptr)), true, 0) +
                         "\r\nMessage-ID: <" + UniqueToken() + "@" + domain_ +
                         ">\r\nAuto-Submitted: auto-replied\r\n" + extraHeaders;
    if (text.empty()) return header;
    return header + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n";
}

// Nothing is reported back: a spool error is discarded, and a local recipient who is unknown or
// has no room gets nothing.
void CDelivery::Post(const std::string& from, const std::string& to, const std::string& message)
{
    std::string name;
    if (!IsLocal(to, name)) {
        (void)store_.Spool(from, to, message);
        return;
    }
    if (std::optional<Account> account = store_.FindAccount(name);
        account && store_.HasRoom(account->id, static_cast<int64_t>(message.size())))
        (void)DeliverLocal(*account, from, message, false);
}

// The append stamps the current time, and the new UID is not used.
bool CDelivery::Store(const Account& account, const std::string& mailbox,
                      const std::string& message, const std::string& flags)
{
    std::optional<Mailbox> target = store_.FindMailbox(account.id, mailbox);
    Mailbox created;
    if (!target) {
        if (FAILED(store_.CreateMailbox(account.id, mailbox, "", created))) return false;
        target = created;
    }
    uint32_t uid = 0;
    return SUCCEEDED(store_.AppendMessage(*target, message, flags,
                                          static_cast<int64_t>(std::time(nullptr)), {}, 0, uid));
}

bool CDelivery::DeliverLocal(const Account& account, const std::string& from,
                             const std::string& message, bool runRules)
{
    // Mail from Post goes unflagged into INBOX.
    if (!runRules) return Store(account, "INBOX", message, "");
    const std::string self = account.name + "@" + domain_;
    RuleInput input;
    input.message = message;
    input.sender = from;
    input.recipient = self;
    input.today = TodayUtc();
    std::vector<DirectoryEntry> directory;
    bool loaded = false;
    // The address book is built at most once per delivery, and only if a rule asks for it; any
    // "mail" value of any entry can match, without case.
    input.inAddressBook = [&](const std::string& address) {
        if (!loaded) directory = BuildDirectory(store_, domain_);
        loaded = true;
        for (const DirectoryEntry& entry : directory)
            for (const auto& [name, value] : entry.attributes)
                if (LowerAscii(name) == "mail" && LowerAscii(value) == LowerAscii(address))
                    return true;
        return false;
    };
    RuleOutcome outcome = ApplyRules(store_.Rules(account.id), input);
    // A rejected message is neither stored nor forwarded. The call returns true, so Deliver still
    // counts this recipient as delivered.
    if (outcome.reject) {
        Post("MAILER-DAEMON@" + domain_, from,
             Notice(from, "Undelivered: " + HeaderValue(message, "Subject"),
                    "Your message to " + self + " was rejected by the recipient's rules.", ""));
        return true;
    }
    bool stored = true;
    // The call comes before "&& stored", so every folder is still tried after a failure. If there
    // are no folders and keep is unset, nothing is stored and the result stays true.
    for (const std::string& folder : outcome.storeIn)
        stored =
            Store(account, FolderName(account, folder), outcome.message, outcome.flags) && stored;
    if (outcome.keep) stored = Store(account, "INBOX", outcome.message, outcome.flags) && stored;
    // Forwards keep the original sender and go through Post; they do not affect the result.
    for (const std::string& address : outcome.forwardTo)
        Post(from, address, outcome.message);
    // One automatic answer per sender, until the list is emptied.
    const std::string sender = LowerAscii(from);
    // Only the first reply text is used. Automated mail and mail from the account to itself get no
    // answer.
    if (!outcome.replies.empty() && !IsAutomated(message, from) && sender != LowerAscii(self)) {
        std::vector<std::string> replied = store_.RepliedAddresses(account.id);
        bool known = false;
        // Senders compare without case with the stored list; the sender is recorded as written,
        // after the answer is posted.
        for (const std::string& address : replied)
            known = known || LowerAscii(address) == sender;
        if (!known) {
            std::string subject = HeaderValue(message, "Subject");
            std::string messageId = HeaderValue(message, "Message-ID");
            // In-Reply-To is added only when the original has a Message-ID.
            std::string header =
                "From: " + (account.realName.empty() ? "" : "\"" + account.realName + "\" ") + "<" +
                self + ">\r\nTo: <" + from + ">\r\nSubject: Auto: " + subject +
                "\r\nDate: " + FormatRfc822Date(ClampDate(std::time(nullptr)), true, 0) +
                "\r\nMessage-ID: <" + UniqueToken() + "@" + domain_ + ">\r\n" +
                (messageId.empty() ? "" : "In-Reply-To: " + messageId + "\r\n") +
                "Auto-Submitted: auto-replied\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
            Post(self, from, header + outcome.replies.front() + "\r\n");
            (void)store_.AddRepliedAddress(account.id, from);
        }
    }
    return stored;
}

}  // namespace tsrx::refserver
