/*
 * Runs whole messages through MimeToMapi into in-memory MAPI messages and checks the resulting
 * properties, recipient and attachment tables, compressed RTF bodies and named header properties.
 * Show renders any property value as a string. Prop reads one property and renders it, and
 * NamedTag looks up a named property tag. Converted bundles a fresh message with its conversion
 * result, so a test can index properties by tag and list table rows as strings. GetHeaderProps is
 * tested separately to show it derives properties from a header alone.
 */
#include "mapi/mmconv/MimeToMapi.h"
#include "mapi/mmconv/MapiProps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Unicode.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/CompressedRtf.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/host/TableData.h"
#include "mapi/mmconv/BodyConverter.h"
#include "mapi/mmconv/MMTags.h"

namespace tsrx::mmconv {
namespace {

using host::ComPtr;

// Multi-valued strings are joined with "|". PT_ERROR renders as "(missing)", the same text Prop
// gives for an absent property, so the tests treat both alike.
std::string Show(const SPropValue& value)
{
    switch (PROP_TYPE(value.ulPropTag)) {
    case PT_LONG: return std::to_string(value.Value.l);
    case PT_BOOLEAN: return value.Value.b ? "true" : "false";
    case PT_STRING8: return value.Value.lpszA;
    case PT_UNICODE: return Utf16ToUtf8(value.Value.lpszW);
    case PT_BINARY: return host::HexString(value.Value.bin.lpb, value.Value.bin.cb);
    case PT_SYSTIME:
        // Combines the FILETIME halves into one 64-bit tick count.
        return std::to_string(static_cast<uint64_t>(value.Value.ft.dwHighDateTime) << 32 |
                              value.Value.ft.dwLowDateTime);
    case PT_MV_STRING8: {
        std::string out;
        for (ULONG i = 0; i < value.Value.MVszA.cValues; ++i)
            out += (i ? "|" : "") + std::string(value.Value.MVszA.lppszA[i]);
        return out;
    }
    case PT_MV_UNICODE: {
        std::string out;
        for (ULONG i = 0; i < value.Value.MVszW.cValues; ++i)
            out += (i ? "|" : "") + Utf16ToUtf8(value.Value.MVszW.lppszW[i]);
        return out;
    }
    case PT_ERROR: return "(missing)";
    default: return "(type " + std::to_string(PROP_TYPE(value.ulPropTag)) + ")";
    }
}

std::string Prop(IMAPIProp* object, ULONG tag)
{
    LPSPropValue value = nullptr;
    // Any failure or null result becomes "(missing)"; on success the MAPI-allocated value is freed
    // after rendering.
    if (FAILED(HrGetOneProp(object, tag, &value)) || !value) return "(missing)";
    std::string out = Show(*value);
    MAPIFreeBuffer(value);
    return out;
}

// The X-Mailer check below expects PR_NULL from it for a header the conversion did not store.
ULONG NamedTag(IMAPIProp* object, const GUID& set, const char* name, ULONG type)
{
    return NamedStringTag(object, set, name, type, false);
}

struct Converted {
    ComPtr<IMessage> message;
    // Both calls use EXPECT, so a failed conversion is reported but the test still reads whatever
    // properties were set.
    explicit Converted(const std::string& eml)
    {
        EXPECT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
        EXPECT_EQ(MimeToMapi(message.Get(), eml), S_OK);
    }
    std::string operator[](ULONG tag) const { return Prop(message.Get(), tag); }

    // Picks the attachment or recipient table, queries every row with the given columns, and
    // renders each row as its values joined by " / ". The row set and tag array are freed before
    // returning.
    std::vector<std::string> Table(bool attachments, std::vector<ULONG> columns) const
    {
        ComPtr<IMAPITable> table;
        const HRESULT hr = attachments ? message->GetAttachmentTable(0, table.Out())
                                       : message->GetRecipientTable(0, table.Out());
        EXPECT_EQ(hr, S_OK);
        LPSPropTagArray tags = nullptr;
        host::NewTagArray(columns, &tags);
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table.Get(), tags, nullptr, nullptr, 0, &rows), S_OK);
        std::vector<std::string> out;
        for (ULONG r = 0; rows && r < rows->cRows; ++r) {
            std::string line;
            for (ULONG c = 0; c < rows->aRow[r].cValues; ++c)
                line += (c ? " / " : "") + Show(rows->aRow[r].lpProps[c]);
            out.push_back(line);
        }
        if (rows) FreeProws(rows);
        MAPIFreeBuffer(tags);
        return out;
    }
};

