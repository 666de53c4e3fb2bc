#pragma once
// The process-wide diagnostics log "tsrxp.log" in the temporary folder. The
// category mask and size limit come from the registry key below; a call
// whose category is off returns before formatting anything.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/ErrorText.h"
#include "core/HResult.h"

namespace tsrx {

constexpr const char* kConnectorRegistryKey = "Software\\Merrow Software\\Tessaro Pro Connector";

enum LogCategory : uint32_t {
    LOG_CACHE = 0x2,
    LOG_PROVIDER = 0x4,
    LOG_PROPERTIES = 0x8,
    LOG_EXTENSION = 0x10,
    LOG_PROTOCOL = 0x20,
    LOG_CONVERTER = 0x40,
    LOG_TABLE = 0x80,
    LOG_REFCOUNT = 0x100,
    LOG_STDERR = 0x10000000,
};

constexpr uint32_t kDefaultMaximumLogFileSize = 10240000;
constexpr size_t kMaxLogLine = 511;

namespace logdetail {
extern std::atomic<uint32_t> g_mask;
extern std::atomic<bool> g_started;
void Start();
}  // namespace logdetail

// Reads the settings once and installs the fault handler; later calls do
// nothing. Every logging entry point calls it on first use.
inline void StartLog()
{
    if (!logdetail::g_started.load(std::memory_order_acquire)) logdetail::Start();
}

inline uint32_t LogMask()
{
    StartLog();
    return logdetail::g_mask.load(std::memory_order_relaxed);
}

inline bool LogEnabled(uint32_t category) { return (LogMask() & category) != 0; }

// Writes one line whatever the mask; callers test the category first
// (TSRX_LOG does).
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogFailure(HRESULT hr, bool assertion, const char* file, int line, const char* text);
void LogAssertion(const char* file, int line, const char* text);
void ClearLog();

// Re-reads the registry settings and forgets the open file; for tests and
// for `tsrx` after it changes the settings.
void ReloadLogSettings();
std::string LogFilePath();
std::string CrashDumpPath();
// Closes the log file; the next line opens it again.
void CloseLog();

// The formatted line as it goes to the file: prefix, message cut to fit in
// 511 bytes, exactly one CR LF. Exposed for tests.
std::string FormatLogLine(const std::string& prefix, const std::string& message);

}  // namespace tsrx

#define TSRX_LOG(category, ...)                                                                    \
    do {                                                                                           \
        if (::tsrx::LogEnabled(category)) ::tsrx::Log(__VA_ARGS__);                                \
    } while (0)

// The failure path logs by construction: every layer above core/ tests
// results with TSRX_FAILED and makes failures with TSRX_FAIL, never with
// FAILED or Fail, so that each failure leaves a line with its source
// position whenever the log mask is non-zero.
//
// Tests a result; a failure is logged with the source position when logging
// is on. Use as `if (TSRX_FAILED(hr)) return hr;`.
#define TSRX_FAILED(hr) ::tsrx::CheckFailed((hr), __FILE__, __LINE__, nullptr)
// Makes a failure: sets the error text, logs it with the source position
// when logging is on, and returns hr. Use as
// `return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such row");`.
#define TSRX_FAIL(hr, text) ::tsrx::FailHere((hr), (text), __FILE__, __LINE__)
#define TSRX_ASSERT(condition)                                                                     \
    do {                                                                                           \
        if (!(condition) && ::tsrx::LogMask())                                                     \
            ::tsrx::LogAssertion(__FILE__, __LINE__, #condition);                                  \
    } while (0)

namespace tsrx {
// A result with the position of the call that passed it, so that a function
// taking one logs its caller's position without a macro. The builtins, not
// std::source_location, because the fuzzing compiler's library lacks it.
struct ResultAt {
    ResultAt(HRESULT hr, const char* atFile = __builtin_FILE(), int atLine = __builtin_LINE())
        : code(hr), file(atFile), line(atLine)
    {
    }
    HRESULT code;
    const char* file;
    int line;
};

inline bool CheckFailed(HRESULT hr, const char* file, int line, const char* text)
{
    if (!FAILED(hr)) return false;
    // Without a text of its own the line carries the failure's error text.
    if (LogMask()) LogFailure(hr, false, file, line, text ? text : ErrorText().c_str());
    return true;
}
inline HRESULT FailHere(HRESULT hr, std::string text, const char* file, int line)
{
    Fail(hr, std::move(text));
    if (FAILED(hr) && LogMask()) LogFailure(hr, false, file, line, ErrorText().c_str());
    return hr;
}
}  // namespace tsrx
