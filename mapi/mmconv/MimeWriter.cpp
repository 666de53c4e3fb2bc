#include "mapi/mmconv/MimeWriter.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <vector>

#include "core/Base64.h"
#include "core/Charset.h"
#include "core/DateText.h"
#include "core/DateTime.h"
#include "core/HeaderWords.h"
#include "core/QuotedPrintable.h"
#include "core/STUTF8.h"
#include "core/Unicode.h"
#include "mapi/mmconv/CharsetOut.h"
#include "mapi/mmconv/TextCase.h"
#include "platform/CodePage.h"

namespace tsrx::mmconv {

namespace {

bool IsAscii(std::string_view text)
{
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// The characters of valid UTF-8; none for anything else.
size_t CountUtf8Characters(std::string_view utf8)
{
    size_t count = 0;
    char32_t codePoint;
    for (size_t at = 0; at < utf8.size(); ++count)
        if (!NextUtf8(utf8, at, codePoint)) return 0;
    return count;
}

}  // namespace

std::string HeaderSafe(std::string_view value)
{
    std::string out;
    AppendHeaderSafe(value, out);
    return out;
}

namespace {

// The next CR or LF at or after i (find_first_of searches its set anew for
// every byte).
size_t FindLineBreak(std::string_view value, size_t i)
{
    for (; i < value.size(); ++i)
        if (value[i] == '\r' || value[i] == '\n') return i;
    return std::string_view::npos;
}

}  // namespace

void AppendHeaderSafe(std::string_view value, std::string& out)
{
    size_t from = 0;
    for (size_t i = FindLineBreak(value, 0); i != std::string_view::npos;
         i = FindLineBreak(value, i + 1)) {
        const bool fold = value[i] == '\r' && i + 2 < value.size() && value[i + 1] == '\n' &&
                          (value[i + 2] == ' ' || value[i + 2] == '\t');
        if (fold) {
            ++i;  // the fold stays as it is
            continue;
        }
        out.append(value, from, i - from);
        out += ' ';
        from = i + 1;
    }
    out.append(value, from);
}

std::string EncodeRfc1522(std::string_view utf8, std::string_view charset)
{
    if (!NeedsHeaderEncoding(utf8)) return std::string(utf8);
    // A charset that would lose letters gives way to UTF-8.
    std::string whole;
    if (!EqualsNoCase(charset, "utf-8") && ConvertFromUtf8(utf8, charset, whole) != S_OK)
        charset = "utf-8";
    if (IsStatefulCharset(charset)) return EncodeHeaderWords(utf8, charset, "\r\n ");
    const std::string name(CanonicalCharsetOrName(charset));
    // The text's bytes in the charset, with where each character ends.
    std::string bytes;
    std::vector<size_t> ends;
    if (EqualsNoCase(name, "utf-8")) {
        // UTF-8 needs no converter: a character is its own bytes, or the
        // replacement character when they are not a character.
        bytes.reserve(utf8.size());
        for (size_t at = 0; at < utf8.size();) {
            const size_t start = at;
            char32_t codePoint;
            if (NextUtf8(utf8, at, codePoint))
                bytes.append(utf8, start, at - start);
            else
                bytes += "\xEF\xBF\xBD";
            ends.push_back(bytes.size());
        }
    } else if (HasSingleByteTable(name) && !whole.empty() &&
               whole.size() == CountUtf8Characters(utf8)) {
        // A clean 8-bit conversion: one byte for each character.
        bytes = std::move(whole);
        for (size_t i = 1; i <= bytes.size(); ++i)
            ends.push_back(i);
    } else {
        for (size_t at = 0; at < utf8.size();) {
            const size_t start = at;
            char32_t codePoint;
            NextUtf8(utf8, at, codePoint);
            std::string converted;
            if (ConvertFromUtf8(Utf16ToUtf8(Utf8ToUtf16(utf8.substr(start, at - start))), name,
                                converted) != S_OK)
                converted = "?";
            bytes += converted;
            ends.push_back(bytes.size());
        }
    }
    // Words of whole characters whose bytes, but for the last word's, come in
    // threes: some readers join adjacent words' base64 before decoding and
    // stop at the padding of the first.
    // An encoded word is at most 75 characters with its charset name.
    const size_t room = 75 > name.size() + 7 ? 75 - name.size() - 7 : 0;
    const size_t kWordBytes = std::clamp<size_t>(room / 4 * 3, 3, 45);
    std::string out;
    size_t wordStart = 0;
    for (size_t first = 0; first < ends.size();) {
        size_t end = first, evenEnd = 0;
        while (end < ends.size() && ends[end] - wordStart <= kWordBytes) {
            ++end;
            if ((ends[end - 1] - wordStart) % 3 == 0) evenEnd = end;
        }
        if (end == first)
            ++end;  // a character longer than a word stands alone
        else if (end < ends.size() && evenEnd > first)
            end = evenEnd;
        if (!out.empty()) out += "\r\n ";
        out += "=?" + name + "?B?";
        Base64Encode(std::string_view(bytes).substr(wordStart, ends[end - 1] - wordStart), out);
        out += "?=";
        wordStart = ends[end - 1];
        first = end;
    }
    return out;
}

std::string EncodeRecepientName(std::string_view name, std::string_view address,
                                std::string_view charset)
{
    if (name.empty() || name == address) return std::string(address);
    std::string shown;
    if (!IsAscii(name) || NeedsHeaderEncoding(name)) {
        shown = EncodeRfc1522(name, charset);
    } else if (name.find_first_of("\"\\") != std::string_view::npos) {
        shown = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\') shown += '\\';
            shown += c;
        }
        shown += '"';
    } else if (name.find_first_of(",;:<>@()[]") != std::string_view::npos && name.front() != '"') {
        // Specials would split the list when read back; a quoted string keeps it one name.
        shown = "\"" + std::string(name) + "\"";
    } else {
        shown = std::string(name);
    }
    return shown + " <" + std::string(address) + ">";
}

std::string MimeParameter(std::string_view name, std::string_view utf8)
{
    std::string out;
    AppendMimeParameter(name, utf8, out);
    return out;
}

void AppendMimeParameter(std::string_view name, std::string_view utf8, std::string& out)
{
    if (IsAscii(utf8) && !NeedsHeaderEncoding(utf8)) {
        out += ";\r\n ";
        out += name;
        out += "=\"";
        for (char c : utf8) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    constexpr size_t kSectionLength = 60;
    std::string section = "utf-8''";
    int number = 0;
    auto flush = [&]() {
        out += ";\r\n " + std::string(name) + "*" + std::to_string(number++) + "*=" + section;
        section.clear();
    };
    for (size_t at = 0; at < utf8.size();) {
        // Whole characters per section, so each one decodes on its own.
        size_t length = 1;
        const unsigned char lead = static_cast<unsigned char>(utf8[at]);
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        std::string piece;
        for (size_t i = at; i < at + length && i < utf8.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(utf8[i]);
            if (std::isalnum(c) || (c < 0x80 && std::strchr("!#$&+-.^_`|~", c)))
                piece += static_cast<char>(c);
            else
                piece += {'%', digits[c >> 4], digits[c & 15]};
        }
        if (section.size() + piece.size() > kSectionLength) flush();
        section += piece;
        at += length;
    }
    flush();
}

namespace {

// Writes value in decimal, zero-padded to at least width digits, as
// printf's %0*u; the date and the boundaries are written many times a
// message, where printf's parsing of its format showed.
char* PutDigits(char* out, unsigned value, int width)
{
    int digits = 1;
    for (unsigned rest = value / 10; rest; rest /= 10)
        ++digits;
    const int n = std::max(digits, width);
    for (int i = n - 1; i >= 0; --i, value /= 10)
        out[i] = static_cast<char>('0' + value % 10);
    return out + n;
}

char* PutText(char* out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

std::string FormatMimeDate(uint64_t fileTime, int biasMinutes)
{
    constexpr uint64_t kEpochDifference = 116444736000000000ULL;
    const int64_t utc =
        fileTime >= kEpochDifference
            ? static_cast<int64_t>((fileTime - kEpochDifference) / 10000000)
            : -static_cast<int64_t>((kEpochDifference - fileTime + 9999999) / 10000000);
    const int64_t local = utc - static_cast<int64_t>(biasMinutes) * 60;
    const DateFields fields = FieldsFromSeconds(local);
    const unsigned magnitude = static_cast<unsigned>(biasMinutes < 0 ? -biasMinutes : biasMinutes);
    // "Www, DD Mmm YYYY hh:mm:ss +hhmm"
    char text[64];
    char* o = PutText(text, kWeekdayNames[fields.weekday]);
    o = PutText(o, ", ");
    o = PutDigits(o, static_cast<unsigned>(fields.day), 2);
    *o++ = ' ';
    o = PutText(o, kMonthNames[fields.month - 1]);
    *o++ = ' ';
    if (fields.year < 0) {
        *o++ = '-';
        o = PutDigits(o, static_cast<unsigned>(-fields.year), 3);
    } else {
        o = PutDigits(o, static_cast<unsigned>(fields.year), 4);
    }
    *o++ = ' ';
    o = PutDigits(o, static_cast<unsigned>(fields.hour), 2);
    *o++ = ':';
    o = PutDigits(o, static_cast<unsigned>(fields.minute), 2);
    *o++ = ':';
    o = PutDigits(o, static_cast<unsigned>(fields.second), 2);
    *o++ = ' ';
    *o++ = biasMinutes > 0 ? '-' : '+';
    o = PutDigits(o, magnitude / 60, 2);
    o = PutDigits(o, magnitude % 60, 2);
    return std::string(text, o);
}

std::string MakeBoundary(std::minstd_rand& random)
{
    std::uniform_int_distribution<int> draw(0, 99999999);
    const int third = draw(random);
    const int second = draw(random);
    const int first = draw(random) % 10000;
    char text[64];
    char* o = PutText(text, "----_=_NextPart_");
    o = PutDigits(o, static_cast<unsigned>(first), 1);
    *o++ = '_';
    o = PutDigits(o, static_cast<unsigned>(second), 8);
    *o++ = '.';
    o = PutDigits(o, static_cast<unsigned>(third), 8);
    return std::string(text, o);
}

std::string QuotedPrintableLines(std::string_view text, size_t wrap)
{
    std::string out;
    AppendQuotedPrintableLines(text, wrap, out);
    return out;
}

void AppendQuotedPrintableLines(std::string_view text, size_t wrap, std::string& out)
{
    QPLineOptions options;
    options.maxOutput = wrap;
    options.protectFrom = true;
    QPEncode(text, options, out);
}

void AppendBase64Lines(std::string_view bytes, size_t wrap, std::string& out)
{
    if (bytes.empty()) return;
    const size_t encoded = Base64EncodedLength(bytes.size());
    const size_t lines = (encoded + wrap - 1) / wrap;
    const size_t start = out.size();
    out.resize(start + encoded + 2 * lines);
    char* at = out.data() + start;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // Encoded in one run at the far end of the room, where the encoder
    // keeps its widest steps, then moved forward line by line, which never
    // overtakes what is still unread.
    char* text = out.data() + out.size() - encoded;
    Base64Encode(data, bytes.size(), text);
    for (size_t from = 0; from < encoded; from += wrap) {
        const size_t length = std::min(wrap, encoded - from);
        std::memmove(at, text + from, length);
        at += length;
        *at++ = '\r';
        *at++ = '\n';
    }
}

std::string Base64LinesOf(std::string_view bytes, size_t wrap)
{
    std::string out;
    AppendBase64Lines(bytes, wrap, out);
    return out;
}

size_t WrapLengthFrom(uint32_t setting)
{
    return setting >= 3 && setting <= 4003 ? setting : kDefaultWrapLength;
}

}  // namespace tsrx::mmconv