// A display-named sender and a bare To address, shared by most cases so sender and display-to
// properties are always present.
const std::string kHeader = "From: \"Ann Example\" <ann@example.org>\r\nTo: bob@example.org\r\n";

struct Fixture {
    const char* label;
    std::string eml;
    std::vector<std::pair<ULONG, std::string>> expected;
};

TEST(MimeToMapi, FixturesGiveTheirProperties)
{
    // Each fixture is converted into a new message and only the listed tags are compared, with the
    // label naming the failing case.
    const Fixture fixtures[] = {
        {"x-priority 3", kHeader + "X-Priority: 3\r\n\r\nx", {{kImportance, "1"}}},
        {"x-priority 1", kHeader + "X-Priority: 1 (Highest)\r\n\r\nx", {{kImportance, "2"}}},
        {"importance word", kHeader + "Importance: HIGH\r\n\r\nx", {{kImportance, "2"}}},
        {"bad importance is dropped, default stays",
         kHeader + "Importance: urgent\r\nSensitivity: Private\r\n\r\nx",
         {{kImportance, "1"}, {kSensitivity, "2"}, {kPriority, "0"}}},
        {"subject prefix",
         kHeader + "Subject: Re: Hello\r\n\r\nx",
         {{kConversationTopicW, "Hello"},
          {kNormalizedSubjectW, "Hello"},
          {kSubjectPrefixW, "Re: "}}},
        {"encoded subject",
         kHeader + "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\n\r\nx",
         {{kSubjectW, "Grüße"}}},
        {"calendar cancel",
         kHeader + "Content-Type: text/calendar; method=CANCEL\r\n\r\nBEGIN:VCALENDAR\r\n",
         {{kMessageClassA, "IPM.Schedule.Meeting.Canceled"}}},
        {"mapi class NDR outside a report",
         kHeader + "X-MAPI-Message-Class: REPORT.IPM.Note.NDR\r\nContent-Type: multipart/mixed; "
                   "boundary=b\r\n\r\n"
                   "--b\r\n\r\nx\r\n--b--\r\n",
         {{kMessageClassA, "IPM.Note"}}},
        {"mapi class decoded into the ANSI code page",
         kHeader + "X-MAPI-Message-Class: =?utf-8?q?IPM.Note.Caf=C3=A9?=\r\n\r\nx",
         {{kMessageClassA, "IPM.Note.Caf\xE9"}}},
        {"content class",
         kHeader + "Content-Class: urn:content-classes:task\r\n\r\nx",
         {{kMessageClassA, "IPM.Task"}}},
        {"no text part gives an empty body",
         kHeader + "Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lG\r\n",
         {{kBodyA, ""}, {kHasAttach, "true"}, {kMessageFlags, "17"}}},
        {"plain body and sender",
         kHeader + "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                   "quoted-printable\r\n\r\n"
                   "K=E4se\r\n",
         {{kBodyW, "Käse\r\n"},
          {kMsgEditorFormat, "1"},
          {kInternetCpid, "28591"},
          {kSenderName, "Ann Example"},
          {kSenderEmail, "ann@example.org"},
          {kSentRepresentingAddrType, "SMTP"},
          {kDisplayToW, "bob@example.org"},
          {kHasAttach, "false"},
          {kMessageFlags, "1"}}},
        {"html beside plain",
         kHeader + "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: "
                   "text/plain\r\n\r\nP\r\n"
                   "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>H</p>\r\n--a--\r\n",
         {{kBodyHtml, "<p>H</p>"},
          {kMsgEditorFormat, "2"},
          {kInternetCpid, "65001"},
          {kHasAttach, "false"}}},
        {"date",
         kHeader + "Date: Thu, 01 Jan 2015 00:00:00 +0000\r\n\r\nx",
         {{kClientSubmitTime, "130645440000000000"}}},
        {"flag text", kHeader + "X-Message-Flag: Follow up\r\n\r\nx", {{kFlagStatus, "2"}}},
        {"identifiers verbatim",
         kHeader + "Message-Id: <a@b>\r\nIn-Reply-To: <c@d>\r\n\r\nx",
         {{kInternetMessageIdA, "<a@b>"}, {kInReplyToIdA, "<c@d>"}}},
        {"read receipt",
         kHeader + "Disposition-Notification-To: ann@example.org\r\n\r\nx",
         {{kReadReceiptRequested, "true"},
          {kReadReceiptSearchKey, "534D54503A414E4E404558414D504C452E4F524700"}}},
    };
    for (const auto& fixture : fixtures) {
        Converted converted(fixture.eml);
        for (const auto& [tag, value] : fixture.expected)
            EXPECT_EQ(converted[tag], value) << fixture.label;
    }
}

