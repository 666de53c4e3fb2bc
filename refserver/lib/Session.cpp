/*
 * Runs one client connection of an IMAP-style server: Run sends a greeting, reads tagged command
 * lines, splits each into tag, upper-cased command name and remaining text, and Dispatch looks the
 * name up in a fixed table that pairs it with a handler and the least session state it needs.
 * Handlers answer through Ok, No, Bad and Untagged, which all go through Send; a failed write sets
 * stop_ and ends the loop. Login or Authenticate sets account_ and moves state_ to Authenticated.
 * For the selected mailbox the session keeps its own view of UIDs and change numbers, loaded
 * lazily from a store snapshot and moved forward by ReportChanges. Other threads mark mailboxes
 * changed through MailboxChanged under changedLock_, and NOOP and IDLE drain and report that set.
 */
#include "refserver/lib/Session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/Base64.h"
#include "core/ErrorText.h"
#include "core/Md5.h"
#include "platform/Gssapi.h"
#include "platform/Guid.h"
#include "platform/Thread.h"
#include "refserver/lib/Passwords.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

// Sent both in the greeting and in the CAPABILITY response, so the two always list the same
// extensions.
constexpr const char* kCapabilities =
    "IMAP4rev1 LITERAL+ IDLE ENABLE UIDPLUS ACL QUOTA UNSELECT NAMESPACE AUTH=PLAIN AUTH=CRAM-MD5 "
    "MOVE XSUBMIT SYNC TREESYNC WATCH XATTR";

// Upper-cases byte by byte; each char is cast to unsigned char first because toupper on a negative
// char value is undefined. Command names and SASL mechanisms are compared in this form, so
// matching is case-insensitive.
std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

CSession::CSession(CServerStore& store, std::unique_ptr<CConnection> connection,
                   const ServerConfig& config)
    : store_(store), connection_(std::move(connection)), config_(config)
{
}

void CSession::Send(const std::string& text)
{
    // Every response goes through here; the trace shows at most the first 400 characters, so a
    // long response adds only a bounded line to the trace.
    if (config_.trace) config_.trace("S: " + text.substr(0, std::min<size_t>(text.size(), 400)));
    // A write failure does not abort the current handler; it sets stop_, later sends fail the same
    // way, and Run or Idle ends at its next check.
    if (FAILED(connection_->Write(text))) stop_ = true;
}

void CSession::Ok(const std::string& tag, const std::string& text)
{
    // Builds a tagged status line, e.g. Ok("a1", "LOGIN completed") sends "a1 OK LOGIN
    // completed\r\n"; No and Bad differ only in the status word.
    Send(tag + " OK " + text + "\r\n");
}
void CSession::No(const std::string& tag, const std::string& text)
{
    Send(tag + " NO " + text + "\r\n");
}
void CSession::Bad(const std::string& tag, const std::string& text)
{
    Send(tag + " BAD " + text + "\r\n");
}

// Handlers call this after reading their arguments; leftover text gets a tagged BAD and a false
// result, so the handler returns without running the command.
bool CSession::ArgsDone(const std::string& tag, CArgReader& args)
{
    if (args.AtEnd()) return true;
    Bad(tag, "unexpected text after the arguments");
    return false;
}

// Besides setting stop_, interrupts the connection so a blocked read or wait returns and the loop
// can see the flag.
void CSession::Stop()
{
    stop_ = true;
    connection_->Interrupt();
}

// Records a change mark under changedLock_; the set collapses repeated marks for one mailbox, and
// TakeChanged empties it for NOOP and IDLE.
void CSession::MailboxChanged(int64_t mailboxId)
{
    std::lock_guard<std::mutex> hold(changedLock_);
    changed_.insert(mailboxId);
}

// Performs the TLS handshake before any greeting. On failure the connection is closed and
// finished_ set, so the session ends without Run being needed.
bool CSession::StartImplicitTls()
{
    // Succeeds only when TLS is configured, the session is not stopped, and the handshake
    // completes within handshakeTimeoutMs.
    if (config_.tls && !stop_ &&
        SUCCEEDED(connection_->StartTls(*config_.tls, config_.handshakeTimeoutMs)))
        return true;
    if (config_.trace) config_.trace("-- TLS handshake failed: " + ErrorText());
    connection_->Close();
    finished_ = true;
    return false;
}

