/*
 * Writes and reads the JSON the tool prints. JsonString escapes UTF-8 text into a literal.
 * ReadJson parses with a recursive-descent JsonReader that walks a string_view with one cursor,
 * m_at: Value dispatches on the first character, Text and Hex4 decode strings and their escapes,
 * and Read requires that only whitespace follows the top value.
 */
#include "tools/tsrx/Json.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/Unicode.h"

namespace tsrx::tool {

// Bytes from 0x80 up pass through unchanged, so UTF-8 stays UTF-8; only quotes, backslashes and
// control bytes are escaped.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            (out += '\\') += static_cast<char>(c);
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

namespace {

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : m_text(text) {}
    // value is filled while parsing, so on false it may hold a partly read result.
    bool Read(Json& value)
    {
        if (!Value(value, 0)) return false;
        Space();
        return m_at == m_text.size();
    }

private:
    void Space()
    {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at])))
            ++m_at;
    }
    // Skips whitespace before matching, so callers need not skip it before punctuation.
    bool Take(char c)
    {
        Space();
        if (m_at < m_text.size() && m_text[m_at] == c) return ++m_at, true;
        return false;
    }
    // Unlike Take, skips no whitespace and leaves m_at unchanged on a mismatch; near the end
    // substr returns a shorter piece, which just fails to match.
    bool Word(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word) return false;
        m_at += word.size();
        return true;
    }
    bool Hex4(char32_t& unit)
    {
        if (m_at + 4 > m_text.size()) return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            // Accepts either case: tolower maps 'B' to 'b', giving 11.
            const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : std::isxdigit(static_cast<unsigned char>(c))
                                  ? (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                                  : -1;
            if (digit < 0) return false;
            unit = unit * 16 + static_cast<char32_t>(digit);
        }
        return true;
    }
    bool Text(std::string& out)
    {
        if (!Take('"')) return false;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_at >= m_text.size()) return false;
            const char e = m_text[m_at++];
            char32_t unit = 0;
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u':
                if (!Hex4(unit)) return false;
                if (unit >= 0xD800 && unit < 0xDC00 && Word("\\u")) {
                    char32_t low = 0;
                    if (!Hex4(low)) return false;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(unit, out);
                break;
            // Any other escaped character stands for itself, which covers the escaped quote,
            // backslash and slash.
            default: out += e;
            }
        }
        return false;
    }
    bool Value(Json& value, int depth)
    {
        // depth counts the enclosing arrays and objects, so a value inside more than 64 of them
        // fails.
        if (depth > 64) return false;
        Space();
        if (m_at >= m_text.size()) return false;
        const char c = m_text[m_at];
        if (c == '"') return value.kind = Json::String, Text(value.text);
        // Literals are matched without checking what follows; trailing junk such as truex then
        // fails at the next Take or at Read's end check.
        if (Word("true")) return value.kind = Json::Bool, value.flag = true, true;
        if (Word("false")) return value.kind = Json::Bool, true;
        // null leaves value untouched, which is Null only when the Json was default-constructed.
        if (Word("null")) return true;
        if (c == '[' || c == '{') {
            ++m_at;
            const bool object = c == '{';
            value.kind = object ? Json::Object : Json::Array;
            // An empty container closes at once; otherwise items are comma-separated, so a
            // trailing comma fails at the next Text or Value.
            if (Take(object ? '}' : ']')) return true;
            do {
                Json item;
                std::string name;
                // Keys must be strings followed by a colon; duplicate names are all kept, in
                // order.
                if (object && (!Text(name) || !Take(':'))) return false;
                if (!Value(item, depth + 1)) return false;
                if (object) value.names.push_back(std::move(name));
                value.items.push_back(std::move(item));
            } while (Take(','));
            return Take(object ? '}' : ']');
        }
        // Optional minus, required digits, then an optional fraction and exponent, each needing at
        // least one digit; leading zeros are accepted.
        const size_t start = m_at;
        if (c == '-') ++m_at;
        const size_t integer = m_at;
        Digits();
        if (m_at == integer) return false;
        // A fraction and an exponent, as JSON writes them.
        const size_t integerEnd = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '.') {
            ++m_at;
            const size_t fraction = m_at;
            Digits();
            if (m_at == fraction) return false;
        }
        if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            ++m_at;
            if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-')) ++m_at;
            const size_t exponent = m_at;
            Digits();
            if (m_at == exponent) return false;
        }
        value.kind = Json::Number;
        const std::string whole(m_text.substr(start, integerEnd - start));
        const std::string all(m_text.substr(start, m_at - start));
        // True for an exponent alone too, as in 1e3.
        value.fraction = m_at != integerEnd;
        value.real = std::strtod(all.c_str(), nullptr);
        // For such numbers, number is real truncated toward zero when it fits int64 (-2.7 gives
        // -2, 1e3 gives 1000). For plain integers and huge values it is strtoll of the integer
        // digits alone, so 1e30 gives 1.
        value.number = value.fraction && std::fabs(value.real) < 9.2e18
                           ? static_cast<int64_t>(value.real)
                           : std::strtoll(whole.c_str(), nullptr, 10);
        return true;
    }

    void Digits()
    {
        while (m_at < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_at])))
            ++m_at;
    }

    std::string_view m_text;
    size_t m_at = 0;
};

}  // namespace

bool ReadJson(std::string_view text, Json& value) { return JsonReader(text).Read(value); }

}  // namespace tsrx::tool
