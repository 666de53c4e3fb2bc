/*
 * Installs a handler for fatal signals that writes log lines and an optional backtrace file, then
 * passes the signal to whatever handled it before. Everything the handler needs is composed at
 * installation into one of two Settings slots: paths, the locale's date and time layouts, the UTC
 * offset and the address ranges of loaded modules. The handler itself then only formats numbers
 * into fixed buffers and calls write, open and close. It runs on an alternate stack when the
 * faulting thread has one, which installation sets up only for the calling thread.
 */
#include "platform/Crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>

namespace tsrx::platform {

namespace {

// g_previous keeps the earlier disposition of each of these signals at the same index.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAlternateStackSize = 64 * 1024;

// A text composed by hand in fixed storage: no allocation, no locale, no
// locks, so it can run inside the handler.
class FixedText {
public:
    // Text past 1023 characters is dropped silently, and the buffer always stays terminated.
    FixedText& add(const char* text)
    {
        while (*text && length_ + 1 < sizeof text_)
            text_[length_++] = *text++;
        text_[length_] = '\0';
        return *this;
    }
    FixedText& add(char c)
    {
        const char one[2] = {c, '\0'};
        return add(one);
    }
    // Digits come out least significant first and are then reversed, and minDigits pads with
    // zeros. number(31, 16, 4) gives "001f", and the do-loop makes zero print as "0".
    FixedText& number(unsigned long value, unsigned base, int minDigits, bool upper = false)
    {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char reversed[32];
        int count = 0;
        do {
            reversed[count++] = digits[value % base];
            value /= base;
        } while (value && count < 32);
        while (count < minDigits && count < 32)
            reversed[count++] = '0';
        while (count)
            add(reversed[--count]);
        return *this;
    }
    // hex(31) gives "0x0000001f", since the default width is eight digits.
    FixedText& hex(unsigned long value, int minDigits = 8)
    {
        return add("0x").number(value, 16, minDigits);
    }
    const char* data() const { return text_; }
    size_t size() const { return length_; }

private:
    char text_[1024] = "";
    size_t length_ = 0;
};

// Partial writes are continued, and the first error or zero-byte write ends the loop.
void WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0) return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Markers in the date and time templates, filled in at the fault.
enum : char { kYear4 = 1, kYear2, kMonth, kDay, kHour, kMinute, kSecond };

// The locale's date and time layout, learnt from a sample moment whose
// fields are all different: 22 November 2033, 13:44:55.
void LearnLayout(bool date, char* out, size_t size)
{
    std::tm sample{};
    sample.tm_year = 2033 - 1900;
    sample.tm_mon = 10;
    sample.tm_mday = 22;
    sample.tm_hour = 13;
    sample.tm_min = 44;
    sample.tm_sec = 55;
    char text[64] = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    // The locale's own short date, whatever its century rule.
    if (date)
        std::strftime(text, sizeof text, "%x", &sample);
    else
        std::strftime(text, sizeof text, "%X", &sample);
#pragma GCC diagnostic pop
    // "2033" is tried before "33", so a four-digit year is taken whole rather than as "20"
    // followed by a two-digit year.
    static const struct {
        const char* digits;
        char marker;
    } kFields[] = {{"2033", kYear4}, {"33", kYear2},  {"11", kMonth}, {"22", kDay},
                   {"13", kHour},    {"44", kMinute}, {"55", kSecond}};
    size_t n = 0;
    // A locale printing 11/22/33 for %x yields kMonth '/' kDay '/' kYear2, and 13:44:55 yields
    // kHour ':' kMinute ':' kSecond. Other characters are copied as they are, and the result is
    // cut at size-1.
    for (const char* p = text; *p && n + 1 < size;) {
        bool matched = false;
        for (const auto& field : kFields) {
            const size_t length = std::strlen(field.digits);
            if (std::strncmp(p, field.digits, length) == 0) {
                out[n++] = field.marker;
                p += length;
                matched = true;
                break;
            }
        }
        if (!matched) out[n++] = *p++;
    }
    out[n] = '\0';
}

// A module spans from the lowest start to the highest end of its loadable segments.
struct LoadedModule {
    unsigned long base = 0;
    unsigned long end = 0;
    char name[256] = "";
};

// Everything the handler needs, composed at installation.
struct Settings {
    // The text fields are fixed arrays so the handler reads them without allocating; longer input
    // is cut by CopyText.
    char logPath[4096] = "";
    char dumpPath[4096] = "";
    char executable[4096] = "";
    uint64_t logLimit = 0;
    bool toStderr = false;
    char dateLayout[64] = "";
    char timeLayout[64] = "";
    long utcOffset = 0;  // of local time at installation
    LoadedModule modules[128];
    size_t moduleCount = 0;
};

// Two slots: a new installation fills the one not in use, then switches.
Settings g_settings[2];
// g_current names the slot the handler reads. It switches only after the other slot is complete,
// so a fault during reinstallation sees a whole, older setting.
std::atomic<int> g_current{0};
struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_installed{false};
// Set by the first fault and never cleared, so only one fault per process is logged.
std::atomic<bool> g_handling{false};

void CopyText(char* to, size_t size, const std::string& from)
{
    // size must be at least one, and longer text is cut to size-1 bytes.
    const size_t length = std::min(size - 1, from.size());
    std::memcpy(to, from.data(), length);
    to[length] = '\0';
}

int AddModule(dl_phdr_info* info, size_t, void* data)
{
    Settings& settings = *static_cast<Settings*>(data);
    // Returning 1 stops dl_iterate_phdr once all 128 slots are full.
    if (settings.moduleCount == sizeof settings.modules / sizeof settings.modules[0]) return 1;
    unsigned long low = ~0ul, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        const unsigned long start = info->dlpi_addr + header.p_vaddr;
        low = std::min(low, start);
        high = std::max(high, start + header.p_memsz);
    }
    // A module without any loadable segment is left out.
    if (low >= high) return 0;
    LoadedModule& module = settings.modules[settings.moduleCount++];
    module.base = low;
    module.end = high;
    CopyText(module.name, sizeof module.name, info->dlpi_name ? info->dlpi_name : "");
    return 0;
}

// Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
void CivilFromDays(long days, long& year, unsigned& month, unsigned& day)
{
    days += 719468;
    // era counts 400-year spans, rounded toward minus infinity when days is negative.
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    // shifted counts months from March, so 10 and 11 are January and February, which belong to the
    // next year; hence the (month <= 2) added to year.
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<long>(yearOfEra) + era * 400 + (month <= 2);
}

void AddLayout(FixedText& text, const char* layout, long year, unsigned month, unsigned day,
               unsigned long secondOfDay)
{
    for (const char* p = layout; *p; ++p) {
        switch (*p) {
        case kYear4: text.number(static_cast<unsigned long>(year), 10, 4); break;
        case kYear2: text.number(static_cast<unsigned long>(year % 100), 10, 2); break;
        case kMonth: text.number(month, 10, 2); break;
        case kDay: text.number(day, 10, 2); break;
        case kHour: text.number(secondOfDay / 3600, 10, 2); break;
        case kMinute: text.number(secondOfDay / 60 % 60, 10, 2); break;
        case kSecond: text.number(secondOfDay % 60, 10, 2); break;
        default: text.add(*p);
        }
    }
}

// The log's line prefix: date, time, process and thread ids.
void AddPrefix(FixedText& text, const Settings& settings)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long local = static_cast<long>(now.tv_sec) + settings.utcOffset;
    // Floor division: local −1 gives day −1 and secondOfDay 86399, which is 23:59:59 on 31
    // December 1969.
    const long days = (local >= 0 ? local : local - 86399) / 86400;
    long year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    const unsigned long secondOfDay = static_cast<unsigned long>(local - days * 86400);
    AddLayout(text, settings.dateLayout, year, month, day, secondOfDay);
    text.add(' ');
    AddLayout(text, settings.timeLayout, year, month, day, secondOfDay);
    // The process id prints in upper-case hex and the thread id in lower-case hex, neither padded.
    text.add(" [").number(static_cast<unsigned long>(::getpid()), 16, 1, true).add('/');
    text.number(static_cast<unsigned long>(::syscall(SYS_gettid)), 16, 1).add("]  ");
}

const LoadedModule* FindModule(const Settings& settings, unsigned long address)
{
    for (size_t i = 0; i < settings.moduleCount; ++i)
        if (address >= settings.modules[i].base && address < settings.modules[i].end)
            return &settings.modules[i];
    return nullptr;
}

void WriteFaultLines(const Settings& settings, int signal, const void* address)
{
    if (!settings.logPath[0] && !settings.toStderr) return;
    const unsigned long at = reinterpret_cast<unsigned long>(address);
    FixedText lines;
    AddPrefix(lines, settings);
    // The signal number prints in hex, so signal 11 shows as 0x0000000b.
    lines.add("Unhandled exception: ").hex(static_cast<unsigned>(signal)).add('@').hex(at);
    lines.add(' ').add(settings.executable).add("\r\n");
    // This line appears only when the fault address lies inside a recorded module. It gives the
    // offset from that module's base and replaces an empty module name with the executable's.
    if (const LoadedModule* module = address ? FindModule(settings, at) : nullptr) {
        AddPrefix(lines, settings);
        lines.add("Fault address: ").hex(at).add(' ').hex(1).add(':').hex(at - module->base);
        lines.add(' ').add(module->name[0] ? module->name : settings.executable).add('@');
        lines.hex(module->base).add("\r\n");
    }
    if (settings.logPath[0]) {
        const int fd = ::open(settings.logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            struct stat status {};
            // A log already larger than logLimit is emptied before appending, and a limit of zero
            // never truncates.
            if (settings.logLimit && ::fstat(fd, &status) == 0 &&
                static_cast<uint64_t>(status.st_size) > settings.logLimit)
                (void)!::ftruncate(fd, 0);
            WriteAll(fd, lines.data(), lines.size());
            ::close(fd);
        }
    }
    if (settings.toStderr) WriteAll(2, lines.data(), lines.size());
}

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating point exception";
    case SIGABRT: return "Aborted";
    default: return "Signal";
    }
}