void CSession::Run()
{
    // The greeting carries the capability list in a response code, so a client need not send
    // CAPABILITY first.
    Send(std::string("* OK [CAPABILITY ") + kCapabilities + "] tsrx-refserver ready\r\n");
    while (!stop_ && state_ != State::Logout) {
        std::string line;
        // S_FALSE is handled as an idle timeout (BYE only when the session was not stopped, since
        // Stop can also end a read), E_OUTOFMEMORY as a line longer than maxLine, and any other
        // failure closes quietly.
        HRESULT hr = connection_->ReadLine(line, config_.maxLine, config_.idleTimeoutMs);
        if (hr == S_FALSE) {
            if (!stop_) Untagged("BYE Autologout; idle for too long");
            break;
        }
        if (hr == E_OUTOFMEMORY) {
            Untagged("BYE Command line too long");
            break;
        }
        if (FAILED(hr)) break;
        // Any line containing LOGIN is traced only up to its second space: "a1 LOGIN user secret"
        // is logged as "a1 LOGIN ...", keeping the password out of the trace.
        if (config_.trace)
            config_.trace("C: " + (Upper(line).find("LOGIN") != std::string::npos
                                       ? line.substr(0, line.find(' ', line.find(' ') + 1)) + " ..."
                                       : line));
        // The tag is everything before the first space; it must be non-empty and made of
        // characters IsAtomChar accepts, excluding '+'.
        size_t space = line.find(' ');
        std::string tag = line.substr(0, space);
        if (tag.empty() || !std::all_of(tag.begin(), tag.end(),
                                        [](char c) { return IsAtomChar(c) && c != '+'; })) {
            // There is no valid tag to answer with, so the error is untagged and the loop reads
            // the next line.
            Untagged("BAD Missing or invalid tag");
            continue;
        }
        if (space == std::string::npos) {
            Bad(tag, "Missing command");
            continue;
        }
        // The name is the second word, upper-cased, and rest is everything after the following
        // space: "a2 select INBOX" gives tag a2, name SELECT, rest "INBOX".
        size_t nameEnd = line.find(' ', space + 1);
        std::string name = Upper(line.substr(
            space + 1, nameEnd == std::string::npos ? std::string::npos : nameEnd - space - 1));
        std::string rest = nameEnd == std::string::npos ? std::string() : line.substr(nameEnd + 1);
        // The reader gets the connection so it can read literals that follow the line, bounded by
        // maxLiteral and maxLine.
        CArgReader args(*connection_, rest, config_.maxLiteral, config_.maxLine,
                        config_.idleTimeoutMs);
        Dispatch(tag, name, args);
        // When the reader reports itself broken, the session ends instead of taking the next line
        // as a command.
        if (args.Broken()) break;
    }
    // Every way out of the loop, including LOGOUT, stop_ and read failures, closes the connection
    // and marks the session finished.
    connection_->Close();
    finished_ = true;
}