TEST(MimeToMapi, BodiesCarryTheirRtf)
{
    // The HTML contains CRLF and multi-byte UTF-8, and the plain text contains braces. Each must
    // come back byte for byte after compression, decompression and de-encapsulation.
    const std::string html = "<p>H&amp;\r\nGr\xC3\xBC\xC3\x9F"
                             "e</p>";
    struct Case {
        std::string eml;
        RtfBody kind;
        std::string content;
        LONG supportMask;
        const char* storedKind;
    } cases[] = {
        {kHeader + "Content-Type: text/html; charset=utf-8\r\n\r\n" + html, RtfBody::Html, html, 0,
         "LZFu"},
        {kHeader + "\r\nplain {text}\r\n", RtfBody::Text, "plain {text}\r\n", 0x8000, "MELA"},
    };
    for (const auto& c : cases) {
        ComPtr<IMessage> message;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
        SPropValue mask{};
        mask.ulPropTag = kStoreSupportMask;
        mask.Value.l = c.supportMask;
        // The mask is set before conversion so MimeToMapi can read it from the target message.
        ASSERT_EQ(message->SetProps(1, &mask, nullptr), S_OK);
        ASSERT_EQ(MimeToMapi(message.Get(), c.eml), S_OK);
        LPSPropValue stored = nullptr;
        ASSERT_EQ(HrGetOneProp(message.Get(), kRtfCompressed, &stored), S_OK);
        const std::string bytes(reinterpret_cast<char*>(stored->Value.bin.lpb),
                                stored->Value.bin.cb);
        MAPIFreeBuffer(stored);
        // Bytes 8 to 11 of the stored RTF header hold the signature that tells which storage form
        // was used.
        EXPECT_EQ(bytes.substr(8, 4), c.storedKind);
        std::string rtf;
        ASSERT_EQ(host::DecompressRtf(bytes, rtf), S_OK);
        const DeEncapsulatedBody body = DeEncapsulateRtf(rtf);
        EXPECT_EQ(body.kind, c.kind);
        EXPECT_EQ(body.content, c.content);
    }
}

TEST(MimeToMapi, HeaderFieldsAsNamedProperties)
{
    // Both Received fields, with the folded second one unfolded, go into one multi-valued named
    // property. Only the first X-Spam is kept. Keywords is split on commas into trimmed values.
    // X-Mailer is not stored, so its name has no tag.
    Converted converted(
        kHeader +
        "Received: from a by b\r\nX-Spam: first\r\nReceived: from c\r\n by d\r\nX-Spam: second\r\n"
        "Keywords: red, green\r\nX-Mailer: dropped\r\n\r\nx");
    IMessage* message = converted.message.Get();
    const GUID connector{
        0x438256C1, 0xAB42, 0x41A2, {0x88, 0xF8, 0x24, 0x93, 0x18, 0x9A, 0x39, 0x71}};
    EXPECT_EQ(Prop(message, NamedTag(message, connector, "Received", PT_MV_STRING8)),
              "from a by b|from c by d");
    EXPECT_EQ(Prop(message, NamedTag(message, PS_INTERNET_HEADERS, "X-Spam", PT_STRING8)), "first");
    EXPECT_EQ(Prop(message, NamedTag(message, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE)),
              "red|green");
    EXPECT_EQ(NamedTag(message, PS_INTERNET_HEADERS, "X-Mailer", PT_STRING8), PR_NULL);
}

