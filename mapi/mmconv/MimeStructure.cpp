/*
 * Builds the part tree of a MIME message in one pass over its lines, storing offsets rather than
 * contents. Scanner sends each line to the header or body logic of the current part; header lines,
 * refolded, collect in m_field until the next field starts, and then ParseMimeField fills the
 * part. A blank line ends a header, and multipart or message/rfc822 parts are then pushed on
 * m_stack, where boundary lines are matched innermost first to close parts and open children.
 * After the last line, open parts are ended at the data's length, and a second pass splits the top
 * part's raw header fields.
 */
#include "mapi/mmconv/MimeStructure.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "core/Charset.h"
#include "mapi/Log.h"
#include "mapi/mmconv/MimeLines.h"

namespace tsrx::mmconv {

namespace {

constexpr std::array kMediaTypes{"text", "multipart", "message", "image", "application"};
constexpr std::array kSubtypes{"plain",
                               "mixed",
                               "rfc822",
                               "digest",
                               "rfc822-headers",
                               "report",
                               "delivery-status",
                               "disposition-notification",
                               "calendar",
                               "directory",
                               "x-vcard",
                               "x-vgroup",
                               "gif",
                               "jpeg",
                               "html",
                               "vnd.wap.wml",
                               "enriched",
                               "mac-binhex40",
                               "octet-stream",
                               "alternative",
                               "related",
                               "signed",
                               "x-macbinary",
                               "appledouble",
                               "sdp",
                               "pkcs7-signature",
                               "x-pkcs7-signature",
                               "pkcs7-mime",
                               "x-pkcs7-mime",
                               "pgp-signature"};
constexpr std::array kEncodings{"quoted-printable", "8bit", "7bit", "base64", "x-uuencode"};
constexpr std::array kContentClasses{"note", "appointment", "calendarmessage", "person", "group"};

// Header values beyond this are cut: no field the structure needs is longer,
// and a message without line ends must not pull itself into memory.
constexpr size_t kMaxFieldBytes = 1 << 20;

// Returns the list's own spelling on a case-blind match, so BodyLine's exact tests against "7bit"
// and "8bit" also catch "7BIT"; an unlisted word such as "x-token" is kept as written.
template <size_t N>
std::string Intern(std::string_view word, const std::array<const char*, N>& list)
{
    for (const char* known : list)
        if (EqualsNoCase(word, known)) return known;
    return std::string(word);
}

bool IsTokenChar(unsigned char c)
{
    // Bytes above ASCII are let in so that unquoted 8-bit names survive.
    if (c >= 0x80) return true;
    // Space, controls and DEL end a token, as does each separator in the list, so "text/plain"
    // stops at the slash and "name=x" stops at the equals sign.
    if (c < '!' || c > '~') return false;
    return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// A read position over one field's value that never indexes past its end: Peek gives '\0' there,
// so each test for ';', '=', '"' or '/' simply fails at the end of the text.
class FieldCursor {
public:
    FieldCursor(std::string_view text, std::string_view eol) : m_text(text), m_eol(eol) {}

    bool AtEnd() const { return m_pos >= m_text.size(); }
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    void Skip() { ++m_pos; }
    std::string_view Rest() const { return m_text.substr(std::min(m_pos, m_text.size())); }

    // CR and LF count as space because folded values keep their EOLs, since HeaderLine joins
    // continuation lines with the EOL.
    void SkipSpace()
    {
        while (!AtEnd()) {
            const char c = m_text[m_pos];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                ++m_pos;
            else
                break;
        }
    }

    // Empty when the next byte is not a token byte; callers take an empty result as an absent or
    // broken value.
    std::string_view Token()
    {
        const size_t start = m_pos;
        while (!AtEnd() && IsTokenChar(static_cast<unsigned char>(m_text[m_pos])))
            ++m_pos;
        return m_text.substr(start, m_pos - start);
    }

    // After the opening quote; false when the closing quote is missing.
    bool Quoted(std::string& out)
    {
        while (!AtEnd()) {
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c == '\\' && m_pos + 1 < m_text.size() &&
                (m_text[m_pos + 1] == '\\' || m_text[m_pos + 1] == '"')) {
                out += m_text[m_pos + 1];
                m_pos += 2;
                continue;
            }
            // A fold (EOL then space or tab) drops the EOL and keeps the blank, so "a<EOL> b"
            // gives "a b"; an EOL not followed by a blank stays in the value.
            if (m_text.substr(m_pos, m_eol.size()) == m_eol &&
                m_pos + m_eol.size() < m_text.size() &&
                (m_text[m_pos + m_eol.size()] == ' ' || m_text[m_pos + m_eol.size()] == '\t')) {
                m_pos += m_eol.size();
                continue;
            }
            out += c;
            ++m_pos;
        }
        return false;
    }

    // Parameters: "; name=value" pairs until the text ends or one is broken.
    template <typename Handler> void Parameters(Handler&& handler)
    {
        // Empty parameters such as ";;" are passed over. A missing name, a missing '=' or an
        // unterminated quote ends the walk, dropping that parameter and all after it. An unquoted
        // value may be empty: "name=" hands the handler an empty string.
        for (;;) {
            SkipSpace();
            if (Peek() != ';') return;
            Skip();
            SkipSpace();
            if (AtEnd()) return;
            if (Peek() == ';') continue;
            const std::string_view name = Token();
            SkipSpace();
            if (name.empty() || Peek() != '=') return;
            Skip();
            SkipSpace();
            std::string value;
            if (Peek() == '"') {
                Skip();
                if (!Quoted(value)) return;
            } else {
                value = Token();
            }
            handler(name, std::move(value));
        }
    }

private:
    std::string_view m_text;
    std::string_view m_eol;
    size_t m_pos = 0;
};

// Removes every CR and LF, not only those of folds, then trims blanks at both ends: "
// Quarterly<EOL> report " gives "Quarterly report", and an all-blank value gives an empty string.
std::string WithoutEols(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out += c;
    const size_t first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = out.find_last_not_of(" \t");
    return out.substr(first, last - first + 1);
}

void ParseContentType(MimePartInfo& part, FieldCursor& cursor)
{
    // Once a type is set, later Content-Type fields are ignored; a field without a readable type
    // leaves the part untouched, so a later field can still set it.
    if (!part.type.empty()) return;
    cursor.SkipSpace();
    const std::string_view type = cursor.Token();
    if (type.empty()) return;
    part.type = Intern(type, kMediaTypes);
    cursor.SkipSpace();
    if (cursor.Peek() == '/') {
        cursor.Skip();
        cursor.SkipSpace();
        part.subtype = Intern(cursor.Token(), kSubtypes);
    }
    // Only the first name and the first charset are taken, and repeats fall through to typeParams.
    // The last boundary wins. The format=flowed parameter sets the flag and is also kept as an
    // ordinary parameter.
    bool nameSeen = false;
    bool charsetSeen = false;
    cursor.Parameters([&](std::string_view name, std::string value) {
        if (EqualsNoCase(name, "boundary")) {
            part.boundary = std::move(value);
            return;
        }
        if (EqualsNoCase(name, "name") && !nameSeen) {
            nameSeen = true;
            // Not overwriting keeps a Content-Disposition filename seen earlier, and one seen
            // later overwrites this value, so a non-empty filename wins in either order.
            if (part.fileName.empty()) part.fileName = std::move(value);
            return;
        }
        if (EqualsNoCase(name, "charset") && !charsetSeen) {
            charsetSeen = true;
            part.charset = std::string(CanonicalCharsetOrName(value));
            return;
        }
        if (EqualsNoCase(name, "format") && EqualsNoCase(value, "flowed")) part.flowed = true;
        part.typeParams.push_back({std::string(name), std::move(value)});
    });
}

// Unlike Content-Type, every Content-Disposition field applies: a later one replaces the
// disposition and the names, and adds its parameters to the list.
void ParseContentDisposition(MimePartInfo& part, FieldCursor& cursor)
{
    cursor.SkipSpace();
    part.disposition = std::string(cursor.Token());
    cursor.Parameters([&](std::string_view name, std::string value) {
        if (EqualsNoCase(name, "name"))
            part.dispositionName = std::move(value);
        else if (EqualsNoCase(name, "filename"))
            part.fileName = std::move(value);
        else
            part.dispositionParams.push_back({std::string(name), std::move(value)});
    });
}

void ParseContentId(MimePartInfo& part, FieldCursor& cursor)
{
    cursor.SkipSpace();
    // An unbracketed id is read as a token. A bracketed one runs to the first '>' or, if there is
    // none, to the end of the value, with CR and LF dropped.
    if (cursor.Peek() != '<') {
        part.contentId = std::string(cursor.Token());
        return;
    }
    cursor.Skip();
    const std::string_view rest = cursor.Rest();
    const std::string_view id = rest.substr(0, rest.find('>'));
    part.contentId.clear();
    for (char c : id)
        if (c != '\r' && c != '\n') part.contentId += c;
}

// Only a value starting with "urn" (after blanks, compared without case) is read. The class is the
// token after the first "content-classes" and one optional colon, so
// "urn:content-classes:appointment" gives "appointment". Without the marker, contentClass is left
// as it was.
void ParseContentClass(MimePartInfo& part, std::string_view value)
{
    const std::string_view text =
        value.substr(std::min(value.find_first_not_of(" \t"), value.size()));
    if (!StartsWithNoCase(text, "urn")) return;
    constexpr std::string_view kMarker = "content-classes";
    for (size_t i = 0; i + kMarker.size() <= text.size(); ++i) {
        if (!EqualsNoCase(text.substr(i, kMarker.size()), kMarker)) continue;
        std::string_view word = text.substr(i + kMarker.size());
        if (!word.empty() && word.front() == ':') word.remove_prefix(1);
        FieldCursor cursor(word, "\r\n");
        part.contentClass = Intern(cursor.Token(), kContentClasses);
        return;
    }
}

// An open multipart or message/rfc822 part together with its last child, so StartChild can append
// without walking the sibling chain.
struct Container {
    MimePartInfo* part;
    MimePartInfo* lastChild;
};

class Scanner {
public:
    Scanner(const MimeReader& read, std::string_view eol) : m_read(read), m_eol(eol) {}

