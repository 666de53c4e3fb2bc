/*
 * Keeps one process-wide diagnostics log in the temporary folder and installs a fault handler that
 * reports to it. The first entry point to run reads the category mask and size limit from the
 * connector registry key, and ReloadLogSettings reads them again. Each message is formatted, given
 * a date, time and process/thread prefix, cut to fit, and appended under one lock to the file and,
 * if the stderr bit is set, to stderr. Before the first message a header of OS, application and
 * library lines is written. Every path that touches the registry or the file keeps the caller's
 * error text.
 */
#include "mapi/Log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "mapi/Version.h"
#include "platform/Crash.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Thread.h"

namespace tsrx {

namespace logdetail {
// Category bits from the registry; zero means logging is off, and the LOG_STDERR bit also copies
// each line to stderr.
std::atomic<uint32_t> g_mask{0};
// Set only at the end of the once-body in Start, with release order, so a thread whose acquire
// load in StartLog sees true also sees the mask and paths.
std::atomic<bool> g_started{false};
}  // namespace logdetail

namespace {

using platform::CFile;

// Created on first use and never freed, so logging works during exit.
struct LogState {
    // Guards every other field; WriteLine, the reload and the path getters all run with it held.
    platform::CCriticalSection lock;
    // Zero turns the file off entirely, while stderr output still works; above zero it is the size
    // past which the file is emptied before the next line.
    uint32_t maximumSize = kDefaultMaximumLogFileSize;
    std::string path;
    std::string dumpPath;
    // Opened lazily by WriteLine, and closed after a failed write, by CloseLog and by
    // ReloadLogSettings; each close makes the next line reopen it.
    CFile file;
    // Never cleared, not even by a reload, so the header appears at most once per process.
    bool headerWritten = false;
};

LogState& State()
{
    // The function-local static is initialised thread-safely on first call, so concurrent first
    // loggers share one state.
    static LogState* state = new LogState;
    return *state;
}

// Guards only Start; ReloadLogSettings re-reads the settings without it.
std::once_flag g_startOnce;

// Logging never changes behaviour: the caller's error text survives the
// registry and file calls that logging makes.
class CKeepErrorText {
public:
    // The text is taken on construction and put back in the destructor, so it is restored on every
    // return path of the scope.
    CKeepErrorText() : text_(ErrorText()) {}
    ~CKeepErrorText() { SetErrorText(std::move(text_)); }
    CKeepErrorText(const CKeepErrorText&) = delete;
    CKeepErrorText& operator=(const CKeepErrorText&) = delete;

private:
    std::string text_;
};

// The locals start at 0 and the default size, and those values are stored if the reads leave them
// unchanged; the mask is published last, after the paths are set.
void ReadSettings(LogState& state)
{
    platform::CRegistry registry(platform::RegRoot::CurrentUser);
    uint32_t mask = 0, maximum = kDefaultMaximumLogFileSize;
    registry.ReadDword(kConnectorRegistryKey, "Logging", mask);
    registry.ReadDword(kConnectorRegistryKey, "MaximumLogFileSize", maximum);
    state.maximumSize = maximum;
    state.path = platform::JoinPath(platform::TempFolder(), "tsrxp.log");
    state.dumpPath = platform::JoinPath(platform::TempFolder(), "tsrxp.dmp");
    logdetail::g_mask.store(mask);
}

// Builds "date time [pid/tid]  " with the process id in upper-case hex and the thread id in
// lower-case hex; if localtime_r fails, date and time stay empty and the prefix starts with two
// spaces.
std::string Prefix()
{
    char date[64] = "", time[64] = "", ids[48];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
        // The locale's own short date, whatever its century rule.
        std::strftime(date, sizeof date, "%x", &local);
#pragma GCC diagnostic pop
        std::strftime(time, sizeof time, "%X", &local);
    }
    std::snprintf(ids, sizeof ids, "[%X/%x]  ", platform::GetCurrentProcessId(),
                  platform::GetCurrentThreadId());
    return std::string(date) + " " + time + " " + ids;
}

// Appends one finished line to the file and, when asked, to stderr. Called
// with the lock held.
void WriteLine(LogState& state, const std::string& line)
{
    // A zero limit skips the file but not the stderr copy below.
    if (state.maximumSize != 0) {
        // An open failure is ignored here; the next line tries again.
        if (!state.file.IsOpen())
            (void)state.file.OpenFile(state.path, CFile::Open::OpenOrCreate, true, 0600);
        uint64_t size = 0;
        if (state.file.IsOpen() && SUCCEEDED(state.file.Size(size))) {
            // The check comes before the write, so the file can grow to the limit plus one line;
            // for example, with a limit of 10240000 and a size of 10240100 the file is emptied and
            // the line goes to offset 0. If truncation fails, the line is still appended.
            if (size > state.maximumSize && SUCCEEDED(state.file.Truncate(0))) size = 0;
            // Writing at the current size appends. A failure closes the file so that the next line
            // reopens it.
            if (FAILED(state.file.WriteAt(size, line.data(), line.size()))) state.file.Close();
        }
    }
    // Independent of the file; the write result is discarded.
    if (logdetail::g_mask.load() & LOG_STDERR) (void)!::write(2, line.data(), line.size());
}

void WriteMessage(const std::string& message)
{
    CKeepErrorText keep;
    LogState& state = State();
    platform::CSyncGuard<platform::CCriticalSection> hold(state.lock);
    // The flag is set before the header lines, so a header that fails to write is not tried again.
    if (!state.headerWritten) {
        state.headerWritten = true;
        std::string os = platform::OperatingSystemText();
        WriteLine(state, FormatLogLine(Prefix(), "OS: " + (os.empty() ? "Unknown" : os)));
        WriteLine(state, FormatLogLine(Prefix(), "App: " + platform::ExecutablePath() +
                                                     ", version " + ModuleVersionText(true)));
        WriteLine(state,
                  FormatLogLine(Prefix(), "Dll: libtsrxp, version " + ModuleVersionText(true)));
    }
    WriteLine(state, FormatLogLine(Prefix(), message));
}

std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Formats into a 512-byte stack buffer first, using a copy of the list so the original stays
// usable; if the text does not fit, for example 600 characters, it formats again into a 601-byte
// vector. A formatting error gives an empty string.
std::string FormatV(const char* format, va_list args)
{
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) return {};
    if (static_cast<size_t>(needed) < sizeof small)
        return std::string(small, static_cast<size_t>(needed));
    std::vector<char> large(static_cast<size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    return std::string(large.data(), static_cast<size_t>(needed));
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf-style wrapper around FormatV for the fixed failure and assertion lines.
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

// Returns what follows the last '\\' or '/', for example "Log.cpp" from "src\\mapi/Log.cpp"; an
// empty path or one ending in a separator gives an empty name.
const char* BaseName(const char* file)
{
    const char* base = file;
    for (const char* p = file; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    return base;
}

// The fault lines go to the log only when logging is on; the dump always.
void InstallCrashReport(const LogState& state)
{
    platform::CrashReport report;
    const uint32_t mask = logdetail::g_mask.load();
    // The log path is filled in only when there is a mask and a non-zero size limit; otherwise it
    // keeps the value CrashReport starts with.
    if (mask && state.maximumSize) report.logPath = state.path;
    report.logLimit = state.maximumSize;
    report.toStderr = mask & LOG_STDERR;
    report.dumpPath = state.dumpPath;
    report.executable = platform::ExecutablePath();
    platform::InstallFaultHandler(report);
}

}  // namespace

// Runs the body once per process; a caller that races the first call waits in call_once until the
// settings are read and the handler is installed.
void logdetail::Start()
{
    std::call_once(g_startOnce, [] {
        CKeepErrorText keep;
        LogState& state = State();
        ReadSettings(state);
        InstallCrashReport(state);
        g_started.store(true, std::memory_order_release);
    });
}

std::string FormatLogLine(const std::string& prefix, const std::string& message)
{
    size_t end = message.size();
    while (end > 0 && (message[end - 1] == '\n' || message[end - 1] == '\r'))
        --end;
    std::string line = prefix;
    line.append(message, 0, end);
    const size_t room = kMaxLogLine - 2;
    if (line.size() > room) {
        size_t cut = room;
        // Do not leave half a UTF-8 sequence at the cut.
        while (cut > prefix.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line.resize(cut);
    }
    return line + "\r\n";
}

// Writes whatever the mask says; StartLog runs first so that the settings and fault handler exist
// before the first line.
void Log(const char* format, ...)
{
    StartLog();
    va_list args;
    va_start(args, format);
    std::string message = FormatV(format, args);
    va_end(args);
    WriteMessage(message);
}

// Produces lines such as "Store.cpp(42) : check failed 0x80004005: no such row". A null file or
// text prints as empty, and the trailing newline is removed later by FormatLogLine.
void LogFailure(HRESULT hr, bool assertion, const char* file, int line, const char* text)
{
    if (!LogMask()) return;
    WriteMessage(Format("%s(%d) : %s failed %#x: %s\n", BaseName(file ? file : ""), line,
                        assertion ? "assertion" : "check", static_cast<unsigned>(hr),
                        text ? text : ""));
}

void LogAssertion(const char* file, int line, const char* text)
{
    if (!LogMask()) return;
    WriteMessage(
        Format("%s(%d) : assertion: %s\n", BaseName(file ? file : ""), line, text ? text : ""));
}

// The notice goes through the normal path first, which opens the file and writes the header if
// needed; the truncation then removes it too. The lock is released between the two steps, so
// another thread's line can land in between and be erased.
void ClearLog()
{
    StartLog();
    WriteMessage("Attempting to clear log");
    LogState& state = State();
    platform::CSyncGuard<platform::CCriticalSection> hold(state.lock);
    if (state.file.IsOpen()) (void)state.file.Truncate(0);
}

// Closing the file makes the next line open the path just re-read. The header is not repeated, and
// the fault handler is installed again with the new settings.
void ReloadLogSettings()
{
    StartLog();
    CKeepErrorText keep;
    LogState& state = State();
    platform::CSyncGuard<platform::CCriticalSection> hold(state.lock);
    state.file.Close();
    ReadSettings(state);
    InstallCrashReport(state);
}

// Does not call StartLog; it only drops the handle, and the next WriteLine reopens the file.
void CloseLog()
{
    LogState& state = State();
    platform::CSyncGuard<platform::CCriticalSection> hold(state.lock);
    state.file.Close();
}

// The copy is made under the lock because ReloadLogSettings can rewrite the path at the same time.
std::string LogFilePath()
{
    StartLog();
    LogState& state = State();
    platform::CSyncGuard<platform::CCriticalSection> hold(state.lock);
    return state.path;
}

std::string CrashDumpPath()
{
    StartLog();
    LogState& state = State();
    platform::CSyncGuard<platform::CCriticalSection> hold(state.lock);
    return state.dumpPath;
}

}  // namespace tsrx
