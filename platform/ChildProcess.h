#pragma once
// A forked copy of the running process, for tests that stop a worker at an
// arbitrary point (as a crash or a kill would) and examine what it left.
#include <functional>

#include "core/HResult.h"

namespace tsrx::platform {

class CChildProcess {
public:
    CChildProcess() = default;
    // Kills and reaps a child that is still running.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Runs body in the copy; its result is the copy's exit code. The copy ends
    // without running the parent's exit handlers.
    HRESULT Start(const std::function<int()>& body);
    bool Running() const { return pid_ > 0; }
    // Ends the copy at once, as a crash would.
    void Kill();
    // exitCode is -1 when the copy was killed.
    HRESULT Wait(int& exitCode);

private:
    int pid_ = -1;
};

}  // namespace tsrx::platform
