#pragma once
// Mailbox names in the modified UTF-7 of IMAP (RFC 3501).
#include <string>
#include <string_view>

namespace tsrx {

// UTF-8 to modified UTF-7; true when the name changed (any character was
// encoded or an ampersand escaped). A name
// that is not valid UTF-8 becomes "-BAD-" and the whole input in upper-case
// hex, so that it can still be told apart and never fails.
bool MailboxNameEncode(std::string_view utf8, std::string& out);
std::string MailboxNameEncode(std::string_view utf8);

// Modified UTF-7 to UTF-8. False on a malformed name (bad base64, a lone
// surrogate, an unterminated shift); the input is then copied unchanged.
bool MailboxNameDecode(std::string_view name, std::string& utf8);

}  // namespace tsrx
