// tsrx charset decode and encode: bytes in a named charset to UTF-8 and
// back.
#include <cstdio>

#include "core/Charset.h"
#include "core/STUTF8.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/ReadInput.h"

namespace tsrx::tool {

namespace {

// Registers "charset", which converts all of standard input between the named charset and UTF-8
// with ToUtf8 or FromUtf8 and writes the result to standard output. The name is checked with
// CharsetConverts before any input is read. Only encode reports lost characters, on standard error
// after the output is flushed.
int RunCharset(const Args& args);

const Command kCharset{"charset", "convert text between a named charset and UTF-8",
                       "Usage: tsrx charset decode --charset NAME < FILE\n"
                       "       tsrx charset encode --charset NAME < FILE\n\n"
                       "decode reads bytes in charset NAME (any spelling met in mail:\n"
                       "iso-8859-1, Shift_JIS, x-gbk, UTF-16, ...) from standard input and\n"
                       "writes them as UTF-8; bytes without a mapping become question marks.\n"
                       "encode reads UTF-8 and writes it in charset NAME; a character the\n"
                       "charset cannot hold becomes a question mark, and a note on standard\n"
                       "error says so.\n",
                       RunCharset};
const CommandRegistrar kRegistrar(kCharset);

int RunCharset(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kCharset.usage, stdout);
        return kExitOk;
    }
    // The arguments are positional: exactly subcommand, --charset, NAME, so "--charset NAME
    // decode" is a usage error.
    if (args.size() != 3 || (args[0] != "decode" && args[0] != "encode") || args[1] != "--charset")
        return UsageError(kCharset, "expected 'decode --charset NAME' or 'encode --charset NAME'");
    if (!CharsetConverts(args[2])) return Failure("unknown charset \"" + args[2] + "\"");
    std::string out;
    // whole starts true, and decode ignores ToUtf8's result, so decode never prints the note.
    bool whole = true;
    if (args[0] == "decode")
        ToUtf8(ReadStandardInput(), args[2], out);
    else
        whole = FromUtf8(ReadStandardInput(), args[2], out);
    // fwrite with an explicit size keeps zero bytes, which encoded output such as UTF-16 can
    // contain.
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushing first makes the note follow the converted text when both streams reach one
    // terminal.
    std::fflush(stdout);
    if (!whole)
        std::fprintf(stderr, "tsrx: some characters are not in %s and became question marks\n",
                     args[2].c_str());
    // Replaced characters still give a successful exit.
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
