/*
 * Tests the MAPI-to-MIME converter from end to end. Each test builds a message with the OutMessage
 * helper, renders it through Render, and compares the header, the body parts or single field lines
 * against expected text. Helpers cut off the header at the blank line, rename multipart boundaries
 * to B1, B2 in order of first appearance, and rebuild the X-Mailer line from the module version,
 * so the expectations hold whatever boundary digits or version a run produces. Table-driven tests
 * pair a builder lambda and options with the lines that must or must not appear. Lower-level
 * pieces are also checked directly: address and encoded-word formatting, charset conversion
 * against the platform converter, date and boundary formats, base64 line wrapping, and the custom
 * tag lines kept per section.
 */
#include "mapi/mmconv/MapiToMime.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "OutMessage.h"
#include "core/Base64.h"
#include "core/HeaderWords.h"
#include "core/Unicode.h"
#include "mapi/Version.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/CompressedRtf.h"
#include "mapi/mmconv/BodyConverter.h"
#include "mapi/mmconv/CharsetOut.h"
#include "mapi/mmconv/CustomTags.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MimeWriter.h"
#include "mapi/mmconv/TextCase.h"
#include "platform/CodePage.h"

namespace tsrx::mmconv {
namespace {

using test::OutMessage;

// 2026-12-01 10:00:00 UTC, a Tuesday.
constexpr uint64_t kTuesday = (1796119200ULL + 11644473600ULL) * 10000000ULL;

std::string Render(OutMessage& message, MapiToMimeOptions options = {})
{
    // A zero seed is replaced by 7 before rendering, and a nonzero seed from the caller passes
    // through unchanged. A failing conversion is reported by EXPECT_EQ without stopping the test,
    // so later expectations fail with the output shown.
    if (!options.boundarySeed) options.boundarySeed = 7;
    std::string mime;
    EXPECT_EQ(MapiToMime(message.Get(), mime, options), S_OK);
    return mime;
}

// Keeps everything up to and including the CRLF that ends the last field. The +2 keeps that CR LF
// and drops the blank line and the body.
std::string HeaderOf(const std::string& mime) { return mime.substr(0, mime.find("\r\n\r\n") + 2); }

// Every boundary of the text replaced by B1, B2, ... in order of appearance.
std::string Placeholders(std::string mime)
{
    // Matches the boundary shape that MakeBoundary produces: NextPart_, a number, then two groups
    // of eight digits joined by a dot.
    std::regex boundary("----_=_NextPart_[0-9]+_[0-9]{8}\\.[0-9]{8}");
    std::vector<std::string> seen;
    std::smatch match;
    std::string rest = mime;
    // The first pass records each distinct boundary once, in order of first appearance. It
    // searches only the text after each match, so the loop always moves forward.
    while (std::regex_search(rest, match, boundary)) {
        if (std::find(seen.begin(), seen.end(), match.str()) == seen.end())
            seen.push_back(match.str());
        rest = match.suffix();
    }
    // The second pass replaces every occurrence of each boundary. The replacement text B1, B2 and
    // so on no longer matches the pattern, so renaming one boundary never disturbs another.
    for (size_t i = 0; i < seen.size(); ++i)
        for (size_t at; (at = mime.find(seen[i])) != std::string::npos;)
            mime.replace(at, seen[i].size(), "B" + std::to_string(i + 1));
    return mime;
}

std::string Mailer()
{
    // The expected X-Mailer line is built from the same version text twice, so it stays right for
    // any module version.
    return "X-Mailer: Tessaro Pro MAPI Connector " + ModuleVersionText(false) + "/" +
           ModuleVersionText(false) + "\r\n";
}

TEST(MapiToMime, HeaderFieldsComeInTheirOrderAndFormats)
{
    OutMessage message;
    message.Text(kSubjectW, "Quarterly numbers")
        .Time(kClientSubmitTime, kTuesday)
        .Text(kOrganizationW, "Example Ltd")
        .Keywords({"Red", "Blue"})
        .Text(kInternetMessageIdA, "<m1@example.org>")
        .Text(kInReplyToIdA, "<m0@example.org>")
        .Text(kConversationTopicW, "Quarterly numbers")
        .Long(kPriority, 1)
        .Long(kImportance, 2)
        .Long(kSensitivity, 3)
        .Binary(kConversationIndex, std::string("\x01\x02\x03", 3))
        .Text(kSentRepresentingName, "Ann Example")
        .Text(kSentRepresentingEmail, "ann@example.org")
        .Text(kSentRepresentingAddrType, "SMTP")
        .Text(kMessageClassA, "IPM.Note")
        .Recipient(1, "Bob", "bob@example.org")
        .Recipient(1, "Carol", "carol@example.org")
        .Recipient(2, "Dan", "dan@example.org")
        .Recipient(3, "Eve", "eve@example.org")
        .Text(kBodyW, "Hi\r\n");
    MapiToMimeOptions options;
    // The bias is the minutes added to local time to reach UTC, so -60 puts local time one hour
    // ahead: 10:00 UTC shows as 11:00 +0100.
    options.zoneBiasMinutes = -60;
    // The two type-1 recipients share one To field, folded after the comma onto a tab-indented
    // line.
    EXPECT_EQ(HeaderOf(Render(message, options)),
              "content-class: urn:content-classes:message\r\n"
              "Subject: Quarterly numbers\r\n"
              "Date: Tue, 01 Dec 2026 11:00:00 +0100\r\n"
              "Organization: Example Ltd\r\n"
              "Keywords: Red, Blue\r\n"
              "X-Category: Red, Blue\r\n"
              "Message-Id: <m1@example.org>\r\n"
              "In-Reply-To: <m0@example.org>\r\n"
              "MIME-Version: 1.0\r\n"
              "Thread-Topic: Quarterly numbers\r\n"
              "Priority: Urgent\r\n"
              "Importance: high\r\n"
              "X-MSMail-Priority: high\r\n"
              "X-Priority: 1\r\n"
              "Sensitivity: Company-Confidential\r\n"
              "Thread-Index: AQID\r\n"
              "From: Ann Example <ann@example.org>\r\n"
              "To: Bob <bob@example.org>,\r\n\tCarol <carol@example.org>\r\n"
              "Cc: Dan <dan@example.org>\r\n" +
                  Mailer() +
                  "Content-Type: text/plain;\r\n charset=\"utf-8\"\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n");
}

// One row of the field table: a builder that sets properties on a fresh message, the options to
// render with, and the text expected in or out of the output.
struct FieldCase {
    const char* label;
    std::function<void(OutMessage&)> build;
    // Left empty in most rows, so Render supplies the boundary seed.
    MapiToMimeOptions options;
    std::vector<std::string> present;  // whole field lines
    std::vector<std::string> absent;   // field names with ": "
};

TEST(MapiToMime, FieldsFollowTheirProperties)
{
    // Three option sets, each changing one setting from its default, shared by the rows below.
    MapiToMimeOptions bcc;
    bcc.includeBcc = true;
    MapiToMimeOptions noSender;
    noSender.noSenderField = true;
    MapiToMimeOptions west;
    west.zoneBiasMinutes = 300;
    // Sets the sent-representing address and the same address under raw tag 0x0065001E. The sender
    // rows then give tag 0x0C1F001E a value that differs, differs only in case, or differs while
    // the Sender field is switched off.
    auto representing = [](OutMessage& m) {
        m.Text(kSentRepresentingEmail, "boss@example.org").Text(0x0065001E, "boss@example.org");
    };
    // Importance 0, 1 and 2 give low, normal and high, with X-Priority 5, 3 and 1. A value outside
    // that range, such as 7, writes neither Importance nor X-Priority. IPM.Note writes no
    // X-MAPI-Message-Class, while IPM.Note.Custom writes one and keeps the message content class.
    const FieldCase cases[] = {
        {"low importance",
         [](OutMessage& m) { m.Long(kImportance, 0); },
         {},
         {"Importance: low\r\n", "X-MSMail-Priority: low\r\n", "X-Priority: 5\r\n"},
         {}},
        {"normal importance",
         [](OutMessage& m) { m.Long(kImportance, 1); },
         {},
         {"Importance: normal\r\n", "X-Priority: 3\r\n"},
         {}},
        {"importance out of range",
         [](OutMessage& m) { m.Long(kImportance, 7); },
         {},
         {},
         {"Importance: ", "X-Priority: "}},
        {"non-urgent",
         [](OutMessage& m) { m.Long(kPriority, -1); },
         {},
         {"Priority: Non-Urgent\r\n"},
         {}},
        {"personal",
         [](OutMessage& m) { m.Long(kSensitivity, 1); },
         {},
         {"Sensitivity: Personal\r\n"},
         {}},
        {"class IPM.Note",
         [](OutMessage& m) { m.Text(kMessageClassA, "IPM.Note"); },
         {},
         {},
         {"X-MAPI-Message-Class: "}},
        {"custom class",
         [](OutMessage& m) { m.Text(kMessageClassA, "IPM.Note.Custom"); },
         {},
         {"X-MAPI-Message-Class: IPM.Note.Custom\r\n",
          "content-class: urn:content-classes:message\r\n"},
         {}},
        {"appointment class",
         [](OutMessage& m) { m.Text(kMessageClassA, "IPM.Appointment"); },
         {},
         {"content-class: urn:content-classes:appointment\r\n"},
         {}},
        {"associated",
         [](OutMessage& m) { m.Long(kMessageFlags, 64 | 1); },
         {},
         {"X-MAPI-Associated: yes\r\n"},
         {}},
        {"not associated",
         [](OutMessage& m) { m.Long(kMessageFlags, 1); },
         {},
         {},
         {"X-MAPI-Associated: "}},
        {"bcc left out",
         [](OutMessage& m) { m.Recipient(3, "Eve", "eve@example.org"); },
         {},
         {},
         {"Bcc: "}},
        {"bcc when asked",
         [](OutMessage& m) { m.Recipient(3, "Eve", "eve@example.org"); },
         bcc,
         {"Bcc: Eve <eve@example.org>\r\n"},
         {}},
        {"exchange recipient left out",
         [](OutMessage& m) {
             // The recipient with address type EX is dropped. Bob's To field therefore holds his
             // address alone and ends on the same line, with no fold.
             m.Recipient(1, "Ex", "/o=org/cn=ex", "EX").Recipient(1, "Bob", "bob@example.org");
         },
         {},
         {"To: Bob <bob@example.org>\r\n"},
         {}},
        {"recipient without address left out",
         [](OutMessage& m) { m.Recipient(2, "Nobody", ""); },
         {},
         {},
         {"Cc: "}},
        {"sender differs",
         [&](OutMessage& m) {
             // A Sender field appears when the raw 0x0C1F001E address differs from the
             // representing one, and it is formatted with the sender name.
             representing(m);
             m.Text(0x0C1F001E, "assistant@example.org").Text(kSenderName, "Assistant");
         },
         {},
         {"Sender: Assistant <assistant@example.org>\r\n"},
         {}},
        {"sender differs only in case",
         [&](OutMessage& m) {
             // Addresses that differ only in letter case count as equal, so no Sender field is
             // written.
             representing(m);
             m.Text(0x0C1F001E, "BOSS@example.org");
         },
         {},
         {},
         {"Sender: "}},
        {"sender field switched off",
         [&](OutMessage& m) {
             // noSenderField suppresses the Sender field even though the two addresses differ.
             representing(m);
             m.Text(0x0C1F001E, "assistant@example.org");
         },
         noSender,
         {},
         {"Sender: "}},
        {"read receipt",
         [](OutMessage& m) {
             // A read receipt request adds Disposition-Notification-To, addressed to the sender
             // name and sender address.
             m.Bool(kReadReceiptRequested, true)
                 .Text(kSenderName, "Ann")
                 .Text(kSenderEmail, "ann@example.org");
         },
         {},
         {"Disposition-Notification-To: Ann <ann@example.org>\r\n"},
         {}},
        {"dates west of UTC",
         [](OutMessage& m) {
             // Bias 300 puts local time five hours behind UTC, giving 05:00 -0500 for each of the
             // three time fields.
             m.Time(kExpiryTime, kTuesday)
                 .Time(kReplyTime, kTuesday)
                 .Time(kFlagCompleteTime, kTuesday);
         },
         west,
         {"Expiry-Date: Tue, 01 Dec 2026 05:00:00 -0500\r\n",
          "Reply-By: Tue, 01 Dec 2026 05:00:00 -0500\r\n",
          "X-Message-Completed: Tue, 01 Dec 2026 05:00:00 -0500\r\n"},
         {}},
        {"non-ASCII subject",
         [](OutMessage& m) { m.Text(kSubjectW, "Grüße"); },
         {},
         {"Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"},
         {}},
        {"subject in the message's code page",
         [](OutMessage& m) { m.Text(kSubjectW, "Grüße").Long(kInternetCpid, 28591); },
         {},
         {"Subject: =?ISO-8859-1?B?R3L832U=?=\r\n"},
         {}},
        {"letters the code page lacks go out in UTF-8",
         [](OutMessage& m) {
             // The euro sign is not in code page 28591, so both the subject and the body switch to
             // UTF-8. In quoted-printable, each of its three UTF-8 bytes becomes an =XX escape.
             m.Text(kSubjectW, "Price €5").Text(kBodyW, "Price €5").Long(kInternetCpid, 28591);
         },
         {},
         {"Subject: =?utf-8?B?UHJpY2Ug4oKsNQ==?=\r\n", "charset=\"utf-8\"\r\n", "Price =E2=82=AC5"},
         {}},
        {"body in the message's code page",
         [](OutMessage& m) { m.Text(kBodyW, "Grüße").Long(kInternetCpid, 28591); },
         {},
         {"charset=\"iso-8859-1\"\r\n", "Gr=FC=DFe"},
         {}},
        {"encoded display name",
         [](OutMessage& m) { m.Recipient(1, "Jürgen", "j@example.org"); },
         {},
         {"To: =?utf-8?B?SsO8cmdlbg==?= <j@example.org>\r\n"},
         {}},
        {"flag text",
         [](OutMessage& m) {
             // Creates the named property 0x8530 in the common property set and puts the flag text
             // on it; the row expects that text as X-Message-Flag.
             m.Text(NamedIdTag(m.Get(), PSETID_Common, 0x8530, PT_UNICODE, true), "Follow up");
         },
         {},
         {"X-Message-Flag: Follow up\r\n"},
         {}},
    };
    // Each row renders a fresh message. Present lines are searched in the whole output, so body
    // text counts too. Absent names are searched in the header only and behind a newline, so a
    // name matches only at the start of a line, and a name on the header's first line is not seen.
    for (const FieldCase& c : cases) {
        OutMessage message;
        c.build(message);
        const std::string mime = Render(message, c.options);
        const std::string header = HeaderOf(mime);
        for (const std::string& line : c.present)
            EXPECT_NE(mime.find(line), std::string::npos) << c.label << ": " << line << "\n"
                                                          << mime;
        for (const std::string& name : c.absent)
            EXPECT_EQ(header.find("\n" + name), std::string::npos)
                << c.label << ": " << name << "\n"
                << header;
    }
}

TEST(MapiToMime, AddressStrings)
{
    // A display name with a comma or a quote is wrapped in quotes, with inner quotes and
    // backslashes escaped by a backslash. An empty name leaves the bare address, and a non-ASCII
    // name becomes an encoded word in the given charset.
    const struct {
        const char* name;
        const char* address;
        const char* expected;
    } cases[] = {
        {"Ann", "ann@example.org", "Ann <ann@example.org>"},
        {"Doe, John", "jd@example.org", "\"Doe, John\" <jd@example.org>"},
        {"\"Doe, John\"", "jd@example.org", "\"\\\"Doe, John\\\"\" <jd@example.org>"},
        {"A \\ B", "ab@example.org", "\"A \\\\ B\" <ab@example.org>"},
        {"", "x@example.org", "x@example.org"},
        {"Zoë", "z@example.org", "=?utf-8?B?Wm/Dqw==?= <z@example.org>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeRecepientName(c.name, c.address, "utf-8"), c.expected) << c.name;
}

TEST(MapiToMime, LongHeaderTextBecomesWordsWithoutInnerPadding)
{
    // Three inputs long enough to need several encoded words: mixed scripts with a long run of x,
    // thirty bytes that are not valid UTF-8, and a run of emoji that take four bytes each in
    // UTF-8.
    for (const std::string& text :
         {std::string("Grüße aus 東京, déjà vu € ") + std::string(80, 'x') + "ü",
          std::string(30, '\xce') /* invalid UTF-8 */, std::string("Ωmega ") + "😀😀😀😀😀😀😀😀😀😀😀😀😀😀"}) {
        const std::string encoded = EncodeRfc1522(text, "utf-8");
        size_t words = 0;
        // Walks each encoded word from its =? to the next ?= and counts it. The count rises in the
        // loop's step, once per word found.
        for (size_t at = 0; (at = encoded.find("=?", at)) != std::string::npos; ++words) {
            const size_t end = encoded.find("?=", at + 2) + 2;
            const std::string word = encoded.substr(at, end - at);
            // Each word stays within 75 characters, the limit for one encoded word.
            EXPECT_LE(word.size(), 75u) << word;
            const bool last = encoded.find("=?", end) == std::string::npos;
            // In every word but the last, the character before ?= must not be base64 padding.
            // Inner words therefore carry whole three-byte groups, and only the last word may be
            // padded.
            if (!last) {
                EXPECT_NE(word[word.size() - 3], '=') << encoded;
            }
            at = end;
        }
        // More than one word shows the text was split rather than written as one long word.
        EXPECT_GT(words, 1u) << encoded;
        // Malformed input comes back as replacement characters, valid text as it was.
        EXPECT_EQ(DecodeHeaderToUtf8(encoded), Utf16ToUtf8(Utf8ToUtf16(text)));
    }
}

TEST(MapiToMime, PlainTextAloneIsOnePart)
{
    OutMessage message;
    // A body with CRLF line ends and no characters that quoted-printable must escape comes out
    // byte for byte.
    message.Text(kSubjectW, "Hi").Text(kBodyW, "Hello,\r\nsee you at 10.\r\n");
    const std::string mime = Render(message);
    EXPECT_EQ(mime.substr(mime.find("Content-Type:")),
              "Content-Type: text/plain;\r\n charset=\"utf-8\"\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
              "Hello,\r\nsee you at 10.\r\n");
    // A lone text body gets no multipart wrapper.
    EXPECT_EQ(mime.find("multipart"), std::string::npos);
}

TEST(MapiToMime, HtmlBodyIsAnAlternative)
{
    OutMessage message;
    // A text body plus an HTML body makes a multipart/alternative with the text part first. The
    // closing delimiter is followed by one more CRLF, and Placeholders turns the single boundary
    // into B1.
    message.Text(kBodyW, "Hello").Text(kBodyHtml, "<html><body><p>Hello</p></body></html>");
    const std::string mime = Placeholders(Render(message));
    EXPECT_EQ(mime.substr(mime.find("Content-Type:")),
              "Content-Type: multipart/alternative;\r\n boundary=\"B1\"\r\n\r\n"
              "This is a multi-part message in MIME format.\r\n"
              "\r\n--B1\r\n"
              "Content-Type: text/plain;\r\n charset=\"utf-8\"\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
              "Hello"
              "\r\n--B1\r\n"
              "Content-Type: text/html;\r\n charset=\"utf-8\"\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
              "<html><body><p>Hello</p></body></html>"
              "\r\n--B1--\r\n\r\n");
}

// One row of the body table. html states whether the output must contain multipart/alternative,
// which here marks that an HTML part was written.
struct BodyCase {
    const char* label;
    std::function<void(OutMessage&)> build;
    MapiToMimeOptions options;
    std::vector<std::string> parts;  // text the output must hold
    bool html;
};

TEST(MapiToMime, BodyTypeDecidesTheParts)
{
    // Options for a body trailer, for RTF written as HTML, and for the client RTF format option
    // set to 1.
    MapiToMimeOptions trailer;
    trailer.bodyTrailer = "-- sent by tsrx";
    MapiToMimeOptions rtfAsHtml;
    rtfAsHtml.rtfAsHtml = true;
    MapiToMimeOptions rtfAsText;
    rtfAsText.rtfFormatOption = 1;
    // Returns a builder that stores the RTF compressed. body is captured by value, so the builder
    // still holds it when the row runs.
    auto rtf = [](std::string body) {
        return [body](OutMessage& m) { m.Binary(kRtfCompressed, host::CompressRtf(body)); };
    };
    // Real RTF rather than HTML or text kept in RTF, so the form it comes out in depends on the
    // options.
    const std::string plainRtf = "{\\rtf1\\ansi\\deff0 Plain {\\b bold} text\\par}";
    const BodyCase cases[] = {
        {"editor says text",
         [](OutMessage& m) {
             // Editor format 1 makes a text-only message even though an HTML body exists. Format 2
             // turns a plain body into HTML inside PRE, with the less-than sign, the ampersand and
             // the quote written as entities.
             m.Long(kMsgEditorFormat, 1).Text(kBodyW, "a").Text(kBodyHtml, "<b>a</b>");
         },
         {},
         {"a"},
         false},
        {"plain text made HTML when the editor says HTML",
         [](OutMessage& m) { m.Long(kMsgEditorFormat, 2).Text(kBodyW, "1 < 2 & \"3\""); },
         {},
         {"<PRE>1 &lt; 2 &amp; &quot;3&quot;</PRE>"},
         true},
        {"HTML kept in RTF",
         rtf(HtmlToRtf("<html><body>Hi <b>there</b></body></html>")),
         {},
         {"Content-Type: text/html", "Hi <b>there</b>"},
         true},
        {"text kept in RTF", rtf(TextToRtf("Just text")), {}, {"Just text"}, false},
        {"long text kept in RTF is read past its header",
         rtf(TextToRtf([] {
             // Two hundred lines make the kept text long, so the last words lie well past the RTF
             // header and must still reach the output.
             std::string text;
             for (int i = 0; i < 200; ++i)
                 text += "line of text\r\n";
             return text + "last words";
         }())),
         {},
         {"line of text\r\nlast words"},
         false},
        {"real RTF becomes HTML by setting",
         rtf(plainRtf),
         rtfAsHtml,
         {"Content-Type: text/html", "bold"},
         true},
        {"real RTF becomes text by the client option",
         rtf(plainRtf),
         rtfAsText,
         {"Plain bold text"},
         false},
        {"HTML property alone",
         [](OutMessage& m) { m.Text(kBodyHtml, "<p>x</p>"); },
         {},
         {"<p>x</p>"},
         true},
        {"trailer into text and before the body end",
         [](OutMessage& m) {
             // The trailer follows the text after a CRLF, and goes into the HTML just before the
             // closing body tag with no line break.
             m.Text(kBodyW, "Hi").Text(kBodyHtml, "<html><body>Hi</body></html>");
         },
         trailer,
         {"Hi\r\n-- sent by tsrx", "<html><body>Hi-- sent by tsrx</body></html>"},
         true},
    };
    // html is checked both ways: a row with html false also fails if an alternative part appears.
    for (const BodyCase& c : cases) {
        OutMessage message;
        c.build(message);
        const std::string mime = Render(message, c.options);
        for (const std::string& part : c.parts)
            EXPECT_NE(mime.find(part), std::string::npos) << c.label << ": " << part << "\n"
                                                          << mime;
        EXPECT_EQ(mime.find("multipart/alternative") != std::string::npos, c.html)
            << c.label << "\n"
            << mime;
    }
}

TEST(MapiToMime, AttachmentsMakeAMixedMessage)
{
    // This message is rendered inside the outer one as an embedded attachment.
    OutMessage inner;
    inner.Text(kSubjectW, "Inner").Text(kBodyW, "inside");
    OutMessage message;
    // The four attachments cover a typed file, a file with a content ID, a non-ASCII name with an
    // empty type, and an embedded message.
    message.Text(kBodyW, "See attached.")
        .File("report.pdf", "%PDF-1", "application/pdf")
        .File("logo.png", "PNG", "image/png", "logo@x")
        .File("Größe.bin", std::string("\0\1", 2), "")
        .Embedded("Inner", inner);
    const std::string mime = Placeholders(Render(message));
    const std::string body = mime.substr(mime.find("Content-Type:"));
    // The part with a content ID gets Content-ID and no Content-Disposition. The empty type falls
    // back to application/octet-stream, and the non-ASCII name is written as a percent-encoded
    // UTF-8 parameter continuation. The embedded message goes out as message/rfc822 in 7bit, with
    // its own header starting the part.
    const std::string expectedStart =
        "Content-Type: multipart/mixed;\r\n boundary=\"B1\"\r\n\r\n"
        "This is a multi-part message in MIME format.\r\n"
        "\r\n--B1\r\n"
        "Content-Type: text/plain;\r\n charset=\"utf-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
        "See attached."
        "\r\n--B1\r\n"
        "Content-Type: application/pdf;\r\n name=\"report.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment;\r\n filename=\"report.pdf\"\r\n\r\n"
        "JVBERi0x\r\n"
        "\r\n--B1\r\n"
        "Content-Type: image/png;\r\n name=\"logo.png\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-ID: <logo@x>\r\n\r\n"
        "UE5H\r\n"
        "\r\n--B1\r\n"
        "Content-Type: application/octet-stream;\r\n name*0*=utf-8''Gr%C3%B6%C3%9Fe.bin\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment;\r\n filename*0*=utf-8''Gr%C3%B6%C3%9Fe.bin\r\n\r\n"
        "AAE=\r\n"
        "\r\n--B1\r\n"
        "Content-Type: message/rfc822;\r\n name=\"Inner\";\r\n filename=\"Inner\"\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "Content-Disposition: attachment;\r\n filename=\"Inner\"\r\n\r\n"
        "content-class: urn:content-classes:message\r\n"
        "Subject: Inner\r\n";
    EXPECT_EQ(body.substr(0, expectedStart.size()), expectedStart);
    // The single-part inner message ends its body directly before the outer closing delimiter.
    EXPECT_TRUE(body.ends_with("inside\r\n--B1--\r\n\r\n")) << body;
}

TEST(MapiToMime, EmbeddedMultipartsHaveBoundariesOfTheirOwn)
{
    OutMessage inner;
    // An HTML body plus a file makes the inner message mixed, with an alternative part inside it.
    inner.Text(kBodyW, "inside").Text(kBodyHtml, "<p>inside</p>").File("b.bin", "b", "");
    OutMessage message;
    message.Text(kBodyW, "outside").Embedded("Inner", inner);
    // Together with the outer mixed part, three boundaries are needed. Placeholders numbers
    // distinct strings, so B3 exists only if no boundary was reused.
    const std::string mime = Placeholders(Render(message));
    // Outer mixed, inner mixed, inner alternative.
    for (const char* boundary : {"boundary=\"B1\"", "boundary=\"B2\"", "boundary=\"B3\""})
        EXPECT_NE(mime.find(boundary), std::string::npos) << boundary << "\n" << mime;
}

TEST(MapiToMime, WrapLengthBreaksEncodedLines)
{
    const std::string longLine(300, 'x');
    // The settings cover zero, a tiny value, a middle value and a large one. WrapLengthFrom turns
    // each setting into the line limit expected from the converter.
    for (uint32_t setting : {0u, 2u, 40u, 4004u}) {
        MapiToMimeOptions options;
        options.plainWrapLen = setting;
        const size_t limit = WrapLengthFrom(setting);
        OutMessage message;
        // The test expects the longest line to equal the limit, not just stay under it, so this
        // content must fill a whole line at every setting.
        message.Text(kBodyW, longLine).File("a.bin", std::string(500, '\x7f'), "");
        const std::string mime = Render(message, options);
        // The longest line of each encoded body: from its blank line to the next delimiter.
        size_t longest = 0;
        for (const char* encoding : {"quoted-printable\r\n", "base64\r\n"}) {
            // Each body starts after the blank line that follows its Content-Transfer-Encoding
            // field, and ends before the CRLF of the next delimiter.
            const size_t start = mime.find("\r\n\r\n", mime.find(encoding)) + 4;
            const std::string body = mime.substr(start, mime.find("\r\n--", start) - start);
            size_t lineLongest = 0;
            // Steps over the body line by line at each CRLF. The last line has no CRLF after it,
            // so it runs to the end of the body.
            for (size_t at = 0, next; at < body.size(); at = next + 2) {
                next = body.find("\r\n", at);
                if (next == std::string::npos) next = body.size();
                lineLongest = std::max(lineLongest, next - at);
            }
            EXPECT_EQ(lineLongest, limit) << setting << " " << encoding;
            longest = std::max(longest, lineLongest);
        }
        EXPECT_EQ(longest, limit) << setting;
    }
}

// Attachment data is read and encoded a piece at a time; around and across
// the pieces' edges the part must hold the lines of the whole data.
TEST(MapiToMime, LargeAttachmentsEncodeAsOneWhole)
{
    // A fixed seed, so every run encodes the same bytes.
    std::mt19937 random(7);
    std::string bytes(200003, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    for (uint32_t setting : {0u, 3u, 41u, 4003u})
        for (size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200003u}) {
            MapiToMimeOptions options;
            options.plainWrapLen = setting;
            OutMessage message;
            // Each size takes a prefix of the same random buffer.
            const std::string data = bytes.substr(0, size);
            message.Text(kBodyW, "see attached").File("a.bin", data, "application/x-test");
            const std::string mime = Render(message, options);
            const size_t start =
                mime.find("\r\n\r\n", mime.find("Content-Transfer-Encoding: base64")) + 4;
            // If no blank line is found, find returns npos and adding 4 wraps around to 3.
            // Comparing against npos + 4 catches exactly that case.
            ASSERT_NE(start, std::string::npos + 4) << setting << " " << size;
            // The part's lines end where the delimiter's line end begins.
            EXPECT_EQ(mime.substr(start, mime.find("\r\n--", start) - start),
                      Base64LinesOf(data, WrapLengthFrom(setting)))
                << setting << " " << size;
        }
}

TEST(MapiToMime, UnreadablePropertiesLeaveTheirFieldsOut)
{
    OutMessage message;
    // Empty strings count as unreadable, so Subject is left out. Date is absent because no time
    // was set, yet MIME-Version is still written.
    message.Text(kSubjectW, "").Text(kOrganizationW, "");
    const std::string header = HeaderOf(Render(message));
    EXPECT_EQ(header.find("Subject:"), std::string::npos);
    EXPECT_EQ(header.find("Date:"), std::string::npos);
    EXPECT_NE(header.find("MIME-Version: 1.0\r\n"), std::string::npos);
}

TEST(MapiToMime, KeptInternetHeadersComeFirst)
{
    OutMessage message;
    // A named property in PS_INTERNET_HEADERS holds a raw header field, written under the
    // property's name.
    message.Text(NamedStringTag(message.Get(), PS_INTERNET_HEADERS, "X-Tracking", PT_STRING8, true),
                 "abc 1");
    // Received is a multi-valued string property in the connector's property set, so its value is
    // built by hand below.
    const ULONG received =
        NamedStringTag(message.Get(), kPsetidConnector, "Received", PT_MV_STRING8, true);
    std::string first =
        "from a.example by b.example with ESMTP for <x@example.org>; Tue, 1 Dec 2026";
    // The array points into first, which must stay alive until SetProps has run.
    LPSTR values[] = {first.data()};
    SPropValue prop{};
    prop.ulPropTag = received;
    prop.Value.MVszA.cValues = 1;
    prop.Value.MVszA.lppszA = values;
    ASSERT_EQ(message.Get()->SetProps(1, &prop, nullptr), S_OK);
    std::string customData;
    MapiToMimeOptions options;
    // The CustomData named property is expected in the string this points to, as one header line,
    // as the last check shows.
    options.customData = &customData;
    message.Text(NamedStringTag(message.Get(), PS_PUBLIC_STRINGS, "CustomData", PT_STRING8, true),
                 "cd");
    const std::string header = HeaderOf(Render(message, options));
    // Received comes first, folded before by, with and for onto tab-indented lines. X-Tracking
    // follows, and then the usual fields, starting with content-class.
    EXPECT_TRUE(
        header.starts_with("Received: from a.example\r\n\tby b.example\r\n\twith ESMTP\r\n\tfor "
                           "<x@example.org>; Tue, 1 Dec 2026\r\nX-Tracking: abc 1\r\n"
                           "content-class: "))
        << header;
    EXPECT_EQ(customData, "X-CustomData: cd\r\n");
}

TEST(MapiToMime, PropertyValuesCannotAddHeaderLines)
{
    OutMessage message;
    // Each value holds CR, LF or a blank line that would start a new field, or the body, if
    // written out raw.
    message.Text(kInternetMessageIdA, "<a@b>\r\nBcc: spy@example.org")
        .Text(kInReplyToIdA, "<c@d>\n\nbody start")
        .Text(NamedStringTag(message.Get(), PS_INTERNET_HEADERS, "X-Note", PT_STRING8, true),
              "one\r\nX-Injected: yes")
        .Text(kSubjectW, "Hi\r\nBcc: spy@example.org")
        .Text(kBodyW, "text")
        .File("a.txt", "x", "text/plain\r\n\r\ninjected body", "id\r\nX-Evil: 1");
    const std::string mime = Render(message);
    for (const char* line :
         {"\nBcc:", "\nX-Injected:", "\nX-Evil:", "\r\n\r\nbody start", "\r\n\r\ninjected body"})
        EXPECT_EQ(mime.find(line), std::string::npos) << line << "\n" << mime;
    // The kept Message-Id shows how the converter writes these values: CR and LF each become a
    // space, so one CRLF turns into two spaces on the same line.
    EXPECT_NE(mime.find("Message-Id: <a@b>  Bcc: spy@example.org\r\n"), std::string::npos) << mime;
}

TEST(MapiToMime, FailsWithoutAMessageOrStream)
{
    std::string mime;
    // A null message and a null stream are both rejected with MAPI_E_INVALID_PARAMETER. The cast
    // selects the stream overload.
    EXPECT_EQ(MapiToMime(nullptr, mime), MAPI_E_INVALID_PARAMETER);
    OutMessage message;
    EXPECT_EQ(MapiToMime(message.Get(), static_cast<IStream*>(nullptr)), MAPI_E_INVALID_PARAMETER);
}

TEST(CustomTags, KeepsExtensionLinesBySection)
{
    CustomTags tags;
    // Per these cases, a line is kept when its name starts with X- in any letter case and a colon
    // follows. LAST-TRIGGERED is kept in section 2 but not in section 1. SUMMARY, and an X- name
    // with no colon, are refused.
    const struct {
        const char* line;
        int section;
        bool kept;
    } cases[] = {
        {"X-WR-CALNAME:Home", 0, true},
        {"x-foo:1", 1, true},
        {"X-A", 0, false},
        {"LAST-TRIGGERED:20261201T100000Z", 2, true},
        {"LAST-TRIGGERED:1", 1, false},
        {"SUMMARY:x", 0, false},
        {"X-ALARM-EXTRA:1", 2, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tags.ParseCustomTag(c.line, c.section), c.kept) << c.line;

    OutMessage message;
    PropCollection props;
    // Load puts the kept lines into props. They reach the message only when SetProps writes them.
    ASSERT_EQ(tags.LoadCustomTags(message.Get(), props), S_OK);
    auto values = props.Live();
    ASSERT_EQ(message.Get()->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr),
              S_OK);
    std::string section0, section1, section2, section3;
    // Each section reads back its own lines in the order they were parsed, each ending in CRLF.
    // Section 3 got none, so it stays empty.
    CustomTags::SaveCustomTags(message.Get(), 0, section0);
    CustomTags::SaveCustomTags(message.Get(), 1, section1);
    CustomTags::SaveCustomTags(message.Get(), 2, section2);
    CustomTags::SaveCustomTags(message.Get(), 3, section3);
    EXPECT_EQ(section0, "X-WR-CALNAME:Home\r\n");
    EXPECT_EQ(section1, "x-foo:1\r\n");
    EXPECT_EQ(section2, "LAST-TRIGGERED:20261201T100000Z\r\nX-ALARM-EXTRA:1\r\n");
    EXPECT_EQ(section3, "");

    PropCollection again;
    // A second load returns MAPI_E_COLLISION and leaves its collection empty.
    EXPECT_EQ(tags.LoadCustomTags(message.Get(), again), MAPI_E_COLLISION);
    EXPECT_TRUE(again.Live().empty());
}

TEST(CustomTags, UnequalListsWriteNothing)
{
    OutMessage message;
    const ULONG values =
        NamedStringTag(message.Get(), kPsetidConnector, "X-MAPITAG-Values", PT_MV_STRING8, true);
    const ULONG ids =
        NamedStringTag(message.Get(), kPsetidConnector, "X-MAPITAG-IDs", PT_MV_LONG, true);
    PropCollection props;
    // Two values against one ID: the lists differ in length, so nothing may be written.
    props.MultiString8(values, {"X-A:1", "X-B:2"});
    props.MultiLong(ids, {0});
    auto live = props.Live();
    ASSERT_EQ(message.Get()->SetProps(static_cast<ULONG>(live.size()), live.data(), nullptr), S_OK);
    std::string out;
    CustomTags::SaveCustomTags(message.Get(), 0, out);
    EXPECT_EQ(out, "");
}

TEST(MapiToMime, CharsetTextMatchesTheSystemConverter)
{
    const char* const charsets[] = {"windows-1252", "iso-8859-1", "iso-8859-15",  "windows-1258",
                                    "windows-1255", "koi8-r",     "iso-8859-8-i", "us-ascii",
                                    "shift_jis",    "utf-8"};
    // The texts cover ASCII, Latin and Cyrillic letters, a combining accent, a stray invalid byte,
    // CJK with a four-byte character, and empty text, so both results and failures are compared.
    const std::string texts[] = {
        "plain ASCII\r\n",
        "Grüße, € and œ",
        "Жёлтый",
        "Tiếng Việt",
        "A\xcc\x81 combined",
        std::string("bad \xce byte"),
        "東京 and \xf0\x9f\x98\x80",
        "",
    };
    for (const char* charset : charsets)
        for (const std::string& text : texts) {
            std::string ours, system;
            const HRESULT hr = ConvertFromUtf8(text, charset, ours);
            // Both the HRESULT and the bytes must match the platform converter, including for text
            // the charset cannot hold.
            EXPECT_EQ(hr, platform::MMConvertFromUnicode(Utf8ToUtf16(text), charset, system))
                << charset << " " << text;
            EXPECT_EQ(ours, system) << charset << " " << text;
        }
}

TEST(MapiToMime, HeaderWordsInTheMessageCharsetDecodeToTheText)
{
    // wordCharset is the charset spelling the words must carry. Invalid UTF-8, or letters the
    // chosen charset lacks, fall back to utf-8.
    const struct {
        const char* charset;
        std::string text;
        const char* wordCharset;  // the charset the words name
    } cases[] = {
        {"windows-1252", "Grüße aus Köln, déjà vu € " + std::string(70, 'x') + "ü", "windows-1252"},
        {"iso-8859-15", std::string(60, '\xc3') + "\xa9", "utf-8"},  // invalid: falls back
        {"koi8-r", "Привет, мир! Привет, мир! Привет, мир! Привет, мир!", "KOI8-R"},
        {"windows-1252", "Жёлтый Жёлтый Жёлтый Жёлтый Жёлтый", "utf-8"},  // not in the charset
        {"shift_jis", "東京の天気は晴れです。東京の天気は晴れです。東京", "Shift-JIS"},
    };
    for (const auto& c : cases) {
        const std::string encoded = EncodeRfc1522(c.text, c.charset);
        // Decoding the words must give the text back, with invalid bytes turned into replacement
        // characters by the UTF-16 round trip.
        EXPECT_EQ(DecodeHeaderToUtf8(encoded), Utf16ToUtf8(Utf8ToUtf16(c.text))) << encoded;
        size_t words = 0;
        for (size_t at = 0; (at = encoded.find("=?", at)) != std::string::npos; ++words) {
            const size_t end = encoded.find("?=", at + 2) + 2;
            const std::string word = encoded.substr(at, end - at);
            // Every word, not only the first, must name the same charset; the comparison ignores
            // letter case.
            EXPECT_TRUE(StartsWithNoCase(word, std::string("=?") + c.wordCharset + "?B?")) << word;
            EXPECT_LE(word.size(), 75u) << word;
            if (encoded.find("=?", end) != std::string::npos) {
                EXPECT_NE(word[word.size() - 3], '=') << encoded;
            }
            at = end;
        }
        EXPECT_GT(words, 1u) << encoded;
    }
}

TEST(MapiToMime, DatesAndBoundariesKeepTheirFormat)
{
    // FILETIME of a UTC time given in seconds since 1970.
    auto fileTime = [](int64_t unix) {
        // FILETIME counts 100-nanosecond ticks from its own epoch, 11644473600 seconds before the
        // Unix epoch. fileTime(0) is therefore the Unix epoch.
        return static_cast<uint64_t>((unix + 11644473600LL) * 10000000LL);
    };
    struct Case {
        uint64_t time;
        int bias;  // minutes to add to local time for UTC, as MAPI keeps it
        const char* text;
    };
    // Bias -840 gives +1400 and moves the time past midnight into the next day. Bias -330 shows a
    // half-hour offset, and years past 9999 print with five digits.
    const Case cases[] = {
        {fileTime(1796119200), -60, "Tue, 01 Dec 2026 11:00:00 +0100"},
        {fileTime(1796119200), 0, "Tue, 01 Dec 2026 10:00:00 +0000"},
        {fileTime(1796119200), 300, "Tue, 01 Dec 2026 05:00:00 -0500"},
        {fileTime(1796119200), -330, "Tue, 01 Dec 2026 15:30:00 +0530"},
        {fileTime(1796119200), -840, "Wed, 02 Dec 2026 00:00:00 +1400"},
        {fileTime(0), 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        // Before 1970 a time on a whole second is that second, and one
        // within a second is the second it falls in.
        {0, 0, "Mon, 01 Jan 1601 00:00:00 +0000"},
        {fileTime(-1), 0, "Wed, 31 Dec 1969 23:59:59 +0000"},
        {fileTime(-1) + 5000000, 0, "Wed, 31 Dec 1969 23:59:59 +0000"},
        {fileTime(253402300799), 0, "Fri, 31 Dec 9999 23:59:59 +0000"},
        {fileTime(253402300800), 0, "Sat, 01 Jan 10000 00:00:00 +0000"},
    };
    // Each case is formatted directly with its own bias, without building a message.
    for (const Case& c : cases)
        EXPECT_EQ(FormatMimeDate(c.time, c.bias), c.text) << c.time << " " << c.bias;

    // A seeded generator, so the 200 boundaries are the same on every run.
    std::minstd_rand random(3);
    // The number after NextPart_ is 0, or one to four digits with no leading zero. Two eight-digit
    // groups joined by a dot follow it.
    const std::regex shape(R"(----_=_NextPart_(0|[1-9][0-9]{0,3})_[0-9]{8}\.[0-9]{8})");
    for (int i = 0; i < 200; ++i) {
        const std::string boundary = MakeBoundary(random);
        EXPECT_TRUE(std::regex_match(boundary, shape)) << boundary;
    }
}

TEST(MapiToMime, Base64LinesHoldTheBytesAtEveryWrap)
{
    std::string bytes;
    // Byte i is i*37+11 kept to its low eight bits. Since 37 is odd, the first 256 values cover
    // every byte value.
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>(i * 37 + 11);
    // Wraps of 3 and 5 are not multiples of 4, so lines break inside base64 groups. Sizes around
    // 57 sit at the edge of one 76-character line, since 57 bytes encode to exactly 76 characters.
    for (size_t wrap : {3u, 4u, 5u, 75u, 76u, 77u, 4003u})
        for (size_t size : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 1000u}) {
            // The prefix shows that the call appends to out rather than replacing it.
            std::string out = "kept";
            AppendBase64Lines(std::string_view(bytes).substr(0, size), wrap, out);
            ASSERT_TRUE(out.starts_with("kept"));
            std::string joined;
            size_t lines = 0;
            // After the four-byte prefix, every line must end in CRLF. All lines but the last must
            // be exactly wrap characters long.
            for (size_t at = 4; at < out.size(); ++lines) {
                const size_t end = out.find("\r\n", at);
                ASSERT_NE(end, std::string::npos) << wrap << " " << size;
                EXPECT_LE(end - at, wrap);
                if (end + 2 < out.size()) {
                    EXPECT_EQ(end - at, wrap) << wrap << " " << size;
                }
                joined.append(out, at, end - at);
                at = end + 2;
            }
            // The line count is the joined length divided by wrap, rounded up, so empty input
            // gives no lines at all.
            EXPECT_EQ(lines, (joined.size() + wrap - 1) / wrap);
            // Joining the lines and decoding them must give back exactly the input bytes.
            EXPECT_EQ(Base64Decode(joined), bytes.substr(0, size)) << wrap << " " << size;
        }
}

}  // namespace
}  // namespace tsrx::mmconv
