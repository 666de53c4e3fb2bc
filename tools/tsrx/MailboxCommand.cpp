// tsrx mailbox encode|decode: mailbox names in IMAP's modified UTF-7.
#include <cstdio>

#include "core/MailboxName.h"
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

namespace {

// Converts one mailbox name between UTF-8 and IMAP's modified UTF-7, in the direction the first
// argument names, and prints the result on one line.
int RunMailbox(const Args& args);

const Command kMailbox{"mailbox", "encode or decode mailbox names (modified UTF-7)",
                       "Usage: tsrx mailbox encode NAME\n"
                       "       tsrx mailbox decode NAME\n\n"
                       "encode: a UTF-8 name as the server sees it (Entw\xC3\xBCrfe -> "
                       "Entw&APw-rfe).\n"
                       "decode: a server name as UTF-8; a malformed name exits 1.\n",
                       RunMailbox};
const CommandRegistrar kRegistrar(kMailbox);

int RunMailbox(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kMailbox.usage, stdout);
        return kExitOk;
    }
    // Exactly a direction and one name; a name containing spaces must arrive as a single argument.
    if (args.size() != 2 || (args[0] != "encode" && args[0] != "decode"))
        return UsageError(kMailbox, "expected 'encode NAME' or 'decode NAME'");
    std::string out;
    if (args[0] == "encode") {
        // Encoding reports no failure; only decoding can reject its input, which exits through
        // Failure.
        MailboxNameEncode(args[1], out);
    } else if (!MailboxNameDecode(args[1], out)) {
        return Failure("malformed mailbox name \"" + args[1] + "\"");
    }
    std::printf("%s\n", out.c_str());
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
