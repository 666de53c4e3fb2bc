#pragma once
// Address lists of header fields ("To", "From", ...), split into display
// names and addresses.
#include <string>
#include <string_view>
#include <vector>

namespace tsrx::mmconv {

struct MailAddress {
    std::string name;  // decoded, UTF-8; the address when the field had none
    std::string address;
};

// Splits at commas and semicolons outside quotes, comments and angle
// brackets; an entry without an address is left out, as are group names.
std::vector<MailAddress> ParseAddressList(std::string_view value);
// MAPI's search key of an SMTP address: "SMTP:" and the upper-cased address, NUL-terminated.
std::string SmtpSearchKey(std::string_view address);

}  // namespace tsrx::mmconv
