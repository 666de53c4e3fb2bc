/*
 * Converts HTML to plain text in one pass over the input. It decodes character references,
 * collapses whitespace outside pre blocks, skips comments and the bodies of script, style, head
 * and title, and turns block tags into blank lines or line breaks. List items become "* " lines
 * and closed table cells become tab separators. CTextBuilder keeps a pending space and a pending
 * cell separator and emits either only before the next visible text, so no line starts with a
 * space and no row ends with a tab. Done trims trailing blanks and ends non-empty output with a
 * single newline.
 */
#include "mapi/mmconv/HtmlText.h"

#include <cstdint>

#include "mapi/mmconv/TextCase.h"

namespace tsrx::mmconv {

namespace {

struct Entity {
    const char* name;
    uint32_t code;
};
// Named references are compared case-sensitively, so "&AMP;" is not decoded and stays literal
// text.
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},     {"quot", '"'},    {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},     {"reg", 0xAE},   {"euro", 0x20AC}, {"ndash", 0x2013},
    {"mdash", 0x2014}, {"hellip", 0x2026}, {"laquo", 0xAB}, {"raquo", 0xBB},  {"trade", 0x2122}};

void AppendUtf8(uint32_t code, std::string& out)
{
    // NUL, values above U+10FFFF and surrogate halves are replaced by U+FFFD.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // Two-byte form: 0xE9 becomes C3 A9. Three-byte form: 0x20AC becomes E2 82 AC.
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A reference at `at` ("&amp;", "&#233;", "&#xE9;"): its character and
// the length it takes; 0 when it is not one.
size_t Reference(std::string_view html, size_t at, std::string& out)
{
    const size_t semicolon = html.find(';', at);
    // The semicolon must lie within 10 characters of the '&', which keeps an unterminated '&' from
    // swallowing far text; "&hellip;" spans 7.
    if (semicolon == std::string_view::npos || semicolon - at > 10) return 0;
    const std::string_view body = html.substr(at + 1, semicolon - at - 1);
    // "&#;" has a one-character body, misses this branch and fails the name lookup; "&#x;" fails
    // on its empty digit string.
    if (body.size() >= 2 && body[0] == '#') {
        const bool hex = body[1] == 'x' || body[1] == 'X';
        uint32_t code = 0;
        const std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty()) return 0;
        for (char c : digits) {
            int value = c >= '0' && c <= '9'          ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
            if (value < 0) return 0;
            code = code * (hex ? 16 : 10) + static_cast<uint32_t>(value);
            // Clamping stops the uint32 from wrapping on long digit strings; 0x110000 is then
            // replaced by U+FFFD in AppendUtf8.
            if (code > 0x10FFFF) code = 0x110000;
        }
        AppendUtf8(code, out);
        return semicolon - at + 1;
    }
    for (const Entity& entity : kEntities)
        if (body == entity.name) {
            AppendUtf8(entity.code, out);
            return semicolon - at + 1;
        }
    return 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Accumulates the output text and decides where spaces, tabs and newlines go between the pieces it
// is given.
class CTextBuilder {
public:
    void Text(char c, bool pre)
    {
        if (!pre && IsBlank(c)) {
            // Outside pre, blanks only record a pending space, so a run of blanks yields one
            // space. None is recorded at the start of the output or after a newline.
            m_space = !m_out.empty() && m_out.back() != '\n';
            return;
        }
        // CR is dropped even inside pre. Other blanks in pre are appended as they are.
        if (c == '\r') return;
        Flush();
        m_out += c;
    }
    // Characters that are neither blank nor markup, as Text would take
    // them one by one.
    void Run(std::string_view run)
    {
        Flush();
        m_out.append(run);
    }
    void Chars(const std::string& text)
    {
        Flush();
        m_out += text;
    }
    void Cell() { m_cell = true; }
    // Counts the newlines already at the end, so Break(2) after "abc\n" adds one, and consecutive
    // breaks never stack.
    void Break(int lines)
    {
        m_space = m_cell = false;
        size_t have = 0;
        for (size_t i = m_out.size(); i > 0 && m_out[i - 1] == '\n'; --i)
            ++have;
        // No breaks are added to empty output, so the text never starts with blank lines. The
        // pending space and cell are cleared even in that case.
        if (m_out.empty()) return;
        for (size_t i = have; i < static_cast<size_t>(lines); ++i)
            m_out += '\n';
    }
    std::string Done()
    {
        // Trailing newlines and spaces are removed, then one newline is added unless nothing is
        // left.
        while (!m_out.empty() && (m_out.back() == '\n' || m_out.back() == ' '))
            m_out.pop_back();
        if (!m_out.empty()) m_out += '\n';
        return std::move(m_out);
    }

private:
    void Flush()
    {
        // Cells of a row are separated by tabs, with none after the last.
        if (m_cell && !m_out.empty() && m_out.back() != '\n')
            m_out += '\t';
        else if (m_space)
            m_out += ' ';
        m_space = m_cell = false;
    }
    std::string m_out;
    bool m_space = false;
    bool m_cell = false;
};

}  // namespace