    std::unique_ptr<MimePartInfo> Run()
    {
        // Scanning starts in the top part's header at offset 0, with no open container.
        m_top = std::make_unique<MimePartInfo>();
        m_current = m_top.get();
        m_inHeader = true;
        MimeLines lines(m_read, m_eol);
        MimeLine line;
        while (lines.Next(line))
            Line(line);
        const uint64_t total = lines.Position();
        // When the data ends inside parts, the current part is ended first, then every open
        // container, innermost first, all at the total length.
        if (m_current) End(*m_current, total);
        while (!m_stack.empty()) {
            End(*m_stack.back().part, total);
            m_stack.pop_back();
        }
        // The header line count bounds how many fields the second pass may keep, since each field
        // takes at least one line.
        if (m_top->headerLines > 0)
            SplitHeaderFields(m_read, m_top->headerStart, m_top->bodyStart, m_eol,
                              static_cast<size_t>(m_top->headerLines), m_top->headerFields);
        return std::move(m_top);
    }

private:
    void Line(const MimeLine& line)
    {
        // Later pieces of an over-long line skip the boundary test, so a delimiter is recognised
        // only where a line begins.
        if (!line.first) {
            Piece(line);
            return;
        }
        // The boundary test comes before the null check because no part is current in a preamble
        // or an epilogue; those lines are counted in no part.
        if (!m_stack.empty() && line.text.starts_with("--") && Boundary(line)) return;
        if (!m_current) return;
        if (m_inHeader)
            HeaderLine(line);
        else
            BodyLine(line);
    }

