/*
 * Turns termination signals into a flag that TerminationRequested polls, and ignores SIGPIPE once
 * per process, so no work runs inside a handler.
 */
#include "platform/Signals.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace tsrx::platform {

namespace {
std::atomic<bool> g_terminate{false};
void OnTerminate(int) { g_terminate = true; }
}  // namespace

void IgnoreBrokenPipes()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void CatchTerminationSignals()
{
    // No SA_RESTART flag is set, so blocking calls cut short by these signals fail with EINTR.
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

bool TerminationRequested() { return g_terminate.load(); }

}  // namespace tsrx::platform
