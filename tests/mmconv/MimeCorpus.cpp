/*
 * Builds a repeatable corpus of varied MIME messages for tests. Each message comes from its own
 * Generator seeded with seed plus its index, so the same seed and standard library give the same
 * bytes. Message writes a fixed header block and then calls Entity, which chooses among
 * multiparts, a nested message/rfc822, a fixed delivery-status report and leaf parts. Multiparts
 * and nested messages call back into Entity with depth + 1, and from depth 4 Entity makes only
 * leaves. Every step appends to a shape string describing the tree, which becomes part of the
 * message's source label.
 */
#include "mmconv/MimeCorpus.h"

#include <random>

#include "core/Base64.h"
#include "core/QuotedPrintable.h"
#include "core/STUTF8.h"

namespace tsrx::test {

namespace {

// A charset name with the UTF-8 spelling of a file name. Name converts the UTF-8 text into that
// charset before encoding it.
struct NamedText {
    const char* charset;
    const char* utf8;
};

// File names in many character sets, for encoded words and RFC 2231 names.
constexpr NamedText kNames[] = {
    {"utf-8", "Grüße 日本.txt"},    {"ISO-8859-1", "Grüße.txt"},  {"ISO-8859-2", "Łódź.pdf"},
    {"windows-1251", "Привет.doc"}, {"KOI8-R", "Отчёт.xls"},      {"ISO-8859-7", "Αθήνα.png"},
    {"Shift_JIS", "日本語.txt"},    {"EUC-JP", "資料.zip"},       {"ISO-2022-JP", "会議.txt"},
    {"Big5", "中文.txt"},           {"gb2312", "简体.txt"},       {"EUC-KR", "한국어.txt"},
    {"ISO-8859-8", "שלום.txt"},     {"windows-1252", "café.txt"}, {"ISO-8859-15", "€uro.txt"},
};

// Produces one message from one random stream. m_random drives every choice, m_eol is the line
// ending used throughout the message, and m_counter keeps boundaries distinct within one
// generator.
class Generator {
public:
    Generator(uint32_t seed, std::string eol) : m_random(seed), m_eol(std::move(eol)) {}

    // `shape` is appended to, never cleared, so a nested message's description lands inside its
    // parent's.
    std::string Message(int depth, std::string& shape)
    {
        std::string header;
        header += "From: =?utf-8?q?J=C3=BCrgen?= <j@example.org>" + m_eol;
        header += "To: a@example.org, \"B, C\" <b@example.org>" + m_eol;
        header += "Subject: " + Subject() + m_eol;
        header += "Date: Sat, 12 Dec 2026 10:00:00 +0100" + m_eol;
        header += "Message-ID: <" + std::to_string(Pick(1000000)) + "@example.org>" + m_eol;
        // In one message out of three, a Received header is folded onto a tab-indented
        // continuation line.
        if (Pick(3) == 0) header += "Received: from a" + m_eol + "\tby b; Sat, 12 Dec 2026" + m_eol;
        header += "MIME-Version: 1.0" + m_eol;
        return header + Entity(depth, shape);
    }

    // Returns a uniform value from 0 to n - 1. n must be at least 1, because the distribution
    // needs its upper bound to be no lower than its lower bound.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

private:
    // Chooses one of four Subject forms: plain ASCII, raw 8-bit bytes, two RFC 2047 encoded words,
    // or a value folded over two lines.
    std::string Subject()
    {
        switch (Pick(4)) {
        case 0: return "plain subject " + std::to_string(Pick(100));
        case 1: return "Grüße raw 8-bit";  // 8-bit header bytes
        case 2: return "=?ISO-8859-1?Q?Gr=FC=DFe?= and =?utf-8?B?5pel5pys?=";
        default: return "folded" + m_eol + " subject line";
        }
    }

    // Builds prefix + counter + "_" + random number; for example, prefix "b", counter 2 and number
    // 417 give "b2_417". The counter keeps nested boundaries in one message distinct even if the
    // random numbers repeat. The last prefix holds characters that need quoting, and Multipart
    // always quotes the boundary.
    std::string Boundary()
    {
        static const char* kShapes[] = {"=_b", "----=_NextPart_", "b", "Apple-Mail=_", "x'y(z)"};
        return std::string(kShapes[Pick(5)]) + std::to_string(m_counter++) + "_" +
               std::to_string(Pick(100000));
    }

