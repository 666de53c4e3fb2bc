/*
 * Parses the text form by recursive descent. readValue chooses a reader from the first non-space
 * byte: '#T' date, '#' number, '(' array, '[' data, '{' dictionary, anything else a string. Each
 * reader advances the shared cursor p_ toward end_. On failure a reader stores a static message in
 * error_ and returns null, containers release partial contents through STRef, and depth_ caps
 * nesting. The ReadObject family wraps one reader around readWhole, copies out the error and may
 * autorelease the result.
 */
#include "core/STTextReader.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "core/Base64.h"
#include "core/DateTime.h"
#include "core/ErrorText.h"
#include "core/STArray.h"
#include "core/STData.h"
#include "core/STDictionary.h"
#include "core/STNumber.h"
#include "core/STString.h"

namespace tsrx {

namespace {

// Error strings are STStatic, so callers get them without counts and never release them.
const STString* Static(const char* text) { return new STConstantString(text, STStatic); }

// Static for the process; built on first use so that they exist whatever the
// order of static construction.
struct ReadErrors {
    const STString* unquoted = Static("failed to read an unquoted string: non a/n data");
    const STString* badNumberEscape =
        Static("failed to read a string: bad number after a backslash");
    const STString* unknownEscape =
        Static("failed to read a string: unknown symbol after a backslash");
    const STString* nonText = Static("failed to read a string: non-text data");
    const STString* noHash = Static("failed to read number: no leading '#'");
    const STString* noDigits = Static("failed to read number: no digits");
    const STString* numberRange = Static("failed to read number: out of range");
    const STString* timeStamp = Static("failed to read time stamp");
    const STString* noHashT = Static("failed to read time stamp: no leading '#T'");
    const STString* noBracket = Static("failed to read data: no leading '['");
    const STString* noClosingBracket = Static("failed to read data: no closing ']'");
    const STString* noParen = Static("failed to read an array: no leading '('");
    const STString* noComma = Static("failed to read an array: no ',' after a value");
    const STString* noBrace = Static("failed to read dictionary: no leading '{'");
    const STString* key = Static("failed to read dictionary key");
    const STString* noEquals = Static("failed to read dictionary: no '=' after a key");
    const STString* noSemicolon = Static("failed to read dictionary: no ';' after a value");
    const STString* trailing = Static("object read failed: non-space data after an object");
    const STString* tooDeep = Static("object read failed: nested too deeply");
    const STString* noFile = Static("object read failed: cannot read the file");
};

// The function-local static builds every message once, on the first failure of any reader; later
// failures point at the same objects.
const ReadErrors& Errors()
{
    static const ReadErrors errors;
    return errors;
}

// Keeps hostile nesting from exhausting the stack.
constexpr int kMaxDepth = 200;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

STTextReader::STTextReader(const char* begin, const char* end, bool terminated, bool spacesOnly)
    : p_(begin), end_(end), terminated_(terminated), spacesOnly_(spacesOnly)
{
}

STObject* STTextReader::fail(const STString* error)
{
    error_ = error;
    return nullptr;
}

void STTextReader::skipSpace()
{
    // With spacesOnly_ only the space character is skipped; a tab, CR or LF then stops the skip,
    // and where a value is expected it fails as unquoted text.
    while (p_ < end_) {
        const char c = *p_;
        if (c == ' ' || (!spacesOnly_ && (c == '\t' || c == '\r' || c == '\n')))
            ++p_;
        else
            break;
    }
}

STObject* STTextReader::readValue()
{
    skipSpace();
    // peek gives NUL at the end, which falls to readString and fails there, so empty or all-space
    // input reports the unquoted-string error.
    switch (peek()) {
    case '#': return peek(1) == 'T' ? readDate() : readNumber();
    case '(': return readArray();
    case '[': return readData();
    case '{': return readDictionary();
    default: return readString();
    }
}

STObject* STTextReader::readWhole()
{
    STObject* value = readValue();
    if (!value) return nullptr;
    skipSpace();
    // The value already read is released before failing, so the caller never receives it.
    if (p_ != end_) {
        value->release();
        return fail(Errors().trailing);
    }
    return value;
}

STObject* STTextReader::readString()
{
    std::string text;
    if (!readStringText(text)) return nullptr;
    return new STConstantString(std::move(text));
}

bool STTextReader::readStringText(std::string& text)
{
    skipSpace();
    // Unquoted text is the longest run of atom bytes and is never turned into a number: 42 reads
    // as a string, only #42 as a number.
    if (peek() == '"') return readQuoted(text);
    const char* start = p_;
    while (p_ < end_ && IsAtomChar(static_cast<unsigned char>(*p_)))
        ++p_;
    if (p_ == start) {
        fail(Errors().unquoted);
        return false;
    }
    text.assign(start, p_);
    return true;
}

bool STTextReader::readQuoted(std::string& text)
{
    ++p_;  // opening quote
    for (;;) {
        if (p_ >= end_) {
            fail(Errors().nonText);
            return false;
        }
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            // Adjacent quoted strings continue this one, unless a TAB
            // follows the quote directly.
            if (peek() == '\t') return true;
            // Adjacent quotes join, so "ab" "cd" reads as abcd, as does the writer's quote, CR LF,
            // quote break unless spacesOnly_ stops the skip at the CR. With no further quote the
            // cursor returns to just after the closing quote, leaving the spaces unread.
            const char* after = p_;
            skipSpace();
            if (peek() != '"') {
                p_ = after;
                return true;
            }
            ++p_;
            continue;
        }
        if (c == '\\') {
            const char e = peek(1);
            // The backslash and escape letter are consumed together; a backslash at the end gives
            // NUL as e, which fails as an unknown escape.
            p_ += 2;
            switch (e) {
            case 'e': text += "\r\n"; break;
            case 'r': text += '\r'; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case '\\': text += '\\'; break;
            case '"': text += '"'; break;
            default:
                if (!IsDigit(e)) {
                    fail(Errors().unknownEscape);
                    return false;
                }
                if (!IsDigit(peek()) || !IsDigit(peek(1))) {
                    fail(Errors().badNumberEscape);
                    return false;
                }
                {
                    // Exactly three decimal digits are needed: \065 gives byte 65, while \300 is
                    // refused as above 255.
                    const int value = (e - '0') * 100 + (peek() - '0') * 10 + (peek(1) - '0');
                    if (value > 255) {
                        fail(Errors().badNumberEscape);
                        return false;
                    }
                    text += static_cast<char>(value);
                    p_ += 2;
                }
            }
            continue;
        }
        if (c < 32) {
            // A raw CR LF inside quotes is kept, but any other control byte, a lone LF or a TAB
            // included, fails as non-text data.
            if (c == '\r' && peek(1) == '\n') {
                text += "\r\n";
                p_ += 2;
                continue;
            }
            fail(Errors().nonText);
            return false;
        }
        text += static_cast<char>(c);
        ++p_;
    }
}

STObject* STTextReader::readNumber()
{
    skipSpace();
    if (peek() != '#') return fail(Errors().noHash);
    ++p_;
    // Spaces may follow the '#' and one sign may follow them, so # -5 reads as minus five.
    while (peek() == ' ')
        ++p_;
    bool negative = false;
    if (peek() == '-' || peek() == '+') {
        negative = *p_ == '-';
        ++p_;
    }
    if (!IsDigit(peek())) return fail(Errors().noDigits);
    // Accumulate as a negative value so that the most negative one fits.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    while (IsDigit(peek())) {
        const int digit = *p_++ - '0';
        // Checked before multiplying: at value -922337203685477580, digit 8 still fits and gives
        // the int64 minimum, while for digit 9 (kMin + 9) / 10 rounds toward zero to
        // -922337203685477579, so it fails.
        if (value < (kMin + digit) / 10) return fail(Errors().numberRange);
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum cannot be negated, so #9223372036854775808 fails as out of range while
        // #-9223372036854775808 succeeds.
        if (value == kMin) return fail(Errors().numberRange);
        value = -value;
    }
    return new STNumber(value);
}

