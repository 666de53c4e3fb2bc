#pragma once
// Runs a small node script over files, for the npm packages that the
// conversion is compared with (installed by scripts/npm-peers).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace tsrx::test {

inline std::string NodePeersDir()
{
    return std::string(TSRX_SOURCE_DIR) + "/build/npm-peers/node_modules";
}

// Empty when the package can be used, else why not.
inline std::string NodePeerMissing(const std::string& package)
{
    if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
    if (!std::filesystem::exists(NodePeersDir() + "/" + package + "/package.json"))
        return package + " is not installed; scripts/npm-peers installs it";
    return {};
}

// The script sees the input files as process.argv[2..] and writes, for each
// input X, the file X + ".out". Returns the outputs, or nothing when node failed.
inline std::vector<std::string> RunNodeOverFiles(const std::string& script,
                                                 const std::vector<std::string>& inputs,
                                                 std::string& log)
{
    char pattern[] = "/tmp/tsrx-node-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir) return {};
    std::string command =
        "NODE_PATH=" + ShellQuote(NodePeersDir()) + " node -e " + ShellQuote(script);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string path = std::string(dir) + "/in" + std::to_string(i);
        std::ofstream(path, std::ios::binary) << inputs[i];
        command += " " + path;
    }
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        log.append(buffer, n);
    const int status = pipe ? ::pclose(pipe) : -1;
    std::vector<std::string> outputs;
    if (status == 0) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::ifstream in(std::string(dir) + "/in" + std::to_string(i) + ".out",
                             std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            outputs.push_back(text.str());
        }
    }
    std::filesystem::remove_all(dir);
    return outputs;
}

}  // namespace tsrx::test
