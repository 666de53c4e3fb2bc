/*
 * Decodes RFC 2047 encoded words in header text and encodes UTF-8 text as Base64 encoded words.
 * DecodeHeader splices the decoded bytes of each B or Q word into the surrounding plain text and
 * reports the single charset they used; DecodeHeaderToUtf8 then converts those bytes to UTF-8.
 * EncodeHeaderWords splits text into words of at most 75 characters.
 */
#include "core/HeaderWords.h"

#include "core/Base64.h"
#include "core/Charset.h"
#include "core/QuotedPrintable.h"
#include "core/STUTF8.h"
#include "core/Unicode.h"

namespace tsrx {

namespace {

struct EncodedWord {
    const char* charset;  // canonical
    char encoding;        // 'B' or 'Q'
    std::string_view text;
    size_t length;  // of the whole word
};

// At "=?": the word's parts, or false when it is not a usable word.
bool ParseWord(std::string_view rest, EncodedWord& word)
{
    // rest starts with "=?", so the charset starts at offset 2, and an empty charset is rejected.
    const size_t charsetEnd = rest.find('?', 2);
    if (charsetEnd == std::string_view::npos || charsetEnd == 2) return false;
    std::string_view name = rest.substr(2, charsetEnd - 2);
    // An RFC 2231 language suffix does not belong to the name.
    if (const size_t star = name.find('*'); star != std::string_view::npos)
        name = name.substr(0, star);
    if (charsetEnd + 3 > rest.size() || rest[charsetEnd + 2] != '?') return false;
    // Clearing bit 0x20 upper-cases the letter, so "b" and "q" are accepted too.
    const char encoding = static_cast<char>(rest[charsetEnd + 1] & ~0x20);
    if (encoding != 'B' && encoding != 'Q') return false;
    const size_t textStart = charsetEnd + 3;
    const size_t textEnd = rest.find("?=", textStart);
    if (textEnd == std::string_view::npos) return false;
    word.charset = CanonicalCharset(name);
    // With an unknown charset the whole sequence is not a word, and the caller copies it as
    // ordinary text.
    if (!word.charset) return false;
    word.encoding = encoding;
    word.text = rest.substr(textStart, textEnd - textStart);
    // The length counts through the closing "?=", so the caller can skip the word in one step.
    word.length = textEnd + 2;
    return true;
}

bool HasEightBit(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\x1B') return true;
    return false;
}

}  // namespace

void DecodeHeader(std::string_view text, std::string& out, const char*& charset)
{
    // charset is in-out. A non-null value on entry restricts decoding to that charset, and words
    // in any other charset stay as text, because canonical pointers are compared by address.
    const char* known = charset;
    out.reserve(out.size() + text.size());
    size_t i = 0;
    bool lastWasWord = false;
    size_t spaceStart = std::string::npos;  // output offset of pending white space
    while (i < text.size()) {
        const char c = text[i];
        // Folding line ends count as white space between words too.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (spaceStart == std::string::npos) spaceStart = out.size();
            out += c;
            ++i;
            continue;
        }
        EncodedWord word;
        if (c == '=' && i + 1 < text.size() && text[i + 1] == '?' &&
            ParseWord(text.substr(i), word) && (!charset || charset == word.charset)) {
            // White space between two encoded words is dropped, so "=?utf-8?Q?a?= =?utf-8?Q?b?="
            // gives "ab"; space next to plain text is kept.
            if (lastWasWord && spaceStart != std::string::npos) out.resize(spaceStart);
            if (word.encoding == 'B')
                Base64Decode(word.text, out);
            else
                QDecode(word.text, out);
            charset = word.charset;
            i += word.length;
            lastWasWord = true;
            spaceStart = std::string::npos;
            continue;
        }
        out += c;
        ++i;
        lastWasWord = false;
        spaceStart = std::string::npos;
    }
    // unknown8bit is reported only when no charset came in, no word set one, and the raw text has
    // 8-bit or escape bytes.
    if (!charset && !known && HasEightBit(text)) charset = kCharsetUnknown8bit;
}

std::string DecodeHeaderToUtf8(std::string_view text, const char** charsetFound)
{
    std::string raw;
    const char* charset = nullptr;
    DecodeHeader(text, raw, charset);
    if (charsetFound) *charsetFound = charset;
    if (!charset || charset == kCharsetUnknown8bit) {
        // Undeclared 8-bit text is most often UTF-8; otherwise the client's
        // usual Western set.
        return IsValidUtf8(raw) ? raw : ToUtf8(raw, "windows-1252");
    }
    return ToUtf8(raw, charset);
}

bool NeedsHeaderEncoding(std::string_view text)
{
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Bytes of 0x7F and up, and controls other than tab, need encoding. So does plain text
        // containing "=?", since decoding could take it for an encoded word.
        if (b >= 0x7F || (b < 0x20 && b != '\t')) return true;
    }
    return text.find("=?") != std::string_view::npos;
}

std::string EncodeHeaderWords(std::string_view utf8, std::string_view charset,
                              std::string_view separator)
{
    constexpr size_t kMaxWord = 75;
    const std::string_view name = CanonicalCharsetOrName(charset);
    const size_t overhead = name.size() + 7;  // "=?" name "?B?" "?="
    // For "utf-8" the overhead is 12, so (75-12)/4*3 = 45 bytes, which become 60 Base64 characters
    // and a 72-character word; a very long name falls back to 3 bytes.
    const size_t maxBytes = kMaxWord > overhead + 4 ? (kMaxWord - overhead) / 4 * 3 : 3;
    std::string out;
    size_t pos = 0;
    while (pos < utf8.size()) {
        // Take whole characters while their encoded form still fits.
        std::string bytes;
        size_t end = pos;
        while (end < utf8.size()) {
            size_t next = end;
            char32_t c;
            NextUtf8(utf8, next, c);
            std::string attempt;
            // Each attempt converts the whole run from pos, so the size measured is that of the
            // target charset's bytes, not of the UTF-8.
            FromUtf8(utf8.substr(pos, next - pos), name, attempt);
            // The end > pos test takes the first character of each word even when its bytes alone
            // exceed maxBytes.
            if (attempt.size() > maxBytes && end > pos) break;
            bytes = std::move(attempt);
            end = next;
        }
        // The separator goes between words only, never before the first.
        if (!out.empty()) out += separator;
        out += "=?";
        out += name;
        out += "?B?";
        Base64Encode(bytes, out);
        out += "?=";
        pos = end;
    }
    return out;
}

}  // namespace tsrx
