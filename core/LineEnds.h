#pragma once
// Line ends of protocol literals: the system line end is CR LF.
#include <string>
#include <string_view>

namespace tsrx {

constexpr std::string_view kSystemEOL = "\r\n";

// Expands a one-character line end to a two-character one whose second
// character is the first (LF to CR LF). A `from` already preceded by the
// rest of `to` is left alone, so text that is partly CR LF stays intact.
// Other pairs are reported ("cannot convertEOLs") and change nothing.
bool ConvertEOLs(std::string& text, std::string_view from, std::string_view to);

// Brings a literal's LF line ends to CR LF; `systemEol` other than CR LF is
// reported ("unsupported SystemEOL, cannot convert the Literal").
bool ConvertLiteralEOLs(std::string& text, std::string_view systemEol = kSystemEOL);

}  // namespace tsrx