void OnFatalSignal(int signal, siginfo_t* info, void* context)
{
    const void* address = info ? info->si_addr : nullptr;
    // A fault inside the handler goes straight to the previous disposition.
    if (!g_handling.exchange(true)) {
        // The slot is chosen at fault time, so the latest completed installation applies.
        const Settings& settings = g_settings[g_current.load()];
        WriteFaultLines(settings, signal, address);
        if (settings.dumpPath[0]) WriteBacktraceFile(settings.dumpPath, signal, address);
    }
    size_t index = 0;
    while (index < kSignalCount && kSignals[index] != signal)
        ++index;
    // Only the handled signals have a saved disposition; any other signal returns without
    // chaining.
    if (index == kSignalCount) return;
    ::sigaction(signal, &g_previous[index], nullptr);
    // The earlier disposition is restored first, so nothing it triggers returns here. A SA_SIGINFO
    // handler receives the original info and context.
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

// The alternate stack of one thread, released when the thread ends.
struct AlternateStack {
    std::unique_ptr<char[]> memory;
    // The body runs before memory is released, so the alternate stack is switched off while its
    // storage still exists.
    ~AlternateStack()
    {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
};

thread_local AlternateStack t_alternateStack;

}  // namespace

void EnsureAlternateSignalStack()
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return;
    // A large enough stack that someone else installed serves as well.
    if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAlternateStackSize) return;
    // The memory is kept in t_alternateStack only if sigaltstack accepted it; otherwise it is
    // freed when the call ends.
    auto memory = std::make_unique<char[]>(kAlternateStackSize);
    stack_t stack{};
    stack.ss_sp = memory.get();
    stack.ss_size = kAlternateStackSize;
    if (::sigaltstack(&stack, nullptr) == 0) t_alternateStack.memory = std::move(memory);
}

bool WriteBacktraceFile(const char* path, int signal, const void* address)
{
    // O_TRUNC makes each call replace the file; false comes only when the file cannot be opened.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    FixedText header;
    header.add("Signal ").number(static_cast<unsigned>(signal), 10, 1).add(" (");
    header.add(SignalName(signal)).add(") at ").hex(reinterpret_cast<unsigned long>(address), 1);
    header.add(", process ").number(static_cast<unsigned long>(::getpid()), 10, 1);
    header.add("\nBacktrace:\n");
    WriteAll(fd, header.data(), header.size());
    void* frames[64];
    // At most 64 frames are taken, and backtrace_symbols_fd writes them straight to fd, one line
    // per frame.
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
    return true;
}

void InstallFaultHandler(const CrashReport& report)
{
    // next is the slot not in use. It is reset to defaults so that nothing from an earlier
    // installation remains.
    const int next = 1 - g_current.load();
    Settings& settings = g_settings[next];
    settings = Settings{};
    CopyText(settings.logPath, sizeof settings.logPath, report.logPath);
    CopyText(settings.dumpPath, sizeof settings.dumpPath, report.dumpPath);
    CopyText(settings.executable, sizeof settings.executable, report.executable);
    settings.logLimit = report.logLimit;
    settings.toStderr = report.toStderr;
    LearnLayout(true, settings.dateLayout, sizeof settings.dateLayout);
    LearnLayout(false, settings.timeLayout, sizeof settings.timeLayout);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The offset is fixed here, so a later change such as a daylight-saving switch shows only
    // after the next installation.
    if (localtime_r(&now, &local)) settings.utcOffset = local.tm_gmtoff;
    ::dl_iterate_phdr(AddModule, &settings);
    g_current.store(next);

    EnsureAlternateSignalStack();
    // Handlers are installed only on the first call, so g_previous keeps the dispositions from
    // before it. Repeating sigaction would record OnFatalSignal as its own previous handler. Later
    // calls refresh only the settings and the caller's alternate stack.
    if (g_installed.exchange(true)) return;
    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void* frames[2];
    ::backtrace(frames, 2);
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    // SA_ONSTACK lets a stack overflow still be handled, on the thread's alternate stack when it
    // has one.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &action, &g_previous[i]);
}

}  // namespace tsrx::platform
