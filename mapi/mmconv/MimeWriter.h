#pragma once
// The pieces of an Internet message as this library writes them: header
// text, address strings, dates, boundaries and line-broken encoded bodies.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tsrx::mmconv {

constexpr size_t kDefaultWrapLength = 76;

// A field value as it may stand in a header: line breaks that are not
// folds (a break followed by a space or tab) become spaces, so a property
// value cannot add fields or end the header.
std::string HeaderSafe(std::string_view value);
void AppendHeaderSafe(std::string_view value, std::string& out);
// Pure ASCII stays as it is; anything else becomes B words in `charset`,
// folded onto continuation lines.
std::string EncodeRfc1522(std::string_view utf8, std::string_view charset);
// "name <address>", the name quoted when it holds a comma, a quote or a
// backslash, and encoded when it is not ASCII; the address alone without a name.
std::string EncodeRecepientName(std::string_view name, std::string_view address,
                                std::string_view charset);
// One parameter on a continuation line: `; name="value"` for ASCII, else
// RFC 2231 sections of percent-encoded UTF-8, which readers take without
// complaint where encoded words inside quotes are not allowed.
std::string MimeParameter(std::string_view name, std::string_view utf8);
void AppendMimeParameter(std::string_view name, std::string_view utf8, std::string& out);
// "Tue, 01 Dec 2026 10:00:00 +0100" of a FILETIME; `biasMinutes` is what
// local time needs added to give UTC.
std::string FormatMimeDate(uint64_t fileTime, int biasMinutes);
// "----_=_NextPart_%d_%08d.%08d", the last number drawn first.
std::string MakeBoundary(std::minstd_rand& random);
// Line-broken quoted-printable of text (CR LF line ends kept as hard breaks)
// and base64 of bytes; `wrap` is the longest output line.
std::string QuotedPrintableLines(std::string_view text, size_t wrap);
void AppendQuotedPrintableLines(std::string_view text, size_t wrap, std::string& out);
std::string Base64LinesOf(std::string_view bytes, size_t wrap);
void AppendBase64Lines(std::string_view bytes, size_t wrap, std::string& out);
// The "PlainWrapLen" setting made safe: 3 to 4003, else the default.
size_t WrapLengthFrom(uint32_t setting);

}  // namespace tsrx::mmconv
