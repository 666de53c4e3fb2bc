/*
 * Gives strings their equality and their two text forms. A string is written bare as an atom when
 * it is non-empty, does not start with '-', and every byte passes IsAtomChar; otherwise it is
 * quoted, with escapes that STTextReader reads back into the same bytes.
 */
#include "core/STString.h"

namespace tsrx {

const STClass STString::kClass{"STString", &STObject::kClass};
const STClass STConstantString::kClass{"STConstantString", &STString::kClass};
const STClass STMutableString::kClass{"STMutableString", &STString::kClass};

bool IsAtomChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 128 ||
           c == '.' || c == '-' || c == '@' || c == '_';
}

namespace {

bool WritesAsAtom(std::string_view text)
{
    // Empty text and text starting with '-' are always quoted, so an empty string writes as two
    // quote marks.
    if (text.empty() || text[0] == '-' || text[0] == ' ') return false;
    for (char c : text)
        if (!IsAtomChar(static_cast<unsigned char>(c))) return false;
    return true;
}

// breakLines: close and reopen the quote after each CR LF but the last.
void WriteQuoted(std::string_view text, std::string& out, bool breakLines)
{
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\r':
            // A CR LF pair becomes the single escape \e and a lone CR becomes \r; with breakLines
            // the quote is closed, a real CR LF written and a new quote opened, which the reader
            // joins back into one string.
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                out += "\\e";
                ++i;
                if (breakLines && i + 1 < text.size()) out += "\"\r\n\"";
            } else {
                out += "\\r";
            }
            break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            // Other control bytes become a backslash and three decimal digits, e.g. byte 7 writes
            // \007 and byte 27 writes \027.
            if (c < 32) {
                out += '\\';
                out += static_cast<char>('0' + c / 100);
                out += static_cast<char>('0' + c / 10 % 10);
                out += static_cast<char>('0' + c % 10);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

}  // namespace

void WriteStringText(std::string_view text, std::string& out)
{
    if (WritesAsAtom(text))
        out += text;
    else
        WriteQuoted(text, out, false);
}

bool STString::isEqual(const STObject* other) const
{
    // Any STString kind compares by bytes, so a constant and a mutable string with the same text
    // are equal.
    return other == this || (other && other->isKindOf(STString::kClass) &&
                             static_cast<const STString*>(other)->text_ == text_);
}

void STString::writeText(std::string& out) const { WriteStringText(text_, out); }

void STString::writeReadable(std::string& out) const
{
    if (WritesAsAtom(text_))
        out += text_;
    else
        WriteQuoted(text_, out, text_.size() >= kReadableBreakLength);
}

}  // namespace tsrx
