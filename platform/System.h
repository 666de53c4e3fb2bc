#pragma once
// Facts about the running system and process, for logs and version strings.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tsrx::platform {

// "Linux 6.1.0-18-amd64 #1 SMP ..." from uname.
std::string OperatingSystemText();
// Full path of the running executable, empty when unknown.
std::string ExecutablePath();
// The value of an environment variable, empty when unset.
std::string EnvironmentValue(const char* name);
// The user's language as a Windows language id with the default
// sub-language (0x0409 for English), from LC_ALL, LC_MESSAGES or LANG.
unsigned UserDefaultLanguageId();
// The most memory the process has held at once, in bytes.
uint64_t PeakResidentBytes();
// Writes bytes to standard error unbuffered, in one call where it can, so
// that lines from several threads do not interleave.
void WriteStandardError(const char* data, size_t size);

}  // namespace tsrx::platform