    std::string Text(size_t lines)
    {
        // Includes lines that resemble signature separators, boundaries, "From " lines and a lone
        // dot, to test that the parser does not mistake body text for structure.
        static const char* kLines[] = {"Hello world,",
                                       "",
                                       "-- ",
                                       "From the start of a line",
                                       "--not a boundary",
                                       "a line with trailing space ",
                                       "Käse und Öl (8-bit)",
                                       "begin with a word",
                                       "."};
        std::string text;
        for (size_t i = 0; i < lines; ++i) {
            // One line in seven is a run of 0 to 199 'x' characters instead of a stock line.
            if (Pick(7) == 0)
                text += std::string(static_cast<size_t>(Pick(200)), 'x');
            else
                text += kLines[Pick(9)];
            text += m_eol;
        }
        return text;
    }

    std::string Binary(size_t size)
    {
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(Pick(256));
        return bytes;
    }

    // Zero in one case of six, under 40 in one case of six, and 40000 to 69999 in one case of six.
    // The other three cases of six fall under 3000. The large sizes cross the parser's read
    // windows.
    size_t Size()
    {
        switch (Pick(6)) {
        case 0: return 0;
        case 1: return static_cast<size_t>(Pick(40));
        case 2: return 40000 + static_cast<size_t>(Pick(30000));  // crosses windows
        default: return static_cast<size_t>(Pick(3000));
        }
    }

    // Keeps letters, digits and '.', and writes every other byte as '=' plus two uppercase hex
    // digits. For example, a space (byte 32) becomes "=20".
    std::string QEncoded(const std::string& bytes)
    {
        static const char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : bytes) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.')
                out += static_cast<char>(c);
            else
                out += {'=', kHex[c >> 4], kHex[c & 15]};
        }
        return out;
    }

