// Commands behind the client's own menu entries: calling a number through
// the server's telephony, and storing messages encrypted to a certificate.
#include <algorithm>
#include <cctype>

#include "core/Base64.h"
#include "core/ErrorText.h"
#include "refserver/lib/Directory.h"
#include "refserver/lib/Envelope.h"
#include "refserver/lib/Session.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

// Upper bound on the certificate argument, checked on the text as sent, before any Base64
// decoding.
constexpr size_t kMaxCertificateText = 256 * 1024;

// Accepts 1 to 40 characters drawn from the digits and "+-() .*#", with at least one digit: "+1
// (555) 0100*2#" passes, "()" fails for lack of a digit and "12a" for the letter.
bool ValidNumber(const std::string& number)
{
    if (number.empty() || number.size() > 40) return false;
    bool digit = false;
    for (char c : number) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            digit = true;
        else if (std::string("+-() .*#").find(c) == std::string::npos)
            return false;
    }
    return digit;
}

}  // namespace

void CSession::MakeCall(const std::string& tag, CArgReader& args)
{
    std::string number;
    if (!args.AString(number)) return Bad(tag, args.Error());
    if (!ArgsDone(tag, args)) return;
    if (!ValidNumber(number)) return Bad(tag, "Not a telephone number");
    // The server has no exchange behind it: the call goes through the steps
    // a real one reports, first to the caller's own telephone when the
    // directory knows it.
    std::string own;
    // Scans the whole directory for the entry "uid=" plus the account name, so it relies on
    // account_ being set; a later match overwrites an earlier telephone number.
    for (const DirectoryEntry& entry : BuildDirectory(store_, config_.localDomain))
        if (entry.entry == "uid=" + account_->name)
            if (const std::string* phone = entry.Find("telephoneNumber")) own = *phone;
    // Nothing is dialled; only untagged progress lines go out, and the line for the caller's own
    // telephone is left out when the directory has no number.
    if (!own.empty()) Untagged("MAKECALL Calling your telephone " + own);
    Untagged("MAKECALL Dialling " + number);
    Untagged("MAKECALL Ringing");
    Untagged("MAKECALL Connected");
    Ok(tag, "MAKECALL completed");
}

void CSession::CopyEncrypted(const std::string& tag, const std::string& certificateText,
                             const std::vector<size_t>& indexes, const Mailbox& target)
{
    if (certificateText.size() > kMaxCertificateText) return Bad(tag, "Certificate too large");
    // Text containing "-----BEGIN" is taken as PEM and passed on as is; anything else is
    // Base64-decoded first.
    std::string certificate = certificateText.find("-----BEGIN") != std::string::npos
                                  ? certificateText
                                  : Base64Decode(certificateText);
    std::string sourceUids, targetUids;
    // Each index points into knownUids_. A message that has gone or whose body cannot be read is
    // skipped. An enveloping or append failure ends the command with NO, and copies already
    // appended stay in the target.
    for (size_t index : indexes) {
        std::optional<MessageInfo> m = store_.FindMessage(selected_->id, knownUids_[index]);
        std::string body, enveloped;
        if (!m || FAILED(store_.MessageBody(m->id, body))) continue;
        if (FAILED(EnvelopeMessage(body, certificate, enveloped)))
            return No(tag, "[CANNOT] " + ErrorText());
        uint32_t uid = 0;
        if (FAILED(store_.AppendMessage(target, enveloped, m->flags, m->internalDate, {}, 0, uid)))
            return No(tag, ErrorText());
        // Source and target UIDs are appended in step, so the Nth UID of each list pairs up in
        // COPYUID.
        sourceUids += (sourceUids.empty() ? "" : ",") + std::to_string(m->uid);
        targetUids += (targetUids.empty() ? "" : ",") + std::to_string(uid);
    }
    // When nothing was copied there are no UIDs to report, so COPYUID is left out.
    if (sourceUids.empty()) return Ok(tag, "COPY completed");
    Ok(tag, "[COPYUID " + std::to_string(target.uidValidity) + " " + sourceUids + " " + targetUids +
                "] COPY completed");
}

}  // namespace tsrx::refserver
