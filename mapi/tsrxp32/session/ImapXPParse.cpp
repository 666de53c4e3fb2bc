// The response side of the engine: one server line (with its literals)
// becomes one response row.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/DateText.h"
#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/host/Stream.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/FileTime.h"
#include "platform/UserInterface.h"

namespace tsrx {

// Turns each line the server sends into one row of MAPI property values, and declares here the
// accessor that supplies the parser for account rules. CImapXP::ParseLine reads a line into the
// session's buffer and builds a CImapLineParser over it, whose Begin allocates the row. It then
// sorts the line into a continuation, an untagged or tagged response, or a piggy-backed NOOP
// reply. ParseUntagged looks up the response keyword and hands the rest of the line to value
// readers that append entries through Add. A literal makes the reader pull its bytes and the
// following line into the same buffer, so progress is tracked by a line counter as well as an
// offset. After parsing, SkipRest drains any literal left unread, Finish tags the row with the
// selected mailbox, and Release passes the row on, while the destructor frees any row never
// released.
ImapRulesParser CurrentImapRulesParser();

namespace {

// Pairs a response word with its code; LookUpKeyword searches the table of these by halves and
// ImapCodeName scans it in order.
struct Keyword {
    const char* name;
    ULONG code;
};

// Sorted by name: looked up by halves without regard to case.
constexpr Keyword kKeywords[] = {
    {"ACCOUNTRULES", IMAP_ACCOUNTRULES},
    {"ACCOUNTSETTINGS", IMAP_ACCOUNTSETTINGS},
    {"ACL", IMAP_ACL},
    {"BAD", IMAP_BAD},
    {"BYE", IMAP_BYE},
    {"CAPABILITY", IMAP_CAPABILITY},
    {"CLIENTSETTINGS", IMAP_CLIENTSETTINGS},
    {"DIRECTORYDATA", IMAP_DIRECTORYDATA},
    {"EXISTS", IMAP_EXISTS},
    {"EXPUNGE", IMAP_EXPUNGE},
    {"FETCH", IMAP_FETCH},
    {"FLAGS", IMAP_FLAGS},
    {"LIST", IMAP_LIST},
    {"LSUB", IMAP_LSUB},
    {"MAILBOXMODIFIED", IMAP_MAILBOXMODIFIED},
    {"MAILTRAILER", IMAP_MAILTRAILER},
    {"MAKECALL", IMAP_MAKECALL},
    {"MAPICODE", IMAP_MAPICODE},
    {"MYRIGHTS", IMAP_MYRIGHTS},
    {"NO", IMAP_NO},
    {"OK", IMAP_OK},
    {"QUOTA", IMAP_QUOTA},
    {"QUOTAROOT", IMAP_QUOTAROOT},
    {"RECENT", IMAP_RECENT},
    {"SPECIALMAILBOX", IMAP_SPECIALMAILBOX},
    {"STATUS", IMAP_STATUS},
    {"STORE", IMAP_STORE},
    {"SYNC", IMAP_SYNC},
    {"TIME", IMAP_TIME},
    {"WEBFILEDATA", IMAP_WEBFILEDATA},
};

// Orders two strings by their upper-cased bytes, and when one is a prefix of the other the shorter
// comes first: "LIST" against "LSUB" gives -1 at 'I' < 'S', and "QUOTA" against "QUOTAROOT" gives
// -1 by length. kKeywords must stay sorted by exactly this ordering for the search in
// LookUpKeyword to work.
int CompareNoCase(std::string_view a, std::string_view b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int x = std::toupper(static_cast<unsigned char>(a[i])),
            y = std::toupper(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }

// lower_bound finds the first entry not below the word, and only an exact match ignoring case
// counts: "fetch" yields IMAP_FETCH, while "FOO" lands on "LIST", fails the equality test and
// yields IMAP_UNKNOWN, as does an empty word.
ULONG LookUpKeyword(std::string_view word)
{
    const Keyword* begin = std::begin(kKeywords);
    const Keyword* end = std::end(kKeywords);
    const Keyword* found =
        std::lower_bound(begin, end, word, [](const Keyword& k, std::string_view w) {
            return CompareNoCase(k.name, w) < 0;
        });
    return found != end && EqualsNoCase(found->name, word) ? found->code : IMAP_UNKNOWN;
}

// Decides where an unquoted atom ends: at any control byte, space or DEL, and at the listed
// specials; a comma ends it only when commaEnds is set. Brackets and all other bytes stay inside
// the atom.
bool IsAtomStop(char c, bool commaEnds)
{
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) return true;
    switch (c) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\': return true;
    case ',': return commaEnds;
    default: return false;
    }
}

// ParseImapDate yields Unix seconds, converted straight to a FILETIME with no shift to local time,
// unlike the PT_SYSTIME values read by Xattr.
FILETIME ImapDateToFileTime(std::string_view text)
{
    return platform::UnixSecondsToFileTime(ParseImapDate(text));
}

// Matches the whole flag word ignoring case; both spellings of the forwarded keyword give the same
// bit, and any other flag gives 0, so OR-ing the result into a mask leaves the mask unchanged.
ULONG FlagBit(std::string_view word)
{
    static const std::pair<const char*, ULONG> flags[] = {
        {"\\ANSWERED", IMAP_FLAG_ANSWERED}, {"\\FLAGGED", IMAP_FLAG_FLAGGED},
        {"\\DELETED", IMAP_FLAG_DELETED},   {"\\DRAFT", IMAP_FLAG_DRAFT},
        {"\\SEEN", IMAP_FLAG_SEEN},         {"FORWARDED", IMAP_FLAG_FORWARDED},
        {"$FORWARDED", IMAP_FLAG_FORWARDED}};
    for (const auto& [name, bit] : flags)
        if (EqualsNoCase(word, name)) return bit;
    return 0;
}

// Each listed rights letter ORs in one bit, case sensitively; unknown letters are ignored and
// repeats are harmless. For example "lrs" gives 0x400 | 0x01 | 0x08 = 0x409, and an empty string
// gives 0.
ULONG RightsBits(std::string_view letters)
{
    ULONG bits = 0;
    for (char c : letters) {
        switch (c) {
        case 'a': bits |= 0x100; break;
        case 'c': bits |= 0x80; break;
        case 'd': bits |= 0x40; break;
        case 'i': bits |= 0x02; break;
        case 'j': bits |= 0x1000; break;
        case 'l': bits |= 0x400; break;
        case 'p': bits |= 0x200; break;
        case 'r': bits |= 0x01; break;
        case 's': bits |= 0x08; break;
        case 'w': bits |= 0x20; break;
        case 'x': bits |= 0x2000; break;
        default: break;
        }
    }
    return bits;
}

// Splits "Name <address>" or a bare address.
void SplitAddress(const std::string& text, std::string& name, std::string& address)
{
    // The last '<' and the last '>' bound the address, so "\"Name\" <box>" gives address "box"
    // and, once trailing spaces go and the surrounding quotes are stripped, name "Name". Without
    // both brackets in that order the whole text is the address and the name is empty.
    size_t open = text.rfind('<'), close = text.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        name.clear();
        address = text;
        return;
    }
    address = text.substr(open + 1, close - open - 1);
    name = text.substr(0, open);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
}

}  // namespace

// Reads one line into one row; a friend of the session for its buffer and
// socket.
class CImapLineParser {
public:
    // line is the session's own line buffer, which NextLine overwrites in place; sink may be null,
    // in which case a whole message is kept in the row instead of being streamed.
    CImapLineParser(CImapXP& session, char* line, IImapStreamSink* sink)
        : s_(session), line_(line), sink_(sink)
    {
    }
    // Frees a row that was never handed over by Release, as on the error returns of ParseLine.
    ~CImapLineParser()
    {
        if (props_) s_.FreeRow(props_, count_);
    }

