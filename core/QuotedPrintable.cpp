#include "core/QuotedPrintable.h"

#include <cstring>

namespace tsrx {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool MustEncode(unsigned char c) { return c == '=' || c >= 127 || (c < 32 && c != '\t'); }

template <bool Underscore> void Decode(std::string_view text, std::string& out)
{
    out.reserve(out.size() + text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // Copy the run up to the next byte that needs a look.
        const char* stop =
            static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
        if (!stop) stop = end;
        if constexpr (Underscore) {
            const char* run = p;
            for (; run < stop; ++run)
                if (*run == '_') break;
            out.append(p, run);
            if (run < stop) {
                out += ' ';
                p = run + 1;
                continue;
            }
        } else {
            out.append(p, stop);
        }
        p = stop;
        if (p == end) break;
        // At "=".
        if (p + 1 < end && p[1] == '\r') {
            p += 2;
            if (p < end && *p == '\n') ++p;
            continue;
        }
        if (p + 1 < end && p[1] == '\n') {
            p += 2;
            continue;
        }
        const int hi = p + 1 < end ? HexValue(p[1]) : -1;
        const int lo = p + 2 < end ? HexValue(p[2]) : -1;
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi << 4 | lo);
            p += 3;
            continue;
        }
        out += '=';
        ++p;
    }
}

}  // namespace

size_t QPEncodeLine(std::string_view line, std::string& out, const QPLineOptions& options)
{
    size_t used = 0;
    size_t i = 0;
    const bool fromLine = options.protectFrom && line.substr(0, 5) == "From ";
    for (; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        const bool encode = MustEncode(c) || (i == 0 && fromLine) ||
                            (last && options.protectTrailingSpace && (c == ' ' || c == '\t'));
        const size_t width = encode ? 3 : 1;
        // More input after this character needs room for the soft break.
        if (used + width + (last ? 0 : 1) > options.maxOutput) break;
        if (encode) {
            out += '=';
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 15];
        } else {
            out += static_cast<char>(c);
        }
        used += width;
    }
    return i;
}

std::string QPEncode(std::string_view text, const QPLineOptions& options)
{
    QPLineOptions lineOptions = options;
    // Every piece must take at least one encoded character and a soft break.
    if (lineOptions.maxOutput < 4) lineOptions.maxOutput = 4;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t start = 0;
    for (;;) {
        const size_t lineEnd = text.find("\r\n", start);
        std::string_view line = text.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        for (;;) {
            const size_t consumed = QPEncodeLine(line, out, lineOptions);
            if (consumed == line.size()) break;
            out += "=\r\n";
            line.remove_prefix(consumed);
        }
        if (lineEnd == std::string_view::npos) break;
        out += "\r\n";
        start = lineEnd + 2;
    }
    return out;
}

void QPDecode(std::string_view text, std::string& out) { Decode<false>(text, out); }

std::string QPDecode(std::string_view text)
{
    std::string out;
    QPDecode(text, out);
    return out;
}

void QDecode(std::string_view text, std::string& out) { Decode<true>(text, out); }

}  // namespace tsrx
