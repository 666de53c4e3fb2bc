#pragma once
// Fatal signals stand in for unhandled exceptions: the handler appends the
// fault lines to the log, writes a text backtrace as the dump, then lets the
// signal take its course through whatever handler was there before.
//
// The handler runs in a process that may be broken in any way (a heap in
// pieces, a lock held for ever, no stack left), so it only calls functions
// that are safe in a signal handler: everything it writes is composed at
// installation or by hand into fixed buffers, written with write(2), and it
// runs on an alternate stack.
#include <cstdint>
#include <string>

namespace tsrx::platform {

struct CrashReport {
    // The log that receives the fault lines; empty: none.
    std::string logPath;
    // A log larger than this starts again from nothing (0: no limit).
    uint64_t logLimit = 0;
    // The fault lines are copied to standard error too.
    bool toStderr = false;
    // The backtrace file; empty: none.
    std::string dumpPath;
    // Named in the fault line.
    std::string executable;
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT once
// per process and an alternate signal stack for the calling thread; later
// calls replace the report's settings.
void InstallFaultHandler(const CrashReport& report);

// Gives the calling thread an alternate signal stack (kept until the thread
// ends), so that a stack overflow on it still leaves a report.
void EnsureAlternateSignalStack();

// Writes the calling thread's backtrace to path; for tests and the handler.
bool WriteBacktraceFile(const char* path, int signal, const void* address);

}  // namespace tsrx::platform