    // Parses the line already in the buffer (not a continuation or tagged
    // check: the caller did those).
    HRESULT ParseUntagged(ULONG& code, bool tagged);
    // Stores the text of a "+" line as the row's comment.
    HRESULT ParseContinuation();
    // Allocates the row buffer; until this succeeds Add finds no buffer, marks the row full and
    // records nothing.
    HRESULT Begin();
    // Starts parsing at this offset of the line (after the tag).
    void SkipTo(size_t offset) { pos_ = offset; }
    // Reads and drops what is left of the response: the literals that end
    // the rest of the line, and the lines that follow them.
    HRESULT SkipRest();
    // True when parsing ended before the terminating NUL, as when the row filled up or a loop gave
    // up on input it could not read; the caller then drains any literal that the unread text
    // announces.
    bool Stopped() const { return !AtEnd(); }
    // Gives a row that names no mailbox the selected one; call it after parsing and before
    // Release.
    void Finish(ULONG code);
    // Hands the row and its count to the caller, who then owns it; the parser is left empty so its
    // destructor frees nothing.
    LPSPropValue Release(ULONG& count)
    {
        count = count_;
        LPSPropValue p = props_;
        props_ = nullptr;
        count_ = 0;
        return p;
    }
    // A linear scan of the entries added so far.
    bool HasTag(ULONG tag) const
    {
        for (ULONG i = 0; i < count_; ++i)
            if (props_[i].ulPropTag == tag) return true;
        return false;
    }

private:
    // The row.
    SPropValue* Add(ULONG tag);
    // These typed helpers write into the entry Add returns; once the row is full Add returns null
    // and the value is dropped without any error.
    void AddLong(ULONG tag, ULONG value)
    {
        if (SPropValue* p = Add(tag)) p->Value.l = static_cast<LONG>(value);
    }
    void AddBool(ULONG tag, bool value)
    {
        if (SPropValue* p = Add(tag)) p->Value.b = value ? 1 : 0;
    }
    void AddShort(ULONG tag, short value)
    {
        if (SPropValue* p = Add(tag)) p->Value.i = value;
    }
    void AddTime(ULONG tag, FILETIME value)
    {
        if (SPropValue* p = Add(tag)) p->Value.ft = value;
    }
    // Copies text, NUL-terminated, into memory taken with allocateMore against the row buffer
    // props_.
    void AddString(ULONG tag, std::string_view text);
    // Takes over the caller's reference to object.
    void AddObject(ULONG tag, IUnknown* object);

