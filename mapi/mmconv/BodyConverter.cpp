/*
 * Converts message bodies between UTF-8 text or HTML and RTF, and reads any RTF back. Escape
 * writes text as ASCII-only RTF. TextToRtf wraps it under \fromtext, while HtmlToRtf escapes text
 * runs into the body and puts each tag in a starred htmltag group under \fromhtml1. RtfReader
 * reverses this in one pass, keeping a stack of per-group states that decide what is visible.
 * Code-page bytes wait in a buffer and are converted to UTF-8 before any Unicode text that follows
 * them, so the output keeps the input's order; the reported kind comes from \fromhtml or \fromtext
 * near the top, and is Rtf when neither appears.
 */
#include "mapi/mmconv/BodyConverter.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "core/Charset.h"
#include "core/STUTF8.h"
#include "core/Unicode.h"
#include "mapi/mmconv/MimePartInfo.h"

namespace tsrx::mmconv {

namespace {

constexpr std::string_view kFontTable = "\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\uc1\\f0\\fs20 ";

// Writes a byte as \'hh with lowercase hex digits, e.g. 0x0B as \'0b.
void Hex(unsigned char c, std::string& out)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    const char text[4] = {'\\', '\'', kDigits[c >> 4], kDigits[c & 0xF]};
    out.append(text, sizeof text);
}

// Text into RTF so that a reader gives back exactly these characters: CR LF
// is a paragraph, lone CR and LF keep their bytes, the rest is escaped.
void Escape(std::string_view text, std::string& out)
{
    size_t pos = 0;
    while (pos < text.size()) {
        // Plain characters go across as a run.
        size_t plain = pos;
        while (plain < text.size()) {
            const unsigned char p = static_cast<unsigned char>(text[plain]);
            if (p < 0x20 || p >= 0x7F || p == '\\' || p == '{' || p == '}') break;
            ++plain;
        }
        if (plain > pos) {
            out.append(text.data() + pos, plain - pos);
            pos = plain;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
            out += "\\par\r\n";
            pos += 2;
            continue;
        }
        // Backslash and braces get a backslash, tab becomes \tab, and other control bytes and DEL
        // become hex escapes.
        if (c < 0x80) {
            if (c == '\\' || c == '{' || c == '}')
                (out += '\\') += static_cast<char>(c);
            else if (c == '\t')
                out += "\\tab ";
            else if (c < 0x20 || c == 0x7F)
                Hex(c, out);
            else
                out += static_cast<char>(c);
            ++pos;
            continue;
        }
        char32_t code = 0;
        const size_t before = pos;
        // The pos == before test keeps a decoder that does not advance from looping forever.
        if (!NextUtf8(text, pos, code) || pos == before) {
            // Not UTF-8: the byte as it is, read back through windows-1252.
            Hex(c, out);
            pos = before + 1;
            continue;
        }
        auto unit = [&out](unsigned value) {
            char number[16] = "\\u";
            char* end = std::to_chars(number + 2, number + sizeof number - 1,
                                      static_cast<int>(static_cast<int16_t>(value)))
                            .ptr;
            *end++ = '?';
            out.append(number, end);
        };
        if (code >= 0x10000) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(static_cast<unsigned>(code));
        }
    }
}

// The charset of an ANSI code page; windows-1252 when it is not known.
std::string CharsetOfCodePage(long codePage)
{
    switch (codePage) {
    case 932: return "Shift_JIS";
    case 936: return "GBK";
    case 949: return "KS_C_5601-1987";
    case 950: return "Big5";
    default: break;
    }
    const std::string name = "windows-" + std::to_string(codePage);
    return CanonicalCharset(name) ? name : "windows-1252";
}

// Body and HtmlTag groups are visible; Skipped groups are hidden.
enum class Destination { Body, HtmlTag, Skipped };

struct GroupState {
    Destination destination = Destination::Body;
    bool htmlrtf = false;
    int uc = 1;
    bool starDestination = false;  // the group began with \*
    // Whether the group has read no token yet, since only a group's first control word can name a
    // destination.
    bool firstToken = true;
};

// Reads RTF one character at a time. m_groups always holds at least the root state, pushed here
// and never popped.
class RtfReader {
public:
    explicit RtfReader(std::string_view rtf) : m_rtf(rtf) { m_groups.push_back({}); }

    DeEncapsulatedBody Run()
    {
        while (m_pos < m_rtf.size()) {
            const char c = m_rtf[m_pos++];
            // firstToken and starDestination start fresh in a new group; everything else is
            // inherited.
            if (c == '{') {
                GroupState inner = m_groups.back();
                inner.firstToken = true;
                inner.starDestination = false;
                m_groups.push_back(inner);
            } else if (c == '}') {
                // Pending bytes are converted before the group ends; a closing brace with no
                // matching open leaves the root in place.
                Flush();
                if (m_groups.size() > 1) m_groups.pop_back();
            } else if (c == '\\') {
                Control();
            } else if (c == '\r' || c == '\n') {
                // Raw line breaks are not content in RTF.
                continue;
            } else {
                // A run of plain bytes at once.
                size_t start = m_pos - 1;
                size_t end = m_pos;
                while (end < m_rtf.size() && !IsSpecial(m_rtf[end]))
                    ++end;
                m_pos = end;
                for (; m_skip > 0 && start < end; ++start)
                    --m_skip;
                if (start < end && Visible()) m_bytes.append(m_rtf, start, end - start);
                m_groups.back().firstToken = false;
            }
        }
        Flush();
        DeEncapsulatedBody body;
        body.kind = m_mode;
        body.content = std::move(m_out);
        return body;
    }

private:
    // \htmlrtf hides text in any destination; otherwise only Skipped groups are hidden.
    bool Visible() const
    {
        const GroupState& state = m_groups.back();
        if (state.htmlrtf) return false;
        if (state.destination == Destination::HtmlTag) return true;
        return state.destination == Destination::Body;
    }

