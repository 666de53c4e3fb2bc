/*
 * Runs a shell command and keeps up to maxBytes of its standard output; a failed start or wait, a
 * signal, or a non-zero exit gives E_FAIL naming the command.
 */
#include "platform/CommandOutput.h"

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>

#include "core/ErrorText.h"

namespace tsrx::platform {

HRESULT RunCommandOutput(const std::string& command, std::string& output, size_t maxBytes)
{
    output.clear();
    if (command.empty()) return Fail(E_INVALIDARG, "no command given");
    // The exec redirection gives the command /dev/null as input instead of the caller's standard
    // input.
    FILE* pipe = ::popen(("exec </dev/null; " + command).c_str(), "r");
    if (!pipe) return Fail(E_FAIL, "cannot start command: " + command);
    char buffer[4096];
    size_t got;
    // Reading goes on past maxBytes, so the command never blocks on a full pipe and pclose can
    // reap it.
    while ((got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (output.size() < maxBytes)
            output.append(buffer, std::min(got, maxBytes - output.size()));
    int status = ::pclose(pipe);
    if (status == -1) return Fail(E_FAIL, "cannot wait for command: " + command);
    if (!WIFEXITED(status)) return Fail(E_FAIL, "command was killed: " + command);
    if (WEXITSTATUS(status) != 0)
        return Fail(E_FAIL, "command failed with exit status " +
                                std::to_string(WEXITSTATUS(status)) + ": " + command);
    return S_OK;
}

}  // namespace tsrx::platform