const CSession::Command* CSession::FindCommand(const std::string& name)
{
    // Each entry gives the exact upper-case name, the least state it needs and the handler member;
    // the scan is linear and stops at the first match. CHECK shares Noop's handler.
    static const Command commands[] = {
        {"CAPABILITY", State::NotAuthenticated, &CSession::Capability},
        {"NOOP", State::NotAuthenticated, &CSession::Noop},
        {"LOGOUT", State::NotAuthenticated, &CSession::Logout},
        {"STARTTLS", State::NotAuthenticated, &CSession::StartTls},
        {"LOGIN", State::NotAuthenticated, &CSession::Login},
        {"AUTHENTICATE", State::NotAuthenticated, &CSession::Authenticate},
        {"ENABLE", State::Authenticated, &CSession::Enable},
        {"NAMESPACE", State::Authenticated, &CSession::Namespace},
        {"SELECT", State::Authenticated, &CSession::Select},
        {"EXAMINE", State::Authenticated, &CSession::Examine},
        {"CREATE", State::Authenticated, &CSession::Create},
        {"DELETE", State::Authenticated, &CSession::Delete},
        {"RENAME", State::Authenticated, &CSession::Rename},
        {"SUBSCRIBE", State::Authenticated, &CSession::Subscribe},
        {"UNSUBSCRIBE", State::Authenticated, &CSession::Unsubscribe},
        {"LIST", State::Authenticated, &CSession::List},
        {"LSUB", State::Authenticated, &CSession::Lsub},
        {"STATUS", State::Authenticated, &CSession::Status},
        {"APPEND", State::Authenticated, &CSession::Append},
        {"IDLE", State::Authenticated, &CSession::Idle},
        {"SETCLASS", State::Authenticated, &CSession::SetClass},
        {"UPDATEMAILBOXINFO", State::Authenticated, &CSession::UpdateMailboxInfo},
        {"GETMAILTRAILER", State::Authenticated, &CSession::GetMailTrailer},
        {"MYRIGHTS", State::Authenticated, &CSession::MyRights},
        {"GETQUOTAROOT", State::Authenticated, &CSession::GetQuotaRoot},
        {"SYNC", State::Authenticated, &CSession::Sync},
        {"TREESYNC", State::Authenticated, &CSession::TreeSync},
        {"WATCH", State::Authenticated, &CSession::Watch},
        {"XSUBMIT", State::Authenticated, &CSession::XSubmit},
        {"READCLIENTSETTINGS", State::Authenticated, &CSession::ReadClientSettings},
        {"GETACL", State::Authenticated, &CSession::GetAcl},
        {"SETACL", State::Authenticated, &CSession::SetAclCommand},
        {"DELETEACL", State::Authenticated, &CSession::DeleteAcl},
        {"REPLACEACL", State::Authenticated, &CSession::ReplaceAcl},
        {"TIME", State::Authenticated, &CSession::Time},
        {"GETWEBFILE", State::Authenticated, &CSession::GetWebFile},
        {"PUTWEBFILE", State::Authenticated, &CSession::PutWebFile},
        {"DELETEWEBFILE", State::Authenticated, &CSession::DeleteWebFile},
        {"SEARCHDIRECTORY", State::Authenticated, &CSession::SearchDirectory},
        {"GETACCOUNTRULES", State::Authenticated, &CSession::GetAccountRules},
        {"SETACCOUNTRULES", State::Authenticated, &CSession::SetAccountRules},
        {"REMOVESUBSET", State::Authenticated, &CSession::RemoveSubset},
        {"MAKECALL", State::Authenticated, &CSession::MakeCall},
        {"CHECK", State::Selected, &CSession::Noop},
        {"CLOSE", State::Selected, &CSession::Close},
        {"UNSELECT", State::Selected, &CSession::Unselect},
        {"EXPUNGE", State::Selected, &CSession::Expunge},
        {"ERASE", State::Selected, &CSession::Erase},
        {"FETCH", State::Selected, &CSession::Fetch},
        {"STORE", State::Selected, &CSession::Store},
        {"COPY", State::Selected, &CSession::Copy},
        {"MOVE", State::Selected, &CSession::Move},
        {"UID", State::Selected, &CSession::Uid},
    };
    for (const Command& command : commands)
        if (name == command.name) return &command;
    return nullptr;
}

void CSession::Dispatch(const std::string& tag, const std::string& name, CArgReader& args)
{
    const Command* command = FindCommand(name);
    if (!command) return Bad(tag, "Unknown command " + name);
    // NotAuthenticated entries pass in any state; Authenticated ones are refused only before
    // login, and Selected ones need a mailbox selected. Each refusal is a NO, while an unknown
    // name is a BAD.
    if (command->minimum == State::Authenticated && state_ == State::NotAuthenticated)
        return No(tag, "Log in first");
    if (command->minimum == State::Selected && state_ != State::Selected)
        return No(tag, "Select a mailbox first");
    (this->*command->handler)(tag, args);
}

void CSession::Capability(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    Untagged(std::string("CAPABILITY ") + kCapabilities);
    Ok(tag);
}

void CSession::Noop(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    // The change set is drained even when no mailbox is selected; the selected mailbox is then
    // compared with the store whether or not its id was marked, with expunges allowed.
    std::set<int64_t> changed = TakeChanged();
    if (state_ == State::Selected) ReportChanges(true);
    ReportWatched(changed);
    Ok(tag);
}

void CSession::Namespace(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    // One personal namespace with an empty prefix and "/" as delimiter, and an other-users
    // namespace under "~", matching the "~owner/path" form Resolve accepts.
    Untagged("NAMESPACE ((\"\" \"/\")) ((\"~\" \"/\")) NIL");
    Ok(tag, "NAMESPACE completed");
}

void CSession::Logout(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    Untagged("BYE tsrx-refserver logging out");
    Ok(tag);
    // The state changes after the OK is sent; Run's loop sees Logout and closes the connection.
    state_ = State::Logout;
}

