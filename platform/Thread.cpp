/*
 * Provides Windows-style thread and process ids, tick counts and sleep, built on Linux calls and
 * std::chrono.
 */
#include "platform/Thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tsrx::platform {

uint32_t GetCurrentThreadId()
{
    // The kernel thread id is fetched once per thread and cached in thread-local storage.
    thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint64_t GetTickCount64()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Truncating to 32 bits makes the count wrap around.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace tsrx::platform
