#include "tools/tsrx/Command.h"

#include <cstdio>

namespace tsrx::tool {

namespace {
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

}  // namespace tsrx::tool
