#pragma once
// The plain-text rendering of an HTML body, for the text/plain part of a
// message that has only HTML.
#include <string>
#include <string_view>

namespace tsrx::mmconv {

// Tags dropped (the content of head, script and style with them), block
// ends and <br> as line breaks, list items with "* ", character references
// decoded, runs of blanks made one outside <pre>, at most one empty line
// in a row. UTF-8 in, UTF-8 out with LF line ends.
std::string HtmlToPlainText(std::string_view html);

}  // namespace tsrx::mmconv
