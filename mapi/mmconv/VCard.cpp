/*
 * Reads vCard-syntax text into content lines and writes such lines back. On reading, the text is
 * cut into physical lines and rejoined where folded. ParseHead then takes the group, name and
 * parameters. The value is decoded from quoted-printable or Base64, converted to UTF-8 and
 * unescaped, and it is split into components for structured properties. On writing, components are
 * escaped and emitted plain or as quoted-printable. The result is folded so that an encoded "=XX"
 * is never cut.
 */
#include "mapi/mmconv/VCard.h"

#include "core/Base64.h"
#include "core/QuotedPrintable.h"
#include "core/STUTF8.h"
#include "mapi/Log.h"
#include "mapi/mmconv/ContentLine.h"
#include "mapi/mmconv/TextCase.h"

namespace tsrx::mmconv {

namespace {

// Printable ASCII other than the separators of the grammar. '.' ends a group, ';' a parameter, '='
// a parameter name and ':' the head, so each of these stops a token.
bool TokenChar(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && c != ';' && c != '[' && c != ']' && c != '=' && c != ':' &&
           c != '.' && c != ',';
}

// Only these four names are split at unescaped ';'. Every other property keeps ';' as part of its
// single value.
bool Structured(std::string_view name)
{
    for (const char* structured : {"N", "ADR", "ORG", "X-MS-N-YOMI"})
        if (EqualsNoCase(name, structured)) return true;
    return false;
}

// The physical lines of the text, without their line ends (CR LF or LF).
std::vector<std::string_view> PhysicalLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t pos = 0;
    // Text after the last '\n' is a line of its own, while a final '\n' adds no empty line. Inner
    // blank lines are kept: "A\r\n\r\nB" gives "A", "", "B".
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

// Name, group and parameters up to the colon; the position after it, or
// npos when the line breaks the grammar.
size_t ParseHead(std::string_view line, CVCContentLine& out)
{
    // Leading blanks are skipped. A folded continuation has already lost its first blank in the
    // caller.
    size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    const auto token = [&] {
        const size_t start = at;
        while (at < line.size() && TokenChar(line[at]))
            ++at;
        return std::string(line.substr(start, at - start));
    };
    out.name = token();
    // Only one group level is read. In "a.b.c" the second '.' is neither ';' nor ':', so the line
    // is rejected.
    if (at < line.size() && line[at] == '.') {
        out.group = out.name;
        ++at;
        out.name = token();
    }
    if (out.name.empty()) return std::string_view::npos;
    // A bare parameter such as ";WORK" keeps an empty name and the value "WORK". A named value
    // runs to the next ';' or ':' outside quotes, and its quotes are then removed: TYPE="x:y",z
    // gives x:y,z.
    while (at < line.size() && line[at] == ';') {
        ++at;
        CVCParam param;
        param.value = token();
        if (at < line.size() && line[at] == '=') {
            ++at;
            param.name = std::move(param.value);
            // A value may be a list and may be quoted (3.0).
            const size_t start = at;
            bool quoted = false;
            while (at < line.size() && (quoted || (line[at] != ';' && line[at] != ':'))) {
                if (line[at] == '"') quoted = !quoted;
                ++at;
            }
            param.value = std::string(line.substr(start, at - start));
            std::erase(param.value, '"');
        }
        // An empty parameter such as the one in "TEL;;WORK:" makes the whole line invalid.
        if (param.name.empty() && param.value.empty()) return std::string_view::npos;
        out.params.push_back(std::move(param));
    }
    if (at >= line.size() || line[at] != ':') return std::string_view::npos;
    return at + 1;
}

// Text escapes of 3.0 (and of structured 2.1 values); a ";" that was not
// escaped separates components when `split` is set.
std::vector<std::string> Unescape(std::string_view text, bool split)
{
    // The result starts with one empty component, so an empty value still yields one component.
    // With split set, "a;;b" gives "a", "", "b", and "a\;b" gives the single component "a;b".
    std::vector<std::string> out(1);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash that is the last character has nothing to escape and is kept as written.
        // "\n" or "\N" becomes CR LF.
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            if (next == 'n' || next == 'N')
                out.back() += "\r\n";
            else
                out.back() += next;
        } else if (c == ';' && split) {
            out.emplace_back();
        } else if (c == '\0' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            // A MAPI string ends at a NUL, and a lone CR is no line break:
            // neither survives being stored, so neither is read.
        } else {
            out.back() += c;
        }
    }
    return out;
}

