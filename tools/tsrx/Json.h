#pragma once
// JSON output of the tool's commands, and the reading of what they print.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tsrx::tool {

// text (UTF-8) as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

// Just enough JSON for what the tool prints.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool flag = false;
    int64_t number = 0;  // a number with a fraction or an exponent: its whole part
    bool fraction = false;
    double real = 0;  // the number with its fraction
    std::string text;
    // An array's values, or an object's values with their names in names:
    // a vector of pairs would need Json complete, which not every library allows.
    std::vector<Json> items;
    std::vector<std::string> names;
};

// value from text, one JSON value with nothing after it but spaces; false
// when the text is not that (nesting deeper than 64 included).
bool ReadJson(std::string_view text, Json& value);

}  // namespace tsrx::tool
