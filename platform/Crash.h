#pragma once
// Fatal signals stand in for unhandled exceptions: an installed filter runs
// first, then a text backtrace is written, then the signal takes its course
// through whatever handler was there before.
#include <string>

namespace tsrx::platform {

// signal: the signal number; address: the faulting address, if any.
using FaultFilter = void (*)(int signal, const void* address);

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT once
// per process; later calls only replace the filter and the dump path.
void InstallFaultHandler(FaultFilter filter, const std::string& dumpPath);

// Writes the calling thread's backtrace to path; for tests and the handler.
bool WriteBacktraceFile(const std::string& path, int signal, const void* address);

}  // namespace tsrx::platform