TEST(MimeToMapi, RecipientsAttachmentsAndEmbeddedMessages)
{
    // The To list mixes a quoted display name containing a comma, a UTF-8 encoded-word name, ";"
    // as a separator and "broken <>" with an empty address. The last yields no recipient row.
    const std::string eml =
        "From: ann@example.org\r\nTo: \"B, C\" <bc@example.org>, =?utf-8?q?D=C3=BC?= "
        "<d@example.org>; broken <>\r\n"
        "Cc: e@example.org\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
        "--m\r\nContent-Type: text/plain\r\n\r\nbody\r\nbegin 644 "
        "u.bin\r\n#86)C\r\n`\r\nend\r\nafter\r\n"
        "--m\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lGODlh\r\n"
        "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
        "filename*0*=utf-8''a%20b;"
        " filename*1=c.pdf\r\n\r\n%PDF\r\n"
        "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nFrom: x@y\r\n\r\ninner "
        "body\r\n"
        "--m--\r\n";
    Converted converted(eml);
    // The uuencoded block is cut out of the text part, leaving the text before and after it, and
    // the final CRLF before the delimiter is dropped.
    EXPECT_EQ(converted[kBodyW], "body\r\nafter");
    // Display names are joined with "; "; the Cc entry has no display name, so its address stands
    // in as the name.
    EXPECT_EQ(converted[kDisplayToW], "B, C; Dü");
    EXPECT_EQ(converted[kDisplayCcW], "e@example.org");
    EXPECT_EQ(converted.Table(false, {kDisplayName, kEmailAddressW, kRecipientType}),
              (std::vector<std::string>{"B, C / bc@example.org / 1", "Dü / d@example.org / 1",
                                        "e@example.org / e@example.org / 2"}));
    EXPECT_EQ(
        converted.Table(true, {kDisplayNameW, kAttachMethod, kAttachSize, kAttachMimeSequence}),
        (std::vector<std::string>{"u.bin / 1 / 3 / 0", "att00002.dat / 1 / 6 / 1",
                                  "a bc.pdf / 1 / 4 / 2", "inner / 5 / (missing) / 3"}));
    EXPECT_EQ(converted.Table(true, {kAttachLongFilenameW, kAttachMimeTagA}).back(),
              "att00004.dat / message/rfc822");
    EXPECT_EQ(converted[kHasAttach], "true");

    ComPtr<IAttach> attach;
    // Attachment number 3 is the embedded message row; its data object is opened as an IMessage to
    // check it was converted too.
    ASSERT_EQ(converted.message->OpenAttach(3, nullptr, 0, attach.Out()), S_OK);
    ComPtr<IMessage> inner;
    ASSERT_EQ(attach->OpenProperty(kAttachDataObj, &IID_IMessage, 0, 0,
                                   reinterpret_cast<LPUNKNOWN*>(inner.Out())),
              S_OK);
    EXPECT_EQ(Prop(inner.Get(), kSubjectW), "inner");
    EXPECT_EQ(Prop(inner.Get(), kBodyW), "inner body");
    EXPECT_EQ(Prop(inner.Get(), kSenderEmail), "x@y");

    ComPtr<IAttach> gif;
    ASSERT_EQ(converted.message->OpenAttach(1, nullptr, 0, gif.Out()), S_OK);
    EXPECT_EQ(Prop(gif.Get(), kAttachDataBin), "474946383961");
}

TEST(MimeToMapi, UnnamedThirdAttachmentAndSpamMarks)
{
    Converted converted(
        kHeader +
        "X-Cloudmark-Score: 99\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
        "--m\r\nContent-Type: text/html\r\n\r\n<p>b</p>\r\n--m\r\nContent-Type: text/plain\r\n"
        "Content-Disposition: attachment\r\n\r\nt\r\n--m\r\nContent-Type: text/html\r\n"
        "Content-Disposition: attachment\r\n\r\nh\r\n--m\r\nContent-Type: image/gif\r\n\r\n"
        "g\r\n--m--\r\n");
    EXPECT_EQ(converted.Table(true, {kAttachLongFilenameW}),
              (std::vector<std::string>{"att00001.txt", "att00002.htm", "att00003.dat"}));
    EXPECT_EQ(converted[kSpamScore], "cloudmark-report");
    EXPECT_EQ(converted[kSpamAlert], "(missing)");
}

