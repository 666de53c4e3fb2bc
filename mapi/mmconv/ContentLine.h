#pragma once
// The text layer of iCalendar objects: content lines cut into name,
// parameters and value, unfolding, unescaping, and folded, escaped output.
// "Unicode" text is UTF-8 here; the 8-bit form is the object's own bytes.
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"
#include "mapi/mmconv/TextCase.h"

namespace tsrx::mmconv {

class CContentLine {
public:
    struct CParam {
        std::string name;
        std::vector<std::string> values;  // decoded, UTF-8
    };

    std::string name;
    std::vector<CParam> params;
    std::string value;  // raw, still escaped

    // The first value of the first parameter of that name (any case), or
    // null.
    const std::string* Param(std::string_view paramName) const;
    bool Is(std::string_view propertyName) const;
};

// Removes every CR LF that is followed by a space or tab, with that one
// character; other line ends stay.
void Unfolding(std::string& text);

// One line without its CR LF. False for a line that breaks the grammar;
// `line` is then unspecified.
bool ParseContentLine(std::string_view text, std::string_view charset, CContentLine& line);

// Text escapes removed ("\\N" and "\\n" give CR LF); trailing CR and LF are
// cut. E_FAIL for a value ending in a lone backslash.
HRESULT Unescaping(std::string_view value, std::string& out);
// As Unescaping, then from the charset ("utf-8" when empty) to UTF-8.
HRESULT UnescapingW(std::string_view value, std::string_view charset, std::string& out);
std::string DecodeStringW(std::string_view text, std::string_view charset);

// Writes `text` into `out`, turning LF into CR LF and folding every line at
// 75 octets without splitting a UTF-8 character. `column` is the caller's
// count for the current line. With `escape` the text is a TEXT value: LF
// becomes "\\N" and ",", ";" and "\\" are escaped; an escape pair is never
// split.
void FoldedOutput(std::string& out, std::string_view text, int& column, bool escape);

// One whole line: `head` as it stands, then `value` (escaped as TEXT when
// `escape`), folded, with CR LF.
void OutputLine(std::string& out, std::string_view head, std::string_view value = {},
                bool escape = false);

// The flags of OutputStringRfc2445.
constexpr unsigned kOutputEscape = 1;
constexpr unsigned kOutputConvert = 2;  // UTF-8 to the output charset first

void OutputStringRfc2445(std::string& out, std::string_view text, int& column, unsigned flags,
                         std::string_view charset = "utf-8");

}  // namespace tsrx::mmconv
