/*
 * Reads and writes the text of content lines. On input, Unfolding joins continuation lines;
 * ParseContentLine splits a line into name, parameters (decoded to UTF-8 from the given charset)
 * and a still-escaped value; Unescaping or UnescapingW then decodes a TEXT value. On output,
 * OutputLine and OutputStringRfc2445 pass text to FoldedOutput. FoldedOutput hands whole UTF-8
 * characters or escape pairs to PutUnit, which starts a new folded line before any unit that would
 * pass 75 octets. The column count is passed by reference, so successive calls on one line share
 * it.
 */
#include "mapi/mmconv/ContentLine.h"

#include "core/STUTF8.h"
#include "mapi/Log.h"

namespace tsrx::mmconv {

namespace {

bool IsNameChar(unsigned char c)
{
    // Underscores and other punctuation end a name, so "X_A" reads only as "X".
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Control characters are every byte below 32 except tab, and DEL.
bool IsControl(unsigned char c) { return (c < 32 && c != '\t') || c == 0x7F; }

std::string_view CharsetOrUtf8(std::string_view charset)
{
    return charset.empty() ? std::string_view("utf-8") : charset;
}

// Reads a run of name characters at pos; false when there is none.
bool ReadName(std::string_view text, size_t& pos, std::string& name)
{
    const size_t start = pos;
    while (pos < text.size() && IsNameChar(static_cast<unsigned char>(text[pos])))
        ++pos;
    if (pos == start) return false;
    name.assign(text.substr(start, pos - start));
    return true;
}

bool IsValueEnd(char c) { return c == ',' || c == ';' || c == ':'; }

// One parameter value at pos, up to (not including) its terminator.
bool ReadParamValue(std::string_view text, size_t& pos, std::string_view charset,
                    std::string& value)
{
    // A quoted value ends only at a quote directly followed by ",", ";" or ":". Any other quote
    // stays inside it. Only quoted values go through UnescapingW, so backslash escapes are removed
    // from them but not from unquoted ones.
    if (pos < text.size() && text[pos] == '"') {
        const size_t start = ++pos;
        for (; pos < text.size(); ++pos) {
            const unsigned char c = static_cast<unsigned char>(text[pos]);
            if (IsControl(c)) return false;
            if (c == '"' && pos + 1 < text.size() && IsValueEnd(text[pos + 1])) break;
        }
        // A quoted value needs its closing quote and a terminator after it; without them the line
        // is rejected.
        if (pos >= text.size()) return false;
        const std::string_view raw = text.substr(start, pos - start);
        ++pos;  // the closing quote
        std::string decoded;
        if (TSRX_FAILED(UnescapingW(raw, charset, decoded))) return false;
        value = std::move(decoded);
        return true;
    }
    const size_t start = pos;
    for (; pos < text.size(); ++pos) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (IsValueEnd(static_cast<char>(c))) break;
        if (IsControl(c) || c == '"') return false;
    }
    // Success always leaves pos on a terminator inside the text, which lets ParseContentLine read
    // text[pos] without a bounds check.
    if (pos >= text.size()) return false;
    value = DecodeStringW(text.substr(start, pos - start), charset);
    return true;
}

// A byte below 0xC0 (ASCII or a stray continuation byte) is one unit. Otherwise the unit is the
// lead byte plus up to three following continuation bytes, stopping at the end of the text: C3 A9
// gives 2.
size_t Utf8UnitLength(std::string_view text, size_t pos)
{
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0xC0) return 1;
    size_t length = 1;
    while (length < 4 && pos + length < text.size() &&
           (static_cast<unsigned char>(text[pos + length]) & 0xC0) == 0x80)
        ++length;
    return length;
}

constexpr int kFoldWidth = 75;

void PutUnit(std::string& out, std::string_view unit, int& column)
{
    // The unit is moved to the next line rather than split. At column 74 a 2-byte unit would reach
    // 76, so CR LF and a space are written, column becomes 1, and after the unit it is 3.
    const int width = static_cast<int>(unit.size());
    // A fold is pointless on a line that holds nothing but its lead space.
    if (column + width > kFoldWidth && column > 1) {
        out += "\r\n ";
        column = 1;
    }
    out.append(unit);
    column += width;
}

}  // namespace

// Only the first parameter whose name matches is looked at, even if it has no values.
const std::string* CContentLine::Param(std::string_view paramName) const
{
    for (const CParam& param : params)
        if (EqualsNoCase(param.name, paramName))
            return param.values.empty() ? nullptr : &param.values.front();
    return nullptr;
}