    // The same rule as QEncoded with '%' as the escape, which gives RFC 2231 percent-encoding; for
    // example, byte 0xFC becomes "%FC".
    std::string Percent(const std::string& bytes)
    {
        static const char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : bytes) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.')
                out += static_cast<char>(c);
            else
                out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
        return out;
    }

    // Name parameters for Content-Type and Content-Disposition.
    void Name(std::string& typeParams, std::string& dispositionParams, std::string& shape)
    {
        // Chooses one of the kNames entries; the count is derived with sizeof, so adding entries
        // needs no other change.
        const NamedText& named = kNames[Pick(sizeof kNames / sizeof kNames[0])];
        std::string bytes;
        // `bytes` holds the name in the chosen charset. Only cases 3 to 6 use it; the other cases
        // ignore the converted name.
        FromUtf8(named.utf8, named.charset, bytes);
        switch (Pick(8)) {
        case 0: shape += " noname"; return;
        case 1:
            // Case 1 is a plain ASCII quoted filename on Content-Disposition.
            shape += " name=plain";
            dispositionParams += "; filename=\"report " + std::to_string(Pick(99)) + ".pdf\"";
            return;
        case 2:
            shape += " name=ct-only";
            // Case 2 puts an unquoted name on Content-Type only, with no disposition parameter.
            typeParams += "; name=data" + std::to_string(Pick(99)) + ".bin";
            return;
        case 3:
            shape += std::string(" name=2047B:") + named.charset;
            // Case 3 is an RFC 2047 B-encoded word inside a quoted filename.
            dispositionParams += "; filename=\"=?" + std::string(named.charset) + "?B?" +
                                 Base64Encode(bytes) + "?=\"";
            return;
        case 4:
            shape += std::string(" name=2047Q:") + named.charset;
            typeParams +=
                "; name=\"=?" + std::string(named.charset) + "?Q?" + QEncoded(bytes) + "?=\"";
            return;
        case 5:
            shape += std::string(" name=2231:") + named.charset;
            // Case 5 is an RFC 2231 extended value on its own folded line: charset, an empty
            // language, then the percent-escaped bytes.
            dispositionParams +=
                ";" + m_eol + " filename*=" + named.charset + "''" + Percent(bytes);
            return;
        case 6: {
            shape += std::string(" name=2231-sections:") + named.charset;
            const std::string encoded = Percent(bytes);
            // Starts at the middle and steps back while the cut would split a %XX escape. For
            // "%C3%BCab", cut 4 has '%' just before it and moves to 3. Cut 3 then stops, giving
            // sections "%C3" and "%BCab".
            size_t cut = encoded.size() / 2;
            // The loop stops at 0, and then section 0 carries no encoded text and section 1
            // carries all of it.
            while (cut > 0 && cut < encoded.size() &&
                   (encoded[cut - 1] == '%' || (cut >= 2 && encoded[cut - 2] == '%')))
                --cut;
            // Writes three sections: 0 encoded with the charset, 1 encoded as a continuation, and
            // 2 as a plain quoted ".end" that is appended to the name.
            dispositionParams += ";" + m_eol + " filename*0*=" + std::string(named.charset) + "''" +
                                 encoded.substr(0, cut) + ";" + m_eol +
                                 " filename*1*=" + encoded.substr(cut) + ";" + m_eol +
                                 " filename*2=\".end\"";
            return;
        }
        default:
            // The remaining case writes the raw UTF-8 bytes of the first kNames entry inside a
            // quoted filename, without any encoding.
            shape += " name=raw-utf8";
            dispositionParams += "; filename=\"" + std::string(kNames[0].utf8) + "\"";
            return;
        }
    }

    std::string Leaf(std::string& shape)
    {
        std::string type, encodingHeader, body, typeParams, dispositionParams;
        // Eleven leaf kinds; the value 10 and above goes to the long-line base64 case.
        const int kind = Pick(11);
        switch (kind) {
        case 0:
            type = "text/plain; charset=us-ascii";
            // Size() / 40 lines keeps text parts to at most 1749 lines, even when Size picks its
            // largest range.
            body = Text(Size() / 40);
            shape += "[text 7bit";
            break;
        case 1:
            type = "text/plain; charset=\"utf-8\"; format=flowed";
            encodingHeader = "Content-Transfer-Encoding: 8bit" + m_eol;
            body = Text(Size() / 40);
            shape += "[text 8bit";
            break;
        case 2: {
            type = "text/plain; charset=ISO-8859-1";
            encodingHeader = "Content-Transfer-Encoding: quoted-printable" + m_eol;
            std::string text = Text(Size() / 40);
            std::string latin;
            // The text is converted to Latin-1 before quoted-printable encoding, so the 8-bit
            // sample lines produce "=XX" escapes.
            FromUtf8(text, "ISO-8859-1", latin);
            body = QPEncode(latin);
            // Removes the CR of each CRLF pair so the body's line endings match an LF message.
            if (m_eol == "\n") body = ToLf(body);
            shape += "[text qp";
            break;
        }
        case 3:
            type = "text/html; charset=utf-8";
            encodingHeader = "Content-Transfer-Encoding: base64" + m_eol;
            body = Base64Lines("<html><body><p>" + Text(Size() / 40) + "</p></body></html>", m_eol);
            shape += "[html base64";
            break;
        case 4:
        case 5: {
            type = kind == 4 ? "application/octet-stream" : "image/gif";
            encodingHeader = "Content-Transfer-Encoding: base64" + m_eol;
            body = Base64Lines(Binary(Size()), m_eol);
            shape += "[" + type + " base64";
            Name(typeParams, dispositionParams, shape);
            // When Name added no disposition parameter, half the time a size parameter is added.
            // Because it is non-empty, it also forces a Content-Disposition header to be written
            // below.
            if (dispositionParams.empty() && Pick(2)) dispositionParams = "; size=12";
            break;
        }
        case 6:
            type = "application/pdf";
            encodingHeader = "Content-Transfer-Encoding: x-uuencode" + m_eol;
            body = UuencodeLines(Binary(Size()), "file.pdf", m_eol);
            shape += "[pdf x-uuencode";
            break;
        case 7:
            type = "text/plain";
            // Case 7 is a uuencoded block embedded in a text/plain body that has no transfer
            // encoding, between three lines of text before it and two after.
            body = Text(3) + UuencodeLines(Binary(static_cast<size_t>(Pick(500))), "a.bin", m_eol) +
                   Text(2);
            shape += "[text+uuencoded-block";
            break;
        case 8:
            shape += "[no-content-type";
            body = Text(Size() / 40);
            // Case 8 returns early with only a Content-Description header, so it skips the
            // Content-Type, Content-Disposition and Content-ID headers.
            return "Content-Description: untyped" + m_eol + m_eol + body;
        case 9:
            type = "text/calendar; method=REQUEST; charset=utf-8";
            body = "BEGIN:VCALENDAR" + m_eol + "END:VCALENDAR" + m_eol;
            shape += "[calendar";
            break;
        default: {
            // A base64 body on one line longer than the parser's window.
            type = "application/zip";
            encodingHeader = "Content-Transfer-Encoding: base64" + m_eol;
            // 30000 to 49999 bytes encode to at least 40000 base64 characters on a single line.
            body = Base64Encode(Binary(30000 + static_cast<size_t>(Pick(20000)))) + m_eol;
            shape += "[long-line base64";
            break;
        }
        }
        shape += "]";
        // typeParams follows `type`, which may already carry its own parameters.
        std::string header = "Content-Type: " + type + typeParams + m_eol + encodingHeader;
        // A disposition header is written whenever parameters exist, and otherwise in one case of
        // four.
        if (!dispositionParams.empty() || Pick(4) == 0)
            header += "Content-Disposition: " + std::string(Pick(2) ? "attachment" : "inline") +
                      dispositionParams + m_eol;
        if (Pick(5) == 0) header += "Content-ID: <id" + std::to_string(Pick(1000)) + "@x>" + m_eol;
        return header + m_eol + body;
    }

    // Drops each CR that is directly followed by LF and keeps lone CRs; for example, "a\r\nb\r"
    // becomes "a\nb\r".
    static std::string ToLf(const std::string& text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
        return out;
    }

    std::string Multipart(const std::string& subtype, int depth, std::string& shape)
    {
        const std::string boundary = Boundary();
        // The boundary parameter is always quoted and sits on a tab-folded continuation line.
        std::string out = "Content-Type: multipart/" + subtype + ";" + m_eol + "\tboundary=\"" +
                          boundary + "\"" + m_eol + m_eol;
        if (Pick(2)) out += "This is a multi-part message in MIME format." + m_eol;
        shape += "{" + subtype;
        // An alternative always has exactly two children, plain and then HTML; the other subtypes
        // have one to four.
        const int children = subtype == "alternative" ? 2 : 1 + Pick(4);
        for (int i = 0; i < children; ++i) {
            // One delimiter in eight carries two trailing spaces, which MIME allows after a
            // boundary.
            out += "--" + boundary + (Pick(8) == 0 ? "  " : "") + m_eol;
            shape += " ";
            if (subtype == "digest") {
                shape += "[digest-entry]";
                // Digest entries carry no Content-Type. The leading blank line gives each entry
                // empty MIME headers, so its content is the message headers and text that follow.
                out += m_eol + "Subject: entry " + std::to_string(i) + m_eol + "From: x@y" + m_eol +
                       m_eol + Text(3);
            } else if (subtype == "alternative") {
                shape += i == 0 ? "[alt-text]" : "[alt-html]";
                out += std::string(i == 0 ? "Content-Type: text/plain; charset=utf-8"
                                          : "Content-Type: text/html; charset=utf-8") +
                       m_eol + m_eol + Text(2 + static_cast<size_t>(Pick(5)));
            } else {
                out += Entity(depth + 1, shape);
            }
            // This line ending belongs to the delimiter that follows, not to the child's body.
            out += m_eol;
        }
        // In one case of ten the closing delimiter is left out, and in another it is followed by
        // epilogue text.
        const int ending = Pick(10);
        if (ending == 0) {
            shape += " (no closing delimiter)}";
            return out;
        }
        out += "--" + boundary + "--" + m_eol;
        if (ending == 1) out += "epilogue text" + m_eol;
        shape += "}";
        return out;
    }

    std::string Entity(int depth, std::string& shape)
    {
        // From depth 4 on, choice 10 always falls through to Leaf, which bounds the nesting.
        const int choice = depth >= 4 ? 10 : Pick(12);
        // Of twelve choices, three make a mixed multipart, one each an alternative, related,
        // digest, rfc822 or report part, and four a leaf.
        switch (choice) {
        case 0:
        case 1:
        case 2: return Multipart("mixed", depth, shape);
        case 3: return Multipart("alternative", depth, shape);
        case 4: return Multipart("related", depth, shape);
        case 5: return Multipart("digest", depth, shape);
        case 6: {
            shape += "<rfc822 ";
            // A nested message goes through Message, so it gets its own full header block before
            // its entity at depth + 1.
            std::string inner = Message(depth + 1, shape);
            shape += ">";
            return "Content-Type: message/rfc822" + m_eol + m_eol + inner;
        }
        case 7: {
            shape += "{report ";
            const std::string boundary = Boundary();
            // A fixed report: a text part, a delivery-status part and a text/rfc822-headers part,
            // always properly closed.
            std::string out = "Content-Type: multipart/report; report-type=delivery-status; "
                              "boundary=\"" +
                              boundary + "\"" + m_eol + m_eol + "--" + boundary + m_eol +
                              "Content-Type: text/plain" + m_eol + m_eol + "Undeliverable" + m_eol +
                              "--" + boundary + m_eol + "Content-Type: message/delivery-status" +
                              m_eol + m_eol + "Action: failed" + m_eol + "Status: 5.0.0" + m_eol +
                              "--" + boundary + m_eol + "Content-Type: text/rfc822-headers" +
                              m_eol + m_eol + "Subject: lost" + m_eol + "--" + boundary + "--" +
                              m_eol;
            shape += "}";
            return out;
        }
        default: return Leaf(shape);
        }
    }

    std::mt19937 m_random;
    std::string m_eol;
    int m_counter = 0;
};

}  // namespace

