/*
 * Rewrites ISO-2022-JP and ISO-2022-KR bytes into EUC-style 8-bit bytes in one pass that tracks
 * the active character set. Escape sequences and SO/SI only change that state and emit nothing. In
 * a double-byte set, each pair of graphic bytes gets its high bits set; other bytes, including
 * 8-bit ones, are copied unchanged.
 */
#include "core/Iso2022.h"

namespace tsrx {

namespace {

bool Graphic(unsigned char c) { return c >= 0x21 && c <= 0x7E; }
bool LineEnd(unsigned char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string Iso2022JpToEucJp(std::string_view in)
{
    enum class Mode { Ascii, Jis0208, Jis0212, Katakana, Unsupported };
    Mode mode = Mode::Ascii;
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == 0x1B) {
            const std::string_view rest = in.substr(i + 1);
            // A recognised escape is skipped whole; an ESC that starts none of them becomes one
            // '?' and only the ESC is consumed.
            if (rest.substr(0, 2) == "(B" || rest.substr(0, 2) == "(J") {
                mode = Mode::Ascii;
                i += 3;
            } else if (rest.substr(0, 2) == "$@" || rest.substr(0, 2) == "$B") {
                mode = Mode::Jis0208;
                i += 3;
            } else if (rest.substr(0, 3) == "$(D") {
                mode = Mode::Jis0212;
                i += 4;
            } else if (rest.substr(0, 2) == "(I") {
                mode = Mode::Katakana;
                i += 3;
            } else if (rest.substr(0, 1) == "$" && rest.size() >= 2) {
                // Another double-byte set (ISO-2022-JP-2 and kin).
                mode = Mode::Unsupported;
                // ESC $ ( x takes four bytes and ESC $ x three; after either, each graphic pair
                // becomes a single '?'.
                i += rest.size() >= 3 && rest[1] == '(' ? 4 : 3;
            } else {
                out += '?';
                ++i;
            }
            continue;
        }
        // A line end resets to ASCII before it is copied, so a missing return escape affects one
        // line only.
        if (LineEnd(c)) mode = Mode::Ascii;
        if (mode == Mode::Ascii || !Graphic(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (mode == Mode::Katakana) {
            out += '\x8E';
            out += static_cast<char>(c | 0x80);
            ++i;
            continue;
        }
        // A lead byte without a graphic partner becomes '?' alone, and the next byte is judged
        // afresh.
        if (i + 1 >= in.size() || !Graphic(static_cast<unsigned char>(in[i + 1]))) {
            out += '?';
            ++i;
            continue;
        }
        const unsigned char d = static_cast<unsigned char>(in[i + 1]);
        i += 2;
        if (mode == Mode::Unsupported) {
            out += '?';
            continue;
        }
        // E.g. the JIS X 0208 pair 0x30 0x21 becomes 0xB0 0xA1; under JIS X 0212 the same pair
        // gets 0x8F in front.
        if (mode == Mode::Jis0212) out += '\x8F';
        out += static_cast<char>(c | 0x80);
        out += static_cast<char>(d | 0x80);
    }
    return out;
}

std::string Iso2022KrToUhc(std::string_view in)
{
    bool shifted = false;
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == 0x1B && in.substr(i + 1, 3) == "$)C") {
            i += 4;
            continue;
        }
        // SO and SI only set the shift and are not copied.
        if (c == 0x0E || c == 0x0F) {
            shifted = c == 0x0E;
            ++i;
            continue;
        }
        if (LineEnd(c)) shifted = false;
        if (!shifted || !Graphic(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (i + 1 >= in.size() || !Graphic(static_cast<unsigned char>(in[i + 1]))) {
            out += '?';
            ++i;
            continue;
        }
        out += static_cast<char>(c | 0x80);
        out += static_cast<char>(in[i + 1] | 0x80);
        i += 2;
    }
    return out;
}

}  // namespace tsrx
