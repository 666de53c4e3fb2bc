/*
 * Tests of CMIMEUnit on small messages held in memory. Each check builds a memory stream, parses
 * its structure, and then asserts what the public methods return for fixed input. The methods
 * covered are body-part choice, the S/MIME, report, TNEF and old-version predicates, decoding into
 * a stream, attachment naming and rebuilding Content-Type text. The Unit helper keeps the input
 * stream and the parsed unit together for one check. Child walks the sibling list to reach the
 * n-th child of a part.
 */
#include <gtest/gtest.h>

#include <string>

#include "mapi/host/ComBase.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/MIMEUnit.h"

namespace tsrx::mmconv {
namespace {

using host::ComPtr;

// Keeps the input stream and its parsed unit together for one check. Failures in construction are
// reported through EXPECT rather than ASSERT, so the test carries on and later checks still run.
struct Unit {
    ComPtr<IStream> input;
    std::unique_ptr<CMIMEUnit> unit;

    // `reports` is passed straight to the CMIMEUnit constructor. The report test below builds a
    // unit with false and expects IsReportPart to answer no, even on a valid report.
    explicit Unit(std::string message, bool reports = true)
    {
        EXPECT_EQ(host::CreateMemoryStream(std::move(message), nullptr, input.Out()), S_OK);
        unit = std::make_unique<CMIMEUnit>(input.Get(), nullptr, reports);
        EXPECT_EQ(unit->ParseStructure(), S_OK);
    }
    // Dereferences without a check, so callers rely on ParseStructure having produced a top part.
    const MimePartInfo& Top() const { return *unit->Top(); }
};

// Returns the zero-based index-th child by following next links from firstChild. It returns null
// when the part has too few children or none at all.
const MimePartInfo* Child(const MimePartInfo& part, int index)
{
    const MimePartInfo* child = part.firstChild.get();
    // The post-decrement compares before it subtracts, so index 0 returns firstChild without
    // stepping, and index 1 steps once to the second child.
    while (child && index-- > 0)
        child = child->next.get();
    return child;
}

TEST(MIMEUnit, FindBodyPartPrefersHtmlInsideAlternatives)
{
    // Each case pairs a message with the expected "subtype:decoded body" of the part FindBodyPart
    // picks, or "none" when it should pick nothing.
    struct Case {
        const char* label;
        std::string message;
        std::string expected;  // subtype and body of the chosen part
    } cases[] = {
        {"html beside plain in an alternative",
         "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: "
         "text/plain\r\n\r\n"
         "P\r\n--a\r\nContent-Type: text/html\r\n\r\nH\r\n--a--\r\n",
         "html:H"},
        {"plain first in a mixed wins at once",
         "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: "
         "text/plain\r\n\r\nP\r\n"
         "--m\r\nContent-Type: text/html\r\n\r\nH\r\n--m--\r\n",
         "plain:P"},
        {"alternative nested in related in mixed",
         "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: "
         "multipart/alternative; "
         "boundary=a\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nP\r\n--a\r\nContent-Type: "
         "text/html\r\n\r\n"
         "H\r\n--a--\r\n--r\r\nContent-Type: image/gif\r\n\r\nG\r\n--r--\r\n",
         "html:H"},
        {"attachments are not bodies",
         "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain; "
         "name=a.txt\r\n\r\n"
         "A\r\n--m\r\nContent-Type: text/html\r\nContent-Disposition: "
         "attachment\r\n\r\nH\r\n--m--\r\n",
         "none"},
    };
    for (const auto& c : cases) {
        Unit unit(c.message);
        const MimePartInfo& top = unit.Top();
        // A multipart top passes its first child and a single-part top passes itself. In the last
        // case both parts are named or marked as attachments, and the result must be null.
        const MimePartInfo* body =
            CMIMEUnit::FindBodyPart(top.IsMultipart() ? top.firstChild.get() : &top);
        std::string found = "none";
        if (body) {
            std::string text;
            EXPECT_EQ(unit.unit->DecodeTextData(*body, text), S_OK);
            // The subtype and the decoded text form the compared string; for example, subtype html
            // and body H give "html:H".
            found = body->subtype + ":" + text;
        }
        EXPECT_EQ(found, c.expected) << c.label;
    }
}

TEST(MIMEUnit, SmimeReportAndTnefPredicates)
{
    // The cases show that the smime-type value matches regardless of case (Signed-Receipt) and
    // that both the pkcs7-mime and x-pkcs7-mime spellings are recognised.
    struct Case {
        std::string contentType;
        SmimeKind smime;
    } cases[] = {
        {"application/pkcs7-mime; smime-type=enveloped-data", kSmimeEnveloped},
        {"application/x-pkcs7-mime; smime-type=Signed-Receipt", kSmimeReceipt},
        {"multipart/signed; boundary=s", kSmimeMultipartSigned},
        {"text/plain", kNotSmime},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CMIMEUnit::IsSMIMEPart(Unit("Content-Type: " + c.contentType + "\r\n\r\n").Top()),
                  c.smime)
            << c.contentType;

    // A delivery-status report with four children: human-readable text, the status, the original
    // message and a TNEF part. Child 0 and child 1 are used below.
    const std::string report =
        "Content-Type: multipart/report; report-type=delivery-status; boundary=r\r\n\r\n"
        "--r\r\nContent-Type: text/plain\r\n\r\nfailed\r\n--r\r\nContent-Type: "
        "message/delivery-status\r\n\r\n"
        "Action: failed\r\n--r\r\nContent-Type: message/rfc822\r\n\r\nSubject: x\r\n\r\nbody\r\n"
        "--r\r\nContent-Type: application/ms-tnef\r\n\r\nT\r\n--r--\r\n";
    Unit unit(report);
    EXPECT_TRUE(unit.unit->IsReportPart(unit.Top(), true));
    // Child 1 is the message/delivery-status part, which counts as a report part on its own.
    const MimePartInfo* status = Child(unit.Top(), 1);
    EXPECT_TRUE(unit.unit->IsReportPart(*status, false));
    EXPECT_FALSE(unit.unit->IsReportPart(*Child(unit.Top(), 0), false));
    // IsSMIMEPart is given the status part here, not the top of a message.
    EXPECT_EQ(CMIMEUnit::IsSMIMEPart(*status), kNotSmime);  // only the top part counts
    // With false, the TNEF part is found when the search starts at the first child but not when it
    // starts at the top. With true, it is found from the top.
    EXPECT_TRUE(CMIMEUnit::HasTnefPart(unit.Top().firstChild.get(), false));
    EXPECT_FALSE(CMIMEUnit::HasTnefPart(&unit.Top(), false));
    EXPECT_TRUE(CMIMEUnit::HasTnefPart(&unit.Top(), true));

    // The same bytes parsed with reports set to false: the top is no longer recognised as a
    // report.
    Unit off(report, false);
    EXPECT_FALSE(off.unit->IsReportPart(off.Top(), true));
    // A delivery-status report needs the original message beside it.
    Unit bare("Content-Type: multipart/report; report-type=delivery-status; boundary=r\r\n\r\n"
              "--r\r\nContent-Type: message/delivery-status\r\n\r\nAction: failed\r\n--r--\r\n");
    // Without a message/rfc822 sibling, neither the top nor its status child counts as a report.
    EXPECT_FALSE(bare.unit->IsReportPart(bare.Top(), true));
    EXPECT_FALSE(bare.unit->IsReportPart(*Child(bare.Top(), 0), false));

    Unit alternative("Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: "
                     "text/plain\r\n\r\n"
                     "P\r\n--a\r\nContent-Type: text/html\r\n\r\nH\r\n--a--\r\n");
    // A plain/html alternative passes IsOldVersionCompatible; the report message with TNEF does
    // not.
    EXPECT_TRUE(alternative.unit->IsOldVersionCompatible(alternative.Top()));
    EXPECT_FALSE(unit.unit->IsOldVersionCompatible(unit.Top()));
}

TEST(MIMEUnit, DecodesIntoAStreamAndNamesParts)
{
    // The GIF part's base64 body is split over two lines and must decode to six bytes. The text
    // part carries no name, so Decode2231AttachName has to produce one.
    Unit unit("Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: image/gif\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\nR0lG\r\nODlh\r\n--m\r\nContent-Type: "
              "text/plain\r\n\r\n"
              "x\r\n--m--\r\n");
    ComPtr<IStream> target;
    // The target starts empty. DecodeData2Stream writes into it and reports the decoded byte count
    // through `size`.
    ASSERT_EQ(host::CreateMemoryStream({}, nullptr, target.Out()), S_OK);
    uint64_t size = 0;
    ASSERT_EQ(unit.unit->DecodeData2Stream(*Child(unit.Top(), 0), target.Get(), &size), S_OK);
    EXPECT_EQ(size, 6u);
    LARGE_INTEGER zero{};
    // Rewinds the target to its start so that ReadAll reads back everything just written.
    target->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string bytes;
    ASSERT_EQ(host::ReadAll(target.Get(), bytes), S_OK);
    EXPECT_EQ(bytes, "GIF89a");
    EXPECT_EQ(CMIMEUnit::Decode2231AttachName(*Child(unit.Top(), 1)), "attach_.dat");
}

TEST(MIMEUnit, ContentTypeText)
{
    MimePartInfo part;
    // Fills `part` from one raw header value whose parameters include a quoted boundary that
    // contains a space.
    ParseMimeField(part, "Content-Type",
                   "multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; "
                   "boundary=\"b q\"; charset=utf-8; name=\"n.p7m\"");
    // With a header name and false, the output starts with "Content-Type: ". Parameters come out
    // in the order charset, name, boundary, protocol, micalg, whatever order the input used.
    // charset is always quoted, boundary is quoted because of its space, and the others stay bare.
    EXPECT_EQ(CMIMEUnit::GetContentTypeStr(part, "Content-Type", false),
              "Content-Type: multipart/signed; charset=\"utf-8\"; name=n.p7m; boundary=\"b q\"; "
              "protocol=application/pkcs7-signature; micalg=sha-256");
    // A null header name drops the prefix, and true quotes every parameter value.
    EXPECT_EQ(CMIMEUnit::GetContentTypeStr(part, nullptr, true),
              "multipart/signed; charset=\"utf-8\"; name=\"n.p7m\"; boundary=\"b q\"; "
              "protocol=\"application/pkcs7-signature\"; micalg=\"sha-256\"");
}

}  // namespace
}  // namespace tsrx::mmconv
