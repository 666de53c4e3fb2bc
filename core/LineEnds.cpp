#include "core/LineEnds.h"

#include "core/STObject.h"

namespace tsrx {

bool ConvertEOLs(std::string& text, std::string_view from, std::string_view to)
{
    if (from.size() != 1 || to.size() != 2 || to[1] != from[0]) {
        STReport(STError,
                 "cannot convertEOLs: '" + std::string(from) + "' -> '" + std::string(to) + "'");
        return false;
    }
    const char eol = from[0];
    const char lead = to[0];
    size_t added = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == eol && (i == 0 || text[i - 1] != lead)) ++added;
    if (!added) return true;
    // Expand in place from the end of the buffer.
    size_t read = text.size();
    text.resize(text.size() + added);
    size_t write = text.size();
    while (read > 0) {
        const char c = text[--read];
        text[--write] = c;
        if (c == eol && (read == 0 || text[read - 1] != lead)) text[--write] = lead;
    }
    return true;
}

bool ConvertLiteralEOLs(std::string& text, std::string_view systemEol)
{
    if (systemEol != kSystemEOL) {
        STReport(STError, "unsupported SystemEOL, cannot convert the Literal");
        return false;
    }
    return ConvertEOLs(text, "\n", kSystemEOL);
}

}  // namespace tsrx
