#pragma once
// JSON output of the tool's commands.
#include <string>

namespace tsrx::tool {

// text (UTF-8) as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace tsrx::tool