    // The rest of a line too long for the window.
    void Piece(const MimeLine& line)
    {
        if (!m_current) return;
        if (m_inHeader) {
            AppendField(line.text);
            return;
        }
        // m_lineLength carries on from the line's first piece, so a text line read as 100 and then
        // 40 bytes records 140 in longestLine; pieces add nothing to bodyLines.
        m_lineLength += static_cast<int64_t>(line.text.size());
        if (m_current->IsType("text"))
            m_current->longestLine = std::max(m_current->longestLine, m_lineLength);
        // A line too long for the window cannot be a uuencoded line, so any open block is
        // abandoned.
        m_uuOpen = false;
    }

    bool Boundary(const MimeLine& line)
    {
        const std::string_view text = line.text.substr(2);
        // Containers are tried innermost first, so a nested multipart's delimiter is found before
        // an outer one. A match on an outer container also closes everything inside it.
        for (size_t k = m_stack.size(); k-- > 0;) {
            const MimePartInfo& container = *m_stack[k].part;
            // Only multipart containers carry a delimiter; message/rfc822 containers are passed
            // over.
            if (!container.IsMultipart() || container.boundary.empty()) continue;
            // The match is by prefix. After "--" and the boundary, a further "--" marks the
            // closing delimiter, and other trailing text is allowed outside digests.
            if (!text.starts_with(container.boundary)) continue;
            std::string_view rest = text.substr(container.boundary.size());
            const bool closing = rest.starts_with("--");
            if (closing) rest.remove_prefix(2);
            // A digest's boundary must end its line; the transport padding
            // that RFC 2046 allows after a delimiter is let through.
            if (EqualsNoCase(container.subtype, "digest")) {
                rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
                if (!line.last || !(rest.empty() || rest.front() == '\r' || rest.front() == '\n'))
                    continue;
            }
            // The EOL before a delimiter belongs to it, so the ending part stops before that EOL
            // and the next part starts after the delimiter's own EOL. With CRLF and a 3-byte "--b"
            // line at offset 500, the part ends at 498 and the child starts at 505.
            const uint64_t end = line.offset >= m_eol.size() ? line.offset - m_eol.size() : 0;
            OnBoundary(k, closing, end,
                       line.offset + line.text.size() + (line.hasEol ? m_eol.size() : 0));
            return true;
        }
        return false;
    }

