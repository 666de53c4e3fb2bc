#pragma once
// Conversions between UTF-8 (files, logs) and UTF-16 (PT_UNICODE values).
// Invalid sequences become U+FFFD; nothing throws.
#include <string>
#include <string_view>

namespace tsrx::host {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Length of a NUL-terminated UTF-16 string.
size_t WideLength(const char16_t* text);

}  // namespace tsrx::host

namespace tsrx::host {

// The client's ANSI code page of narrow strings (a setting, windows-1252 by
// default) to UTF-16 and back; a character without a narrow form becomes '?'.
std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);

}  // namespace tsrx::host