void CSession::StartTls(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    if (!config_.tls) return No(tag, "TLS is not configured");
    if (connection_->IsTls()) return Bad(tag, "TLS is active already");
    if (state_ != State::NotAuthenticated) return Bad(tag, "STARTTLS comes before the login");
    // The OK must go out in plain text before the handshake starts; if the handshake fails, stop_
    // ends the session.
    Ok(tag, "Begin TLS negotiation now");
    if (FAILED(connection_->StartTls(*config_.tls, config_.handshakeTimeoutMs))) stop_ = true;
}

// Looks the account up again by name and stores it in account_; if it is gone, false is returned
// and the state stays unchanged.
bool CSession::LoggedIn(const std::string& name)
{
    account_ = store_.FindAccount(name);
    if (!account_) return false;
    state_ = State::Authenticated;
    return true;
}

void CSession::Login(const std::string& tag, CArgReader& args)
{
    std::string user, password;
    // Expects exactly two astrings separated by one space; any parse error is reported with the
    // reader's own message.
    if (!args.AString(user) || !args.Space() || !args.AString(password))
        return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    // Checked after the arguments are read, so any literal in them is consumed before the answer.
    if (state_ != State::NotAuthenticated) return Bad(tag, "Already logged in");
    std::optional<Account> account = store_.FindAccount(user);
    if (!account || !VerifyPassword(password, account->passwordHash)) {
        // The same answer for a wrong name and a wrong password.
        platform::Sleep(100);
        return No(tag, "[AUTHENTICATIONFAILED] Invalid user name or password");
    }
    // The session takes the account's stored name, not the text the client typed.
    LoggedIn(account->name);
    Ok(tag, "LOGIN completed");
}

void CSession::Authenticate(const std::string& tag, CArgReader& args)
{
    std::string mechanism;
    // No ArgsDone check here: the mechanism and an optional initial response after one space are
    // all that is read from the command line.
    if (!args.Atom(mechanism)) return Bad(tag, args.Error());
    mechanism = Upper(mechanism);
    std::string initial;
    bool hasInitial = args.Space() && args.Atom(initial);
    if (state_ != State::NotAuthenticated) return Bad(tag, "Already logged in");
    // Sends a continuation with the challenge and reads one line. A read failure sets stop_; a
    // lone "*" cancels without stopping. Each caller then answers BAD "cancelled" only when the
    // session is not stopped.
    auto readResponse = [&](const std::string& challenge, std::string& response) {
        Send("+ " + challenge + "\r\n");
        std::string line;
        if (connection_->ReadLine(line, config_.maxLine, config_.idleTimeoutMs) != S_OK) {
            stop_ = true;
            return false;
        }
        if (line == "*") return false;
        response = Base64Decode(line);
        return true;
    };
    // Every credential failure waits 100 ms and gives the same NO, whatever step failed.
    auto failed = [&] {
        platform::Sleep(100);
        No(tag, "[AUTHENTICATIONFAILED] Authentication failed");
    };
    if (mechanism == "PLAIN") {
        // The decoded response is authz NUL user NUL password: "\0user\0pw" gives first 0, second
        // 5, an empty authz, user "user" and password "pw".
        std::string response = hasInitial ? Base64Decode(initial) : std::string();
        if (!hasInitial && !readResponse("", response))
            return stop_ ? void() : Bad(tag, "Authentication cancelled");
        size_t first = response.find('\0');
        size_t second = first == std::string::npos ? first : response.find('\0', first + 1);
        if (second == std::string::npos) return Bad(tag, "Malformed PLAIN response");
        std::string authz = response.substr(0, first),
                    user = response.substr(first + 1, second - first - 1);
        std::string password = response.substr(second + 1);
        std::optional<Account> account = store_.FindAccount(user);
        // An authorization identity is accepted only when it is empty or equal to the user name.
        if (!account || (!authz.empty() && authz != user) ||
            !VerifyPassword(password, account->passwordHash))
            return failed();
        LoggedIn(account->name);
        return Ok(tag, "AUTHENTICATE completed");
    }
    if (mechanism == "CRAM-MD5") {
        GUID nonce{};
        (void)platform::CreateGuid(nonce);
        // The challenge wraps 36 characters of the GUID text, after its first character, in angle
        // brackets with a fixed host part, so each attempt gets a new challenge.
        std::string challenge =
            "<" + platform::GuidToString(nonce).substr(1, 36) + "@tsrx-refserver>";
        std::string response;
        if (!readResponse(Base64Encode(challenge), response))
            return stop_ ? void() : Bad(tag, "Authentication cancelled");
        // The response is the user name, a space and the digest; splitting at the last space keeps
        // spaces inside the name.
        size_t space = response.rfind(' ');
        if (space == std::string::npos) return Bad(tag, "Malformed CRAM-MD5 response");
        std::optional<Account> account = store_.FindAccount(response.substr(0, space));
        if (!account ||
            CramMd5Expected(account->cramState, challenge) != response.substr(space + 1))
            return failed();
        LoggedIn(account->name);
        return Ok(tag, "AUTHENTICATE completed");
    }
    // Only offered when a keytab is configured; otherwise the request falls through to the
    // unsupported-mechanism NO.
    if (mechanism == "GSSAPI" && !config_.keytab.empty()) {
        std::unique_ptr<platform::CGssContext> context;
        if (FAILED(platform::CGssContext::Server(config_.keytab, context)))
            return No(tag, "Kerberos is not available: " + ErrorText());
        std::string token = hasInitial ? Base64Decode(initial) : std::string(), response;
        // Context tokens until the context is complete.
        for (;;) {
            std::string output;
            // A complete context with no output ends the exchange; a complete context with output
            // sends that last token, reads the client's reply and then stops.
            if (FAILED(context->Step(token, output))) return failed();
            if (context->Complete() && output.empty()) break;
            if (!readResponse(Base64Encode(output), token))
                return stop_ ? void() : Bad(tag, "Authentication cancelled");
            if (context->Complete()) break;
        }
        // No security layer; the client answers with its choice and name.
        std::string offer, wrapped, answer;
        if (FAILED(context->Wrap(std::string("\x01\x00\x00\x00", 4), false, wrapped)))
            return failed();
        if (!readResponse(Base64Encode(wrapped), response))
            return stop_ ? void() : Bad(tag, "Authentication cancelled");
        std::string principal;
        // The unwrapped answer needs at least 4 bytes with the low bit of its first byte set; the
        // authorization identity starts at byte 4.
        if (FAILED(context->Unwrap(response, answer)) || answer.size() < 4 ||
            (answer[0] & 1) == 0 || FAILED(context->ClientPrincipal(principal)))
            return failed();
        std::string authz = answer.substr(4);
        // The account name is the principal up to '@', e.g. "user@REALM" gives "user"; authz may
        // be empty, the full principal or that short name.
        std::string user = principal.substr(0, principal.find('@'));
        if (!authz.empty() && authz != principal && authz != user) return failed();
        if (!store_.FindAccount(user)) return failed();
        LoggedIn(user);
        return Ok(tag, "AUTHENTICATE completed");
    }
    // Any other mechanism, including GSSAPI without a keytab, gets a NO naming it.
    No(tag, "Unsupported authentication mechanism " + mechanism);
}