    // A \'hh byte also counts as a fallback character to skip.
    void Byte(unsigned char c)
    {
        if (m_skip > 0) {
            --m_skip;
            return;
        }
        if (Visible()) m_bytes += static_cast<char>(c);
    }

    // Converts pending code-page bytes to UTF-8 and appends them to m_out.
    void Flush()
    {
        if (m_bytes.empty()) return;
        // Most runs are ASCII, which most code pages leave as it is: those
        // skip the converter.
        if (AsciiUnchanged() && std::all_of(m_bytes.begin(), m_bytes.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80;
            }))
            m_out += m_bytes;
        else
            ToUtf8(m_bytes, m_codePage, m_out);
        m_bytes.clear();
    }

    // Whether the code page reads every ASCII byte as itself.
    bool AsciiUnchanged()
    {
        // Converts the 128 ASCII bytes once and compares; the answer is cached until \ansicpg
        // changes the code page.
        if (!m_asciiUnchanged) {
            std::string ascii(0x80, '\0');
            for (size_t c = 0; c < ascii.size(); ++c)
                ascii[c] = static_cast<char>(c);
            std::string converted;
            ToUtf8(ascii, m_codePage, converted);
            m_asciiUnchanged = converted == ascii;
        }
        return *m_asciiUnchanged;
    }

    // Clears any pending fallback count and flushes buffered bytes first, so the text lands after
    // them.
    void Text(std::string_view utf8)
    {
        m_skip = 0;
        if (!Visible()) return;
        Flush();
        m_out += utf8;
    }

    // Negative values are 16-bit two's complement: -10179 becomes 55357 (0xD83D). A high surrogate
    // is held until the next unit, and a low one after it combines: 0xD83D then 0xDE00 give
    // U+1F600.
    void Unit(long value)
    {
        const unsigned unit = static_cast<unsigned>(value < 0 ? value + 65536 : value) & 0xFFFF;
        const bool visible = Visible();
        // The fallback count is set even in hidden groups, so their fallback characters are still
        // consumed.
        m_skip = m_groups.back().uc;
        if (!visible) return;
        Flush();
        if (unit >= 0xD800 && unit < 0xDC00) {
            m_highSurrogate = unit;
            return;
        }
        char32_t code = unit;
        if (unit >= 0xDC00 && unit < 0xE000 && m_highSurrogate)
            code = 0x10000 + ((m_highSurrogate - 0xD800) << 10) + (unit - 0xDC00);
        m_highSurrogate = 0;
        AppendUtf8(code, m_out);
    }

    void Control()
    {
        if (m_pos >= m_rtf.size()) return;
        const char c = m_rtf[m_pos];
        GroupState& state = m_groups.back();
        // firstToken is cleared here; \* restores it so the word after \* is still the group's
        // first.
        const bool first = state.firstToken;
        state.firstToken = false;
        if (!IsLetter(c)) {
            ++m_pos;
            switch (c) {
            case '\'': {
                // With fewer than two characters left, reading stops at the end; invalid hex
                // digits drop the escape and reading continues after the quote.
                if (m_pos + 2 > m_rtf.size()) {
                    m_pos = m_rtf.size();
                    return;
                }
                const int high = HexDigit(m_rtf[m_pos]);
                const int low = HexDigit(m_rtf[m_pos + 1]);
                if (high < 0 || low < 0) return;
                m_pos += 2;
                Byte(static_cast<unsigned char>(high * 16 + low));
                return;
            }
            case '*':
                state.starDestination = true;
                state.firstToken = first;
                return;
            case '\\':
            case '{':
            case '}': Text(std::string(1, c)); return;
            case '~': Text("\u00A0"); return;
            case '_': Text("\u00AD"); return;
            case '\r':
            case '\n': Text("\r\n"); return;
            default: return;
            }
        }
        const size_t start = m_pos;
        while (m_pos < m_rtf.size() && IsLetter(m_rtf[m_pos]))
            ++m_pos;
        const std::string_view word = m_rtf.substr(start, m_pos - start);
        bool hasParam = false;
        long param = 0;
        const size_t numberStart = m_pos;
        if (m_pos < m_rtf.size() && m_rtf[m_pos] == '-') ++m_pos;
        while (m_pos < m_rtf.size() && m_rtf[m_pos] >= '0' && m_rtf[m_pos] <= '9' &&
               m_pos - numberStart < 10) {
            param = param * 10 + (m_rtf[m_pos] - '0');
            hasParam = true;
            ++m_pos;
        }
        // Without digits the position goes back, so a '-' after the word stays as text.
        if (!hasParam)
            m_pos = numberStart;
        else if (m_rtf[numberStart] == '-')
            param = -param;
        // One space after a control word is its delimiter, not text.
        if (m_pos < m_rtf.size() && m_rtf[m_pos] == ' ') ++m_pos;
        Word(word, hasParam, param, first);
    }

    void Word(std::string_view word, bool hasParam, long param, bool first)
    {
        GroupState& state = m_groups.back();
        // Only the root and the outermost group count, so nested occurrences leave the kind
        // unchanged.
        if (word == "fromhtml" && m_groups.size() <= 2)
            m_mode = RtfBody::Html;
        else if (word == "fromtext" && m_groups.size() <= 2)
            m_mode = RtfBody::Text;
        else if (word == "htmlrtf")
            state.htmlrtf = !hasParam || param != 0;
        else if (word == "ansicpg" && hasParam && param > 0) {
            // Bytes already read belong to the old code page, so they are converted before the
            // switch.
            Flush();
            m_codePage = CharsetOfCodePage(param);
            m_asciiUnchanged.reset();
        } else if (word == "uc" && hasParam && param >= 0 && param < 10)
            state.uc = static_cast<int>(param);
        else if (word == "u" && hasParam)
            Unit(param);
        else if (word == "par" || word == "line")
            Text("\r\n");
        else if (word == "tab")
            Text("\t");
        else if (word == "lquote")
            Text("\u2018");
        else if (word == "rquote")
            Text("\u2019");
        else if (word == "ldblquote")
            Text("\u201C");
        else if (word == "rdblquote")
            Text("\u201D");
        else if (word == "bullet")
            Text("\u2022");
        else if (word == "endash")
            Text("\u2013");
        else if (word == "emdash")
            Text("\u2014");
        else if (word == "bin" && hasParam && param > 0)
            m_pos += std::min<size_t>(static_cast<size_t>(param), m_rtf.size() - m_pos);
        else if (first)
            Destination(word);
    }

    // \htmltag is tested first, so a starred htmltag group stays visible; the listed destinations
    // and any other starred group are hidden, and an unknown unstarred word changes nothing.
    void Destination(std::string_view word)
    {
        GroupState& state = m_groups.back();
        if (word == "htmltag")
            state.destination = Destination::HtmlTag;
        else if (word == "fonttbl" || word == "colortbl" || word == "stylesheet" ||
                 word == "info" || word == "pict" || word == "pntext" || word == "mhtmltag" ||
                 word == "header" || word == "footer" || state.starDestination)
            state.destination = Destination::Skipped;
    }

    // The characters that end a run of plain bytes.
    static bool IsSpecial(char c)
    {
        return c == '{' || c == '}' || c == '\\' || c == '\r' || c == '\n';
    }
    static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static int HexDigit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::string_view m_rtf;
    size_t m_pos = 0;
    std::vector<GroupState> m_groups;
    // Stays Rtf until \fromhtml or \fromtext is seen.
    RtfBody m_mode = RtfBody::Rtf;
    std::string m_codePage = "windows-1252";
    // Empty until first needed, and reset whenever the code page changes.
    std::optional<bool> m_asciiUnchanged;
    // Code-page bytes not yet converted to UTF-8.
    std::string m_bytes;
    std::string m_out;
    int m_skip = 0;
    // Zero when no high surrogate is waiting.
    unsigned m_highSurrogate = 0;
};

}  // namespace

