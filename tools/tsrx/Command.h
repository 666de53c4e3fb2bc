#pragma once
// Subcommands of tsrx register themselves, one file each.
#include <initializer_list>
#include <string>
#include <vector>

namespace tsrx::tool {

using Args = std::vector<std::string>;

struct Command {
    const char* name;
    const char* summary;
    const char* usage;  // full help text, shown by `tsrx NAME --help`
    int (*run)(const Args& args);
};

// Exit codes shared by every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

class CommandRegistrar {
public:
    explicit CommandRegistrar(const Command& command);
};

const std::vector<Command>& Commands();

// Prints "tsrx: TEXT" on stderr and returns kExitFailure.
int Failure(const std::string& text);
// Prints the usage error and the command's usage on stderr; kExitUsage.
int UsageError(const Command& command, const std::string& text);
bool WantsHelp(const Args& args);
// "VERB FILE [--json]": true when args have that shape, with json set when
// it was asked for.
bool FileAndJson(const Args& args, bool& json);

// A conversion and its way back: "IN FILE [--json]" reads a file into MAPI
// items, "OUT FILE.json" builds them again from that JSON and writes them.
struct ConvertPair {
    const char* in;
    const char* out;
    int (*read)(const std::string& path, bool json);
    int (*write)(const std::string& path);
};
// Runs the verb args name among the pairs; a usage error listing expected
// for any other shape.
int RunConvertPair(const Command& convert, const Args& args,
                   std::initializer_list<ConvertPair> pairs, const std::string& expected);

}  // namespace tsrx::tool