// Cuts the flat encoding into 76-character lines, each followed by eol. For example, 100 bytes
// encode to 136 characters, which become lines of 76 and 60. Empty input gives an empty string.
std::string Base64Lines(const std::string& bytes, const std::string& eol)
{
    const std::string flat = Base64Encode(bytes);
    std::string out;
    for (size_t i = 0; i < flat.size(); i += 76)
        out += flat.substr(i, 76) + eol;
    return out;
}

// Writes a begin line, then one line per 45 input bytes, each led by a length character, and ends
// with a "`" line and an end line.
std::string UuencodeLines(const std::string& bytes, const std::string& name, const std::string& eol)
{
    auto character = [](unsigned value) {
        // Zero maps to '`' instead of a space, and other values map to their low six bits plus 32;
        // for example, a count of 45 becomes 'M'.
        return static_cast<char>(value ? (value & 63) + 32 : '`');
    };
    std::string out = "begin 644 " + name + eol;
    for (size_t i = 0; i < bytes.size(); i += 45) {
        // Only the last line can hold fewer than 45 bytes.
        const size_t count = std::min<size_t>(45, bytes.size() - i);
        out += character(static_cast<unsigned>(count));
        // Each group of three bytes gives four characters, and bytes past count are padded as
        // zeros. A line with count 1 therefore still carries four data characters.
        for (size_t j = 0; j < count; j += 3) {
            unsigned bits = 0;
            for (size_t k = 0; k < 3; ++k)
                bits =
                    bits << 8 | (j + k < count ? static_cast<unsigned char>(bytes[i + j + k]) : 0u);
            for (int shift = 18; shift >= 0; shift -= 6)
                out += character((bits >> shift) & 63);
        }
        out += eol;
    }
    out += "`" + eol + "end" + eol;
    return out;
}