TEST(MimeToMapi, AlternativesKeepOnlyTheChosenBodyOfTheirTextRenderings)
{
    // Among plain, HTML and calendar renderings the HTML is the body, and the calendar method sets
    // the message class instead.
    Converted converted(
        kHeader + "Content-Type: multipart/alternative; boundary=a\r\n\r\n"
                  "--a\r\nContent-Type: text/plain\r\n\r\nP\r\n"
                  "--a\r\nContent-Type: text/html\r\n\r\n<p>H</p>\r\n"
                  "--a\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\n"
                  "--a--\r\n");
    EXPECT_EQ(converted[kBodyHtml], "<p>H</p>");
    // The calendar is the item's content, not an attachment.
    EXPECT_EQ(converted.Table(true, {kAttachMimeTagA}), (std::vector<std::string>{}));
    EXPECT_EQ(converted[kMessageClassA], "IPM.Schedule.Meeting.Request");
}

TEST(MimeToMapi, SmimeBodyIsKeptWholeWithItsType)
{
    // The encoded body becomes one attachment named from the name parameter, with decoded size 3.
    Converted converted(
        kHeader +
        "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nMIIB\r\n");
    EXPECT_EQ(converted[kMessageClassA], "IPM.Note.SMIME");
    EXPECT_EQ(converted.Table(true, {kAttachLongFilenameW, kAttachSize}),
              (std::vector<std::string>{"smime.p7m / 3"}));
    IMessage* message = converted.message.Get();
    // The stored Content-Type is rebuilt with quoted parameter values, name first and smime-type
    // after.
    EXPECT_EQ(Prop(message, NamedTag(message, PS_INTERNET_HEADERS, "Content-Type", PT_STRING8)),
              "application/pkcs7-mime; name=\"smime.p7m\"; smime-type=\"enveloped-data\"");
}

TEST(MimeToMapi, AppointmentExceptionsAreHiddenAttachments)
{
    // Only the embedded message whose own X-MAPI-Message-Class is the exception class gets hidden
    // set and flags 2. The plain embedded message gets neither.
    Converted converted(
        kHeader + "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
                  "--m\r\nContent-Type: message/rfc822\r\n\r\n"
                  "X-MAPI-Message-Class: IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}\r\n"
                  "Subject: moved\r\n\r\n\r\n"
                  "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: plain\r\n\r\n\r\n--m--\r\n");
    EXPECT_EQ(converted.Table(true, {kDisplayNameW, kAttachmentHidden, kAttachmentFlags}),
              (std::vector<std::string>{"moved / true / 2", "plain / (missing) / (missing)"}));
}

TEST(MimeToMapi, HeaderPropsWithoutAMessage)
{
    // GetHeaderProps fills a MAPI-allocated array from header text alone, and the test frees it.
    // Values are keyed by tag, so a repeated tag would keep its last value.
    ULONG count = 0;
    LPSPropValue props = nullptr;
    ASSERT_EQ(
        GetHeaderProps(
            "Subject: Fw: x\r\nContent-Type: multipart/mixed; boundary=b\r\nX-Other: y\r\n\r\n",
            &count, &props),
        S_OK);
    std::map<ULONG, std::string> values;
    for (ULONG i = 0; i < count; ++i)
        values[props[i].ulPropTag] = Show(props[i]);
    MAPIFreeBuffer(props);
    // The multipart Content-Type sets the multipart marker, and "Fw: " is removed from the topic.
    EXPECT_EQ(values[kMultipartHeader], "true");
    EXPECT_EQ(values[kConversationTopicW], "x");
    EXPECT_EQ(values[kMessageClassA], "IPM.Note");
    // No transport-headers property is produced, and no entry carries PR_NULL.
    EXPECT_EQ(values.count(kTransportMessageHeadersA), 0u);
    EXPECT_EQ(values.count(PR_NULL), 0u);
}

TEST(MimeToMapi, ArbitraryBytesConvertWithoutFailure)
{
    // Empty input, a lone blank line, text with no header, an empty boundary and an empty embedded
    // message must each convert with S_OK, checked inside Converted, and fall back to IPM.Note.
    for (const std::string& eml :
         {std::string(), std::string("\r\n\r\n"), std::string("no header at all"),
          std::string("Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\n"),
          std::string("Content-Type: message/rfc822\r\n\r\n")}) {
        Converted converted(eml);
        EXPECT_EQ(converted[kMessageClassA], "IPM.Note") << eml;
    }
}

}  // namespace
}  // namespace tsrx::mmconv
