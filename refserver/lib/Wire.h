#pragma once
// Small helpers for the server's side of the wire format.
#include <map>
#include <string>

namespace tsrx::refserver {

std::string UpperAscii(std::string text);
std::string LowerAscii(std::string text);
// A quoted string, or a literal when the text holds CR, LF or NUL.
std::string QuoteString(const std::string& text);
// Reads the quoted string that starts at pos (a double quote) and leaves pos
// after its closing quote. Besides \\ and \", the dialect's escapes: \e for
// CR LF, \r, \n, \t, and up to three decimal digits for one byte.
bool ReadQuoted(const std::string& text, size_t& pos, std::string& value, std::string& error);
bool HasFlag(const std::string& flags, const std::string& flag);
// Applies "+FLAGS", "-FLAGS" or "FLAGS" to a space-separated flag list.
std::string ApplyFlags(const std::string& current, const std::string& change, char mode);
// ((name value)(name value)): values that are numbers or "n-n" stay bare.
std::string FormatAttributes(const std::map<std::string, std::string>& attributes,
                             const std::string& pattern);

}  // namespace tsrx::refserver