    // The line. Every loop checks that it moved on, so that input it cannot
    // read ends the line instead of spinning.
    struct Mark {
        // Offset into the line buffer when the mark was taken.
        size_t pos;
        // Count of lines read by NextLine when the mark was taken.
        unsigned line;
    };
    Mark Here() const { return {pos_, lineNumber_}; }
    // Both parts are compared because a literal replaces the buffer with a new line and resets the
    // offset to 0, so an equal offset alone would not prove that nothing was read.
    bool Moved(Mark mark) const { return mark.pos != pos_ || mark.line != lineNumber_; }
    // ParseLine turns a bare E_FAIL like this one into its own error that quotes the line.
    HRESULT Malformed() { return TSRX_FAIL(E_FAIL, "The server's line does not parse"); }
    // At the end of the line this is '\0', so tests against any expected character fail there
    // without a separate end check.
    char Peek() const { return line_[pos_]; }
    bool AtEnd() const { return line_[pos_] == '\0'; }
    // Skips spaces only; tabs and other whitespace are left in place.
    void SkipSpaces()
    {
        while (line_[pos_] == ' ')
            ++pos_;
    }
    // Consumes c only when it is next, and tells whether it was.
    bool Take(char c)
    {
        if (line_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // Returns an empty string when the next byte is a space, a parenthesis or the end; callers use
    // that to spot a nested list or to stop.
    std::string Word();  // up to a space, '(' or ')'
    // Reads decimal digits, saturating at 0xFFFFFFFF; false means no digit was there, leaving
    // value 0 and the position unchanged.
    bool Number(ULONG& value);
    // Takes everything up to the NUL and leaves the parser at the end of the line, so Stopped is
    // false afterwards.
    std::string Rest()
    {
        std::string rest(line_ + pos_);
        pos_ += rest.size();
        return rest;
    }
    // Reads exactly size bytes from the socket and then the line that follows them.
    HRESULT ReadLiteral(size_t size, std::string& value);
    // Reads and drops size bytes of a literal.
    HRESULT DropLiteral(uint64_t size);
    // Reads the next line of the same response into the buffer, restarting at offset 0.
    HRESULT NextLine();

    // Values. present is false for empty input.
    HRESULT String(std::string& value, bool& present, bool atomsAllowed, bool commaEnds = false);
    HRESULT Flags(ULONG& bits);
    // Skips one value of any shape, recursing into lists; depth counts the nesting.
    HRESULT SkipValue(int depth = 0);
    HRESULT StatusCode(ULONG& code);
    HRESULT ListAttributes();
    HRESULT FetchItems();
    HRESULT WholeMessage();
    HRESULT Xattr();
    HRESULT SyncEvent();
    HRESULT SettingGroups(bool special);
    HRESULT DirectoryGroups();

    // The session whose socket, memory, error state and selected mailbox the parser uses.
    CImapXP& s_;
    char* line_;
    size_t pos_ = 0;
    // Bumped by each NextLine; only Mark and Moved read it.
    unsigned lineNumber_ = 0;
    IImapStreamSink* sink_;
    // The row being built: kMaxRowProps entries from Begin, of which the first count_ are in use.
    LPSPropValue props_ = nullptr;
    ULONG count_ = 0;
    // Set once an entry could not be added; the parsing loops test it and stop early, leaving the
    // rest of the line unread.
    bool full_ = false;
};

HRESULT CImapLineParser::Begin()
{
    void* buffer = nullptr;
    // The buffer is sized for the largest row once, so Add never reallocates and pointers to
    // entries stay valid while the line is parsed.
    if (s_.Memory().allocate(static_cast<ULONG>(kMaxRowProps * sizeof(SPropValue)), &buffer) !=
        S_OK)
        return s_.SetError(E_OUTOFMEMORY, 10000);
    // Entries are zeroed as they are added: clearing all 4,096 for every
    // line would cost more than parsing it.
    props_ = static_cast<LPSPropValue>(buffer);
    return S_OK;
}

SPropValue* CImapLineParser::Add(ULONG tag)
{
    // With no buffer from Begin this also reports the row as full.
    if (!props_ || count_ >= kMaxRowProps) {
        // A row stops growing at its limit; the rest of the line is skipped.
        full_ = true;
        return nullptr;
    }
    // count_ grows only here and each entry is zeroed first, so props_[0..count_) is always fully
    // set.
    SPropValue* p = &props_[count_++];
    *p = SPropValue{};
    p->ulPropTag = tag;
    return p;
}

void CImapLineParser::AddString(ULONG tag, std::string_view text)
{
    // The same limit test as Add's, made before allocating so that no copy is made for a row that
    // cannot take it.
    if (full_ || count_ >= kMaxRowProps) {
        full_ = true;
        return;
    }
    void* copy = nullptr;
    // When the allocation fails the value is dropped without marking the row full.
    if (s_.Memory().allocateMore(static_cast<ULONG>(text.size() + 1), props_, &copy) != S_OK)
        return;
    std::memcpy(copy, text.data(), text.size());
    // The copy is NUL-terminated since the entry is read as a C string.
    static_cast<char*>(copy)[text.size()] = '\0';
    if (SPropValue* p = Add(tag)) p->Value.lpszA = static_cast<char*>(copy);
}

void CImapLineParser::AddObject(ULONG tag, IUnknown* object)
{
    if (SPropValue* p = Add(tag)) {
        // The row owns one reference, released by FreeRow.
        p->Value.lpszA = reinterpret_cast<char*>(object);
        return;
    }
    // A full row cannot hold the object, so the reference handed in is dropped here rather than
    // kept.
    object->Release();
}

std::string CImapLineParser::Word()
{
    size_t start = pos_;
    // Stops at a space, a parenthesis or the end of the line.
    while (line_[pos_] && line_[pos_] != ' ' && line_[pos_] != '(' && line_[pos_] != ')')
        ++pos_;
    return std::string(line_ + start, pos_ - start);
}

bool CImapLineParser::Number(ULONG& value)
{
    size_t start = pos_;
    uint64_t n = 0;
    while (std::isdigit(static_cast<unsigned char>(line_[pos_]))) {
        // Each step is clamped, so "4294967296" reads as 4294967295 instead of wrapping to 0.
        n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(line_[pos_] - '0'), 0xFFFFFFFFull);
        ++pos_;
    }
    value = static_cast<ULONG>(n);
    return pos_ > start;
}

HRESULT CImapLineParser::NextLine()
{
    // Reads into line_, the buffer ParseLine and the rest of this parser read from, so every
    // earlier pointer into it now sees the new line.
    HRESULT hr = s_.socket_.ReadLine(line_, CImapXP::kLineSize);
    if (TSRX_FAILED(hr)) {
        s_.socket_.Close();
        // Emptying the buffer makes AtEnd true, so any loop still running ends instead of reading
        // stale text.
        line_[0] = '\0';
        return s_.SetError(hr, 0);
    }
    if (LogEnabled(LOG_PROTOCOL)) Log(">>>>>> %s", line_);
    pos_ = 0;
    ++lineNumber_;
    return S_OK;
}

HRESULT CImapLineParser::DropLiteral(uint64_t size)
{
    // Bytes go through a 16 KB buffer on the stack; a read of zero bytes is treated as a closed
    // connection.
    char chunk[16384];
    while (size > 0) {
        ULONG got = 0;
        HRESULT hr =
            s_.socket_.Read(chunk, static_cast<ULONG>(std::min<uint64_t>(size, sizeof chunk)), got);
        if (TSRX_FAILED(hr) || got == 0) {
            s_.socket_.Close();
            return s_.SetError(TSRX_FAILED(hr) ? hr : platform::kConnectionClosed, 0);
        }
        size -= got;
    }
    return S_OK;
}

HRESULT CImapLineParser::SkipRest()
{
    for (;;) {
        // Only a literal that ends the line carries bytes beyond it.
        size_t length = std::strlen(line_);
        // The shortest marker is "{0}", so lines under three bytes or not ending in '}' announce
        // nothing.
        if (length < 3 || line_[length - 1] != '}') return S_OK;
        const char* open = std::strrchr(line_, '{');
        // A '{' behind the parse position is not taken as a pending literal.
        if (!open || open < line_ + pos_) return S_OK;
        char* end = nullptr;
        unsigned long long size = std::strtoull(open + 1, &end, 10);
        // Accepts "{n}" and the non-synchronizing "{n+}"; anything else before the '}' means the
        // line carries no literal.
        if (end == open + 1 || (*end != '}' && !(*end == '+' && end[1] == '}'))) return S_OK;
        HRESULT hr = DropLiteral(size);
        // The next line may end in another literal, so the loop repeats: a line ending in "{12}"
        // drops 12 bytes, reads the next line and checks that one the same way.
        if (TSRX_FAILED(hr) || TSRX_FAILED(hr = NextLine())) return hr;
    }
}

HRESULT CImapLineParser::ReadLiteral(size_t size, std::string& value)
{
    value.clear();
    // The reservation is capped at 1 MB, so a huge announced size does not claim its memory before
    // any bytes arrive.
    value.reserve(std::min<size_t>(size, 1u << 20));
    char chunk[16384];
    while (value.size() < size) {
        ULONG got = 0;
        ULONG want = static_cast<ULONG>(std::min(size - value.size(), sizeof chunk));
        HRESULT hr = s_.socket_.Read(chunk, want, got);
        if (TSRX_FAILED(hr)) {
            s_.socket_.Close();
            return s_.SetError(hr, 0);
        }
        value.append(chunk, got);
    }
    // NULs become spaces so that the value can later be copied as a C string without being cut
    // short.
    std::replace(value.begin(), value.end(), '\0', ' ');
    // The response goes on after the literal as a new line.
    return NextLine();
}

// Reads one quoted string, literal or atom. With atomsAllowed false only a quoted string, a
// literal or NIL is accepted, and NIL yields an empty value that still counts as present.
HRESULT CImapLineParser::String(std::string& value, bool& present, bool atomsAllowed,
                                bool commaEnds)
{
    value.clear();
    present = false;
    HRESULT hr = S_OK;
    // At the end of the line the result is an empty, absent value with S_OK, which callers use to
    // stop.
    if (AtEnd()) return S_OK;
    char c = Peek();
    if (c == '"') {
        ++pos_;
        while (line_[pos_] && line_[pos_] != '"') {
            char ch = line_[pos_++];
            // A backslash at the very end of the line is kept as an ordinary character.
            if (ch != '\\' || !line_[pos_]) {
                value += ch;
                continue;
            }
            char escaped = line_[pos_++];
            switch (escaped) {
            case 'e': value += "\r\n"; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            default:
                // A decimal escape takes digits while the value stays below 256 and keeps the low
                // byte: "\65" gives 'A', while "\3000" reads 3, 30, 300, stops, adds byte 300 &
                // 0xFF = 44, a comma, and leaves the last '0' as text.
                if (std::isdigit(static_cast<unsigned char>(escaped))) {
                    unsigned byte = static_cast<unsigned>(escaped - '0');
                    while (std::isdigit(static_cast<unsigned char>(line_[pos_])) && byte < 256)
                        byte = byte * 10 + static_cast<unsigned>(line_[pos_++] - '0');
                    value += static_cast<char>(byte & 0xFF);
                } else {
                    // Any other escaped byte, such as a quote or a backslash, stands for itself.
                    value += escaped;
                }
            }
        }
        // An unclosed quote runs to the end of the line and still counts as present.
        Take('"');
        present = true;
    } else if (c == '{') {
        char* end = nullptr;
        unsigned long long size = std::strtoull(line_ + pos_ + 1, &end, 10);
        // The literal marker must end the line exactly as "{n}" with n at most 0x7FFFFFFF; "{n+}"
        // and trailing text are refused, quoting the rest of the line.
        if (!end || *end != '}' || end[1] != '\0' || size > 0x7FFFFFFFull)
            return s_.SetError(E_FAIL, 10031, line_ + pos_);
        if (TSRX_FAILED(hr = ReadLiteral(static_cast<size_t>(size), value))) return hr;
        present = true;
    } else if (IsAtomStop(c, commaEnds) || c == ',') {
        return s_.SetError(E_FAIL, 10031, line_ + pos_);
    } else {
        size_t start = pos_;
        while (line_[pos_] && !IsAtomStop(line_[pos_], commaEnds))
            ++pos_;
        value.assign(line_ + start, pos_ - start);
        present = true;
        if (!atomsAllowed) {
            // Any atom other than NIL, matched ignoring case, fails here.
            if (!EqualsNoCase(value, "NIL")) return s_.SetError(E_FAIL, 10032, value.c_str());
            value.clear();
        }
    }
    // Spaces after a value are consumed so the next read starts on its first byte.
    SkipSpaces();
    return hr;
}

HRESULT CImapLineParser::Flags(ULONG& bits)
{
    bits = 0;
    // Without a list the result is 0 and the position does not move.
    if (Peek() != '(') return S_OK;
    // The first ')' on the line closes the list, so flags cannot contain one; a list with no ')'
    // at all fails.
    const char* close = std::strchr(line_ + pos_, ')');
    if (!close) return s_.SetError(E_FAIL, 10033, line_ + pos_);
    ++pos_;
    while (line_ + pos_ < close) {
        SkipSpaces();
        size_t start = pos_;
        while (line_ + pos_ < close && line_[pos_] != ' ')
            ++pos_;
        // "(\Seen \Deleted $Forwarded)" ORs the seen, deleted and forwarded bits; an empty word
        // from doubled spaces adds 0.
        bits |= FlagBit(std::string_view(line_ + start, pos_ - start));
    }
    // Steps over the closing ')'.
    ++pos_;
    SkipSpaces();
    return S_OK;
}

HRESULT CImapLineParser::SkipValue(int depth)
{
    // Lists nest only a few levels in any answer; deeper ones are hostile.
    if (depth > 64) return Malformed();
    // A list is skipped item by item; each inner value must advance the position or the line is
    // malformed.
    if (Take('(')) {
        while (!AtEnd() && !Take(')')) {
            SkipSpaces();
            // A ')' reached after spaces is left for Take in the loop condition.
            if (Peek() == ')') continue;
            Mark before = Here();
            HRESULT hr = SkipValue(depth + 1);
            if (TSRX_FAILED(hr)) return hr;
            if (!Moved(before)) return Malformed();
        }
        SkipSpaces();
        return S_OK;
    }
    // Quoted strings and literals go through String, which may read a literal and the line after
    // it.
    if (Peek() == '"' || Peek() == '{') {
        std::string ignored;
        bool present;
        return String(ignored, present, true);
    }
    // A bare token ends at a space, a parenthesis or the end of the line; at a ')' nothing moves,
    // which callers catch with Moved.
    while (!AtEnd() && line_[pos_] != ' ' && line_[pos_] != ')' && line_[pos_] != '(')
        ++pos_;
    SkipSpaces();
    return S_OK;
}

HRESULT CImapLineParser::StatusCode(ULONG& code)
{
    // [WORD args] at the start of an OK, NO or BAD text.
    if (!Take('[')) return S_OK;
    size_t start = pos_;
    // The code word ends at a space or ']', and each comparison below is case sensitive.
    while (line_[pos_] && line_[pos_] != ' ' && line_[pos_] != ']')
        ++pos_;
    std::string word(line_ + start, pos_ - start);
    SkipSpaces();
    ULONG n = 0;
    // "[APPENDUID 38505 3955]" gives UID validity 38505 and UID 3955; UIDVALIDITY or APPENDUID
    // without a number adds nothing.
    if (word == "UIDVALIDITY" && Number(n)) {
        AddLong(PR_IMAP_UIDVALIDITY, n);
    } else if (word == "READ-ONLY" || word == "READ-WRITE") {
        AddLong(PR_ACCESS_LEVEL, word == "READ-WRITE" ? 1 : 0);
    } else if (word == "PERMANENTFLAGS") {
        ULONG bits = 0;
        if (SUCCEEDED(Flags(bits))) AddLong(PR_IMAP_FLAGS, bits);
    } else if (word == "APPENDUID" && Number(n)) {
        AddLong(PR_IMAP_UIDVALIDITY, n);
        SkipSpaces();
        if (Number(n)) AddLong(PR_IMAP_UID, n);
    } else if (word == "IDLING") {
        // IDLING is the only code that changes the response code; the others only add entries.
        code = IMAP_IDLING;
    } else if (word == "RESYNC") {
        AddBool(PR_IMAP_RESYNC, true);
    } else if (word == "UID") {
        size_t valueStart = pos_;
        // Everything up to ']' is the mailbox id, spaces included.
        while (line_[pos_] && line_[pos_] != ']')
            ++pos_;
        AddString(PR_IMAP_MAILBOX_ID, std::string_view(line_ + valueStart, pos_ - valueStart));
    }
    // Arguments of codes not handled above are skipped to the closing bracket.
    while (line_[pos_] && line_[pos_] != ']')
        ++pos_;
    Take(']');
    SkipSpaces();
    if (word == "ALERT") {
        // The alert text is read from here without moving the position, so the caller's Rest still
        // collects it as the comment.
        std::string text = CImapXP::FromUtf8(line_ + pos_);
        char caption[64];
        LoadText(7, caption, sizeof caption);
        platform::UserInterface().MessageBox(FormatText(10046, text.c_str()), caption,
                                             platform::MB_OK | platform::MB_ICONWARNING);
    }
    return S_OK;
}

HRESULT CImapLineParser::ListAttributes()
{
    ULONG flags = 0;
    // With no list the flags entry is still added, with value 0.
    if (Take('(')) {
        while (!AtEnd() && !Take(')') && !full_) {
            Mark before = Here();
            SkipSpaces();
            std::string word = Word();
            // An empty word is either a nested list, skipped whole, or a stray byte; if the
            // position did not move the line is malformed.
            if (word.empty()) {
                if (Peek() == '(') {
                    HRESULT hr = SkipValue();
                    if (TSRX_FAILED(hr)) return hr;
                }
                if (!Moved(before)) return Malformed();
                continue;
            }
            SkipSpaces();
            ULONG n = 0;
            std::string value;
            bool present = false;
            // Flag attributes OR bits into one value added after the list; \MESSAGES and \UNSEEN
            // take a count, and when the count is missing the word falls through to the checks
            // below, where it adds nothing.
            if (EqualsNoCase(word, "\\NOINFERIORS"))
                flags |= IMAP_LIST_NOINFERIORS;
            else if (EqualsNoCase(word, "\\NOSELECT"))
                flags |= IMAP_LIST_NOSELECT;
            else if (EqualsNoCase(word, "\\MARKED"))
                flags |= IMAP_LIST_MARKED;
            else if (EqualsNoCase(word, "\\MESSAGES") && Number(n))
                AddLong(PR_CONTENT_COUNT, n);
            else if (EqualsNoCase(word, "\\UNSEEN") && Number(n))
                AddLong(PR_CONTENT_UNREAD, n);
            else {
                ULONG tag = EqualsNoCase(word, "\\CLASS")        ? PR_CONTAINER_CLASS
                            : EqualsNoCase(word, "X-Post-Class") ? PR_DEFAULT_POST_MSGCLASS
                            : EqualsNoCase(word, "X-Post-Desc")  ? PR_DEFAULT_POST_DISPLAY_NAME
                            : EqualsNoCase(word, "X-View-Info")  ? PR_DEFAULT_VIEW_ENTRYID_TEXT
                                                                 : 0;
                // \CLASS, the three known X- attributes and any other word starting with "X-"
                // carry a value that must be read; other words stand alone.
                bool extension = tag || (word.size() > 2 && EqualsNoCase(word.substr(0, 2), "X-"));
                if (extension) {
                    if (HRESULT hr = String(value, present, true); TSRX_FAILED(hr)) return hr;
                    // Only known attributes are stored, and the value "default" is dropped; values
                    // of unknown X- attributes are read and discarded.
                    if (tag && present && !EqualsNoCase(value, "default")) AddString(tag, value);
                }
            }
            SkipSpaces();
        }
    }
    // Added whether or not the line had an attribute list.
    AddLong(PR_IMAP_LIST_FLAGS, flags);
    SkipSpaces();
    return S_OK;
}

HRESULT CImapLineParser::Xattr()
{
    SkipSpaces();
    // "*" adds a marker entry with value 0 in place of a list.
    if (Take('*')) {
        AddLong(PR_IMAP_XATTR_ALL, 0);
        SkipSpaces();
        return S_OK;
    }
    if (!Take('(')) return S_OK;
    while (!AtEnd() && !Take(')') && !full_) {
        SkipSpaces();
        // A pair may be wrapped as "(name value extra ...)", in which case the extra values are
        // skipped up to the ')'.
        bool group = Take('(');
        std::string name, value;
        bool present = false;
        HRESULT hr = String(name, present, true);
        if (TSRX_FAILED(hr)) return hr;
        // A missing name fails the line, which also keeps the loop from spinning in place.
        if (!present) return Malformed();
        if (TSRX_FAILED(hr = String(value, present, true))) return hr;
        if (group) {
            while (!AtEnd() && !Take(')')) {
                Mark before = Here();
                if (TSRX_FAILED(hr = SkipValue())) return hr;
                if (!Moved(before)) return Malformed();
            }
            SkipSpaces();
        }
        // Only names made of "MAPI-" and eight hex digits become properties; the digits are the
        // property tag, and its type picks the conversion.
        if (name.size() != 13 || !EqualsNoCase(name.substr(0, 5), "MAPI-")) continue;
        char* end = nullptr;
        // For example "MAPI-0037001E" gives tag 0x0037001E, whose type PT_STRING8 stores the value
        // as text converted from UTF-8.
        ULONG tag = static_cast<ULONG>(std::strtoul(name.c_str() + 5, &end, 16));
        // Any trailing byte that is not a hex digit leaves the name unused.
        if (!end || *end) continue;
        // Property types other than the five handled here are ignored.
        switch (PROP_TYPE(tag)) {
        case PT_SHORT:
            AddShort(tag, static_cast<short>(std::strtol(value.c_str(), nullptr, 10)));
            break;
        case PT_LONG:
            AddLong(tag, static_cast<ULONG>(std::strtoul(value.c_str(), nullptr, 10)));
            break;
        case PT_BOOLEAN: AddBool(tag, std::strtoul(value.c_str(), nullptr, 10) != 0); break;
        case PT_STRING8: AddString(tag, CImapXP::FromUtf8(value)); break;
        case PT_SYSTIME: {
            // "high-low"; a lone number is taken as the high half.
            size_t minus = value.find('-');
            // "30-5" gives (30 << 32) | 5 and "7" gives 7 << 32; only the low 32 bits of the
            // second number are kept.
            uint64_t high = std::strtoull(value.c_str(), nullptr, 10);
            uint64_t low = minus == std::string::npos
                               ? 0
                               : std::strtoull(value.c_str() + minus + 1, nullptr, 10);
            FILETIME utc = platform::UInt64ToFileTime((high << 32) | (low & 0xFFFFFFFFull)),
                     local{};
            // The UTC value is shifted to local time, falling back to UTC when that conversion
            // fails.
            if (!platform::FileTimeToLocalFileTime(utc, local)) local = utc;
            AddTime(tag, local);
            break;
        }
        default: break;
        }
    }
    SkipSpaces();
    return S_OK;
}

HRESULT CImapLineParser::WholeMessage()
{
    HRESULT hr;
    // A literal with a sink is streamed; anything else, with no sink or as a quoted string or NIL,
    // is read as a string below.
    if (sink_ && Peek() == '{') {
        char* end = nullptr;
        unsigned long long size = std::strtoull(line_ + pos_ + 1, &end, 10);
        // The size must fit the ULONG passed to OpenStream.
        if (!end || *end != '}' || end[1] != '\0' || size > 0xFFFFFFFFull)
            return s_.SetError(E_FAIL, 10031, line_ + pos_);
        // A stream that fails still has the literal read off the wire, so
        // that the reply can be read on to its end.
        auto streamFailed = [&](IStream* opened, HRESULT failure, uint64_t left) {
            if (opened) opened->Release();
            TSRX_LOG(LOG_PROTOCOL, "the message stream failed [%#x]",
                     static_cast<unsigned>(failure));
            // left counts only what is still on the wire, so after the drop and the next line the
            // connection stands at the next response line, and the stream's failure is what is
            // returned.
            HRESULT dropped = DropLiteral(left);
            if (SUCCEEDED(dropped)) dropped = NextLine();
            return TSRX_FAILED(dropped) ? dropped : failure;
        };
        IStream* stream = nullptr;
        hr = sink_->OpenStream(static_cast<ULONG>(size), &stream);
        // Even when the sink opens no stream, the whole literal is still drained.
        if (TSRX_FAILED(hr) || !stream)
            return streamFailed(stream, TSRX_FAILED(hr) ? hr : E_FAIL, size);
        ULARGE_INTEGER length{};
        length.QuadPart = size;
        if (TSRX_FAILED(hr = stream->SetSize(length))) return streamFailed(stream, hr, size);
        // Large messages go straight from the socket into the stream.
        std::string chunk;
        // A 64 KB buffer on the heap carries each chunk from socket to stream.
        chunk.resize(65536);
        uint64_t done = 0;
        bool headerKept = false;
        while (done < size) {
            ULONG got = 0;
            ULONG want = static_cast<ULONG>(std::min<uint64_t>(size - done, chunk.size()));
            if (TSRX_FAILED(hr = s_.socket_.Read(chunk.data(), want, got)) || got == 0) {
                stream->Release();
                s_.socket_.Close();
                return s_.SetError(TSRX_FAILED(hr) ? hr : platform::kConnectionClosed, 0);
            }
            // The headers are cut from the first chunk only: through the first "\r\n\r\n", else
            // the first "\n\n", else the whole chunk, so a blank line beyond the first 65536 bytes
            // is not seen.
            if (!headerKept) {
                std::string_view first(chunk.data(), got);
                size_t crlf = first.find("\r\n\r\n"), lf = first.find("\n\n");
                size_t cut = crlf != std::string::npos ? crlf + 4
                             : lf != std::string::npos ? lf + 2
                                                       : first.size();
                AddString(PR_TRANSPORT_MESSAGE_HEADERS, first.substr(0, cut));
                headerKept = true;
            }
            ULONG written = 0;
            // done is raised before the write, so on a failed write size - done is exactly the
            // part not yet read: a 100000-byte literal failing on its first 65536-byte chunk
            // drains 34464 bytes.
            done += got;
            if (TSRX_FAILED(hr = stream->Write(chunk.data(), got, &written)) || written != got)
                return streamFailed(stream, TSRX_FAILED(hr) ? hr : STG_E_MEDIUMFULL, size - done);
        }
        // All bytes have been read by now, so a failed commit drains nothing more but still reads
        // the following line.
        if (TSRX_FAILED(hr = stream->Commit(0))) return streamFailed(stream, hr, 0);
        LARGE_INTEGER zero{};
        // Rewinds so the stream's reader starts at the first byte; the seek's result is not
        // checked.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        AddObject(PR_IMAP_MESSAGE_STREAM, stream);
        // The message literal ended its line, and the response continues on the next one.
        return NextLine();
    }
    std::string value;
    bool present = false;
    if (TSRX_FAILED(hr = String(value, present, false))) return hr;
    // Without streamValues_ set on the session, the message text is kept in the row as its body.
    if (!s_.streamValues_) {
        AddString(PR_BODY, value);
        return S_OK;
    }
    IStream* stream = nullptr;
    // The string is moved into a memory stream, which the row then owns.
    if (TSRX_FAILED(hr = host::CreateMemoryStream(std::move(value), nullptr, &stream))) return hr;
    AddObject(PR_IMAP_MESSAGE_STREAM, stream);
    return S_OK;
}

HRESULT CImapLineParser::FetchItems()
{
    if (!Take('(')) return S_OK;
    while (!AtEnd() && !Take(')') && !full_) {
        Mark before = Here();
        SkipSpaces();
        size_t start = pos_;
        // The item name runs to a space or parenthesis lying outside brackets.
        while (line_[pos_] && line_[pos_] != ' ' && line_[pos_] != ')' && line_[pos_] != '(') {
            // Section text such as BODY[HEADER.FIELDS (A B)] belongs to the name.
            if (line_[pos_] == '[') {
                while (line_[pos_] && line_[pos_] != ']')
                    ++pos_;
                // Without a closing ']' the name runs to the end of the line.
                if (!line_[pos_]) break;
            }
            ++pos_;
        }
        std::string item(line_ + start, pos_ - start);
        // An empty name is a nested list skipped whole, or input that must still have moved the
        // position, else the line is malformed.
        if (item.empty()) {
            if (Peek() == '(') {
                HRESULT hr = SkipValue();
                if (TSRX_FAILED(hr)) return hr;
            }
            if (!Moved(before)) return Malformed();
            continue;
        }
        SkipSpaces();
        ULONG n = 0;
        std::string value;
        bool present = false;
        HRESULT hr = S_OK;
        // Names match ignoring case, and a numeric item without its number, like any unlisted
        // item, has its value skipped by SkipValue. "(UID 17 FLAGS (\Seen) RFC822.SIZE 2048)" adds
        // UID 17, the seen bit and size 2048.
        if (EqualsNoCase(item, "UID") && Number(n))
            AddLong(PR_IMAP_UID, n);
        else if (EqualsNoCase(item, "ORIGUID") && Number(n))
            AddLong(PR_IMAP_ORIGUID, n);
        else if (EqualsNoCase(item, "RFC822.SIZE") && Number(n))
            AddLong(PR_MESSAGE_SIZE, n);
        else if (EqualsNoCase(item, "FLAGS")) {
            if (SUCCEEDED(hr = Flags(n))) AddLong(PR_IMAP_FLAGS, n);
        } else if (EqualsNoCase(item, "INTERNALDATE")) {
            if (SUCCEEDED(hr = String(value, present, true)) && present)
                AddTime(PR_MESSAGE_DELIVERY_TIME, ImapDateToFileTime(value));
        } else if (EqualsNoCase(item, "RFC822.HEADER") || EqualsNoCase(item, "BODY[HEADER]")) {
            if (SUCCEEDED(hr = String(value, present, false)) && present)
                AddString(PR_TRANSPORT_MESSAGE_HEADERS, value);
        } else if (EqualsNoCase(item, "RFC822.TEXT") || EqualsNoCase(item, "BODY[TEXT]")) {
            if (SUCCEEDED(hr = String(value, present, false)) && present) AddString(PR_BODY, value);
        } else if (EqualsNoCase(item, "RFC822") || EqualsNoCase(item, "BODY[]")) {
            hr = WholeMessage();
        } else if (EqualsNoCase(item, "XATTR")) {
            hr = Xattr();
        } else {
            hr = SkipValue();
        }
        if (TSRX_FAILED(hr)) return hr;
        SkipSpaces();
        // Each item must move the parse on, so a stray byte that no reader takes ends the line as
        // malformed.
        if (!Moved(before)) return Malformed();
    }
    return S_OK;
}

HRESULT CImapLineParser::SyncEvent()
{
    // The event word is matched case sensitively; an unknown event adds nothing.
    std::string event = Word();
    SkipSpaces();
    ULONG uid = 0;
    std::string value;
    bool present = false;
    // ERASE without a UID also adds nothing.
    if (event == "ERASE" && Number(uid)) {
        AddLong(PR_IMAP_SYNC_EVENT, IMAP_SYNC_ERASE);
        AddLong(PR_IMAP_ORIGUID, uid);
    } else if ((event == "NEW" || event == "UPDATED") && Number(uid)) {
        AddLong(PR_IMAP_SYNC_EVENT, event == "NEW" ? IMAP_SYNC_NEW : IMAP_SYNC_UPDATED);
        AddLong(PR_IMAP_ORIGUID, uid);
        SkipSpaces();
        // NEW and UPDATED carry fetch items after the UID.
        return FetchItems();
    } else if (event == "CREATE" || event == "DELETE" || event == "RENAME") {
        HRESULT hr = String(value, present, true);
        if (TSRX_FAILED(hr)) return hr;
        if (!present) return Malformed();
        // The mailbox id goes into the row before the event code.
        AddString(PR_IMAP_MAILBOX_ID, value);
        AddLong(PR_IMAP_SYNC_EVENT, event == "CREATE"   ? IMAP_SYNC_CREATE
                                    : event == "DELETE" ? IMAP_SYNC_DELETE
                                                        : IMAP_SYNC_RENAME);
        // DELETE has nothing after the id; CREATE and RENAME may go on with a name, a parent id
        // with NIL meaning none, and list attributes.
        if (event == "DELETE" || AtEnd()) return S_OK;
        if (TSRX_FAILED(hr = String(value, present, true))) return hr;
        if (present) AddString(PR_IMAP_MAILBOX, value);
        if (TSRX_FAILED(hr = String(value, present, true))) return hr;
        if (present && !EqualsNoCase(value, "NIL")) AddString(PR_IMAP_PARENT_ID, value);
        return ListAttributes();
    } else if (event == "KEY") {
        AddLong(PR_IMAP_SYNC_EVENT, IMAP_SYNC_KEY);
        // "[MORE]" must follow at once and in upper case; the MORE entry is added either way.
        bool more = std::strncmp(line_ + pos_, "[MORE]", 6) == 0;
        if (more) {
            pos_ += 6;
            SkipSpaces();
        }
        AddBool(PR_IMAP_SYNC_MORE, more);
        if (HRESULT hr = String(value, present, true); TSRX_FAILED(hr)) return hr;
        // The key is added even when absent, as an empty string.
        AddString(PR_IMAP_SYNC_KEY, value);
    }
    return S_OK;
}

HRESULT CImapLineParser::SettingGroups(bool special)
{
    // Each setting pairs its key in client settings with its key in special-mailbox answers, null
    // when it has none, plus the name tag to fill, a name used when the value is empty, and a
    // container class to add.
    struct Setting {
        const char* client;
        const char* special;
        ULONG tag;
        const char* fallback;
        const char* cls;
    };
    static const Setting settings[] = {
        {"CALENDARBOX", "CALENDAR", PR_IPM_APPOINTMENT_NAME, nullptr, "IPF.Appointment"},
        {"CONTACTSBOX", "CONTACTS", PR_IPM_CONTACT_NAME, nullptr, "IPF.Contact"},
        {"JOURNALBOX", "JOURNAL", PR_IPM_JOURNAL_NAME, nullptr, "IPF.Journal"},
        {"NOTESBOX", "NOTES", PR_IPM_NOTE_NAME, nullptr, "IPF.StickyNote"},
        {"TASKSBOX", "TASKS", PR_IPM_TASK_NAME, nullptr, "IPF.Task"},
        {"TRASHBOX", "TRASH", PR_IPM_WASTEBASKET_NAME, "Deleted Items", nullptr},
        {"SENTBOX", "SENT", PR_IPM_SENTMAIL_NAME, "Sent Items", nullptr},
        {"DRAFTSBOX", "DRAFTS", PR_IPM_DRAFTS_NAME, "Drafts", nullptr},
        {"InboxDisplay", nullptr, PR_IPM_INBOX_NAME, nullptr, nullptr},
        {"OutboxDisplay", nullptr, PR_IPM_OUTBOX_NAME, nullptr, nullptr},
    };
    // Reads key/value pairs from each group; a missing key fails the line, which also keeps the
    // loop moving.
    while (Take('(')) {
        while (!AtEnd() && !Take(')') && !full_) {
            SkipSpaces();
            std::string key, value, name, address;
            bool present = false;
            HRESULT hr = String(key, present, true);
            if (TSRX_FAILED(hr)) return hr;
            if (!present) return Malformed();
            if (TSRX_FAILED(hr = String(value, present, true))) return hr;
            bool matched = false;
            for (const Setting& s : settings) {
                const char* wanted = special ? s.special : s.client;
                if (!wanted || !EqualsNoCase(key, wanted)) continue;
                matched = true;
                // An empty TRASHBOX value gives "Deleted Items"; each box with a class also adds
                // PR_CONTAINER_CLASS, so one row can carry several of those entries.
                AddString(s.tag, value.empty() && s.fallback ? s.fallback : value);
                if (s.cls) AddString(PR_CONTAINER_CLASS, s.cls);
            }
            // Special-mailbox answers use only the table; client settings go on to the identity
            // keys below, and unknown keys of either kind are dropped.
            if (matched || special) continue;
            // Display texts are converted from UTF-8; account and address values are stored as
            // sent.
            if (EqualsNoCase(key, "Organization"))
                AddString(PR_IMAP_ORGANIZATION, CImapXP::FromUtf8(value));
            else if (EqualsNoCase(key, "RealName"))
                AddString(PR_DISPLAY_NAME, CImapXP::FromUtf8(value));
            else if (EqualsNoCase(key, "AccountName"))
                AddString(PR_EMAIL_ADDRESS, value);
            else if (EqualsNoCase(key, "UserFrom")) {
                // A bare address gives an empty name, and that empty name is still added.
                SplitAddress(value, name, address);
                AddString(PR_SENDER_NAME, CImapXP::FromUtf8(name));
                AddString(PR_SENDER_EMAIL_ADDRESS, address);
            } else if (EqualsNoCase(key, "ReplyTo")) {
                SplitAddress(value, name, address);
                AddString(PR_IMAP_REPLY_TO_NAME, CImapXP::FromUtf8(name));
                AddString(PR_IMAP_REPLY_TO_ADDRESS, address);
            }
        }
        // The next group only when it follows at once.
    }
    return S_OK;
}

HRESULT CImapLineParser::DirectoryGroups()
{
    static const std::pair<const char*, ULONG> attributes[] = {
        {"mail", PR_EMAIL_ADDRESS},
        {"c", PR_COUNTRY},
        {"cn", PR_DISPLAY_NAME},
        {"facsimileTelephoneNumber", PR_PRIMARY_FAX_NUMBER},
        {"givenName", PR_GIVEN_NAME},
        {"homePhone", PR_HOME_TELEPHONE_NUMBER},
        {"hostServer", PR_IMAP_HOST_SERVER},
        {"info", PR_COMMENT},
        {"initials", PR_INITIALS},
        {"l", PR_LOCALITY},
        {"mobile", PR_MOBILE_TELEPHONE_NUMBER},
        {"o", PR_COMPANY_NAME},
        {"title", PR_TITLE},
        {"otherTelephone", PR_BUSINESS2_TELEPHONE_NUMBER},
        {"otherHomePhone", PR_HOME2_TELEPHONE_NUMBER},
        {"ou", PR_DEPARTMENT_NAME},
        {"pager", PR_PAGER_TELEPHONE_NUMBER},
        {"physicalDeliveryOfficeName", PR_OFFICE_LOCATION},
        {"postalAddress", PR_STREET_ADDRESS},
        {"postalCode", PR_POSTAL_CODE},
        {"secretary", PR_ASSISTANT},
        {"secretaryPhone", PR_ASSISTANT_TELEPHONE_NUMBER},
        {"sn", PR_SURNAME},
        {"st", PR_STATE_OR_PROVINCE},
        {"telephoneNumber", PR_BUSINESS_TELEPHONE_NUMBER},
        {"uid", PR_ACCOUNT},
    };
    // Groups follow one another with no space between, as in SettingGroups; a missing key fails
    // the line.
    while (Take('(')) {
        while (!AtEnd() && !Take(')') && !full_) {
            SkipSpaces();
            std::string key, value;
            bool present = false;
            HRESULT hr = String(key, present, true);
            if (TSRX_FAILED(hr)) return hr;
            if (!present) return Malformed();
            if (TSRX_FAILED(hr = String(value, present, true))) return hr;
            // The value "none", in any case, stands for an empty one.
            if (EqualsNoCase(value, "none")) value.clear();
            if (EqualsNoCase(key, "objectclass")) {
                // Either of the two person classes gives display type 0; any other class gives 1.
                bool person =
                    EqualsNoCase(value, "TessaroAccount") || EqualsNoCase(value, "inetOrgPerson");
                AddLong(PR_DISPLAY_TYPE, person ? 0 : 1);
                continue;
            }
            // Keys match ignoring case and values are stored without UTF-8 conversion; a key given
            // twice adds two entries, and unknown keys add nothing.
            for (const auto& [name, tag] : attributes)
                if (EqualsNoCase(key, name)) AddString(tag, value);
        }
    }
    return S_OK;
}

HRESULT CImapLineParser::ParseContinuation()
{
    // Skips the '+' and one space; a bare "+" adds no comment.
    const char* text = line_ + 1;
    if (*text == ' ') ++text;
    if (*text) AddString(PR_COMMENT, text);
    return S_OK;
}

HRESULT CImapLineParser::ParseUntagged(ULONG& code, bool tagged)
{
    // line_ + pos_ is after "* " or after the tag.
    if (!tagged && CompareNoCase(std::string_view(line_ + pos_,
                                                  std::min<size_t>(6, std::strlen(line_ + pos_))),
                                 "WATCH ") == 0) {
        // A WATCH prefix, accepted on untagged lines only, names the mailbox and sets the watch
        // bit before the usual number and keyword: "* WATCH INBOX 5 EXPUNGE" adds mailbox INBOX
        // and row id 5.
        pos_ += 6;
        std::string mailbox;
        bool present = false;
        if (HRESULT hr = String(mailbox, present, true); TSRX_FAILED(hr)) return hr;
        if (present) AddString(PR_IMAP_MAILBOX, mailbox);
        code |= IMAP_WATCH_BIT;
    }
    ULONG number = 0;
    // The optional number before the keyword, as in "* 3 EXISTS", which adds a content count of 3;
    // with no digits it stays 0.
    Number(number);
    Take(' ');
    size_t start = pos_;
    while (line_[pos_] && line_[pos_] != ' ')
        ++pos_;
    // The keyword ends at a space, so "OK" in "OK [READ-WRITE] done" is looked up alone.
    ULONG keyword = LookUpKeyword(std::string_view(line_ + start, pos_ - start));
    Take(' ');
    // Only the watch bit survives from before; the keyword fills the rest.
    code = (code & IMAP_WATCH_BIT) | keyword;
    std::string value;
    bool present = false;
    ULONG n = 0;
    // A value that fails (a broken connection, a stream that cannot be
    // written, text that does not parse) fails the whole row.
    HRESULT hr = S_OK;
    switch (keyword) {
    case IMAP_OK:
    case IMAP_NO:
    case IMAP_BAD: {
        ULONG status = keyword;
        // The bracketed code, if any, adds its entries first; its result is not checked.
        StatusCode(status);
        if (status == IMAP_IDLING) code = (code & IMAP_WATCH_BIT) | IMAP_IDLING;
        std::string rest = Rest();
        if (!rest.empty()) AddString(PR_COMMENT, rest);
        // After a failed command the error text holds the server's words.
        s_.RecordErrorText(CImapXP::FromUtf8(rest));
        break;
    }
    case IMAP_BYE:
    case IMAP_CAPABILITY:
    case IMAP_MAKECALL:
    case IMAP_QUOTAROOT: {
        // These keywords keep their whole remaining text as a comment, unparsed.
        std::string rest = Rest();
        if (!rest.empty()) AddString(PR_COMMENT, rest);
        break;
    }
    case IMAP_LIST:
    case IMAP_LSUB: {
        // In line order, since a literal anywhere replaces the buffer; the
        // attributes are moved behind the delimiter and name afterwards.
        ULONG attributesFrom = count_;
        // The attribute entries start at attributesFrom, which is above 0 when a WATCH mailbox
        // came first.
        if (TSRX_FAILED(hr = ListAttributes())) break;
        ULONG attributesTo = count_;
        // NIL, in any case, stores delimiter 0; a line with neither NIL nor a quote stores no
        // delimiter entry.
        if (EqualsNoCase(
                std::string_view(line_ + pos_, std::min<size_t>(3, std::strlen(line_ + pos_))),
                "NIL")) {
            pos_ += 3;
            if (SPropValue* p = Add(PR_IMAP_DELIMITER)) p->Value.i = 0;
        } else if (Take('"')) {
            char delimiter = line_[pos_];
            // An escaped delimiter is the byte after the backslash, so a quoted "/" gives '/' and
            // a quoted backslash pair gives one backslash.
            if (delimiter == '\\') delimiter = line_[++pos_];
            if (line_[pos_]) ++pos_;
            Take('"');
            if (SPropValue* p = Add(PR_IMAP_DELIMITER))
                p->Value.i = static_cast<short>(static_cast<unsigned char>(delimiter));
        }
        SkipSpaces();
        if (TSRX_FAILED(hr = String(value, present, true))) break;
        // An empty mailbox name fails the whole line.
        if (value.empty()) return s_.SetError(E_FAIL, 10037);
        AddString(PR_IMAP_MAILBOX, value);
        // With attributes A1 and A2 at entries 0 and 1, the delimiter at 2 and the name at 3, the
        // rotation gives delimiter, name, A1, A2.
        std::rotate(props_ + attributesFrom, props_ + attributesTo, props_ + count_);
        break;
    }
    case IMAP_STATUS:
        if (TSRX_FAILED(hr = String(value, present, true))) break;
        AddString(PR_IMAP_MAILBOX, value);
        // Items stop quietly on an empty name, a failure or no progress; hr carries any failure
        // out.
        if (Take('(')) {
            while (!AtEnd() && !Take(')') && !full_) {
                Mark before = Here();
                SkipSpaces();
                std::string item = Word();
                SkipSpaces();
                if (EqualsNoCase(item, "MESSAGES") && Number(n))
                    AddLong(PR_CONTENT_COUNT, n);
                else if (EqualsNoCase(item, "UNSEEN") && Number(n))
                    AddLong(PR_CONTENT_UNREAD, n);
                else if (EqualsNoCase(item, "UIDVALIDITY") && Number(n))
                    AddLong(PR_IMAP_UIDVALIDITY, n);
                else if (EqualsNoCase(item, "CLASS")) {
                    if (TSRX_FAILED(hr = String(value, present, true))) break;
                    if (present && !EqualsNoCase(value, "default"))
                        AddString(PR_CONTAINER_CLASS, value);
                } else if (item.empty()) {
                    // Each break in this loop leaves the item loop; the break after it then leaves
                    // the switch.
                    break;
                } else if (TSRX_FAILED(hr = SkipValue())) {
                    break;
                }
                SkipSpaces();
                if (!Moved(before)) break;
            }
        }
        break;
    case IMAP_FETCH:
        // The message sequence number from before the keyword becomes the row id.
        AddLong(PR_ROWID, number);
        hr = FetchItems();
        break;
    case IMAP_FLAGS:
        if (SUCCEEDED(hr = Flags(n))) AddLong(PR_IMAP_FLAGS, n);
        break;
    case IMAP_EXISTS: AddLong(PR_CONTENT_COUNT, number); break;
    case IMAP_EXPUNGE: AddLong(PR_ROWID, number); break;
    case IMAP_ACL:
        if (TSRX_FAILED(hr = String(value, present, true))) break;
        AddString(PR_IMAP_MAILBOX, value);
        // Pairs of identifier and rights follow until no identifier is left: "* ACL INBOX user
        // lrs" adds member "user" with rights 0x409.
        while (!AtEnd() && !full_) {
            std::string rights;
            if (TSRX_FAILED(hr = String(value, present, true))) break;
            if (!present) break;
            if (TSRX_FAILED(hr = String(rights, present, true))) break;
            AddString(PR_MEMBER_NAME, value);
            AddLong(PR_MEMBER_RIGHTS, RightsBits(rights));
        }
        break;
    case IMAP_MYRIGHTS: {
        if (TSRX_FAILED(hr = String(value, present, true))) break;
        AddString(PR_IMAP_MAILBOX, value);
        std::string rights;
        if (TSRX_FAILED(hr = String(rights, present, true))) break;
        AddString(PR_MEMBER_NAME, "");
        AddLong(PR_RIGHTS, RightsBits(rights));
        break;
    }
    case IMAP_WEBFILEDATA: {
        std::string date, data;
        // Name, date and data are read in turn; the first failure ends the line with nothing added
        // from this answer.
        if (TSRX_FAILED(hr = String(value, present, true)) ||
            TSRX_FAILED(hr = String(date, present, true)) ||
            TSRX_FAILED(hr = String(data, present, true)))
            break;
        AddString(PR_DISPLAY_NAME, value);
        AddTime(PR_LAST_MODIFICATION_TIME, ImapDateToFileTime(date));
        AddString(PR_BODY, data);
        break;
    }
    case IMAP_MAPICODE: {
        ULONG a = 0, b = 0, c = 0;
        // Needs three dotted numbers, the first nonzero, and a space after them, as in "1.2.3
        // text", which stores "text" as the body; otherwise nothing is added and the rest is left
        // unread.
        if (Number(a) && a != 0 && Take('.') && Number(b) && Take('.') && Number(c) && Take(' '))
            AddString(PR_BODY, Rest());
        break;
    }
    case IMAP_MAILTRAILER:
        // Atoms other than NIL fail here; an absent value still adds an empty body.
        if (SUCCEEDED(hr = String(value, present, false))) AddString(PR_BODY, value);
        break;
    case IMAP_MAILBOXMODIFIED:
        // An absent value still adds an empty mailbox name.
        if (SUCCEEDED(hr = String(value, present, true))) AddString(PR_IMAP_MAILBOX, value);
        break;
    case IMAP_ACCOUNTRULES: {
        if (TSRX_FAILED(hr = String(value, present, true))) break;
        AddString(PR_IMAP_RULES_PERMISSION, value);
        std::string rules = Rest();
        IUnknown* object = nullptr;
        // The remaining text goes to the rules parser when one is set; a failure or a null object
        // adds no rules entry, but the permission entry stays.
        if (ImapRulesParser parser = CurrentImapRulesParser();
            parser && SUCCEEDED(parser(rules.data(), rules.size(), &object)) && object)
            AddObject(PR_IMAP_RULES, object);
        break;
    }
    case IMAP_ACCOUNTSETTINGS:
        // A single group of key/value pairs; only RealName and Organization are kept, converted
        // from UTF-8, and a missing key ends the group quietly.
        if (Take('(')) {
            while (!AtEnd() && !Take(')') && !full_) {
                SkipSpaces();
                std::string key;
                if (TSRX_FAILED(hr = String(key, present, true))) break;
                if (!present) break;
                if (TSRX_FAILED(hr = String(value, present, true))) break;
                if (EqualsNoCase(key, "RealName"))
                    AddString(PR_DISPLAY_NAME, CImapXP::FromUtf8(value));
                else if (EqualsNoCase(key, "Organization"))
                    AddString(PR_IMAP_ORGANIZATION, CImapXP::FromUtf8(value));
            }
        }
        break;
    case IMAP_CLIENTSETTINGS: hr = SettingGroups(false); break;
    case IMAP_SPECIALMAILBOX: hr = SettingGroups(true); break;
    case IMAP_DIRECTORYDATA:
        if (TSRX_FAILED(hr = String(value, present, true))) break;
        AddString(PR_IMAP_DIRECTORY_ENTRY, value);
        // The entry name is added before the attribute groups.
        hr = DirectoryGroups();
        break;
    case IMAP_QUOTA: {
        if (TSRX_FAILED(hr = String(value, present, true))) break;
        AddString(PR_COMMENT, value);
        // Only the first resource of the list is read, and only STORAGE: "(STORAGE 10 512)" gives
        // used 10 and limit 512.
        if (Take('(')) {
            std::string resource = Word();
            SkipSpaces();
            ULONG used = 0, limit = 0;
            if (EqualsNoCase(resource, "STORAGE") && Number(used) && Take(' ') && Number(limit)) {
                AddLong(PR_IMAP_QUOTA_USED, used);
                AddLong(PR_IMAP_QUOTA_LIMIT, limit);
            }
        }
        break;
    }
    case IMAP_TIME:
        // An absent time adds nothing.
        if (SUCCEEDED(hr = String(value, present, true)) && present)
            AddTime(PR_IMAP_SERVER_TIME, ImapDateToFileTime(value));
        break;
    case IMAP_SYNC: hr = SyncEvent(); break;
    // An unknown keyword adds nothing more; its unread text leaves the parser stopped, so
    // ParseLine drains any literal it announces.
    default: break;
    }
    return hr;
}

void CImapLineParser::Finish(ULONG code)
{
    // Rows that already name a mailbox, and every row when none is selected, are left as they are.
    if (!s_.HasSelectedMailbox() || HasTag(PR_IMAP_MAILBOX)) return;
    // A FETCH row that carries a UID gets no mailbox either.
    if ((code & ~IMAP_WATCH_BIT) == IMAP_FETCH && HasTag(PR_IMAP_UID)) return;
    // Clearing full_ leaves the count check in AddString as the only limit, so the name is added
    // whenever a slot is free.
    full_ = false;
    AddString(PR_IMAP_MAILBOX, s_.SelectedMailbox());
}

const char* ImapCodeName(ULONG code)
{
    // The watch bit is masked off first; three codes that are not response words are named here,
    // and the rest by a scan of the keyword table.
    switch (code & ~IMAP_WATCH_BIT) {
    case IMAP_CONTINUATION: return "CONTINUATION";
    case IMAP_IDLING: return "IDLING";
    case IMAP_UNKNOWN: return "UNKNOWN";
    default: break;
    }
    for (const Keyword& keyword : kKeywords)
        if (keyword.code == (code & ~IMAP_WATCH_BIT)) return keyword.name;
    return "UNKNOWN";
}

HRESULT CImapXP::ParseLine(ULONG& code, ULONG& count, LPSPropValue& props, IImapStreamSink* sink)
{
    // The outputs are cleared first, so a failure leaves no row with the caller.
    code = IMAP_UNKNOWN;
    count = 0;
    props = nullptr;
    // Loops only to pass over the lines of a piggy-backed NOOP; every other line returns.
    for (;;) {
        HRESULT hr = socket_.ReadLine(line_, kLineSize);
        if (TSRX_FAILED(hr)) {
            socket_.Close();
            return SetError(hr, 0);
        }
        if (LogEnabled(LOG_PROTOCOL)) Log(">>>>>> %s", line_);
        CImapLineParser parser(*this, line_, sink);
        if (TSRX_FAILED(hr = parser.Begin())) {
            // Where this answer ends is unknown: the connection cannot go on.
            socket_.Close();
            return hr;
        }
        // A "+" line is a continuation only when followed by a space or the end.
        bool continuation = line_[0] == '+' && (line_[1] == ' ' || line_[1] == '\0');
        bool untagged = line_[0] == '*' && line_[1] == ' ';
        // Lines tagged "NOOPNOOP " are parsed in full, so their literals are consumed, and then
        // dropped.
        bool piggyBacked = std::strncmp(line_, "NOOPNOOP ", 9) == 0;
        bool tagged = false;
        ULONG rowCode = IMAP_UNKNOWN;
        if (continuation) {
            rowCode = IMAP_CONTINUATION;
            parser.ParseContinuation();
        } else {
            char* after = nullptr;
            if (untagged) {
                after = line_ + 2;
            } else if (piggyBacked) {
                after = line_ + 9;
            } else {
                // Any other line must start with the current command's tag in hex and a space:
                // with tag_ 0x2A, "2A OK done" is accepted and "2B OK" closes the connection.
                unsigned long tag = std::strtoul(line_, &after, 16);
                if (after == line_ || *after != ' ' || tag != tag_) {
                    std::string shown(line_);
                    socket_.Close();
                    return SetError(E_FAIL, 10035, shown.c_str());
                }
                ++after;
                tagged = true;
                // A tagged reply ends the command in progress.
                commandInProgress_ = 0;
            }
            parser.SkipTo(static_cast<size_t>(after - line_));
            if (TSRX_FAILED(hr = parser.ParseUntagged(rowCode, tagged))) {
                // The row is dropped whole; what is left of the response is
                // read off the wire so that the next line is a line.
                if (hr == E_FAIL) hr = SetError(E_FAIL, 10035, line_);
                // SkipRest's result is ignored, since the first failure is the one reported.
                if (socket_.IsOpen()) (void)parser.SkipRest();
                return hr;
            }
            // A row that stopped early (at its limit) leaves its literals.
            if (parser.Stopped() && TSRX_FAILED(hr = parser.SkipRest())) return hr;
        }
        // Continuation rows also pass through Finish.
        parser.Finish(rowCode);
        LPSPropValue rowProps = parser.Release(count);
        if (piggyBacked) {
            // The piggy-backed NOOP's lines never reach a caller.
            FreeRow(rowProps, count);
            count = 0;
            continue;
        }
        ImapRow row{rowCode, count, rowProps};
        // When the handler returns 1 the row is queued; it is still returned to the caller as
        // well.
        if (handler_ && handler_(context_, this, &row, FALSE) == 1) QueueRow(row);
        code = rowCode;
        props = rowProps;
        // 0 (S_OK) for the tagged line that ends a command, 1 for any other row.
        return tagged ? 0 : 1;
    }
}

}  // namespace tsrx
