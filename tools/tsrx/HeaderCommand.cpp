// tsrx header decode: RFC 2047 encoded words to UTF-8.
#include <cstdio>

#include "core/HeaderWords.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/ReadInput.h"

namespace tsrx::tool {

namespace {

int RunHeader(const Args& args);

const Command kHeader{"header", "decode the encoded words of a header value",
                      "Usage: tsrx header decode < FILE\n\n"
                      "Reads a header value from standard input, decodes its RFC 2047 encoded\n"
                      "words and writes it as UTF-8. The charset found goes to standard error\n"
                      "as \"charset: NAME\" (\"none\" for plain ASCII).\n",
                      RunHeader};
const CommandRegistrar kRegistrar(kHeader);

int RunHeader(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kHeader.usage, stdout);
        return kExitOk;
    }
    // Exactly one argument, the word decode, is accepted; no arguments or extra ones are a usage
    // error.
    if (args.size() != 1 || args[0] != "decode") return UsageError(kHeader, "expected 'decode'");
    std::string input = ReadStandardInput();
    // Removes every trailing CR and LF, so a CRLF or several newlines at the end of the input are
    // not decoded as part of the value.
    while (!input.empty() && (input.back() == '\n' || input.back() == '\r'))
        input.pop_back();
    const char* charset = nullptr;
    const std::string utf8 = DecodeHeaderToUtf8(input, &charset);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fputs("\n", stdout);
    // Flushing stdout first keeps the decoded text ahead of the charset line when both streams go
    // to the same terminal or file.
    std::fflush(stdout);
    // A null charset is reported as none.
    std::fprintf(stderr, "charset: %s\n", charset ? charset : "none");
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
