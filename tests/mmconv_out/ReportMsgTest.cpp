// Delivery and read reports: written from the MAPI report classes, read
// back into them, and read by Python's email package without complaint.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OutMessage.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mapi/mmconv/ReportMsg.h"
#include "support/RunProgram.h"
#include "support/TestDirs.h"

namespace tsrx::mmconv {
namespace {

using host::ComPtr;
using test::OutMessage;
using test::ShowProp;

// Tags these tests set by number; they are not among the shared tag names.
constexpr ULONG kReceivedByEmailA = 0x0076001E;
constexpr ULONG kOriginalSubjectA = 0x0049001E;
constexpr ULONG kReportTime = 0x00320040;
// 2026-12-01 10:00:00 UTC.
constexpr uint64_t kTuesday = (1796119200ULL + 11644473600ULL) * 10000000ULL;

// The boundary seed is forced, overriding any the caller passed, so boundaries come from the same
// seed on every render.
std::string Render(OutMessage& message, MapiToMimeOptions options = {})
{
    options.boundarySeed = 5;
    std::string mime;
    EXPECT_EQ(MapiToMime(message.Get(), mime, options), S_OK);
    return mime;
}

// Parses MIME into a fresh memory message. Report handling is on unless the caller passes false.
ComPtr<IMessage> Read(const std::string& mime, bool reports = true)
{
    ComPtr<IMessage> message;
    EXPECT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    MimeToMapiOptions options;
    options.reportsEnabled = reports;
    EXPECT_EQ(MimeToMapi(message.Get(), mime, options), S_OK);
    return message;
}

// Matching ignores case and needs both the REPORT. prefix and a known suffix. IPNRN is read,
// IPNNRN and IPNNDR are not read, DR is delivered, NDR is not delivered, and a middle part such as
// Schedule.Meeting.Request is allowed. A suffix without the prefix, or the prefix without a
// suffix, gives None.
TEST(ReportKindTest, ClassesNameTheirKindWithoutRegardToCase)
{
    const struct {
        const char* cls;
        ReportKind kind;
    } cases[] = {
        {"REPORT.IPM.Note.IPNRN", ReportKind::Read},
        {"report.ipm.note.ipnnrn", ReportKind::NotRead},
        {"REPORT.IPM.Note.IPNNDR", ReportKind::NotRead},
        {"REPORT.IPM.Schedule.Meeting.Request.DR", ReportKind::Delivered},
        {"REPORT.IPM.Note.NDR", ReportKind::NotDelivered},
        {"IPM.Note.NDR", ReportKind::None},
        {"REPORT.IPM.Note", ReportKind::None},
        {"IPM.Note", ReportKind::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReportKindOf(c.cls), c.kind) << c.cls;
}

// No disposition properties are set, so the writer falls back to the mode and disposition checked
// below. The received-by address becomes Final-Recipient, In-Reply-To becomes Original-Message-Id,
// and the report time is worded in the text part.
TEST(ReportMsgTest, AReadReportWithoutDispositionGetsTheDefaults)
{
    OutMessage report;
    report.Text(kMessageClassA, "REPORT.IPM.Note.IPNRN")
        .Text(kOriginalSubjectA, "Plans")
        .Text(kInReplyToIdA, "<orig@example.org>")
        .Text(kReceivedByEmailA, "bob@example.org")
        .Time(kReportTime, kTuesday)
        .Recipient(1, "Ann", "ann@example.org");
    const std::string mime = Render(report);
    for (const char* expected :
         {"Content-Type: multipart/report;\r\n report-type=\"disposition-notification\";",
          "\r\nThis is a multi-part message in MIME format.\r\n", "  Subject: Plans\r\n",
          "was read on Tue, 01 Dec 2026 10:00:00 +0000.",
          "Content-Type: message/disposition-notification\r\nContent-Transfer-Encoding: 7bit\r\n"
          "\r\nFinal-Recipient: rfc822; bob@example.org\r\n"
          "Original-Message-Id: <orig@example.org>\r\n"
          "Disposition: manual-action/MDN-sent-automatically; displayed\r\n"})
        EXPECT_NE(mime.find(expected), std::string::npos) << expected << "\n" << mime;
    EXPECT_NE(mime.find("content-class: urn:content-classes:reportmessage\r\n"), std::string::npos);
}

TEST(ReportMsgTest, TheDispositionThatWasReadIsWrittenBack)
{
    // The Disposition field is folded across two lines, so the reader must unfold it before
    // splitting the mode from the disposition.
    const std::string mdn =
        "From: bob@example.org\r\nTo: ann@example.org\r\nSubject: Read: Plans\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/report; "
        "report-type=disposition-notification; boundary=\"r\"\r\n\r\n--r\r\n"
        "Content-Type: text/plain\r\n\r\nDeleted.\r\n--r\r\n"
        "Content-Type: message/disposition-notification\r\n\r\n"
        "Reporting-UA: mail.example.org; Mailer\r\nFinal-Recipient: rfc822; bob@example.org\r\n"
        "Original-Message-ID: <orig@example.org>\r\n"
        "Disposition: manual-action/MDN-sent-manually;\r\n deleted\r\n--r--\r\n";
    ComPtr<IMessage> read = Read(mdn);
    // A "deleted" disposition reads as the not-read class.
    EXPECT_EQ(ShowProp(read.Get(), kMessageClassA), "REPORT.IPM.Note.IPNNRN");
    EXPECT_EQ(ShowProp(read.Get(), kReportDispositionA), "deleted");
    EXPECT_EQ(ShowProp(read.Get(), kReportDispositionModeA), "manual-action/MDN-sent-manually");
    EXPECT_EQ(ShowProp(read.Get(), kInReplyToIdA), "<orig@example.org>");
    std::string again;
    // Written again with default options, the stored mode and disposition come back joined on one
    // line, the text part describes the deletion, and a further reading keeps the class.
    ASSERT_EQ(MapiToMime(read.Get(), again), S_OK);
    EXPECT_NE(again.find("Disposition: manual-action/MDN-sent-manually; deleted\r\n"),
              std::string::npos)
        << again;
    EXPECT_NE(again.find("was deleted without being read on "), std::string::npos) << again;
    EXPECT_EQ(ShowProp(Read(again).Get(), kMessageClassA), "REPORT.IPM.Note.IPNNRN");
}

TEST(ReportMsgTest, ADeliveryReportNamesEveryRecipientAndComesFromTheMailer)
{
    OutMessage original;
    original.Text(kSubjectW, "Plans").Text(kBodyW, "the plans");
    OutMessage report;
    report.Text(kMessageClassA, "REPORT.IPM.Note.NDR")
        .Text(kSubjectW, "Undeliverable: Plans")
        .Recipient(1, "Carl", "carl@example.org")
        .Recipient(1, "Local Dave", "/o=Org/cn=Dave", "EX")
        .Embedded("Plans", original);
    MapiToMimeOptions options;
    // serverName supplies both the Mailer-Daemon sender's domain and the Reporting-MTA name.
    options.serverName = "mx.example.org";
    const std::string mime = Render(report, options);
    for (const char* expected :
         {"From: Mailer-Daemon@mx.example.org\r\n", "report-type=\"delivery-status\"",
          "did not reach the following recipient(s):", "  Carl <carl@example.org>",
          "Content-Type: message/delivery-status\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
          "Reporting-MTA: dns; mx.example.org\r\n\r\n"
          "Final-Recipient: rfc822; carl@example.org\r\nAction: failed\r\nStatus: 5.0.0\r\n\r\n"
          "Final-Recipient: LOCAL;<>\r\n",
          "Content-Type: message/rfc822"})
        EXPECT_NE(mime.find(expected), std::string::npos) << expected << "\n" << mime;
    // Without serverName, "server" stands in as the MTA name.
    EXPECT_NE(Render(report).find("Reporting-MTA: dns; server\r\n"), std::string::npos);

    // Reading back restores the NDR class. The status fields become properties, so the embedded
    // original is the only attachment left.
    ComPtr<IMessage> read = Read(mime);
    EXPECT_EQ(ShowProp(read.Get(), kMessageClassA), "REPORT.IPM.Note.NDR");
    // The fields became properties; only the original message is attached.
    ComPtr<IMAPITable> attachments;
    ULONG count = 0;
    ASSERT_EQ(read->GetAttachmentTable(0, attachments.Out()), S_OK);
    ASSERT_EQ(attachments->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 1u);
}

// Builds a three-part multipart/report with boundary "r": a text part, a status part of the given
// type that opens with a Reporting-MTA group, and an attached original. groups must end with CR LF
// so that the closing boundary starts its own line.
std::string Dsn(const std::string& groups, const std::string& type = "delivery-status")
{
    return "From: MAILER-DAEMON@example.org\r\nTo: ann@example.org\r\nSubject: Report\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=" +
           type +
           "; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/plain\r\n\r\nNotice.\r\n--r\r\n"
           "Content-Type: message/" +
           type + "\r\n\r\nReporting-MTA: dns; mx.example.org\r\n\r\n" + groups +
           "--r\r\nContent-Type: message/rfc822\r\n\r\nSubject: Plans\r\n\r\nthe plans\r\n"
           "--r--\r\n";
}

TEST(ReportMsgTest, ReadsTheReportClassFromActionStatusAndDisposition)
{
    // For delivery reports, the recipients come from the Final-Recipient groups, and one failed
    // group among delivered ones makes the whole report NDR. A Status without an Action, even a
    // 4.x one, also gives NDR, and its folded Final-Recipient is unfolded. With reports off, or
    // for a disposition report, the only recipient is the To address. A "/error" modifier after
    // displayed still reads as read.
    const struct {
        const char* name;
        std::string mime;
        bool reports;
        std::string cls;
        std::string recipients;
    } cases[] = {
        {"delivered",
         Dsn("Final-Recipient: rfc822; carl@example.org\r\nAction: delivered\r\n"
             "Status: 2.0.0\r\n"),
         true, "REPORT.IPM.Note.DR", "carl@example.org"},
        {"one of two failed, the failure last",
         Dsn("Final-Recipient: rfc822; a@example.org\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n"
             "Final-Recipient: rfc822; b@example.org\r\nAction: delivered\r\nStatus: 2.0.0\r\n"),
         true, "REPORT.IPM.Note.NDR", "a@example.org;b@example.org"},
        {"status alone", Dsn("Final-Recipient: rfc822;\r\n c@example.org\r\nStatus: 4.4.7\r\n"),
         true, "REPORT.IPM.Note.NDR", "c@example.org"},
        {"reports switched off",
         Dsn("Final-Recipient: rfc822; carl@example.org\r\nAction: delivered\r\n"), false,
         "IPM.Note", "ann@example.org"},
        {"displayed",
         Dsn("Final-Recipient: rfc822; bob@example.org\r\n"
             "Disposition: automatic-action/MDN-sent-automatically; displayed\r\n",
             "disposition-notification"),
         true, "REPORT.IPM.Note.IPNRN", "ann@example.org"},
        {"displayed with a modifier",
         Dsn("Disposition: manual-action/MDN-sent-manually; displayed/error\r\n",
             "disposition-notification"),
         true, "REPORT.IPM.Note.IPNRN", "ann@example.org"},
    };
    for (const auto& c : cases) {
        ComPtr<IMessage> message = Read(c.mime, c.reports);
        EXPECT_EQ(ShowProp(message.Get(), kMessageClassA), c.cls) << c.name;
        std::string addresses;
        ComPtr<IMAPITable> table;
        // MAPI_UNICODE asks for Unicode string columns, which is why the address is read through
        // lpszW.
        ASSERT_EQ(message->GetRecipientTable(MAPI_UNICODE, table.Out()), S_OK);
        LPSRowSet rows = nullptr;
        // A hundred rows is more than any case here holds; each has at most two recipients.
        ASSERT_EQ(table->QueryRows(100, 0, &rows), S_OK);
        for (ULONG i = 0; i < rows->cRows; ++i)
            if (const SPropValue* v =
                    PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, kEmailAddressW))
                addresses += (addresses.empty() ? "" : ";") + host::Utf16ToUtf8(v->Value.lpszW);
        FreeProws(rows);
        EXPECT_EQ(addresses, c.recipients) << c.name;
    }
}

// For each file, prints the top type, its report-type and part count, the types of the first two
// parts, every header block of the status part, and the class names of any parser defects. The
// expected output contains no DEFECT lines, so any defect fails the test.
const char* const kPythonReport = R"PY(
import sys
from email import policy
from email.parser import BytesParser
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        msg = BytesParser(policy=policy.default).parse(f)
    defects = [type(d).__name__ for part in msg.walk() for d in part.defects]
    parts = msg.get_payload()
    print('=== %s %s %s' % (msg.get_content_type(), msg.get_param('report-type'), len(parts)))
    print('text ' + parts[0].get_content_type())
    status = parts[1]
    print('fields ' + status.get_content_type())
    for block in status.get_payload():
        print('block ' + ' | '.join('%s=%s' % (k, v) for k, v in block.items()))
    for d in defects:
        print('DEFECT ' + d)
)PY";

TEST(ReportMsgTest, PythonEmailReadsTheReportsWeWrite)
{
    // The test is skipped, not failed, where this interpreter or its email package is missing.
    if (std::system("/usr/bin/python3 -c 'import email.policy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "/usr/bin/python3 with the email package is not installed";
    OutMessage ndr;
    // No serverName is given, so the expected DSN reports the MTA as "server". The MDN has no
    // Reporting-MTA block, so its one block holds Final-Recipient and the default Disposition.
    ndr.Text(kMessageClassA, "REPORT.IPM.Note.NDR")
        .Recipient(1, "Carl", "carl@example.org")
        .Recipient(1, "Local Dave", "/o=Org/cn=Dave", "EX");
    OutMessage mdn;
    mdn.Text(kMessageClassA, "REPORT.IPM.Note.IPNRN").Text(kReceivedByEmailA, "bob@example.org");
    test::ScopedTempDir dir;
    std::ofstream(dir.File("read.py")) << kPythonReport;
    // Binary mode writes the CR LF line ends unchanged.
    std::ofstream(dir.File("ndr.eml"), std::ios::binary) << Render(ndr);
    std::ofstream(dir.File("mdn.eml"), std::ios::binary) << Render(mdn);
    std::string output;
    const std::string command = "/usr/bin/python3 " + test::ShellQuote(dir.File("read.py")) + " " +
                                test::ShellQuote(dir.File("ndr.eml")) + " " +
                                test::ShellQuote(dir.File("mdn.eml")) + " 2>&1";
    // If popen fails, output stays empty and the comparison below fails.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    EXPECT_EQ(output,
              "=== multipart/report delivery-status 2\n"
              "text text/plain\n"
              "fields message/delivery-status\n"
              "block Reporting-MTA=dns; server\n"
              "block Final-Recipient=rfc822; carl@example.org | Action=failed | Status=5.0.0\n"
              "block Final-Recipient=LOCAL;<> | Action=failed | Status=5.0.0\n"
              "=== multipart/report disposition-notification 2\n"
              "text text/plain\n"
              "fields message/disposition-notification\n"
              "block Final-Recipient=rfc822; bob@example.org | "
              "Disposition=manual-action/MDN-sent-automatically; displayed\n");
}

}  // namespace
}  // namespace tsrx::mmconv
