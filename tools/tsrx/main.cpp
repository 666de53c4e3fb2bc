// tsrx: drives the connector as a mail client would, and shows its insides.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mapi/Log.h"
#include "mapi/Version.h"
#include "mapi/entry/ModuleEntry.h"
#include "platform/UserInterface.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/TerminalInterface.h"

using namespace tsrx;
using namespace tsrx::tool;

namespace {

// Sorting by strcmp keeps the listing independent of the order in which commands registered.
void PrintHelp()
{
    std::printf("Usage: tsrx [--version] [--help] COMMAND [ARGS...]\n\n"
                "A command-line mail client over the Tessaro Pro connector.\n\nCommands:\n");
    std::vector<Command> commands = Commands();
    std::sort(commands.begin(), commands.end(),
              [](const Command& a, const Command& b) { return std::strcmp(a.name, b.name) < 0; });
    for (const Command& command : commands)
        std::printf("  %-10s %s\n", command.name, command.summary);
    std::printf("\nRun 'tsrx COMMAND --help' for the command's options.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    // argv[0], the program name, is dropped.
    Args args(argv + 1, argv + argc);
    if (args.empty()) {
        PrintHelp();
        // A bare invocation prints help but exits with the usage code.
        return kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintHelp();
        return kExitOk;
    }
    if (args[0] == "--version") {
        std::printf("%s\n", ConnectorVersionString().c_str());
        return kExitOk;
    }
    // The first word is compared exactly with each registered command name.
    for (const Command& command : Commands()) {
        if (args[0] != command.name) continue;
        Args rest(args.begin() + 1, args.end());
        // Help is answered before the connector starts, so no logon or module start happens for
        // it.
        if (WantsHelp(rest)) {
            std::fputs(command.usage, stdout);
            return kExitOk;
        }
        // Questions and prompts go to the terminal while the command runs. The pointer is cleared
        // before terminal goes out of scope.
        CTerminalInterface terminal;
        platform::SetUserInterface(&terminal);
        // module is declared after terminal, so it is destroyed first.
        CModuleGuard module;
        // The command does not run when the connector module failed to start.
        if (TSRX_FAILED(module.Result())) return Failure("the connector did not start");
        int code = command.run(rest);
        platform::SetUserInterface(nullptr);
        return code;
    }
    std::fprintf(stderr, "tsrx: unknown command '%s'; see 'tsrx --help'\n", args[0].c_str());
    return kExitUsage;
}
