// MIME to MAPI to MIME to MAPI keeps what the conversion maps.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "OutMessage.h"
#include "core/Unicode.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/TableData.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mapi/mmconv/PropCollection.h"
#include "mmconv/MimeCorpus.h"

namespace tsrx::mmconv {
namespace {

using host::ComPtr;

// Every property the two directions map, by name for the messages.
// Left out, and why:
// - the raw header block (PR_TRANSPORT_MESSAGE_HEADERS): it is the writer's own header;
// - PR_SEARCH_KEY: a new identifier for every conversion;
// - PR_RTF_COMPRESSED: made again from the same body, and compared through it;
// - PR_INTERNET_CPID: raw 8-bit text without a charset is read as windows-1252 and
//   written, and then declared, as UTF-8.
// Compared loosely, and why:
// - body and HTML line ends: Internet mail has CR LF only, so a body read from a
//   message with bare LF line ends comes back with CR LF;
// - PR_MSG_EDITOR_FORMAT of a message without any body: it is written with an
//   empty text part, which the second reading takes as a plain-text body.
const std::pair<const char*, ULONG> kMapped[] = {
    {"subject", kSubjectW},
    {"topic", kConversationTopicW},
    {"normalized subject", kNormalizedSubjectW},
    {"prefix", kSubjectPrefixW},
    {"importance", kImportance},
    {"priority", kPriority},
    {"sensitivity", kSensitivity},
    {"submit time", kClientSubmitTime},
    {"from name", kSentRepresentingName},
    {"from address", kSentRepresentingEmail},
    {"from type", kSentRepresentingAddrType},
    {"sender name", kSenderName},
    {"sender address", kSenderEmail},
    {"display to", kDisplayToW},
    {"display cc", kDisplayCcW},
    {"class", kMessageClassA},
    {"message id", kInternetMessageIdA},
    {"in reply to", kInReplyToIdA},
    {"references", kInternetReferencesA},
    {"thread index", kConversationIndex},
    {"organization", kOrganizationW},
    {"body", kBodyW},
    {"html", kBodyHtml},
    {"editor", kMsgEditorFormat},
    {"has attachments", kHasAttach},
    {"flags", kMessageFlags},
    {"reply names", kReplyRecipientNamesW},
    {"expiry", kExpiryTime},
    {"reply by", kReplyTime},
    {"read receipt", kReadReceiptRequested},
};

// Produces one line per recipient or attachment row, with columns joined by " / ". A column the
// row lacks comes back as PT_ERROR and shows as "-", longs show in decimal, and everything else
// goes through ReadString. A table that cannot be opened gives "(no table)" for both readings
// alike.
std::string Rows(IMessage* message, bool attachments, const std::vector<ULONG>& columns)
{
    ComPtr<IMAPITable> table;
    if (FAILED(attachments ? message->GetAttachmentTable(0, table.Out())
                           : message->GetRecipientTable(0, table.Out())))
        return "(no table)";
    // NewTagArray allocates the column list, and MAPIFreeBuffer releases it after the rows are
    // read.
    LPSPropTagArray tags = nullptr;
    host::NewTagArray(columns, &tags);
    LPSRowSet rows = nullptr;
    std::string out;
    // HrQueryAllRows applies these columns itself. A failed query, or a null row set, leaves out
    // empty.
    if (SUCCEEDED(HrQueryAllRows(table.Get(), tags, nullptr, nullptr, 0, &rows)) && rows)
        for (ULONG r = 0; r < rows->cRows; ++r) {
            for (ULONG c = 0; c < rows->aRow[r].cValues; ++c) {
                const SPropValue& value = rows->aRow[r].lpProps[c];
                out += c ? " / " : "";
                if (PROP_TYPE(value.ulPropTag) == PT_ERROR)
                    out += "-";
                else if (PROP_TYPE(value.ulPropTag) == PT_LONG)
                    out += std::to_string(value.Value.l);
                else
                    out += ReadString(value);
            }
            out += "\n";
        }
    if (rows) FreeProws(rows);
    MAPIFreeBuffer(tags);
    return out;
}

// What the round trip must keep of a message, its recipients and attachments.
std::string Describe(IMessage* message, int depth = 0)
{
    std::string out;
    // Only a text body that is present but empty, with no HTML property, counts as no body. In
    // that case the editor format is left out of the comparison.
    const bool noBody = test::ShowProp(message, kBodyW).empty() &&
                        test::ShowProp(message, kBodyHtml) == "(missing)";
    for (const auto& [name, tag] : kMapped) {
        if (tag == kMsgEditorFormat && noBody) continue;
        std::string value = test::ShowProp(message, tag);
        // Drops the CR of each CR LF, so "a\r\nb" becomes "a\nb" and bare-LF and CR LF bodies
        // compare equal.
        if (tag == kBodyW || tag == kBodyHtml)
            for (size_t at; (at = value.find("\r\n")) != std::string::npos;)
                value.erase(at, 1);
        out += std::string(name) + ": " + value + "\n";
    }
    out += "keywords:";
    // Keywords are compared as the named property's values, in stored order.
    for (const std::string& word : ReadTextList(
             message, NamedStringTag(message, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE)))
        out += " " + word;
    out += "\nrecipients:\n" +
           Rows(message, false, {kRecipientType, kDisplayName, kEmailAddressW, kAddrTypeW});
    ComPtr<IMAPITable> table;
    std::vector<LONG> numbers;
    if (SUCCEEDED(message->GetAttachmentTable(0, table.Out()))) {
        LPSPropTagArray tags = nullptr;
        // Attachment numbers are collected from the table first, and each attachment is then
        // opened by its number.
        host::NewTagArray({0x0E210003}, &tags);
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(HrQueryAllRows(table.Get(), tags, nullptr, nullptr, 0, &rows)) && rows)
            for (ULONG r = 0; r < rows->cRows; ++r)
                numbers.push_back(rows->aRow[r].lpProps[0].Value.l);
        if (rows) FreeProws(rows);
        MAPIFreeBuffer(tags);
    }
    for (LONG number : numbers) {
        ComPtr<IAttach> attach;
        if (FAILED(message->OpenAttach(static_cast<ULONG>(number), nullptr, 0, attach.Out())))
            continue;
        out += "attachment:";
        // Each attachment property is shown through ShowProp, so one missing on both sides matches
        // as "(missing)".
        for (ULONG tag : {kAttachMethod, kAttachLongFilenameW, kAttachMimeTagA, kAttachContentIdA,
                          kAttachContentLocationA, kAttachSize})
            out += " " + test::ShowProp(attach.Get(), tag);
        // The data is compared by a hash of its bytes, which keeps large contents out of the
        // description. A missing data property hashes the same as empty data.
        out += " data " +
               std::to_string(std::hash<std::string>{}(
                   ReadBinary(attach.Get(), kAttachDataBin).value_or(""))) +
               "\n";
        ComPtr<IMessage> embedded;
        // Embedded messages are described recursively between braces, down to four levels below
        // the top message.
        if (depth < 4 &&
            SUCCEEDED(attach->OpenProperty(kAttachDataObj, &IID_IMessage, 0, 0,
                                           reinterpret_cast<LPUNKNOWN*>(embedded.Out()))))
            out += "embedded {\n" + Describe(embedded.Get(), depth + 1) + "}\n";
    }
    return out;
}

// Every header field the reading maps, in one message.
const char* const kRichMessage = "From: =?utf-8?B?SsO8cmdlbg==?= <j@example.org>\r\n"
                                 "Sender: Assistant <as@example.org>\r\n"
                                 "To: \"Doe, John\" <jd@example.org>, b@example.org\r\n"
                                 "Cc: =?ISO-8859-1?Q?Z=F6e?= <z@example.org>\r\n"
                                 "Reply-To: Team <team@example.org>\r\n"
                                 "Subject: RE: =?utf-8?B?R3LDvMOfZQ==?=\r\n"
                                 "Date: Tue, 01 Dec 2026 11:00:00 +0100\r\n"
                                 "Message-ID: <m2@example.org>\r\n"
                                 "In-Reply-To: <m1@example.org>\r\n"
                                 "References: <m0@example.org> <m1@example.org>\r\n"
                                 "Organization: Example Ltd\r\n"
                                 "Keywords: Red, Blue\r\n"
                                 "Importance: high\r\n"
                                 "Priority: Urgent\r\n"
                                 "Sensitivity: Private\r\n"
                                 "Expiry-Date: Wed, 02 Dec 2026 11:00:00 +0100\r\n"
                                 "Reply-By: Thu, 03 Dec 2026 11:00:00 +0100\r\n"
                                 "Thread-Index: AQIDBA==\r\n"
                                 "Disposition-Notification-To: j@example.org\r\n"
                                 "MIME-Version: 1.0\r\n"
                                 "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n"
                                 "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                                 "<html><body><img src=\"cid:logo@x\"> Grüße</body></html>\r\n"
                                 "--r\r\nContent-Type: image/png\r\nContent-ID: "
                                 "<logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                                 "iVBORw0KGgo=\r\n--r--\r\n";

TEST(MapiToMimeRoundTrip, CorpusKeepsEveryMappedProperty)
{
    // Each source is read, written and read again, and the two readings' descriptions must match.
    // The comparison is between MAPI readings, so the written MIME layout may differ freely.
    size_t compared = 0, attachments = 0, embedded = 0;
    std::vector<test::CorpusMessage> sources = test::MakeMimeCorpus(80, 31);
    // One hand-made message with every mapped header is added after the 80 generated ones and is
    // read with CR LF line ends.
    sources.push_back({"every mapped field", kRichMessage, "\r\n"});
    for (const test::CorpusMessage& source : sources) {
        MimeToMapiOptions read;
        // Only the first reading gets the source's line-end option; the second reads the writer's
        // output with default options.
        read.eol = source.eol;
        ComPtr<IMessage> first, second;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, first.Out()), S_OK);
        ASSERT_EQ(MimeToMapi(first.Get(), source.bytes, read), S_OK) << source.source;
        std::string written, writtenAgain;
        ASSERT_EQ(MapiToMime(first.Get(), written), S_OK) << source.source;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, second.Out()), S_OK);
        ASSERT_EQ(MimeToMapi(second.Get(), written), S_OK) << source.source;
        const std::string before = Describe(first.Get());
        EXPECT_EQ(Describe(second.Get()), before) << source.source << "\n" << written;
        // The search needs the leading newline, and even the first attachment has one because the
        // recipient block always ends in a newline. Attachments of embedded messages are counted
        // too.
        for (size_t at = 0; (at = before.find("\nattachment:", at)) != std::string::npos; ++at)
            ++attachments;
        for (size_t at = 0; (at = before.find("embedded {", at)) != std::string::npos; ++at)
            ++embedded;
        ++compared;
    }
    // Eighty generated sources plus the hand-made one.
    EXPECT_EQ(compared, 81u);
    // The corpus must reach what the comparison is for.
    EXPECT_GT(attachments, 60u);
    EXPECT_GT(embedded, 5u);
    std::printf("round trip of %zu messages with %zu attachments, %zu embedded\n", compared,
                attachments, embedded);
}

}  // namespace
}  // namespace tsrx::mmconv
