#pragma once
// Regular expressions of restrictions (RELOP_RE): Perl-compatible, over
// UTF-8, matched anywhere in the text.
#include <string_view>

namespace tsrx::host {

// Whether the pattern compiles.
bool RegexValid(std::string_view pattern);
// Whether the pattern matches somewhere in the text; a pattern that does
// not compile matches nothing.
bool RegexSearch(std::string_view pattern, std::string_view text);

}  // namespace tsrx::host
