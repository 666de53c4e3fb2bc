#pragma once
// Encoded words of RFC 2047 in header fields.
#include <string>
#include <string_view>

namespace tsrx {

// Decodes the encoded words of a header value. The bytes come out in the
// charset of the first decoded word; a later word in another charset stays
// as it is, as does a word whose charset is unknown or whose encoding is
// neither B nor Q. White space between two adjacent encoded words goes.
// `charset` is the text's charset on input (null: not known) and on output
// its canonical name, "unknown8bit" for 8-bit or escape bytes without one, or
// null for plain ASCII.
void DecodeHeader(std::string_view text, std::string& out, const char*& charset);
// The same, converted to UTF-8; `charsetFound` receives the charset.
std::string DecodeHeaderToUtf8(std::string_view text, const char** charsetFound = nullptr);

// UTF-8 text as "B" encoded words in the charset, each at most 75 characters
// and whole characters only, separated by `separator`.
std::string EncodeHeaderWords(std::string_view utf8, std::string_view charset = "utf-8",
                              std::string_view separator = " ");
// Whether a header value needs encoded words: any byte outside printable
// ASCII, or text that would read as an encoded word.
bool NeedsHeaderEncoding(std::string_view text);

}  // namespace tsrx
