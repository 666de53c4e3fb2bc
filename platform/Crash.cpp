#include "platform/Crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace tsrx::platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction g_previous[kSignalCount];
std::atomic<FaultFilter> g_filter{nullptr};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_handling{false};
// Fixed storage: the handler must not allocate.
char g_dumpPath[4096];

void WriteText(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

void OnFatalSignal(int signal, siginfo_t* info, void* context)
{
    const void* address = info ? info->si_addr : nullptr;
    // A fault inside the handler goes straight to the previous disposition.
    if (!g_handling.exchange(true)) {
        if (FaultFilter filter = g_filter.load()) filter(signal, address);
        if (g_dumpPath[0]) WriteBacktraceFile(g_dumpPath, signal, address);
    }
    size_t index = 0;
    while (index < kSignalCount && kSignals[index] != signal)
        ++index;
    if (index == kSignalCount) return;
    ::sigaction(signal, &g_previous[index], nullptr);
    const struct sigaction& previous = g_previous[index];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
               previous.sa_handler) {
        previous.sa_handler(signal);
    } else {
        // Delivered with the old disposition once this handler returns.
        ::raise(signal);
    }
}

}  // namespace

bool WriteBacktraceFile(const std::string& path, int signal, const void* address)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char line[160];
    std::snprintf(line, sizeof line, "Signal %d (%s) at %p, process %d\nBacktrace:\n", signal,
                  strsignal(signal), address, static_cast<int>(::getpid()));
    WriteText(fd, line);
    void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
    return true;
}

void InstallFaultHandler(FaultFilter filter, const std::string& dumpPath)
{
    g_filter.store(filter);
    std::snprintf(g_dumpPath, sizeof g_dumpPath, "%s", dumpPath.c_str());
    if (g_installed.exchange(true)) return;
    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void* frames[2];
    ::backtrace(frames, 2);
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &action, &g_previous[i]);
}

}  // namespace tsrx::platform
