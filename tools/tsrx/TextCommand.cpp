// tsrx text read: checks a value in the connector's text format.
#include <cstdio>

#include "core/STObject.h"
#include "core/STString.h"
#include "core/STTextReader.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/ReadInput.h"

namespace tsrx::tool {

namespace {

// Declared first so kText can name it.
int RunText(const Args& args);

// kText holds the name, summary, usage text and the function that runs the command.
const Command kText{"text", "read values in the connector's text format",
                    "Usage: tsrx text read < FILE\n\n"
                    "Reads one value (string, number, time stamp, data, array or dictionary)\n"
                    "from standard input and prints its readable form. When the text does not\n"
                    "read, prints the reader's error and exits 1.\n",
                    RunText};
// Built during static initialization, before main runs.
const CommandRegistrar kRegistrar(kText);

int RunText(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kText.usage, stdout);
        return kExitOk;
    }
    // Exactly one argument, "read", is accepted, and anything else is a usage error.
    if (args.size() != 1 || args[0] != "read") return UsageError(kText, "expected 'read'");
    const std::string input = ReadStandardInput();
    const STString* error = nullptr;
    // ReadObject reads the byte range from begin to end. STRef holds the result, and a null result
    // means the read failed, with error possibly set.
    STRef<STObject> value(ReadObject(input.data(), input.data() + input.size(), &error));
    // A generic message stands in when the reader left error null.
    if (!value) return Failure(error ? error->str() : "object read failed");
    const std::string text = value->readableText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputs("\n", stdout);
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