    void OnBoundary(size_t k, bool closing, uint64_t end, uint64_t next)
    {
        // The current part and every container nested deeper than k are ended at the delimiter and
        // marked closed.
        if (m_current) {
            End(*m_current, end);
            m_current->closed = true;
            m_current = nullptr;
        }
        while (m_stack.size() > k + 1) {
            End(*m_stack.back().part, end);
            m_stack.back().part->closed = true;
            m_stack.pop_back();
        }
        Container& container = m_stack[k];
        // A closing delimiter leaves the container on the stack with no current part. Its end is
        // set only when an outer delimiter or the end of the data pops it, so its range takes in
        // the epilogue.
        if (closing) {
            container.part->closed = true;
            return;
        }
        StartChild(container, next);
    }

    void StartChild(Container& container, uint64_t start)
    {
        auto part = std::make_unique<MimePartInfo>();
        // All three offsets start at the line after the delimiter; End moves them once the part's
        // extent is known.
        part->headerStart = part->bodyStart = part->end = start;
        part->parent = container.part;
        MimePartInfo* raw = part.get();
        if (container.lastChild)
            container.lastChild->next = std::move(part);
        else
            container.part->firstChild = std::move(part);
        container.lastChild = raw;
        m_current = raw;
        // The header flag, the field buffer and the uuencode state belong to one part, so they are
        // reset here.
        m_inHeader = true;
        m_uuOpen = false;
        m_field.clear();
    }

    void HeaderLine(const MimeLine& line)
    {
        // Every header line counts, including the blank one that ends the header.
        ++m_current->headerLines;
        // Only a whole empty line ends the header; the body then starts after its EOL.
        if (line.text.empty() && line.last) {
            FlushField();
            EndHeader(line.offset + (line.hasEol ? m_eol.size() : 0));
            return;
        }
        // A continuation is rejoined with the EOL it had, so Quoted can tell folds apart. A
        // continuation with no field before it is dropped.
        if (!line.text.empty() && (line.text.front() == ' ' || line.text.front() == '\t')) {
            if (!m_field.empty()) {
                AppendField(m_eol);
                AppendField(line.text);
            }
            return;
        }
        FlushField();
        AppendField(line.text);
    }

    // Bytes beyond kMaxFieldBytes are dropped, so a header with no line ends stays bounded; the
    // kept prefix is still parsed.
    void AppendField(std::string_view text)
    {
        const size_t room = kMaxFieldBytes - std::min(kMaxFieldBytes, m_field.size());
        m_field.append(text.substr(0, std::min(room, text.size())));
    }

    void FlushField()
    {
        if (m_field.empty()) return;
        // Text without a colon is discarded. The name loses its trailing blanks, and the value is
        // passed on raw, leading blank and folds included, for ParseMimeField's cursor to skip.
        const size_t colon = m_field.find(':');
        if (colon != std::string::npos) {
            std::string_view name = std::string_view(m_field).substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            ParseMimeField(*m_current, name, std::string_view(m_field).substr(colon + 1), m_eol);
        }
        m_field.clear();
    }

