// tsrx charset decode: bytes in a named charset to UTF-8.
#include <cstdio>

#include "core/Charset.h"
#include "core/STUTF8.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/ReadInput.h"

namespace tsrx::tool {

namespace {

int RunCharset(const Args& args);

const Command kCharset{"charset", "convert text from a named charset to UTF-8",
                       "Usage: tsrx charset decode --charset NAME < FILE\n\n"
                       "Reads bytes in charset NAME (any spelling met in mail: iso-8859-1,\n"
                       "Shift_JIS, x-gbk, ...) from standard input and writes them as UTF-8.\n"
                       "Bytes without a mapping become question marks.\n",
                       RunCharset};
const CommandRegistrar kRegistrar(kCharset);

int RunCharset(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kCharset.usage, stdout);
        return kExitOk;
    }
    if (args.size() != 3 || args[0] != "decode" || args[1] != "--charset")
        return UsageError(kCharset, "expected 'decode --charset NAME'");
    if (!CanonicalCharset(args[2])) return Failure("unknown charset \"" + args[2] + "\"");
    const std::string utf8 = ToUtf8(ReadStandardInput(), args[2]);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