// Maps a client mailbox name to owner and canonical path: "~user2/Work" means path "Work" owned by
// user2, "~user2" means an empty path with no mailbox, and any other name belongs to the logged-in
// account. Fails only when the "~" owner is unknown; account_ must be set.
bool CSession::Resolve(const std::string& name, Resolved& resolved)
{
    std::string path = name;
    resolved.owner = *account_;
    if (!name.empty() && name[0] == '~') {
        size_t slash = name.find('/');
        std::string owner =
            name.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::optional<Account> account = store_.FindAccount(owner);
        if (!account) return false;
        resolved.owner = *account;
        path = slash == std::string::npos ? std::string() : name.substr(slash + 1);
    }
    resolved.path = CanonicalMailboxName(path);
    resolved.mailbox =
        resolved.path.empty() ? std::nullopt : store_.FindMailbox(resolved.owner.id, resolved.path);
    return true;
}

std::string CSession::ClientName(const Mailbox& mailbox)
{
    // The inverse of Resolve: own mailboxes by plain name, others as "~owner/name", with "?" when
    // the owner account no longer exists.
    if (mailbox.accountId == account_->id) return mailbox.name;
    std::optional<Account> owner = store_.FindAccountById(mailbox.accountId);
    return "~" + (owner ? owner->name : std::string("?")) + "/" + mailbox.name;
}

bool CSession::HasRights(const Resolved& resolved, const std::string& needed)
{
    // For a name with no mailbox behind it, only the owner holds rights, whatever is asked.
    if (!resolved.mailbox) return resolved.owner.id == account_->id;
    std::string rights = store_.RightsOf(*account_, *resolved.mailbox);
    // Every right letter in needed must appear in the store's rights string; an empty needed
    // string always passes.
    return std::all_of(needed.begin(), needed.end(),
                       [&](char c) { return rights.find(c) != std::string::npos; });
}

