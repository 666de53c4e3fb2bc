#pragma once
// Runs one of the project's programs from the build tree and captures what
// it prints, for end-to-end tests of the command-line tools.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tsrx::test {

struct ProgramResult {
    int exitCode = -1;
    std::string output;  // stdout followed by stderr
};

inline std::string BuildPath(const std::string& relative)
{
    return std::string(TSRX_BINARY_DIR) + "/" + relative;
}

inline std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// program: path relative to the build folder; args are quoted for the shell.
inline ProgramResult RunProgram(const std::string& program, std::initializer_list<std::string> args,
                                const std::string& input = "")
{
    std::string command = ShellQuote(BuildPath(program));
    for (const std::string& arg : args)
        command += " " + ShellQuote(arg);
    command += input.empty() ? " </dev/null 2>&1"
                             : " <<'TSRX_INPUT_END' 2>&1\n" + input + "\nTSRX_INPUT_END";
    ProgramResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tsrx::test
