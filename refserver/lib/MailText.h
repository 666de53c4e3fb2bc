#pragma once
// Reading and writing the few header fields that delivery needs: fields by
// name, unfolded; adding a field on top; changing the subject.
#include <string>
#include <utility>
#include <vector>

namespace tsrx::refserver {

// The header's fields as name and unfolded value (leading blanks removed).
std::vector<std::pair<std::string, std::string>> HeaderFieldsOf(const std::string& message);
// The first field of that name (compared without case), or "".
std::string HeaderValue(const std::string& message, const std::string& name);
// The bare address of an address field's first mailbox ("a@b" of "A <a@b>").
std::string FirstAddress(const std::string& value);
// The message with "name: value" as its first header line.
std::string WithHeaderOnTop(const std::string& message, const std::string& name,
                            const std::string& value);
// The message with its Subject replaced (or added).
std::string WithSubject(const std::string& message, const std::string& subject);
// The header block, through its blank line.
std::string HeaderBlock(const std::string& message);
// '*' any run, '?' one character; letters compare without case.
bool GlobMatches(const std::string& pattern, const std::string& text);

}  // namespace tsrx::refserver
