/*
 * Checks how ParseMimeStructure splits raw message bytes into a tree of MimePartInfo nodes and how
 * DecodeMimeRange reads a node's body back out. Every test feeds bytes through a Source, whose
 * reader callback serves reads from an in-memory string and can be set to fail from a chosen
 * offset. Parse builds the tree. Body decodes one node through GetDecodeInfo. Type and Children
 * flatten a node's type and its sibling list so the tests can compare them as plain values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mapi/mmconv/MimeDecode.h"
#include "mapi/mmconv/MimeStructure.h"

namespace tsrx::mmconv {
namespace {

// In-memory byte source that records what the parser asked for, so tests can check window sizes,
// total read volume and read failures.
struct Source {
    std::string bytes;
    // Largest size any single read asked for, checked against kMimeWindow.
    size_t largestRequest = 0;
    // Total bytes actually delivered; a re-read of the same range counts again.
    uint64_t bytesRead = 0;
    // Reads at or past this offset return -1; UINT64_MAX leaves reads unfailed.
    uint64_t failAt = UINT64_MAX;

    MimeReader Reader()
    {
        // The lambda captures this, so the Source must outlive every reader made from it. It
        // returns -1 on an injected failure, 0 at or past the end, and otherwise copies up to size
        // bytes.
        return [this](uint64_t offset, char* buffer, size_t size) -> int64_t {
            largestRequest = std::max(largestRequest, size);
            if (offset >= failAt) return -1;
            if (offset >= bytes.size()) return 0;
            const size_t n = std::min<size_t>(size, bytes.size() - offset);
            std::memcpy(buffer, bytes.data() + offset, n);
            bytesRead += n;
            return static_cast<int64_t>(n);
        };
    }
};

// EXPECT_TRUE does not stop the test, so callers that dereference the result rely on the parse
// succeeding.
std::unique_ptr<MimePartInfo> Parse(Source& source, std::string_view eol = "\r\n")
{
    auto top = ParseMimeStructure(source.Reader(), eol);
    EXPECT_TRUE(top);
    return top;
}

// Appends each decoded piece to out; returning S_OK from the sink lets decoding continue to the
// part's end.
std::string Body(Source& source, const MimePartInfo& part)
{
    std::string out;
    EXPECT_EQ(DecodeMimeRange(source.Reader(), GetDecodeInfo(part),
                              [&](std::string_view piece) {
                                  out.append(piece);
                                  return S_OK;
                              }),
              S_OK);
    return out;
}

std::string Type(const MimePartInfo* part)
{
    // A null part yields "none", so a missing node shows up as a readable mismatch.
    return part ? part->type + "/" + part->subtype : "none";
}

std::vector<const MimePartInfo*> Children(const MimePartInfo& part)
{
    std::vector<const MimePartInfo*> out;
    // Children are a singly linked list, from firstChild along each next pointer.
    for (const MimePartInfo* child = part.firstChild.get(); child; child = child->next.get())
        out.push_back(child);
    return out;
}

TEST(MimeStructure, MessageWithoutContentTypeIsOneTextPart)
{
    // bodyStart is 26: "Subject: hi\r\n" is 13 bytes, "From: a@b\r\n" is 11 and the blank line is
    // 2. A single top part keeps its final CRLF in the body.
    Source source{"Subject: hi\r\nFrom: a@b\r\n\r\nbody\r\n"};
    auto top = Parse(source);
    EXPECT_EQ(Type(top.get()), "text/plain");
    EXPECT_EQ(top->headerStart, 0u);
    EXPECT_EQ(top->bodyStart, 26u);
    EXPECT_EQ(top->end, source.bytes.size());
    EXPECT_EQ(Body(source, *top), "body\r\n");
    EXPECT_TRUE(top->hasMessageHeaders);
    ASSERT_EQ(top->headerFields.size(), 2u);
    EXPECT_EQ(top->headerFields[1].name, "From");
    EXPECT_EQ(top->headerFields[1].value, "a@b");
    EXPECT_EQ(top->firstChild, nullptr);
}

TEST(MimeStructure, HeaderFieldFoldedOverThreeLinesIsOneField)
{
    // Each continuation line joins with one space, even after "\t " ("one two three"). Leading
    // blanks are trimmed from "X-A:  v". The colonless line is dropped, and the repeated X-A stays
    // a separate field.
    Source source{"Subject: one\r\n two\r\n\t three\r\nX-A:  v\r\nno colon here\r\nX-A: w\r\n\r\n"};
    auto top = Parse(source);
    ASSERT_EQ(top->headerFields.size(), 3u);
    EXPECT_EQ(top->headerFields[0].value, "one two three");
    EXPECT_EQ(top->headerFields[1].value, "v");
    EXPECT_EQ(top->headerFields[2].value, "w");
}

TEST(MimeStructure, DigestEntriesWithoutTypeAreEmbeddedMessages)
{
    // The first entry has an empty header, so in a digest it defaults to message/rfc822 and its
    // body is parsed as a nested message. The second entry declares text/plain and stays a leaf.
    Source source{"Content-Type: multipart/digest; boundary=d\r\n\r\n"
                  "--d\r\n\r\nSubject: first\r\nContent-Type: text/html\r\n\r\n<p>1</p>\r\n"
                  "--d\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                  "--d--\r\n"};
    auto top = Parse(source);
    const auto entries = Children(*top);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(Type(entries[0]), "message/rfc822");
    ASSERT_TRUE(entries[0]->firstChild);
    EXPECT_EQ(Type(entries[0]->firstChild.get()), "text/html");
    EXPECT_EQ(Body(source, *entries[0]->firstChild), "<p>1</p>");
    EXPECT_EQ(Type(entries[1]), "text/plain");
    EXPECT_EQ(Body(source, *entries[1]), "plain");
}

TEST(MimeStructure, BoundaryWithTrailingTextEndsMixedButNotDigestParts)
{
    // In multipart/mixed, "--b trailing" still counts as a delimiter, giving two parts. The CRLF
    // before each delimiter belongs to the delimiter, so the body is "one".
    Source mixed{"Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                 "--b\r\n\r\none\r\n--b trailing\r\n\r\ntwo\r\n--b--\r\n"};
    auto top = Parse(mixed);
    ASSERT_EQ(Children(*top).size(), 2u);
    EXPECT_EQ(Body(mixed, *Children(*top)[0]), "one");

    // In a digest only whitespace may follow the boundary: "--b trailing" stays inside the first
    // body, while "--b \t" starts the second part.
    Source digest{"Content-Type: multipart/digest; boundary=b\r\n\r\n"
                  "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b trailing\r\ntwo\r\n--b \t\r\n"
                  "Content-Type: text/plain\r\n\r\nthree\r\n--b--\r\n"};
    top = Parse(digest);
    const auto parts = Children(*top);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(Body(digest, *parts[0]), "one\r\n--b trailing\r\ntwo");
    EXPECT_EQ(Body(digest, *parts[1]), "three");
}

TEST(MimeStructure, OuterClosingDelimiterClosesOpenInnerParts)
{
    // The inner alternative never sees "--in--". The outer closing delimiter closes both levels at
    // the same offset, and the epilogue still counts toward the top part's end.
    Source source{"Content-Type: multipart/mixed; boundary=out\r\n\r\n"
                  "--out\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
                  "--in\r\nContent-Type: text/plain\r\n\r\ninner\r\n"
                  "--out--\r\nepilogue\r\n"};
    auto top = Parse(source);
    const auto outer = Children(*top);
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_TRUE(outer[0]->closed);
    const auto inner = Children(*outer[0]);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_TRUE(inner[0]->closed);
    EXPECT_EQ(Body(source, *inner[0]), "inner");
    EXPECT_EQ(inner[0]->end, outer[0]->end);
    EXPECT_TRUE(top->closed);
    EXPECT_EQ(top->end, source.bytes.size());
}

TEST(MimeStructure, NestingLimitAndMissingBoundaryGiveTextParts)
{
    std::string message;
    // Builds 21 nested multipart headers with boundaries b0x to b20x. Only 20 levels below the top
    // are split; the part at depth 20 declares multipart/mixed but is kept as text/plain with its
    // boundary recorded.
    for (int i = 0; i < 21; ++i)
        message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) +
                   "x\r\n\r\n--b" + std::to_string(i) + "x\r\n";
    message += "Content-Type: text/plain\r\n\r\nleaf\r\n";
    Source source{message};
    auto top = Parse(source);
    const MimePartInfo* part = top.get();
    int depth = 0;
    while (part->firstChild) {
        part = part->firstChild.get();
        ++depth;
    }
    EXPECT_EQ(depth, 20);
    EXPECT_EQ(Type(part), "text/plain");
    EXPECT_EQ(part->boundary, "b20x");
    // The unsplit body runs to the end of data, so it keeps its own delimiter line and trailing
    // CRLF.
    EXPECT_EQ(Body(source, *part), "--b20x\r\nContent-Type: text/plain\r\n\r\nleaf\r\n");

    // Without a boundary nothing could split the body; it stays readable.
    Source broken{"Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\ndata\r\n"};
    top = Parse(broken);
    EXPECT_EQ(Type(top.get()), "text/plain");
    EXPECT_EQ(Body(broken, *top), "--x\r\n\r\ndata\r\n");
}

TEST(MimeStructure, UuencodedBlocksInPlainTextOnly)
{
    // A "begin 644 name" line up to its "end" line forms one block. The part's body yields only
    // the text before the block, and "bye" after it is not included.
    const std::string text = "see attached\r\nbegin 644 a.txt\r\n#86)C\r\n \r\n`\r\nend\r\nbye\r\n";
    Source plain{"Content-Type: text/plain\r\n\r\n" + text};
    auto top = Parse(plain);
    ASSERT_EQ(top->uuencodedBlocks.size(), 1u);
    const UuencodedBlock& block = top->uuencodedBlocks[0];
    EXPECT_EQ(block.fileName, "a.txt");
    // The block range covers the begin line through the end line, including its CRLF.
    EXPECT_EQ(plain.bytes.substr(block.start, block.end - block.start),
              "begin 644 a.txt\r\n#86)C\r\n \r\n`\r\nend\r\n");
    EXPECT_EQ(Body(plain, *top), "see attached\r\n");
    std::string decoded;
    EXPECT_EQ(DecodeMimeRange(plain.Reader(), GetDecodeInfo(block),
                              [&](std::string_view piece) {
                                  decoded.append(piece);
                                  return S_OK;
                              }),
              S_OK);
    EXPECT_EQ(decoded, "abc");

    // The same text under a base64 transfer encoding is not scanned for blocks.
    Source base64{"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" + text};
    EXPECT_TRUE(Parse(base64)->uuencodedBlocks.empty());
    // A line outside the alphabet drops the open block.
    Source broken{"Content-Type: text/plain\r\n\r\nbegin 644 a.txt\r\n#86)C\r\nhello\r\nend\r\n"};
    EXPECT_TRUE(Parse(broken)->uuencodedBlocks.empty());
}

TEST(MimeStructure, OctetStreamNamedIcalIsCalendar)
{
    // The attachment name match is done on the upper-case "ICAL.ICS" here, and the generic
    // octet-stream type becomes text/calendar.
    Source source{
        "Content-Type: application/octet-stream; name=\"ICAL.ICS\"\r\n\r\nBEGIN:VCALENDAR\r\n"};
    EXPECT_EQ(Type(Parse(source).get()), "text/calendar");
}

TEST(MimeStructure, FieldParsing)
{
    MimePartInfo part;
    // The field name is given in lower case and still matches. The first name= fills fileName and
    // the repeated one goes to typeParams. Of the two boundaries the later wins after its fold is
    // unfolded to "y z", and neither is listed. The parameterless "broken" ends parsing, so
    // "after=lost" is lost.
    ParseMimeField(
        part, "content-type",
        " TEXT/Plain; Charset=\"iso-8859-1\"; name=\"a \\\"q\\\" \\x.txt\"; name=second;\r\n"
        " format=flowed; boundary=x; boundary=\"y\r\n z\"; x-extra=1; broken; after=lost");
    EXPECT_EQ(part.type, "text");
    EXPECT_EQ(part.subtype, "plain");
    // The charset value is upper-cased.
    EXPECT_EQ(part.charset, "ISO-8859-1");
    // Backslash-quote unescapes to a quote, while the backslash before x is kept.
    EXPECT_EQ(part.fileName, "a \"q\" \\x.txt");
    EXPECT_EQ(part.boundary, "y z");
    EXPECT_TRUE(part.flowed);
    std::vector<std::string> names;
    for (const auto& param : part.typeParams)
        names.push_back(param.name + "=" + param.value);
    EXPECT_EQ(names, (std::vector<std::string>{"name=second", "format=flowed", "x-extra=1"}));
    ParseMimeField(part, "Content-Type", "image/gif");
    EXPECT_EQ(part.type, "text");  // the first occurrence counts

    // The value is trimmed and lower-cased; the later "7bit" is ignored, since the first
    // occurrence counts.
    ParseMimeField(part, "Content-Transfer-Encoding", " Base64 ");
    ParseMimeField(part, "Content-Transfer-Encoding", "7bit");
    EXPECT_EQ(part.transferEncoding, "base64");
    // Angle brackets are stripped and the fold becomes a single space.
    ParseMimeField(part, "Content-ID", " <id\r\n @host>");
    EXPECT_EQ(part.contentId, "id @host");
    // filename replaces the name taken from Content-Type, and name goes to dispositionName. size
    // and the raw "filename*0*" remain as the two listed parameters.
    ParseMimeField(part, "Content-Disposition",
                   "attachment; filename=\"b.pdf\"; name=n; size=10; filename*0*=x");
    EXPECT_EQ(part.disposition, "attachment");
    EXPECT_EQ(part.fileName, "b.pdf");
    EXPECT_EQ(part.dispositionName, "n");
    ASSERT_EQ(part.dispositionParams.size(), 2u);
    EXPECT_EQ(part.dispositionParams[1].name, "filename*0*");
    ParseMimeField(part, "Content-Description", " a\r\n b ");
    EXPECT_EQ(part.description, "a b");
    // The "urn:content-classes:" prefix is removed and the rest is lower-cased.
    ParseMimeField(part, "Content-Class", "urn:content-classes:Appointment");
    EXPECT_EQ(part.contentClass, "appointment");
    // Content-* fields do not mark message headers; "DATE", matched regardless of case, does.
    EXPECT_FALSE(part.hasMessageHeaders);
    ParseMimeField(part, "DATE", "x");
    EXPECT_TRUE(part.hasMessageHeaders);

    MimePartInfo unterminated;
    // The unclosed quote drops b and everything after it, leaving only a=1.
    ParseMimeField(unterminated, "Content-Type", "x-Custom/Thing; a=1; b=\"open; c=3");
    EXPECT_EQ(unterminated.type, "x-Custom");
    ASSERT_EQ(unterminated.typeParams.size(), 1u);
    EXPECT_EQ(unterminated.typeParams[0].name, "a");
}

TEST(MimeStructure, WindowedReadingFindsBoundariesAcrossWindowsAndLongLines)
{
    // The filler pushes the later delimiters near window edges. The long line is over three
    // windows long, so both a header value and a body line exceed any single read.
    const std::string filler(kMimeWindow - 40, 'f');
    const std::string longLine(3 * kMimeWindow + 5, 'L');
    Source source{"Content-Type: multipart/mixed;\r\n boundary=\"" + std::string(100, 'B') +
                  "\"\r\nX-Long: " + longLine + "\r\n\r\n--" + std::string(100, 'B') +
                  "\r\nContent-Type: text/plain\r\n\r\n" + filler + "\r\n" + longLine + "\r\n--" +
                  std::string(100, 'B') + "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                  filler + "\r\n--" + std::string(100, 'B') + "--\r\n"};
    auto top = Parse(source);
    // No single read may ask for more than one window.
    EXPECT_LE(source.largestRequest, kMimeWindow);
    // Each byte is read about once: lines cut by a window's end are read again.
    EXPECT_LT(source.bytesRead, source.bytes.size() * 2);
    const auto parts = Children(*top);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(Body(source, *parts[0]), filler + "\r\n" + longLine);
    // longestLine counts the line's bytes without its CRLF.
    EXPECT_EQ(parts[0]->longestLine, static_cast<int64_t>(longLine.size()));
    EXPECT_EQ(Body(source, *parts[1]), filler);
    ASSERT_GE(top->headerFields.size(), 2u);
    EXPECT_EQ(top->headerFields[1].value, longLine);
}

TEST(MimeStructure, ReadErrorEndsTheScanAsIfTheDataEnded)
{
    Source source{"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n" +
                  std::string(100000, 'x') + "\r\n--b\r\n\r\nlost\r\n--b--\r\n"};
    // Reads from offset kMimeWindow on return -1. The part therefore ends near that point instead
    // of running through the 100000-byte body, and it is never closed.
    source.failAt = kMimeWindow;
    auto top = Parse(source);
    const auto parts = Children(*top);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_LT(parts[0]->end, 2 * kMimeWindow);
    EXPECT_FALSE(parts[0]->closed);
}

TEST(MimeStructure, EmptyPartsAndLfData)
{
    // LF-only data parsed with "\n" as eol. The first part is a delimiter followed directly by the
    // next one, so it has no header lines and an empty body.
    Source source{"Content-Type: multipart/mixed; boundary=b\n\n--b\n--b\nContent-Type: "
                  "text/html\n\nx\n--b--\n"};
    auto top = Parse(source, "\n");
    const auto parts = Children(*top);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]->bodyStart, parts[0]->end);
    EXPECT_EQ(parts[0]->headerLines, 0);
    EXPECT_EQ(Type(parts[1]), "text/html");
    EXPECT_EQ(Body(source, *parts[1]), "x");

    // Empty input still yields one text/plain top part ending at offset 0.
    Source empty{""};
    top = Parse(empty);
    EXPECT_EQ(Type(top.get()), "text/plain");
    EXPECT_EQ(top->end, 0u);
}

}  // namespace
}  // namespace tsrx::mmconv