std::vector<CorpusMessage> MakeMimeCorpus(size_t count, uint32_t seed)
{
    std::vector<CorpusMessage> corpus;
    for (size_t i = 0; i < count; ++i) {
        // Messages with index 5, 11, 17 and so on use bare LF line endings; all the others use
        // CRLF.
        const std::string eol = i % 6 == 5 ? "\n" : "\r\n";
        // Each message gets its own generator seeded with seed + i, so one message can be rebuilt
        // alone from the seed in its source label.
        Generator generator(seed + static_cast<uint32_t>(i), eol);
        CorpusMessage message;
        message.eol = eol;
        std::string shape;
        message.bytes = generator.Message(0, shape);
        message.source = "generated, seed " + std::to_string(seed + i) +
                         (eol == "\n" ? ", LF" : ", CRLF") + ": " + shape;
        corpus.push_back(std::move(message));
    }
    return corpus;
}

// Keeps adding messages until the running total reaches totalBytes, so the last message can
// overshoot. A totalBytes of 0 gives an empty corpus.
std::vector<CorpusMessage> MakeMimeCorpusOfSize(size_t totalBytes, uint32_t seed)
{
    std::vector<CorpusMessage> corpus;
    size_t total = 0;
    for (uint32_t i = 0; total < totalBytes; ++i) {
        // Each call makes a single message at inner index 0, so every message in this corpus uses
        // CRLF.
        auto one = MakeMimeCorpus(1, seed + i);
        total += one.front().bytes.size();
        corpus.push_back(std::move(one.front()));
    }
    return corpus;
}

}  // namespace tsrx::test
