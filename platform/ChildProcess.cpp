/*
 * Wraps fork, SIGKILL and waitpid around a single child pid: Start forks and records it, Kill
 * signals it, and Wait reaps the child and resets the pid so the object can start another.
 */
#include "platform/ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"

namespace tsrx::platform {

CChildProcess::~CChildProcess()
{
    if (pid_ > 0) {
        Kill();
        int ignored = 0;
        Wait(ignored);
    }
}

HRESULT CChildProcess::Start(const std::function<int()>& body)
{
    if (pid_ > 0) return E_UNEXPECTED;
    pid_t pid = ::fork();
    if (pid < 0) return ErrnoResult("cannot start a child process");
    if (pid == 0) ::_exit(body());
    pid_ = pid;
    return S_OK;
}

void CChildProcess::Kill()
{
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

HRESULT CChildProcess::Wait(int& exitCode)
{
    exitCode = -1;
    if (pid_ <= 0) return E_UNEXPECTED;
    int status = 0;
    // A wait interrupted by a signal is retried; any other error leaves pid_ set.
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return ErrnoResult("cannot wait for the child process");
    }
    pid_ = -1;
    if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
    return S_OK;
}

}  // namespace tsrx::platform