bool PlainAscii(std::string_view text)
{
    // Controls count as not plain, CR, LF and tab included, and so do all bytes from 127 up.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 127 || (static_cast<unsigned char>(c) < 32))
            return false;
    return true;
}

// Quoted-printable values keep their line breaks as encoded bytes.
std::string Escape(std::string_view text, bool keepLineBreaks = false)
{
    // CR is dropped and each LF is written anew, as "\n" or as CR LF. For example, "a;b" followed
    // by CR LF and "c" becomes a\;b\nc in the escaped form.
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            out += keepLineBreaks ? "\r\n" : "\\n";
            continue;
        }
        if (c == ';' || c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A folded line: CR LF and a space before each 75th octet, never inside a
// UTF-8 character.
void Folded(std::string& out, std::string_view line)
{
    // The same folding as calendar lines: at 75 octets, never inside a
    // character, whatever the bytes are.
    int column = 0;
    // FoldedOutput is given a column count that starts at 0 for this line.
    FoldedOutput(out, line, column, false);
    out += "\r\n";
}

}  // namespace

bool CVCContentLine::Is(std::string_view propertyName) const
{
    return EqualsNoCase(name, propertyName);
}

// Covers both forms: a bare 2.1 parameter ("TEL;WORK") and a 3.0 TYPE list ("TYPE=work,voice").
// The list is cut at commas, and each item is compared in any ASCII case.
bool CVCContentLine::HasType(std::string_view type) const
{
    for (const CVCParam& param : params) {
        if (param.name.empty() && EqualsNoCase(param.value, type)) return true;
        if (!EqualsNoCase(param.name, "TYPE")) continue;
        std::string_view list = param.value;
        while (!list.empty()) {
            const size_t comma = list.find(',');
            if (EqualsNoCase(list.substr(0, comma), type)) return true;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return false;
}

// Returns the first parameter of that name, compared in any ASCII case, or null when there is
// none.
const std::string* CVCContentLine::Param(std::string_view paramName) const
{
    for (const CVCParam& param : params)
        if (EqualsNoCase(param.name, paramName)) return &param.value;
    return nullptr;
}

std::string CVCContentLine::Value() const
{
    std::string out;
    for (size_t i = 0; i < values.size(); ++i)
        out += (i ? ";" : "") + values[i];
    return out;
}

HRESULT ParseVCard(std::string_view text, std::string_view charset,
                   std::vector<CVCContentLine>& lines, std::string_view object)
{
    lines.clear();
    const std::vector<std::string_view> physical = PhysicalLines(text);
    bool inside = false;
    // A physical line with the folded lines after it.
    const auto logical = [&](size_t& i) {
        std::string joined(physical[i]);
        while (i + 1 < physical.size() && !physical[i + 1].empty() &&
               (physical[i + 1][0] == ' ' || physical[i + 1][0] == '\t'))
            joined += physical[++i].substr(1);
        return joined;
    };
    for (size_t i = 0; i < physical.size(); ++i) {
        CVCContentLine line;
        const std::string whole = logical(i);
        const size_t valueAt = ParseHead(whole, line);
        // Lines that break the grammar are skipped wherever they are, before or inside the object.
        if (valueAt == std::string_view::npos) continue;
        std::string raw = whole.substr(valueAt);
        const std::string* encoding = line.Param("ENCODING");
        // Quoted-printable is named by ENCODING or by a bare 2.1 parameter. Base64 is named by
        // ENCODING=BASE64, by the 3.0 form ENCODING=B, or by a bare BASE64.
        const bool qp = (encoding && EqualsNoCase(*encoding, "QUOTED-PRINTABLE")) ||
                        line.HasType("QUOTED-PRINTABLE");
        const bool base64 =
            (encoding && (EqualsNoCase(*encoding, "BASE64") || EqualsNoCase(*encoding, "B"))) ||
            line.HasType("BASE64");
        // A soft line break joins the next line.
        while (qp && !raw.empty() && raw.back() == '=' && i + 1 < physical.size()) {
            raw.pop_back();
            raw += logical(++i);
        }
        // BEGIN is matched on its decoded value in any case, so BEGIN lines of other objects
        // before it are passed over. The first matching END returns at once, so later objects in
        // the text are never read.
        if (line.Is("BEGIN") && EqualsNoCase(raw, object)) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.Is("END") && EqualsNoCase(raw, object)) return S_OK;
        if (base64) {
            Base64Decode(raw, line.bytes);
            // A Base64 line keeps its bytes in `bytes` and gets one empty component, so values is
            // never empty for a kept line.
            line.values.push_back({});
            lines.push_back(std::move(line));
            continue;
        }
        if (qp) raw = QPDecode(raw);
        const std::string* lineCharset = line.Param("CHARSET");
        // The charset is chosen in this order: the line's CHARSET parameter, then the caller's
        // charset, then UTF-8 when the caller gave none.
        const std::string utf8 =
            ToUtf8(raw, lineCharset ? std::string_view(*lineCharset)
                                    : (charset.empty() ? std::string_view("utf-8") : charset));
        line.values = Unescape(utf8, Structured(line.name));
        lines.push_back(std::move(line));
    }
    // BEGIN without a matching END is still S_OK, with the lines up to the end of the text.
    if (!inside) return TSRX_FAIL(E_FAIL, "no BEGIN:" + std::string(object));
    return S_OK;
}

std::string VCardLine(std::string_view head, const std::vector<std::string>& components,
                      bool alwaysQuoted)
{
    std::string value;
    for (size_t i = 0; i < components.size(); ++i)
        value += (i ? ";" : "") + Escape(components[i]);
    bool breaks = false;
    for (const std::string& component : components)
        breaks = breaks || component.find('\n') != std::string::npos;
    // The plain form is used only when no component holds a line break, the escaped text is
    // printable ASCII and alwaysQuoted is off. Otherwise the value is escaped again with its
    // breaks as CR LF bytes for the encoder.
    if (!alwaysQuoted && !breaks && PlainAscii(value)) return std::string(head) + ":" + value;
    value.clear();
    for (size_t i = 0; i < components.size(); ++i)
        value += (i ? ";" : "") + Escape(components[i], true);
    std::string line = std::string(head);
    // CR and LF are not plain, so a value that is ASCII apart from its line breaks also gets
    // CHARSET=UTF-8. For example, "Main St\nApt 2" becomes
    // ";CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" followed by the encoded text.
    if (!PlainAscii(value)) line += ";CHARSET=UTF-8";
    line += ";ENCODING=QUOTED-PRINTABLE:";
    QPLineOptions options;
    // maxOutput is the largest size_t here. The whole value is encoded on one line, and
    // VCardFolded does the cutting afterwards.
    options.maxOutput = static_cast<size_t>(-1);
    QPEncodeLine(value, line, options);
    return line;
}

void VCardFolded(std::string& out, std::string_view line)
{
    // Soft line breaks are not read by every reader of 2.1 cards, so
    // quoted-printable lines are folded like the others, between encoded
    // units only, and no line ends in "=".
    const size_t colon = line.find(':');
    // Quoted-printable folding applies only when the ENCODING parameter lies before the first
    // colon, in the head. Any other line takes the ordinary fold.
    const size_t qp = line.find("ENCODING=QUOTED-PRINTABLE");
    if (qp == std::string_view::npos || qp > colon) {
        Folded(out, line);
        return;
    }
    size_t column = 0;
    for (size_t i = 0; i < line.size();) {
        // After the colon an "=XX" triplet is one unit that is never cut, and every other octet is
        // a unit of one. At column 74 a triplet would reach 77, so the break comes first. The new
        // line counts its leading space as column 1.
        const size_t unit = i > colon && line[i] == '=' ? 3 : 1;
        if (column + unit > 75) {
            out += "\r\n ";
            column = 1;
        }
        out.append(line.substr(i, unit));
        column += unit;
        i += unit;
    }
    out += "\r\n";
}

void VCardText(std::string& out, std::string_view head, std::string_view utf8)
{
    VCardFolded(out, VCardLine(head, {std::string(utf8)}, false));
}

void VCardComponents(std::string& out, std::string_view head,
                     const std::vector<std::string>& components, bool alwaysQuoted)
{
    VCardFolded(out, VCardLine(head, components, alwaysQuoted));
}

void VCardBase64(std::string& out, std::string_view head, std::string_view bytes)
{
    // The value starts on the next line. Each 72-character slice of the encoding is indented by
    // two spaces and so is a folded continuation, and an empty line ends the value. Example: 100
    // bytes give 136 characters, in lines of 72 and 64.
    out += std::string(head) + ":\r\n";
    const std::string encoded = Base64Encode(bytes);
    for (size_t at = 0; at < encoded.size(); at += 72)
        out += "  " + encoded.substr(at, 72) + "\r\n";
    out += "\r\n";
}

}  // namespace tsrx::mmconv
