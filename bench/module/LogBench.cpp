// The cost of a logging call whose category is off (must be next to
// nothing) against one that writes a line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "mapi/Log.h"
#include "platform/Registry.h"

using namespace tsrx;

namespace {

// The scratch directory is created once per process by mkdtemp. TMPDIR and XDG_CONFIG_HOME are
// pointed at it before the logging mask is written to the registry key. ReloadLogSettings then
// applies the mask, which must happen before the first logging call.
void UseScratchHome(uint32_t mask)
{
    static std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tsrx-bench-XXXXXX").string();
        return std::string(::mkdtemp(pattern.data()));
    }();
    ::setenv("TMPDIR", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    platform::CRegistry(platform::RegRoot::CurrentUser)
        .SetValue(kConnectorRegistryKey, "Logging", platform::RegValue::Dword(mask));
    ReloadLogSettings();
}

void BM_LogCategoryOff(benchmark::State& state)
{
    // The mask enables only LOG_CACHE, so the LOG_PROTOCOL call in the loop measures a category
    // that is off.
    UseScratchHome(LOG_CACHE);
    int value = 0;
    for (auto _ : state) {
        TSRX_LOG(LOG_PROTOCOL, "<<<<<< %s %d", "a1 UID FETCH 1:* (FLAGS)", ++value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_LogCategoryOff);

void BM_LogCategoryOn(benchmark::State& state)
{
    // The mask enables LOG_PROTOCOL, so every call in the loop writes a line.
    UseScratchHome(LOG_PROTOCOL);
    int value = 0;
    for (auto _ : state) {
        TSRX_LOG(LOG_PROTOCOL, "<<<<<< %s %d", "a1 UID FETCH 1:* (FLAGS)", ++value);
        benchmark::DoNotOptimize(value);
    }
    // The log is cleared after the written lines have been measured.
    ClearLog();
}
BENCHMARK(BM_LogCategoryOn);

}  // namespace