bool STTextReader::readUnsigned(int& value, int& digits, int maxDigits)
{
    value = 0;
    digits = 0;
    // At most maxDigits digits are taken and any further digit stays unread, so in #T1-2-20245 the
    // year stops at 2024 and the 5 is left over.
    while (digits < maxDigits && IsDigit(peek())) {
        value = value * 10 + (*p_++ - '0');
        ++digits;
    }
    return digits > 0;
}

STObject* STTextReader::readDate()
{
    skipSpace();
    if (peek() != '#' || peek(1) != 'T') return fail(Errors().noHashT);
    p_ += 2;
    DateFields f;
    int digits = 0;
    int yearDigits = 0;
    if (!readUnsigned(f.day, digits, 2) || peek() != '-') return fail(Errors().timeStamp);
    ++p_;
    if (!readUnsigned(f.month, digits, 2) || peek() != '-') return fail(Errors().timeStamp);
    ++p_;
    if (!readUnsigned(f.year, yearDigits, 4)) return fail(Errors().timeStamp);
    f.year = ExpandYear(f.year, yearDigits, 70);
    const char separator = peek();
    // A time is read only when the separator is directly followed by a digit; otherwise the date
    // stands alone and the separator stays unread. A space separates only in NUL-terminated input,
    // e.g. #T01-02-2003 04:05 there, #T01-02-2003_04:05:06 anywhere.
    if ((separator == '_' || (terminated_ && separator == ' ')) && IsDigit(peek(1))) {
        ++p_;
        if (!readUnsigned(f.hour, digits, 2) || peek() != ':') return fail(Errors().timeStamp);
        ++p_;
        if (!readUnsigned(f.minute, digits, 2)) return fail(Errors().timeStamp);
        if (peek() == ':') {
            ++p_;
            if (!readUnsigned(f.second, digits, 2)) return fail(Errors().timeStamp);
        }
    }
    if (!FieldsValid(f)) return fail(Errors().timeStamp);
    uint32_t seconds = 0;
    // Years from 2038 on give kDateMax and years before 1970 give 0, so only 1970 to 2037 go
    // through DateFromFields.
    if (f.year >= 2038)
        seconds = kDateMax;
    else if (f.year >= 1970)
        seconds = DateFromFields(f);
    return new STDate(seconds);
}