    void EndHeader(uint64_t bodyStart)
    {
        MimePartInfo& part = *m_current;
        // Until a boundary or the end of the data moves it, the part is empty from bodyStart on.
        part.bodyStart = part.end = bodyStart;
        m_inHeader = false;
        // Defaults come first so that a header-less part in a digest, made message/rfc822 here,
        // also becomes a container.
        ApplyDefaults(part);
        if (!part.IsMultipart() && !part.IsMessageRfc822()) return;
        // m_stack.size() counts the open containers above this part, so kMimeNestingLimit caps
        // their depth.
        if (m_stack.size() >= static_cast<size_t>(kMimeNestingLimit) ||
            (part.IsMultipart() && part.boundary.empty())) {
            // Too deep, or a multipart no boundary can split: its bytes stay
            // one readable part instead of vanishing into a preamble.
            part.type = "text";
            part.subtype = "plain";
            return;
        }
        // A multipart has no current part until its first delimiter, which drops the preamble. A
        // message/rfc822 part gets one child at once, and that child's header is the enclosed
        // message's header.
        m_stack.push_back({&part, nullptr});
        m_current = nullptr;
        if (part.IsMessageRfc822()) StartChild(m_stack.back(), bodyStart);
    }

    void BodyLine(const MimeLine& line)
    {
        MimePartInfo& part = *m_current;
        // Every body line counts, but only text parts track line length.
        ++part.bodyLines;
        if (!part.IsType("text")) return;
        m_lineLength = static_cast<int64_t>(line.text.size());
        part.longestLine = std::max(part.longestLine, m_lineLength);
        if (!EqualsNoCase(part.subtype, "plain")) return;
        const std::string& encoding = part.transferEncoding;
        // Uuencode is looked for only in text/plain with no transfer encoding, 7bit or 8bit; the
        // exact comparison relies on Intern's spelling.
        if (!encoding.empty() && encoding != "7bit" && encoding != "8bit") return;
        Uuencoded(part, line);
    }

    void Uuencoded(MimePartInfo& part, const MimeLine& line)
    {
        const std::string_view text = line.text;
        // Inside a block, "end" closes it at the end of that line, its EOL included. A line of one
        // space, or a whole line starting with a byte from '!' to '`', continues the block. Any
        // other line, including an empty one, drops the block unrecorded and is then tested as a
        // new "begin".
        if (m_uuOpen) {
            if (text.starts_with("end")) {
                m_uu.end = line.offset + text.size() + (line.hasEol ? m_eol.size() : 0);
                part.uuencodedBlocks.push_back(std::move(m_uu));
                m_uuOpen = false;
                return;
            }
            if (text == " ") return;
            if (!text.empty() && text.front() >= '!' && text.front() <= '`' && line.last) return;
            m_uuOpen = false;
        }
        // A begin line is "begin", three digits, and a name of at least one byte: "begin 644
        // report.txt" opens a block at that line's offset with fileName "report.txt".
        if (text.size() > 10 && text.starts_with("begin ") && IsDigit(text[6]) &&
            IsDigit(text[7]) && IsDigit(text[8]) && text[9] == ' ') {
            m_uu = UuencodedBlock{line.offset, 0, std::string(text.substr(10))};
            m_uuOpen = true;
        }
    }

    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    void ApplyDefaults(MimePartInfo& part)
    {
        // A part without a usable Content-Type becomes text/plain, or message/rfc822 when it sits
        // directly inside a multipart/digest.
        if (part.type.empty()) {
            const bool inDigest = part.parent && part.parent->Is("multipart", "digest");
            part.type = inDigest ? "message" : "text";
            part.subtype = inDigest ? "rfc822" : "plain";
        }
        if (part.IsType("text") && part.subtype.empty()) part.subtype = "plain";
        // application/octet-stream named iCal.ics, in any case, is read as text/calendar.
        if (part.Is("application", "octet-stream") && EqualsNoCase(part.fileName, "iCal.ics")) {
            part.type = "text";
            part.subtype = "calendar";
        }
    }

    void End(MimePartInfo& part, uint64_t end)
    {
        // A part still in its header (the data or a delimiter came before the blank line) flushes
        // its last field and gets an empty body at end.
        const bool inHeader = &part == m_current && m_inHeader;
        if (inHeader) FlushField();
        // An end at or before the header's start collapses the part. A child starting at 505 whose
        // next delimiter line is also at 505 gets end 503, so all its offsets stay 505 and its
        // line counts become 0.
        if (end <= part.headerStart) {
            part.bodyStart = part.end = part.headerStart;
            part.bodyLines = part.headerLines = 0;
        } else {
            // For a part whose header finished, end is kept at or after bodyStart: a header ending
            // at 600 followed at once by a delimiter gives end 598, which is raised to 600.
            part.end = std::max(end, inHeader ? end : part.bodyStart);
            if (inHeader) part.bodyStart = end;
        }
        if (inHeader) {
            m_inHeader = false;
            ApplyDefaults(part);
        }
        // The EOL after a block's "end" line may belong to the next boundary.
        for (UuencodedBlock& block : part.uuencodedBlocks)
            block.end = std::min(block.end, part.end);
        // A block still open in the ending current part is dropped.
        if (&part == m_current) m_uuOpen = false;
    }