bool CSession::ExistingMailbox(const std::string& tag, const std::string& name,
                               const std::string& visible, const std::string& needed,
                               Resolved& resolved)
{
    // Missing mailboxes and those without the visible rights get the same NONEXISTENT answer, so a
    // client cannot tell them apart; only then is a lack of needed rights reported as NOPERM.
    if (!Resolve(name, resolved) || !resolved.mailbox || !HasRights(resolved, visible)) {
        No(tag, "[NONEXISTENT] No such mailbox");
        return false;
    }
    if (!HasRights(resolved, needed)) {
        No(tag, "[NOPERM] Permission denied");
        return false;
    }
    return true;
}

// Turns a sequence set into sorted, distinct 0-based indexes into knownUids_. With 5 messages,
// "4:2,3,*" gives ranges [1,4), [2,3) and [4,5), which merge to indexes 1, 2, 3 and 4.
bool CSession::ParseSet(const std::string& text, bool byUid, std::vector<size_t>& indexes)
{
    indexes.clear();
    EnsureKnown();
    const size_t count = knownUids_.size();
    // On an empty mailbox "*" yields 0, which matches no index, so the set parses to nothing
    // rather than failing.
    const uint32_t largest = byUid ? (count ? knownUids_.back() : 0) : static_cast<uint32_t>(count);
    auto number = [&](const std::string& n, uint32_t& value) {
        if (n == "*") {
            value = largest;
            return true;
        }
        // Numbers must be 1 to 4294967295 in at most 10 digits; zero, signs and empty parts such
        // as in "1,,2" reject the whole set.
        if (n.empty() || n.size() > 10 || !std::all_of(n.begin(), n.end(), ::isdigit)) return false;
        unsigned long long v = std::strtoull(n.c_str(), nullptr, 10);
        if (v == 0 || v > 0xFFFFFFFFull) return false;
        value = static_cast<uint32_t>(v);
        return true;
    };
    // Index ranges first, merged, so that repeated parts cost nothing extra.
    std::vector<std::pair<size_t, size_t>> ranges;
    // The loop runs to text.size() inclusive so the part after the last comma is handled; an empty
    // text yields one empty part and fails.
    for (size_t pos = 0; pos <= text.size();) {
        size_t comma = text.find(',', pos);
        std::string part =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
        size_t colon = part.find(':');
        uint32_t low = 0, high = 0;
        if (!number(part.substr(0, colon), low)) return false;
        high = low;
        if (colon != std::string::npos && !number(part.substr(colon + 1), high)) return false;
        if (low > high) std::swap(low, high);
        // Known UIDs are sorted, so each range is one run of indexes.
        size_t first, last;
        // UID ranges become the run of known UIDs inside [low, high], so unknown UIDs drop out
        // silently; sequence ranges are clamped to the message count.
        if (byUid) {
            first = static_cast<size_t>(
                std::lower_bound(knownUids_.begin(), knownUids_.end(), low) - knownUids_.begin());
            last = static_cast<size_t>(
                std::upper_bound(knownUids_.begin(), knownUids_.end(), high) - knownUids_.begin());
        } else {
            first = std::min<size_t>(low - 1, count);
            last = std::min<size_t>(high, count);
        }
        if (first < last) ranges.emplace_back(first, last);
    }
    std::sort(ranges.begin(), ranges.end());
    size_t next = 0;
    for (const auto& [first, last] : ranges) {
        for (size_t i = std::max(first, next); i < last; ++i)
            indexes.push_back(i);
        next = std::max(next, last);
    }
    return true;
}

// Returns the 1-based position of a known UID, or 0 when it is not in the view; callers treat 0 as
// "not present".
size_t CSession::SequenceOf(uint32_t uid) const
{
    auto found = std::lower_bound(knownUids_.begin(), knownUids_.end(), uid);
    return found != knownUids_.end() && *found == uid
               ? static_cast<size_t>(found - knownUids_.begin()) + 1
               : 0;
}

// indexes must be valid positions in knownUids_, as ParseSet produces.
std::vector<MessageInfo> CSession::KnownMessages(const std::vector<size_t>& indexes)
{
    std::vector<uint32_t> uids;
    uids.reserve(indexes.size());
    for (size_t index : indexes)
        uids.push_back(knownUids_[index]);
    return store_.FindMessages(selected_->id, uids);
}