// The header declares code page 1252 and \fromtext, so DeEncapsulateRtf gives the text back with
// kind Text.
std::string TextToRtf(std::string_view text)
{
    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\fromtext ";
    out += kFontTable;
    Escape(text, out);
    return out + "}";
}

std::string HtmlToRtf(std::string_view html)
{
    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 ";
    out += kFontTable;
    size_t pos = 0;
    while (pos < html.size()) {
        if (html[pos] == '<') {
            // A tag (or a comment, kept whole) goes into an htmltag group, so
            // only the HTML reader sees it.
            size_t end = html.compare(pos, 4, "<!--") == 0 ? html.find("-->", pos + 4)
                                                           : html.find('>', pos + 1);
            // A comment ends after its "-->" and a tag after its '>'; an unclosed one runs to the
            // end of the input.
            end = end == std::string_view::npos ? html.size() : end + (html[end] == '-' ? 3 : 1);
            out += "{\\*\\htmltag64 ";
            Escape(html.substr(pos, end - pos), out);
            out += "}";
            pos = end;
            continue;
        }
        // Text between tags is escaped into the body, where plain RTF readers and the HTML reader
        // both see it.
        const size_t end = std::min(html.find('<', pos), html.size());
        Escape(html.substr(pos, end - pos), out);
        pos = end;
    }
    return out + "}";
}

DeEncapsulatedBody DeEncapsulateRtf(std::string_view rtf) { return RtfReader(rtf).Run(); }

}  // namespace tsrx::mmconv
