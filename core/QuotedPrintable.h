#pragma once
// Quoted-printable of RFC 2045, and the "Q" encoding of RFC 2047 words.
#include <cstddef>
#include <string>
#include <string_view>

namespace tsrx {

struct QPLineOptions {
    size_t maxOutput = 76;             // characters of output, soft break included
    bool protectFrom = false;          // "From " at the start becomes "=46rom "
    bool protectTrailingSpace = true;  // a space or tab ending the line is encoded
};

// Encodes as much of one line (no line end) as fits; returns the number of
// input bytes consumed. When that is less than the line, room is left for
// the "=" of a soft break, which the caller writes.
size_t QPEncodeLine(std::string_view line, std::string& out, const QPLineOptions& options = {});
// A whole text: CR LF stays a hard line break, long lines get soft breaks.
std::string QPEncode(std::string_view text, const QPLineOptions& options = {});
// The same, appended to `out`.
void QPEncode(std::string_view text, const QPLineOptions& options, std::string& out);

// "=XX" gives the byte, "=" before a line end is a soft break (dropped with
// the line end), anything else is copied.
void QPDecode(std::string_view text, std::string& out);
std::string QPDecode(std::string_view text);
// As QPDecode, and "_" stands for a space.
void QDecode(std::string_view text, std::string& out);

}  // namespace tsrx