// Resets the view for a newly selected mailbox: both change marks start at the snapshot's modseq,
// and knownBelow_ and knownCount_ record what the client was told. The UID list itself is loaded
// later by EnsureKnown; selected_ must be set.
MailboxSnapshot CSession::StartKnown()
{
    knownUids_.clear();
    knownModseq_.clear();
    MailboxSnapshot snapshot = store_.Snapshot(selected_->id);
    seenModseq_ = expungedModseq_ = snapshot.modseq;
    knownBelow_ = snapshot.uidNext;
    knownCount_ = static_cast<size_t>(snapshot.messages);
    knownLoaded_ = false;
    return snapshot;
}

void CSession::EnsureKnown()
{
    // Loads at most once per selection, and only when a mailbox is selected.
    if (knownLoaded_ || !selected_) return;
    knownLoaded_ = true;
    // What the snapshot held: the messages below its UIDNEXT that are still
    // here and those erased since. Whatever changed since is marked unseen
    // (change number 0), so that the next report tells it.
    std::vector<std::pair<uint32_t, int64_t>> known = store_.UidModseqs(selected_->id, knownBelow_);
    // The sort and de-duplication run only when erased entries were appended to the store's list.
    const size_t present = known.size();
    for (const ErasedInfo& e : store_.ErasedSince(selected_->id, expungedModseq_))
        if (e.uid < knownBelow_) known.emplace_back(e.uid, 0);
    auto sameUid = [](const auto& a, const auto& b) { return a.first == b.first; };
    if (known.size() != present) {
        std::sort(known.begin(), known.end());
        known.erase(std::unique(known.begin(), known.end(), sameUid), known.end());
    }
    // Example: knownCount_ 5, knownBelow_ 10 and known UIDs {2, 4, 7}; UIDs 1 and 3 are free and
    // are added, giving {1, 2, 3, 4, 7} and stopping at the count of 5.
    if (known.size() < knownCount_) {
        // The erase log no longer reaches back to the snapshot. The client
        // knows only the count, so any free UIDs below knownBelow_ stand for
        // the messages gone, and the next report expunges them.
        std::vector<std::pair<uint32_t, int64_t>> gone;
        const size_t have = known.size();
        size_t next = 0;
        for (uint32_t uid = 1; uid < knownBelow_ && known.size() + gone.size() < knownCount_;
             ++uid) {
            while (next < have && known[next].first < uid)
                ++next;
            if (next == have || known[next].first != uid) gone.emplace_back(uid, 0);
        }
        known.insert(known.end(), gone.begin(), gone.end());
        std::sort(known.begin(), known.end());
    }
    knownUids_.reserve(known.size());
    knownModseq_.reserve(known.size());
    for (const auto& [uid, modseq] : known) {
        knownUids_.push_back(uid);
        // With seenModseq_ 40, a message whose store modseq is 45 is stored as 0, so it differs
        // from the store's value and ReportChanges sends its FETCH.
        knownModseq_[uid] = modseq > seenModseq_ ? 0 : modseq;
    }
}

