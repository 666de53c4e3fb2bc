#include "core/LineEnds.h"

#include <cstring>
#include <utility>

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
    // The line ends are found by memchr; the text between them is copied
    // whole into a new buffer only when some end lacks its lead.
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto needsLead = [&](const char* p) { return p == begin || p[-1] != lead; };
    auto nextEol = [&](const char* at) {
        return static_cast<const char*>(std::memchr(at, eol, static_cast<size_t>(end - at)));
    };
    size_t added = 0;
    for (const char* p = nextEol(begin); p; p = nextEol(p + 1))
        added += needsLead(p) ? 1 : 0;
    if (!added) return true;
    std::string out;
    out.resize(text.size() + added);
    char* o = out.data();
    const char* copied = begin;
    for (const char* p = nextEol(begin); p; p = nextEol(p + 1)) {
        if (!needsLead(p)) continue;
        std::memcpy(o, copied, static_cast<size_t>(p - copied));
        o += p - copied;
        *o++ = lead;
        copied = p;
    }
    std::memcpy(o, copied, static_cast<size_t>(end - copied));
    text = std::move(out);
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