std::string HtmlToPlainText(std::string_view html)
{
    CTextBuilder text;
    // Counts nested pre tags; a closing pre never takes it below zero.
    int pre = 0;
    size_t at = 0;
    while (at < html.size()) {
        const char c = html[at];
        if (c == '&') {
            std::string character;
            if (const size_t length = Reference(html, at, character)) {
                // A decoded no-break space becomes an ordinary space.
                text.Chars(character == "\xC2\xA0" ? " " : character);
                at += length;
                continue;
            }
            // An '&' that starts no valid reference is kept as literal text.
            text.Text(c, pre > 0);
            ++at;
            continue;
        }
        if (c != '<') {
            size_t end = at;
            // Collects a run up to the next markup, reference or blank. A blank at `at` gives an
            // empty run and goes through Text instead.
            while (end < html.size() && html[end] != '<' && html[end] != '&' && !IsBlank(html[end]))
                ++end;
            if (end > at) {
                text.Run(html.substr(at, end - at));
                at = end;
                continue;
            }
            text.Text(c, pre > 0);
            ++at;
            continue;
        }
        if (html.substr(at, 4) == "<!--") {
            const size_t end = html.find("-->", at + 4);
            // An unterminated comment consumes the rest of the input.
            at = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        const size_t end = html.find('>', at);
        // A '<' with no later '>' ends the conversion, and the rest of the input is dropped.
        if (end == std::string_view::npos) break;
        std::string_view tag = html.substr(at + 1, end - at - 1);
        at = end + 1;
        const bool closing = !tag.empty() && tag[0] == '/';
        if (closing) tag.remove_prefix(1);
        size_t nameEnd = 0;
        // The name stops at a blank or '/', so "br/" is read as "br". Unknown tags produce
        // nothing, so "a<b>b</b>c" gives "abc".
        while (nameEnd < tag.size() && !IsBlank(tag[nameEnd]) && tag[nameEnd] != '/')
            ++nameEnd;
        const std::string_view name = tag.substr(0, nameEnd);
        // Content that is not text: skipped up to its closing tag.
        if (!closing && (EqualsNoCase(name, "script") || EqualsNoCase(name, "style") ||
                         EqualsNoCase(name, "head") || EqualsNoCase(name, "title"))) {
            const std::string close = "</" + std::string(name);
            size_t found = at;
            // Searches case-insensitively for "</name" and then skips to its '>'. If no closing
            // tag exists, the rest of the input is skipped.
            while (found < html.size() && !StartsWithNoCase(html.substr(found), close))
                ++found;
            const size_t after = html.find('>', found);
            at = after == std::string_view::npos ? html.size() : after + 1;
            continue;
        }
        if (EqualsNoCase(name, "pre")) {
            // An opening pre starts a new line, and a closing pre leaves a blank line after the
            // block.
            pre += closing ? (pre > 0 ? -1 : 0) : 1;
            text.Break(closing ? 2 : 1);
        } else if (EqualsNoCase(name, "br")) {
            // br goes through Chars, so any pending space is written before the newline.
            text.Chars("\n");
        } else if (EqualsNoCase(name, "li") && !closing) {
            // Each item starts on its own line with a bullet. A closing li produces nothing.
            text.Break(1);
            text.Chars("* ");
        } else if (EqualsNoCase(name, "p") || EqualsNoCase(name, "h1") ||
                   EqualsNoCase(name, "h2") || EqualsNoCase(name, "h3") ||
                   EqualsNoCase(name, "h4") || EqualsNoCase(name, "h5") ||
                   EqualsNoCase(name, "h6") || EqualsNoCase(name, "blockquote") ||
                   EqualsNoCase(name, "table") || EqualsNoCase(name, "ul") ||
                   EqualsNoCase(name, "ol")) {
            // Both opening and closing tags of these blocks leave a blank line.
            text.Break(2);
        } else if (EqualsNoCase(name, "div") || EqualsNoCase(name, "tr") ||
                   EqualsNoCase(name, "hr") || EqualsNoCase(name, "dt") ||
                   EqualsNoCase(name, "dd")) {
            text.Break(1);
        } else if ((EqualsNoCase(name, "td") || EqualsNoCase(name, "th")) && closing) {
            // Only a closing cell sets the separator, so the tab appears before the next cell's
            // text and not after the last cell of a row.
            text.Cell();
        }
    }
    return text.Done();
}

}  // namespace tsrx::mmconv
