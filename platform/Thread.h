#pragma once
// Thread and process identity, the millisecond tick count and sleeping.
#include <cstdint>

namespace tsrx::platform {

uint32_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();
// Milliseconds since an arbitrary start; wraps after 49.7 days like Windows.
uint32_t GetTickCount();
uint64_t GetTickCount64();
void Sleep(uint32_t milliseconds);

}  // namespace tsrx::platform