// Works in two phases: expunges, only when allowExpunge is set, then flag changes and new
// messages. It returns at once when the mailbox's modseq has not moved past the relevant marks.
void CSession::ReportChanges(bool allowExpunge)
{
    if (!selected_) return;
    const int64_t now = store_.MailboxModseq(selected_->id);
    if (now <= seenModseq_ && (!allowExpunge || now <= expungedModseq_)) return;
    EnsureKnown();
    if (allowExpunge && now > expungedModseq_) {
        std::vector<size_t> gone;  // sequence numbers, from 1
        // When the erase floor is above expungedModseq_, the log cannot list every removal, so the
        // known UIDs are compared with the mailbox's current messages instead.
        if (store_.ErasedFloor(selected_->id) > expungedModseq_) {
            // The erase log no longer reaches back: compare with the store.
            std::set<uint32_t> present;
            for (const MessageInfo& m : store_.Messages(selected_->id))
                present.insert(m.uid);
            for (size_t i = 0; i < knownUids_.size(); ++i)
                if (!present.count(knownUids_[i])) gone.push_back(i + 1);
        } else {
            for (const ErasedInfo& e : store_.ErasedSince(selected_->id, expungedModseq_, now))
                if (size_t seq = SequenceOf(e.uid)) gone.push_back(seq);
            std::sort(gone.begin(), gone.end());
            gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
        }
        // Highest first, so that each number is still right when it is sent.
        for (size_t i = gone.size(); i-- > 0;)
            Untagged(std::to_string(gone[i]) + " EXPUNGE");
        std::vector<uint32_t> kept;
        kept.reserve(knownUids_.size() - gone.size());
        // gone is sorted ascending, so one pass with the index g removes exactly those positions
        // and their modseq entries.
        for (size_t i = 0, g = 0; i < knownUids_.size(); ++i) {
            if (g < gone.size() && gone[g] == i + 1) {
                ++g;
                knownModseq_.erase(knownUids_[i]);
                continue;
            }
            kept.push_back(knownUids_[i]);
        }
        knownUids_.swap(kept);
        expungedModseq_ = now;
    }
    // When expunges are not allowed, seenModseq_ can move ahead while expungedModseq_ lags, so
    // removed UIDs stay in the view until a later call that allows expunges.
    if (now <= seenModseq_) return;
    std::vector<MessageInfo> changed = store_.MessagesChanged(selected_->id, seenModseq_, now);
    std::sort(changed.begin(), changed.end(),
              [](const MessageInfo& a, const MessageInfo& b) { return a.uid < b.uid; });
    const size_t before = knownUids_.size();
    for (const MessageInfo& m : changed) {
        auto known = knownModseq_.find(m.uid);
        if (known == knownModseq_.end()) {
            // UIDs only grow: a message not known yet is new and comes last.
            if (!knownUids_.empty() && m.uid < knownUids_.back()) continue;
            knownUids_.push_back(m.uid);
            knownModseq_[m.uid] = m.modseq;
        } else if (known->second != m.modseq) {
            known->second = m.modseq;
            // Only known messages whose modseq changed get a FETCH with UID and flags; new
            // messages are reported only through the EXISTS count.
            Untagged(std::to_string(SequenceOf(m.uid)) + " FETCH (UID " + std::to_string(m.uid) +
                     " FLAGS (" + m.flags + "))");
        }
    }
    seenModseq_ = now;
    // before is measured after expunges, so EXISTS is sent only when new messages were appended.
    if (knownUids_.size() != before) Untagged(std::to_string(knownUids_.size()) + " EXISTS");
}

// Swapping under the lock takes and empties the set in one step; marks that arrive later go to the
// next drain.
std::set<int64_t> CSession::TakeChanged()
{
    std::set<int64_t> changed;
    std::lock_guard<std::mutex> hold(changedLock_);
    changed.swap(changed_);
    return changed;
}

void CSession::ReportWatched(const std::set<int64_t>& changed)
{
    // Only changed ids that appear in watched_ produce a MAILBOXMODIFIED line, with the stored
    // name quoted; other ids are ignored.
    for (int64_t id : changed)
        if (auto watched = watched_.find(id); watched != watched_.end())
            Untagged("MAILBOXMODIFIED " + QuoteString(watched->second));
}

void CSession::Idle(const std::string& tag, CArgReader& args)
{
    if (!ArgsDone(tag, args)) return;
    Send("+ idling\r\n");
    // The timeout counts from the start of IDLE and is not reset by reported changes: with
    // idleTimeoutMs at 60000, the session ends 60 s after IDLE began if the client sends nothing.
    uint64_t started = platform::GetTickCount64();
    for (;;) {
        if (stop_) return;
        bool pending;
        {
            std::lock_guard<std::mutex> hold(changedLock_);
            // Only checks for pending marks under the lock, and drains them when any exist. Unlike
            // NOOP, the selected mailbox is compared with the store only when its own id was
            // marked.
            pending = !changed_.empty();
        }
        if (pending) {
            std::set<int64_t> changed = TakeChanged();
            if (selected_ && changed.count(selected_->id)) ReportChanges(true);
            ReportWatched(changed);
        }
        // Waits up to 100 ms for input, so change marks and stop_ are checked about ten times a
        // second.
        if (!connection_->WaitReadable(100)) {
            if (platform::GetTickCount64() - started > config_.idleTimeoutMs) {
                Untagged("BYE Autologout; idle for too long");
                stop_ = true;
                return;
            }
            continue;
        }
        std::string line;
        if (connection_->ReadLine(line, config_.maxLine, config_.idleTimeoutMs) != S_OK) {
            stop_ = true;
            return;
        }
        if (config_.trace) config_.trace("C: " + line);
        // Any client line ends IDLE: DONE in any case gets OK, anything else a BAD, and in both
        // cases control returns to Run.
        if (Upper(line) == "DONE") return Ok(tag, "IDLE terminated");
        return Bad(tag, "Expected DONE");
    }
}

}  // namespace tsrx::refserver