bool CContentLine::Is(std::string_view propertyName) const
{
    return EqualsNoCase(name, propertyName);
}

// The text is compacted in place; write never passes read. "AB\r\n C" becomes "ABC", while a CR LF
// at the very end stays.
void Unfolding(std::string& text)
{
    size_t write = 0;
    for (size_t read = 0; read < text.size();) {
        if (text[read] == '\r' && read + 2 < text.size() && text[read + 1] == '\n' &&
            (text[read + 2] == ' ' || text[read + 2] == '\t')) {
            read += 3;
            continue;
        }
        text[write++] = text[read++];
    }
    text.resize(write);
}

bool ParseContentLine(std::string_view text, std::string_view charset, CContentLine& line)
{
    // The line is reset first, so nothing from an earlier call is left in it.
    line = CContentLine();
    size_t pos = 0;
    if (!ReadName(text, pos, line.name) || pos >= text.size()) return false;
    while (text[pos] == ';') {
        ++pos;
        CContentLine::CParam param;
        if (!ReadName(text, pos, param.name) || pos >= text.size() || text[pos] != '=')
            return false;
        ++pos;
        for (;;) {
            std::string value;
            if (!ReadParamValue(text, pos, charset, value)) return false;
            param.values.push_back(std::move(value));
            // After each value, a comma means another value, ";" falls back to the while loop for
            // the next parameter, and ":" leaves both loops.
            if (text[pos] != ',') break;
            ++pos;
        }
        line.params.push_back(std::move(param));
    }
    if (text[pos] != ':') return false;
    ++pos;
    // Tabs may appear in the value, but no other control byte. The value is kept still escaped.
    for (size_t i = pos; i < text.size(); ++i)
        if (IsControl(static_cast<unsigned char>(text[i]))) return false;
    line.value.assign(text.substr(pos));
    return true;
}

// "a\\,b\\nc" becomes "a,b" CR LF "c". Any other escaped character is kept as itself.
HRESULT Unescaping(std::string_view value, std::string& out)
{
    out.clear();
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) return TSRX_FAIL(E_FAIL, "text value ends in a backslash");
        if (value[i] == 'n' || value[i] == 'N')
            out += "\r\n";
        else
            out += value[i];
    }
    // Cutting the trailing CR and LF also drops a line end that came from a final "\\n".
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    return S_OK;
}

HRESULT UnescapingW(std::string_view value, std::string_view charset, std::string& out)
{
    std::string raw;
    // Escapes are removed from the raw bytes before the charset conversion.
    if (const HRESULT hr = Unescaping(value, raw); TSRX_FAILED(hr)) return hr;
    out = DecodeStringW(raw, charset);
    return S_OK;
}

std::string DecodeStringW(std::string_view text, std::string_view charset)
{
    return ToUtf8(text, CharsetOrUtf8(charset));
}

void FoldedOutput(std::string& out, std::string_view text, int& column, bool escape)
{
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        // CR is dropped, so LF alone decides the line ends.
        if (c == '\r') {
            ++i;
            continue;
        }
        if (c == '\n') {
            ++i;
            if (escape) {
                PutUnit(out, "\\N", column);
            } else {
                out += "\r\n";
                // Without escape a line end is written as is, and the next line starts at column 0
                // with no lead space.
                column = 0;
            }
            continue;
        }
        if (escape && (c == ',' || c == ';' || c == '\\')) {
            // The backslash and its character go to PutUnit together, so a fold never falls
            // between them.
            const char pair[2] = {'\\', c};
            PutUnit(out, std::string_view(pair, 2), column);
            ++i;
            continue;
        }
        const size_t length = Utf8UnitLength(text, i);
        PutUnit(out, text.substr(i, length), column);
        i += length;
    }
}

void OutputStringRfc2445(std::string& out, std::string_view text, int& column, unsigned flags,
                         std::string_view charset)
{
    // Converting first makes the folding count octets of the output charset rather than of UTF-8.
    if (flags & kOutputConvert) {
        std::string converted;
        FromUtf8(text, CharsetOrUtf8(charset), converted);
        FoldedOutput(out, converted, column, (flags & kOutputEscape) != 0);
        return;
    }
    FoldedOutput(out, text, column, (flags & kOutputEscape) != 0);
}

void OutputLine(std::string& out, std::string_view head, std::string_view value, bool escape)
{
    // Column starts at 0 so the head counts toward the fold. The head is never escaped.
    int column = 0;
    FoldedOutput(out, head, column, false);
    FoldedOutput(out, value, column, escape);
    out += "\r\n";
}

}  // namespace tsrx::mmconv
