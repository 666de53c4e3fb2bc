/*
 * Holds the subcommands that CommandRegistrar objects add during static initialization, and gives
 * them shared helpers for error output, --help detection and the two-way convert verbs.
 */
#include "tools/tsrx/Command.h"

#include <cstdio>

namespace tsrx::tool {

namespace {
// A function-local static is built on its first call, so registrars in other files can run before
// this file's statics are set up.
std::vector<Command>& Registry()
{
    static std::vector<Command> commands;
    return commands;
}
}  // namespace

CommandRegistrar::CommandRegistrar(const Command& command) { Registry().push_back(command); }

const std::vector<Command>& Commands() { return Registry(); }

int Failure(const std::string& text)
{
    std::fprintf(stderr, "tsrx: %s\n", text.c_str());
    return kExitFailure;
}

int UsageError(const Command& command, const std::string& text)
{
    std::fprintf(stderr, "tsrx %s: %s\n\n%s", command.name, text.c_str(), command.usage);
    return kExitUsage;
}

bool WantsHelp(const Args& args)
{
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h") return true;
    return false;
}

bool FileAndJson(const Args& args, bool& json)
{
    json = args.size() == 3 && args[2] == "--json";
    return args.size() == 2 || json;
}

// An IN verb goes through FileAndJson, so {"ical2mapi","a.ics","-x"} is a usage error naming -x.
// An OUT verb needs exactly one file. A lone or unknown verb gets the expected text.
int RunConvertPair(const Command& convert, const Args& args,
                   std::initializer_list<ConvertPair> pairs, const std::string& expected)
{
    for (const ConvertPair& pair : pairs) {
        if (args.size() >= 2 && args[0] == pair.in) {
            bool json = false;
            if (!FileAndJson(args, json)) return UsageError(convert, "unexpected " + args.back());
            return pair.read(args[1], json);
        }
        if (args.size() == 2 && args[0] == pair.out) return pair.write(args[1]);
    }
    return UsageError(convert, expected);
}

}  // namespace tsrx::tool