STObject* STTextReader::readData()
{
    skipSpace();
    if (peek() != '[') return fail(Errors().noBracket);
    ++p_;
    // The first ']' ends the data, searched only up to end_, and everything between the brackets
    // goes to Base64Decode.
    const char* close =
        static_cast<const char*>(std::memchr(p_, ']', static_cast<size_t>(end_ - p_)));
    if (!close) return fail(Errors().noClosingBracket);
    std::string bytes;
    Base64Decode(std::string_view(p_, static_cast<size_t>(close - p_)), bytes);
    p_ = close + 1;
    return new STData(std::move(bytes));
}

STObject* STTextReader::readArray()
{
    skipSpace();
    if (peek() != '(') return fail(Errors().noParen);
    // Depth is tested before any byte is consumed; an empty () returns without touching depth_.
    if (depth_ >= kMaxDepth) return fail(Errors().tooDeep);
    ++p_;
    STRef<STArray> array(new STArray());
    skipSpace();
    if (peek() == ')') {
        ++p_;
        return array.detach();
    }
    ++depth_;
    for (;;) {
        // The holder drops the reader's count each pass, and on any break the partly built array
        // goes with its holder; a comma just before ')' fails, since readValue then meets ')' as
        // unquoted text.
        STRef<STObject> value(readValue());
        if (!value) break;
        array->add(value.get());
        skipSpace();
        if (peek() == ',') {
            ++p_;
            continue;
        }
        if (peek() == ')') {
            ++p_;
            --depth_;
            return array.detach();
        }
        fail(Errors().noComma);
        break;
    }
    --depth_;
    return nullptr;
}

STObject* STTextReader::readDictionary()
{
    skipSpace();
    if (peek() != '{') return fail(Errors().noBrace);
    if (depth_ >= kMaxDepth) return fail(Errors().tooDeep);
    ++p_;
    STRef<STDictionary> dictionary(new STDictionary());
    ++depth_;
    for (;;) {
        skipSpace();
        if (peek() == '}') {
            ++p_;
            --depth_;
            return dictionary.detach();
        }
        std::string key;
        // Keys are atom or quoted text only; a failed key replaces the inner error with the key
        // error.
        if (!readStringText(key)) {
            fail(Errors().key);
            break;
        }
        skipSpace();
        if (peek() != '=') {
            fail(Errors().noEquals);
            break;
        }
        ++p_;
        STRef<STObject> value(readValue());
        if (!value) break;
        skipSpace();
        // Every entry, the last included, ends with ';', e.g. {a = 1; b = (x, y);}.
        if (peek() != ';') {
            fail(Errors().noSemicolon);
            break;
        }
        ++p_;
        dictionary->set(key, value.get());
    }
    --depth_;
    return nullptr;
}

namespace {

STObject* Finish(STTextReader& reader, const STString** error, bool autorelease)
{
    STObject* value = reader.readWhole();
    if (error) *error = reader.error();
    if (value && autorelease) value->autorelease();
    return value;
}

}  // namespace

STObject* ReadObject(const char* text, const STString** error, bool autorelease)
{
    // Only this form is NUL-terminated, so only it allows a space between date and time.
    STTextReader reader(text, text + std::strlen(text), true);
    return Finish(reader, error, autorelease);
}

STObject* ReadObject(const char* begin, const char* end, const STString** error, bool autorelease,
                     bool spacesOnly)
{
    STTextReader reader(begin, end, false, spacesOnly);
    return Finish(reader, error, autorelease);
}

STObject* ReadObject(const STData& data, const STString** error, bool autorelease)
{
    const std::string& bytes = data.bytes();
    return ReadObject(bytes.data(), bytes.data() + bytes.size(), error, autorelease);
}

STObject* ReadObjectFromFile(const std::string& path, const STString** error, bool autorelease)
{
    std::string bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    bool ok = file != nullptr;
    if (file) {
        // Open failure and read errors both give noFile; an empty file goes on to fail as unquoted
        // text.
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            bytes.append(buffer, n);
        ok = !std::ferror(file);
        std::fclose(file);
    }
    if (!ok) {
        if (error) *error = Errors().noFile;
        return nullptr;
    }
    return ReadObject(bytes.data(), bytes.data() + bytes.size(), error, autorelease);
}

HRESULT ReadValue(std::string_view text, STRef<STObject>& value)
{
    const STString* error = nullptr;
    value = STRef<STObject>(ReadObject(text.data(), text.data() + text.size(), &error));
    // The holder adopts the reader's count; on failure the static error text goes to Fail, or a
    // fixed text if none was set.
    if (!value) return Fail(E_FAIL, error ? error->str() : "object read failed");
    return S_OK;
}

}  // namespace tsrx
