// Web files: small published files of an account, such as its free/busy
// times. Any account may read them; only the owner writes them.
#include <ctime>

#include "core/DateText.h"
#include "core/ErrorText.h"
#include "refserver/lib/Session.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

// 4 << 20 is 4194304 bytes; PutWebFile refuses only data larger than this, so exactly 4 MiB is
// stored.
constexpr size_t kMaxWebFile = 4u << 20;

// A valid name is one path component: no slash or backslash, no control character or DEL, at most
// 255 bytes.
bool ValidWebFileName(const std::string& name)
{
    // A leading '.' shuts out "." and ".."; a leading '~' is kept for the ~owner/ prefix, so a
    // stored name never reads as another account's path.
    if (name.empty() || name.size() > 255 || name[0] == '.' || name[0] == '~') return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
    return true;
}

// One's own file, named "name" or "~account/name"; false for another's.
bool OwnFileName(const std::string& accountName, std::string& name)
{
    // For account "ann", "~ANN/plan" becomes "plan" and returns true, "~bob/plan" stays and
    // returns false, and "plan" returns true unchanged; the prefix match ignores case. An empty
    // result also returns true and is then refused by ValidWebFileName.
    const std::string own = "~" + accountName + "/";
    if (LowerAscii(name.substr(0, own.size())) == LowerAscii(own)) name.erase(0, own.size());
    return name.empty() || name[0] != '~';
}

}  // namespace

std::optional<Account> CSession::AccountByNameOrAddress(const std::string& text)
{
    const std::string domain = "@" + LowerAscii(config_.localDomain);
    std::string lower = LowerAscii(text);
    if (lower.size() > domain.size() &&
        lower.compare(lower.size() - domain.size(), domain.size(), domain) == 0)
        return store_.FindAccount(text.substr(0, text.size() - domain.size()));
    if (text.find('@') != std::string::npos) return std::nullopt;
    return store_.FindAccount(text);
}

void CSession::GetWebFile(const std::string& tag, CArgReader& args)
{
    std::string path;
    if (!args.AString(path)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    // "~owner/name", the owner by account name or address; or one's own "name".
    std::optional<Account> owner = account_;
    std::string name = path;
    if (!path.empty() && path[0] == '~') {
        size_t slash = path.find('/');
        if (slash == std::string::npos) return Bad(tag, "Expected ~owner/name");
        // An unknown owner leaves owner empty and falls through to the same NONEXISTENT answer as
        // a missing file.
        owner = AccountByNameOrAddress(path.substr(1, slash - 1));
        name = path.substr(slash + 1);
    }
    if (!ValidWebFileName(name)) return Bad(tag, "Invalid web file name");
    std::optional<WebFile> file = owner ? store_.FindWebFile(owner->id, name) : std::nullopt;
    if (!file) return No(tag, "[NONEXISTENT] No such web file");
    // The path is echoed as the client sent it, and the data goes out as a literal with its byte
    // count so any bytes can pass.
    Untagged("WEBFILEDATA " + QuoteString(path) + " \"" +
             FormatImapDate(ClampDate(file->modified), true, 0) + "\" {" +
             std::to_string(file->data.size()) + "}\r\n" + file->data);
    Ok(tag, "GETWEBFILE completed");
}

void CSession::PutWebFile(const std::string& tag, CArgReader& args)
{
    std::string name, data;
    if (!args.AString(name) || !args.Space() || !args.AString(data)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    // Ownership is checked before the name, so "~bob/x" answers NOPERM rather than a bad name.
    if (!OwnFileName(account_->name, name))
        return No(tag, "[NOPERM] Only the owner stores web files");
    if (!ValidWebFileName(name)) return Bad(tag, "Invalid web file name");
    if (data.size() > kMaxWebFile) return No(tag, "[TOOBIG] Web files hold at most 4 MiB");
    if (FAILED(store_.PutWebFile(account_->id, name, data))) return No(tag, ErrorText());
    Ok(tag, "PUTWEBFILE completed");
}

void CSession::DeleteWebFile(const std::string& tag, CArgReader& args)
{
    std::string name;
    if (!args.AString(name)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    if (!OwnFileName(account_->name, name))
        return No(tag, "[NOPERM] Only the owner deletes web files");
    if (!ValidWebFileName(name)) return Bad(tag, "Invalid web file name");
    HRESULT hr = store_.DeleteWebFile(account_->id, name);
    if (FAILED(hr)) return No(tag, ErrorText());
    // The store reports S_FALSE when there was no such file to delete; only that case gets
    // NONEXISTENT.
    if (hr == S_FALSE) return No(tag, "[NONEXISTENT] No such web file");
    Ok(tag, "DELETEWEBFILE completed");
}

}  // namespace tsrx::refserver
