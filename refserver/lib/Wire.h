#pragma once
// Small helpers for the server's side of the wire format.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
// One space between flags, each once, system flags in their usual case.
std::string NormalFlags(const std::string& flags);
// Applies "+FLAGS", "-FLAGS" or "FLAGS" to a space-separated flag list.
std::string ApplyFlags(const std::string& current, const std::string& change, char mode);
// "1:3,7": the UIDs in their order, runs of consecutive ones joined.
std::string UidSetText(const std::vector<uint32_t>& uids);
// ((name value)(name value)): values that are numbers or "n-n" stay bare.
std::string FormatAttributes(const std::map<std::string, std::string>& attributes,
                             const std::string& pattern);

}  // namespace tsrx::refserver
