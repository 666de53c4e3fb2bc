/*
 * Tests the text codecs: base64, quoted-printable, encoded header words, IMAP mailbox names, hex,
 * line-end conversion and the UTF-16 helpers. Each codec gets fixed cases first, then random round
 * trips from seeded std::mt19937 generators, so that any failure reproduces. The base64 and
 * quoted-printable codecs are also compared with plain reference versions written here, which work
 * one character or byte at a time; the real code must match them exactly on random input.
 * ReportCapture collects the messages that unsupported line-end conversions report.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>

#include "ReportCapture.h"
#include "core/Base64.h"
#include "core/Charset.h"
#include "core/HeaderWords.h"
#include "core/Hex.h"
#include "core/LineEnds.h"
#include "core/MailboxName.h"
#include "core/QuotedPrintable.h"
#include "core/Unicode.h"

namespace tsrx {
namespace {

TEST(CoreBase64, EncodeAndDecode)
{
    struct Case {
        const char* bytes;
        const char* text;
    };
    // Input lengths 0 to 6 cover every padding case: a length that leaves 1 byte over a multiple
    // of three ends in "==", one that leaves 2 ends in "=", and a multiple of three needs no
    // padding.
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Base64Encode(c.bytes), c.text);
        EXPECT_EQ(Base64Decode(c.text), c.bytes);
    }
    // These bytes give six-bit values 62 and 63, the alphabet's last two characters, '+' and '/'.
    EXPECT_EQ(Base64Encode(std::string("\xFB\xFF", 2)), "+/8=");
}

TEST(CoreBase64, DecoderSkipsNoiseAndStopsAtPadding)
{
    struct Case {
        const char* text;
        const char* bytes;
    };
    // Whitespace and characters outside the alphabet are skipped, and the first '=' ends decoding
    // even when more groups follow. Missing padding is tolerated: a single leftover character
    // holds only six bits and yields nothing, so "Zm9vY" gives "foo".
    const Case cases[] = {
        {"Zm9v\r\nYmFy", "foobar"}, {" Z m 9 v ", "foo"}, {"Zm9v=YmFy", "foo"},
        {"Zm8=Zm9v", "fo"},         {"Zm9vY", "foo"},     {"Zm9vYm", "foob"},
        {"Zm9vYmE", "fooba"},       {"*Zm9v*", "foo"},    {"====", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64Decode(c.text), c.bytes);
    }
}

std::string RandomBytes(std::mt19937& rng, size_t maxLength)
{
    // The length is uniform over 0 to maxLength inclusive, so empty strings occur too.
    std::string s(rng() % (maxLength + 1), '\0');
    for (char& c : s) {
        // Lean towards the bytes that need care in quoted-printable.
        switch (rng() % 6) {
        case 0: c = ' '; break;
        case 1: c = "\r\n=\t."[rng() % 5]; break;
        default: c = static_cast<char>(rng());
        }
    }
    return s;
}

TEST(CoreBase64, AnyBytesSurvive)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const std::string bytes = RandomBytes(rng, 200);
        std::string text = Base64Encode(bytes);
        // Base64EncodedLength must predict the exact size, not just an upper bound.
        EXPECT_EQ(text.size(), Base64EncodedLength(bytes.size()));
        EXPECT_EQ(Base64Decode(text), bytes);
    }
}

TEST(CoreQuotedPrintable, LineEncoder)
{
    struct Case {
        const char* line;
        QPLineOptions options;
        const char* out;
        size_t consumed;
    };
    // The default case shows protectFrom off and protectTrailingSpace on, since "From here" passes
    // unchanged while a trailing space is encoded.
    QPLineOptions from;
    from.protectFrom = true;
    QPLineOptions noTrail;
    noTrail.protectTrailingSpace = false;
    QPLineOptions narrow;
    narrow.maxOutput = 6;
    // The return value is the number of input bytes consumed. With maxOutput 6, a byte that is not
    // the line's last must leave one column for the soft-break '='. So "abcdefgh" stops after 5
    // bytes, while "abcdef" fits because its last byte needs no break. In "abc\xE9x", "abc" plus
    // "=E9" is 6 columns, and the '=' would make 7, so only 3 bytes go.
    const Case cases[] = {
        {"From here", from, "=46rom here", 9}, {"From here", {}, "From here", 9},
        {"Fromage", from, "Fromage", 7},       {"a=b\x01\xE9", {}, "a=3Db=01=E9", 5},
        {"tab\tend ", {}, "tab\tend=20", 8},   {"tab\tend\t", {}, "tab\tend=09", 8},
        {"end ", noTrail, "end ", 4},          {"abcdefgh", narrow, "abcde", 5},
        {"abcdef", narrow, "abcdef", 6},       {"ab\xE9xyz", narrow, "ab=E9", 3},
        {"abc\xE9x", narrow, "abc", 3},        {"ab\xE9", narrow, "ab=E9", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        EXPECT_EQ(QPEncodeLine(c.line, out, c.options), c.consumed);
        EXPECT_EQ(out, c.out);
    }
}

TEST(CoreQuotedPrintable, WholeTextsKeepLinesShort)
{
    QPLineOptions options;
    options.protectFrom = true;
    // A 100-byte run with a space before CR LF forces soft breaks and an encoded trailing space.
    // The 80 high bytes become 240 characters, which need several more breaks.
    const std::string text = std::string(100, 'x') + " \r\nFrom me\r\n" + std::string(80, '\xE9');
    const std::string encoded = QPEncode(text, options);
    size_t start = 0;
    while (start < encoded.size()) {
        size_t end = encoded.find("\r\n", start);
        if (end == std::string::npos) end = encoded.size();
        EXPECT_LE(end - start, 76u);
        start = end + 2;
    }
    // The "From " line must still be protected when it starts the second input line.
    EXPECT_NE(encoded.find("\r\n=46rom me\r\n"), std::string::npos);
    EXPECT_EQ(QPDecode(encoded), text);
}

TEST(CoreQuotedPrintable, Decoder)
{
    struct Case {
        const char* text;
        const char* bytes;
    };
    // Lowercase hex decodes too. Malformed escapes are kept as they stand. Soft breaks end in
    // either CR LF or bare LF. '_' stays as it is in QPDecode, while QDecode, the header form,
    // turns it into a space.
    const Case cases[] = {
        {"a=3Db", "a=b"},
        {"soft=\r\nbreak", "softbreak"},
        {"soft=\nbreak", "softbreak"},
        {"=e9=E9", "\xE9\xE9"},
        {"bad=zz", "bad=zz"},
        {"end=", "end="},
        {"end=4", "end=4"},
        {"hard\r\nline", "hard\r\nline"},
        {"a_b", "a_b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QPDecode(c.text), c.bytes);
    }
    std::string q;
    QDecode("a_b=5F", q);
    EXPECT_EQ(q, "a b_");
}

TEST(CoreQuotedPrintable, AnyBytesSurvive)
{
    std::mt19937 rng(11);
    QPLineOptions options;
    options.protectFrom = true;
    for (int i = 0; i < 2000; ++i) {
        // Limits of 4 to 83 columns; 4 is the smallest that fits an encoded byte and its soft
        // break.
        options.maxOutput = 4 + rng() % 80;
        const std::string bytes = RandomBytes(rng, 300);
        EXPECT_EQ(QPDecode(QPEncode(bytes, options)), bytes);
    }
}

// The decoders read words and groups at a time; a character at a time, as
// their rules say, they must give the same bytes for any text, wherever
// its equals signs, line ends and stray characters fall.
std::string ReferenceQPDecode(const std::string& text)
{
    // The rules: '=' with two hex digits becomes that byte; '=' before CR, optionally followed by
    // LF, or before a bare LF is a soft break and vanishes; any other '=' is kept as a literal.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        if (text[i] != '=') {
            out += text[i];
        } else if (i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (i + 1 < text.size() && text[i + 1] == '\r') {
            // Skips the CR and also the LF when one follows, so a lone "=\r" is removed as well.
            i += i + 2 < text.size() && text[i + 2] == '\n' ? 2 : 1;
        } else if (i + 1 < text.size() && text[i + 1] == '\n') {
            i += 1;
        } else {
            out += '=';
        }
    }
    return out;
}

std::string ReferenceBase64Decode(const std::string& text)
{
    // Stops at the first '=' and ignores non-alphabet characters. Each character adds six bits,
    // and every four characters give three bytes.
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const size_t v = alphabet.find(c);
        if (v == std::string::npos) continue;
        bits = bits << 6 | static_cast<uint32_t>(v);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>(bits >> 8);
            out += static_cast<char>(bits);
            bits = 0, count = 0;
        }
    }
    // A tail of two characters holds 12 bits and gives one byte, bits >> 4. A tail of three holds
    // 18 bits and gives two bytes, bits >> 10 and bits >> 2. A tail of one gives nothing.
    if (count >= 2) out += static_cast<char>(bits >> (6 * count - 8));
    if (count == 3) out += static_cast<char>(bits >> 2);
    return out;
}

TEST(CoreDecoders, AgreeWithACharacterAtATime)
{
    std::mt19937 rng(5);
    // Short pieces, concatenated at random, put escapes, soft breaks, stray characters and an
    // eight-byte plain run at every offset in the text.
    const std::string qpPieces[] = {"=",        "=3D", "=e9",  "=\r\n", "=\n", "=Z",  "=\r",
                                    "abcdefgh", "x",   "\r\n", " ",     "_",   "\xE9"};
    const std::string b64Pieces[] = {
        "QUJD", "ZGVm", "\r\n", " ", "=", "==", "!", "Zm9v", "YQ", "+/+/", "\t"};
    for (int i = 0; i < 3000; ++i) {
        std::string qp, b64;
        const int pieces = static_cast<int>(rng() % 40);
        for (int k = 0; k < pieces; ++k) {
            qp += qpPieces[rng() % std::size(qpPieces)];
            b64 += b64Pieces[rng() % std::size(b64Pieces)];
        }
        ASSERT_EQ(QPDecode(qp), ReferenceQPDecode(qp)) << qp;
        // The two-argument form appends after what the string already holds.
        std::string prefixed = "kept";
        QPDecode(qp, prefixed);
        ASSERT_EQ(prefixed, "kept" + ReferenceQPDecode(qp));
        ASSERT_EQ(Base64Decode(b64), ReferenceBase64Decode(b64)) << b64;
    }
}

// The encoders copy runs and write groups at a time; a byte at a time, as
// their rules say, they must write the same text for any input, wherever
// line ends, "From " lines, spaces before line ends and limits fall.
std::string ReferenceQPEncode(const std::string& text, const QPLineOptions& options)
{
    // The limit is raised to at least 4, the width of an encoded byte plus a soft break, so every
    // piece takes at least one byte and the loop always advances.
    const size_t max = std::max<size_t>(options.maxOutput, 4);
    // Tab and printable ASCII other than '=' pass as they are; a lone CR or LF is not plain and
    // gets encoded.
    auto plain = [](unsigned char c) { return c == '\t' || (c >= 32 && c < 127 && c != '='); };
    std::string out;
    size_t lineStart = 0;
    for (;;) {
        size_t lineEnd = text.find("\r\n", lineStart);
        const bool hasEnd = lineEnd != std::string::npos;
        if (!hasEnd) lineEnd = text.size();
        size_t i = lineStart;
        do {
            // "From " is protected only at the start of a piece, meaning a line start or the byte
            // after a soft break, and only when all five bytes lie within the line.
            const bool from =
                options.protectFrom && text.compare(i, 5, "From ") == 0 && i + 5 <= lineEnd;
            const size_t pieceStart = i;
            size_t used = 0;
            for (; i < lineEnd; ++i) {
                const unsigned char c = static_cast<unsigned char>(text[i]);
                const bool last = i + 1 == lineEnd;
                const bool encode =
                    !plain(c) || (i == pieceStart && from) ||
                    (last && options.protectTrailingSpace && (c == ' ' || c == '\t'));
                const size_t width = encode ? 3 : 1;
                // A byte that is not the line's last must leave room for the soft-break '='. With
                // limit 5, "abc def" takes a, b, c and the space (4 columns), then 'd' would need
                // 1 + 1 more and breaks, giving "abc =\r\ndef".
                if (used + width + (last ? 0 : 1) > max) break;
                used += width;
                if (encode) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "=%02X", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
            }
            if (i < lineEnd) out += "=\r\n";
        } while (i < lineEnd);
        // Text without a final CR LF gets none added.
        if (!hasEnd) break;
        out += "\r\n";
        lineStart = lineEnd + 2;
    }
    return out;
}

std::string ReferenceBase64Encode(const std::string& bytes)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : bytes) {
        // Bits are shifted in eight at a time and six-bit groups taken from the top. Only the low
        // count bits are still unwritten, so higher bits lost from the 32-bit value were already
        // emitted.
        bits = bits << 8 | static_cast<unsigned char>(c);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[bits >> count & 63];
        }
    }
    // Two or four leftover bits are padded with zero bits to a full character, then '=' is added
    // until the length is a multiple of four.
    if (count > 0) out += alphabet[bits << (6 - count) & 63];
    while (out.size() % 4 != 0)
        out += '=';
    return out;
}

TEST(CoreEncoders, AgreeWithAByteAtATime)
{
    std::mt19937 rng(17);
    // Pieces that put line ends, spaces and tabs before them, "From " and
    // long plain runs wherever a limit can fall.
    const std::string pieces[] = {"From ",
                                  "From",
                                  " ",
                                  "\t",
                                  "\r\n",
                                  "\r",
                                  "\n",
                                  "=",
                                  "\xE9",
                                  "\0",
                                  "abcd",
                                  "x",
                                  "plain run of text",
                                  " \r\n",
                                  "\t\r\n"};
    for (int i = 0; i < 4000; ++i) {
        std::string text;
        const int count = static_cast<int>(rng() % 30);
        for (int k = 0; k < count; ++k) {
            const std::string& piece = pieces[rng() % std::size(pieces)];
            // The "\0" piece builds an empty std::string, because construction stops at the NUL,
            // so it is swapped for a real one-byte NUL.
            text += piece == std::string("\0", 0) ? std::string(1, '\0') : piece;
        }
        // One text in five gets a run of up to 199 plain bytes, long enough to cross several
        // limits.
        if (rng() % 5 == 0) text += std::string(rng() % 200, 'y');
        QPLineOptions options;
        // Every seventh text uses 76 columns; the rest use 1 to 90, and limits under 4 check that
        // both versions clamp alike.
        options.maxOutput = i % 7 == 0 ? 76 : 1 + rng() % 90;
        options.protectFrom = rng() % 2 == 0;
        options.protectTrailingSpace = rng() % 4 != 0;
        const std::string encoded = QPEncode(text, options);
        ASSERT_EQ(encoded, ReferenceQPEncode(text, options))
            << "max " << options.maxOutput << " text " << text;
        std::string appended = "kept";
        // The three-argument form appends after existing text.
        QPEncode(text, options, appended);
        ASSERT_EQ(appended, "kept" + encoded);
        ASSERT_EQ(QPDecode(encoded), text);
        ASSERT_EQ(Base64Encode(text), ReferenceBase64Encode(text)) << text.size();
    }
}

TEST(CoreEncoders, Base64OfEveryLengthModuloGroups)
{
    // Every tail length after the 24-, twelve- and six-byte steps and the
    // three-byte group, with bytes that use all of the alphabet's ends.
    std::string bytes;
    for (int n = 0; n <= 130; ++n) {
        SCOPED_TRACE(n);
        std::string out = "kept";
        Base64Encode(bytes, out);
        EXPECT_EQ(out, "kept" + ReferenceBase64Encode(bytes));
        // substr(4) strips the "kept" prefix before decoding.
        EXPECT_EQ(Base64Decode(out.substr(4)), bytes);
        // The byte is added after the checks, so the first pass covers empty input. The char cast
        // wraps the larger values.
        bytes += static_cast<char>(n % 2 ? 0xFF - n : n * 7);
    }
}

TEST(CoreEncoders, QuotedPrintableAtTheLimit)
{
    struct Case {
        std::string text;
        size_t max;
        const char* out;
    };
    const std::string line76(76, 'a');
    const std::string line75(75, 'a');
    // A null out means the case is checked only against the reference encoder, the line limit and
    // the round trip.
    const Case cases[] = {
        // A line of exactly the limit needs no soft break; one more byte does.
        {line76, 76, nullptr},
        {line76 + "b", 76, nullptr},
        // A space ending the line is encoded even where that breaks it.
        {line75 + " ", 76, nullptr},
        {"ab \r\ncd\t\r\n", 76, "ab=20\r\ncd=09\r\n"},
        // A space before a soft break is not the line's end: the "=" follows it.
        {"abc def", 5, "abc =\r\ndef"},
        // An encoded byte never splits across a soft break.
        {"abc\xE9z", 6, "abc=\r\n=E9z"},
        // A lone CR or LF is a byte, CR LF a line end.
        {"a\rb\nc\r\n", 76, "a=0Db=0Ac\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QPLineOptions options;
        options.maxOutput = c.max;
        const std::string encoded = QPEncode(c.text, options);
        EXPECT_EQ(encoded, ReferenceQPEncode(c.text, options));
        if (c.out) {
            EXPECT_EQ(encoded, c.out);
        }
        // Every physical line, split at CR LF, must fit the limit.
        for (size_t start = 0; start < encoded.size();) {
            size_t end = encoded.find("\r\n", start);
            if (end == std::string::npos) end = encoded.size();
            EXPECT_LE(end - start, c.max);
            start = end + 2;
        }
        EXPECT_EQ(QPDecode(encoded), c.text);
    }
}

TEST(CoreHeaderWords, Decoding)
{
    struct Case {
        const char* text;
        const char* bytes;
        const char* charset;  // null: none
    };
    // Whitespace between adjacent encoded words is dropped, even across a folded line. Once a
    // charset is chosen, a word in another charset stays undecoded. An unknown charset or
    // encoding, or a missing "?=", leaves the text as it is with no charset. A "*en" language
    // suffix is ignored. The output stays in the word's charset, as the gb2312 case shows. Raw
    // 8-bit or escape bytes report unknown8bit.
    const Case cases[] = {
        {"=?utf-8?Q?a_b?=", "a b", "utf-8"},
        {"=?utf-8?B?YWI=?= =?utf-8?B?Yw==?=", "abc", "utf-8"},
        {"=?UTF-8?b?YWI=?=\t\r\n =?utf-8?q?c?=", "abc", "utf-8"},
        {"x =?iso-8859-1?Q?caf=E9?= y", "x caf\xE9 y", "ISO-8859-1"},
        {"=?iso-8859-1?Q?a?= =?utf-8?Q?b?=", "a =?utf-8?Q?b?=", "ISO-8859-1"},
        {"=?x-unknown?Q?a?=", "=?x-unknown?Q?a?=", nullptr},
        {"=?utf-8?X?a?=", "=?utf-8?X?a?=", nullptr},
        {"=?utf-8?Q?unterminated", "=?utf-8?Q?unterminated", nullptr},
        {"=?utf-8*en?Q?lang?=", "lang", "utf-8"},
        {"=?utf-8?Q?a?= b =?utf-8?Q?c?=", "a b c", "utf-8"},
        {"plain text", "plain text", nullptr},
        {"raw \xE9t\xE9", "raw \xE9t\xE9", "unknown8bit"},
        {"esc \x1B$B", "esc \x1B$B", "unknown8bit"},
        {"=?gb2312?B?1tDOxA==?=", "\xD6\xD0\xCE\xC4", "gb2312"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        const char* charset = nullptr;
        DecodeHeader(c.text, out, charset);
        EXPECT_EQ(out, c.bytes);
        if (c.charset) {
            ASSERT_NE(charset, nullptr);
            EXPECT_STREQ(charset, c.charset);
        } else {
            EXPECT_EQ(charset, nullptr);
        }
    }
}

TEST(CoreHeaderWords, GivenCharsetDecidesWhichWordsDecode)
{
    std::string out;
    // A charset passed in fixes which words decode: only utf-8 words do, and raw UTF-8 bytes keep
    // the given charset.
    const char* charset = CanonicalCharset("utf-8");
    DecodeHeader("=?iso-8859-1?Q?a?= =?utf-8?Q?b?= \xC3\xA9", out, charset);
    EXPECT_EQ(out, "=?iso-8859-1?Q?a?= b \xC3\xA9");
    EXPECT_STREQ(charset, "utf-8");
}

TEST(CoreHeaderWords, ToUtf8)
{
    const char* charset = nullptr;
    // Decodes the words and converts the result from their charset; the charset found is also
    // reported through the pointer.
    EXPECT_EQ(DecodeHeaderToUtf8("=?gb2312?B?1tDOxA==?= ok", &charset),
              "\xE4\xB8\xAD\xE6\x96\x87 ok");
    EXPECT_STREQ(charset, "gb2312");
    // A raw byte that is not valid UTF-8 is converted as shown, while valid UTF-8 is kept as it
    // is.
    EXPECT_EQ(DecodeHeaderToUtf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(DecodeHeaderToUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(CoreHeaderWords, EncodedWordsDecodeBackAndStayShort)
{
    std::string text;
    // Forty repeats give text far too long for one encoded word, so the encoder must split it.
    for (int i = 0; i < 40; ++i)
        text += "\xE6\x97\xA5\xE2\x82\xAC a ";
    for (const char* charset : {"utf-8", "ISO-2022-JP", "Shift-JIS"}) {
        SCOPED_TRACE(charset);
        std::string source = text;
        // The euro sign is removed from the source itself, so the round trip compares like with
        // like.
        if (std::string(charset) != "utf-8")  // the euro sign is not in these sets
            for (size_t p; (p = source.find("\xE2\x82\xAC")) != std::string::npos;)
                source.erase(p, 3);
        const std::string encoded = EncodeHeaderWords(source, charset);
        size_t start = 0;
        while (start < encoded.size()) {
            // Encoded words are separated by spaces; each one, with its charset and delimiters,
            // must be at most 75 characters.
            size_t end = encoded.find(' ', start);
            if (end == std::string::npos) end = encoded.size();
            EXPECT_LE(end - start, 75u);
            start = end + 1;
        }
        EXPECT_EQ(DecodeHeaderToUtf8(encoded), source);
    }
    // Non-ASCII text needs encoding, and so does text that could be mistaken for an encoded word;
    // a tab does not.
    EXPECT_TRUE(NeedsHeaderEncoding("caf\xC3\xA9"));
    EXPECT_TRUE(NeedsHeaderEncoding("looks =?like?= a word"));
    EXPECT_FALSE(NeedsHeaderEncoding("plain\ttext"));
}

TEST(CoreMailboxName, Encoding)
{
    struct Case {
        const char* utf8;
        const char* name;
        bool encoded;
    };
    // ASCII passes unchanged and returns false. '&' becomes "&-". A non-ASCII run becomes base64
    // of its UTF-16 between '&' and '-', with ',' where base64 would use '/'. Tab and astral
    // characters, as surrogate pairs, go the same way. Invalid UTF-8 (truncated, overlong, a stray
    // continuation byte, an encoded surrogate) gives "-BAD-" plus uppercase hex of every input
    // byte.
    const Case cases[] = {
        {"INBOX", "INBOX", false},
        {"Entw\xC3\xBCrfe", "Entw&APw-rfe", true},
        {"A&B", "A&-B", true},
        {"\xE5\x8F\xB0\xE5\x8C\x97", "&U,BTFw-", true},
        {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-", true},
        {"\xF0\x9F\x98\x80", "&2D3eAA-", true},
        {"tab\there", "tab&AAk-here", true},
        {"bad\xC3", "-BAD-626164C3", true},
        {"\xC0\xA1", "-BAD-C0A1", true},
        {"\x80x", "-BAD-8078", true},
        {"\xED\xA0\x80", "-BAD-EDA080", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "prefix:";
        EXPECT_EQ(MailboxNameEncode(c.utf8, out), c.encoded);
        EXPECT_EQ(out, std::string("prefix:") + c.name);
        // "-BAD-" names hold no decodable form, so no round trip is tried.
        if (std::string(c.name).rfind("-BAD-", 0) == 0) continue;
        std::string back;
        EXPECT_TRUE(MailboxNameDecode(c.name, back));
        EXPECT_EQ(back, c.utf8);
    }
}

TEST(CoreMailboxName, MalformedNamesDecodeToThemselves)
{
    // Each has a flaw in or after a shifted part, such as a missing '-', a character outside the
    // alphabet, or a trailing '&'. Decoding returns false and copies the name as it stands.
    for (const char* name :
         {"&", "&U,BTFw", "&U,B*Fw-", "&2D3-", "&3gA-", "&2D3eAA2D0-", "&AP1-", "&-&"}) {
        SCOPED_TRACE(name);
        std::string out;
        EXPECT_FALSE(MailboxNameDecode(name, out));
        EXPECT_EQ(out, name);
    }
}

TEST(CoreMailboxName, AnyUtf16Survives)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        std::u16string text;
        // Up to 11 items: printable ASCII, '&', a valid surrogate pair, or any other BMP unit,
        // with lone surrogate values replaced by U+FFFD so the text is valid UTF-16.
        for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
            switch (rng() % 4) {
            case 0: text += static_cast<char16_t>(0x20 + rng() % 0x5F); break;
            case 1: text += u'&'; break;
            case 2: {
                const char32_t c = 0x10000 + rng() % 0x100000;
                // The high half carries the top ten bits of c - 0x10000, the low half the bottom
                // ten.
                text += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                text += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                break;
            }
            default: {
                char16_t c = static_cast<char16_t>(rng() % 0x10000);
                if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
                text += c;
            }
            }
        }
        const std::string name = MailboxNameEncode(Utf16ToUtf8(text));
        // An encoded name holds only printable ASCII.
        for (char c : name)
            ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << name;
        std::string back;
        ASSERT_TRUE(MailboxNameDecode(name, back)) << name;
        EXPECT_EQ(Utf8ToUtf16(back), text) << name;
    }
}

TEST(CoreHex, EncodeAndDecode)
{
    const std::string bytes("\x00\x7F\xAB\xFF", 4);
    // The flag picks uppercase or lowercase digits; decoding accepts both.
    EXPECT_EQ(HexEncode(bytes, true), "007FABFF");
    EXPECT_EQ(HexEncode(bytes, false), "007fabff");
    std::string back;
    EXPECT_TRUE(HexDecode("007fABff", back));
    EXPECT_EQ(back, bytes);
    // An odd length and a non-hex digit both fail.
    EXPECT_FALSE(HexDecode("abc", back));
    EXPECT_FALSE(HexDecode("zz", back));
}

TEST(CoreLineEnds, LiteralsGetCrLf)
{
    struct Case {
        const char* text;
        const char* converted;
    };
    // Bare LF becomes CR LF, while existing CR LF and lone CR are left as they are.
    const Case cases[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"mixed\r\nand\n", "mixed\r\nand\r\n"},
        {"none", "none"},
        {"", ""},
        {"\n", "\r\n"},
        {"\r\n", "\r\n"},
        {"\r\r\n\n", "\r\r\n\r\n"},
        {"\rx\n\r", "\rx\r\n\r"},
        {"end\n\n\r\n", "end\r\n\r\n\r\n"},
        // Longer text goes sixteen bytes a step: ends and their leads on
        // either side of a step's edge.
        {"0123456789abcde\r\n0123456789abcdef\n", "0123456789abcde\r\n0123456789abcdef\r\n"},
        {"0123456789abcdef\n0123456789abcde\r\n", "0123456789abcdef\r\n0123456789abcde\r\n"},
        {"0123456789abcdef0123456789abcde\r\n\n", "0123456789abcdef0123456789abcde\r\n\r\n"},
        {"0123456789abcdef0123456789abcdef0\r\n", "0123456789abcdef0123456789abcdef0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        EXPECT_TRUE(ConvertLiteralEOLs(text));
        EXPECT_EQ(text, c.converted);
    }
}

TEST(CoreUnicode, Utf16ToUtf8OfEveryWidth)
{
    struct Case {
        std::u16string text;
        std::string utf8;
    };
    // Code points at each width's edge: 0x7F takes one byte, 0x80 and 0x7FF two, 0x800 and 0xFFFF
    // three, an astral one four. A high half not followed by a low one becomes U+FFFD, and the
    // next valid pair still decodes.
    const Case cases[] = {
        {u"", ""},
        {u"plain", "plain"},
        {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"a\U0001F600b", "a\xF0\x9F\x98\x80"
                          "b"},
        // Unpaired halves, at either end and in the middle, become U+FFFD.
        {std::u16string(1, 0xD83D), "\xEF\xBF\xBD"},
        {std::u16string(1, 0xDE00) + u"x", "\xEF\xBF\xBDx"},
        {u"x" + std::u16string(1, 0xD83D) + u"y", "x\xEF\xBF\xBDy"},
        {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(Utf16ToUtf8(c.text), c.utf8);
    }
}

// The length is found a block at a time: strings that start anywhere in a
// block and end anywhere after it, each in memory of exactly its size, so
// a read past its end that the sanitizer may see would show.
TEST(CoreUnicode, Utf16LengthAtEveryStartAndEnd)
{
    for (size_t start = 0; start < 16; ++start)
        for (size_t length = 0; length < 40; ++length) {
            // Sized exactly to the string and its terminator, filled with 'x'.
            std::vector<char16_t> units(start + length + 1, u'x');
            units.back() = 0;
            if (start > 0) units[start - 1] = 0;  // a terminator before the start is not the end
            // Counts units from the given pointer up to the first zero.
            EXPECT_EQ(Utf16Length(units.data() + start), length) << start << " " << length;
            EXPECT_EQ(Utf16ToUtf8(units.data() + start), std::string(length, 'x'));
        }
}

TEST(CoreLineEnds, UnsupportedPairsAreReported)
{
    // The reports captured during the test are compared, in order, at its end.
    test::ReportCapture reports;
    std::string text = "a\nb";
    // An unsupported pair returns false and leaves the text unchanged; each call makes one report.
    EXPECT_FALSE(ConvertEOLs(text, "\r\n", "\n"));
    EXPECT_FALSE(ConvertLiteralEOLs(text, "\n"));
    EXPECT_EQ(text, "a\nb");
    EXPECT_EQ(reports.texts(),
              (std::vector<std::string>{"cannot convertEOLs: '\r\n' -> '\n'",
                                        "unsupported SystemEOL, cannot convert the Literal"}));
}

}  // namespace
}  // namespace tsrx