    const MimeReader& m_read;
    std::string_view m_eol;
    std::unique_ptr<MimePartInfo> m_top;
    MimePartInfo* m_current = nullptr;
    bool m_inHeader = false;
    std::vector<Container> m_stack;
    std::string m_field;
    int64_t m_lineLength = 0;
    bool m_uuOpen = false;
    UuencodedBlock m_uu;
};

}  // namespace

void ParseMimeField(MimePartInfo& part, std::string_view name, std::string_view value,
                    std::string_view eol)
{
    FieldCursor cursor(value, eol);
    // Field names are compared without case. Content-Type and Content-Transfer-Encoding keep their
    // first value, while most other Content fields are replaced by a later one.
    if (EqualsNoCase(name, "Content-Type")) {
        ParseContentType(part, cursor);
    } else if (EqualsNoCase(name, "Content-Transfer-Encoding")) {
        if (!part.transferEncoding.empty()) return;
        cursor.SkipSpace();
        part.transferEncoding = Intern(cursor.Token(), kEncodings);
    } else if (EqualsNoCase(name, "Content-ID")) {
        ParseContentId(part, cursor);
    } else if (EqualsNoCase(name, "Content-Disposition")) {
        ParseContentDisposition(part, cursor);
    } else if (EqualsNoCase(name, "Content-Description")) {
        part.description = WithoutEols(value);
    } else if (EqualsNoCase(name, "Content-Location")) {
        part.location = WithoutEols(value);
    } else if (EqualsNoCase(name, "Content-Class")) {
        ParseContentClass(part, value);
    } else if (EqualsNoCase(name, "Date") || EqualsNoCase(name, "From") ||
               EqualsNoCase(name, "To")) {
        // Date, From or To only mark the part as carrying message headers; their values are not
        // kept here.
        part.hasMessageHeaders = true;
    }
}

// Rereads the raw header from start to end and keeps every field in order, duplicates included, up
// to limit fields.
void SplitHeaderFields(const MimeReader& read, uint64_t start, uint64_t end, std::string_view eol,
                       size_t limit, std::vector<MimeParam>& fields)
{
    MimeLines lines(read, eol, start, end);
    MimeLine line;
    bool open = false;
    auto append = [&](std::string_view text) {
        std::string& value = fields.back().value;
        const size_t room = kMaxFieldBytes - std::min(kMaxFieldBytes, value.size());
        value.append(text.substr(0, std::min(room, text.size())));
    };
    while (lines.Next(line)) {
        if (!line.first) {
            if (open) append(line.text);
            continue;
        }
        std::string_view text = line.text;
        if (text.empty() && line.last) break;
        // A continuation is appended after a single space, with its own leading blanks removed:
        // "Subject: a<EOL>   b" gives "a b".
        if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
            if (!open) continue;
            text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
            append(" ");
            append(text);
            continue;
        }
        // Any line that starts a new field ends the open one, even without a colon, so its
        // continuations are dropped. Once limit fields are kept, later fields and their
        // continuations are dropped too.
        open = false;
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos || fields.size() >= limit) continue;
        std::string_view name = text.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        std::string_view value = text.substr(colon + 1);
        // The value starts after the blanks that follow the colon and, like each addition, is
        // capped at kMaxFieldBytes.
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        fields.push_back({std::string(name), {}});
        append(value);
        open = true;
    }
}

std::unique_ptr<MimePartInfo> ParseMimeStructure(const MimeReader& read, std::string_view eol)
{
    // An empty EOL means CRLF.
    if (eol.empty()) eol = "\r\n";
    try {
        return Scanner(read, eol).Run();
    } catch (const std::bad_alloc&) {
        TSRX_LOG(LOG_CONVERTER, "Failed to parse the message MIME structure: out of memory");
        return nullptr;
    }
}

}  // namespace tsrx::mmconv
