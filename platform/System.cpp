/*
 * Collects process and host facts from uname, /proc, the environment and getrusage, and writes raw
 * bytes to stderr. Each query returns an empty or zero value when its system call fails.
 */
#include "platform/System.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tsrx::platform {

std::string OperatingSystemText()
{
    utsname name{};
    if (::uname(&name) != 0) return {};
    return std::string(name.sysname) + " " + name.release + " " + name.version;
}

std::string ExecutablePath()
{
    char path[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<size_t>(n));
}

std::string EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

unsigned UserDefaultLanguageId()
{
    std::string locale;
    // The first non-empty variable of the three wins, in the order listed.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = EnvironmentValue(name);
        if (!locale.empty()) break;
    }
    // Primary language ids with SUBLANG_DEFAULT (1) in bits 10 and up.
    static const struct {
        const char* code;
        unsigned id;
    } languages[] = {{"ar", 0x0401}, {"zh", 0x0804}, {"cs", 0x0405}, {"da", 0x0406}, {"de", 0x0407},
                     {"el", 0x0408}, {"en", 0x0409}, {"es", 0x040a}, {"fi", 0x040b}, {"fr", 0x040c},
                     {"he", 0x040d}, {"hu", 0x040e}, {"it", 0x0410}, {"ja", 0x0411}, {"ko", 0x0412},
                     {"nl", 0x0413}, {"nb", 0x0414}, {"no", 0x0414}, {"pl", 0x0415}, {"pt", 0x0416},
                     {"ro", 0x0418}, {"ru", 0x0419}, {"hr", 0x041a}, {"sk", 0x041b}, {"sv", 0x041d},
                     {"tr", 0x041f}, {"uk", 0x0422}, {"sl", 0x0424}};
    // Only the first two letters must match, and the next character must not be a letter.
    // "de_DE.UTF-8" gives 0x0407, while "deu" matches nothing. The match is case-sensitive, and
    // "C", "POSIX" or no setting at all fall back to 0x0409.
    for (const auto& language : languages)
        if (locale.size() >= 2 && locale.compare(0, 2, language.code) == 0 &&
            (locale.size() == 2 || !isalpha(static_cast<unsigned char>(locale[2]))))
            return language.id;
    return 0x0409;
}

uint64_t PeakResidentBytes()
{
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    // Linux reports ru_maxrss in kilobytes, hence the factor of 1024.
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

void WriteStandardError(const char* data, size_t size)
{
    // After a partial write the loop sends the rest, and an interrupted write is retried.
    while (size > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nothing sensible to do when stderr is gone
        data += written;
        size -= static_cast<size_t>(written);
    }
}

}  // namespace tsrx::platform
