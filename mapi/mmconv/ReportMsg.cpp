/*
 * Converts MAPI report messages to and from MIME reports. On reading, ReportKindOf maps a message
 * class to a kind, and ReadReportPart finds the machine-readable child of a multipart/report,
 * splits it into fields, runs them through the delivery-status or disposition header rules into
 * props and recipients, then sets the message class from what those rules left. On writing,
 * CReportMsg replaces the sender and the content: SaveContent emits a multipart/report holding the
 * plain text from HumanText, the fields from MachineText and then the attachments. For delivery
 * kinds, both text builders read the recipient table through ReportRecipients. m_kind is fixed at
 * construction and picks the sender, the wording and the fields throughout.
 */
#include "mapi/mmconv/ReportMsg.h"

#include "mapi/Log.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MimeWriter.h"
#include "mapi/mmconv/TextCase.h"

namespace tsrx::mmconv {

namespace {

// Each tag is a property id in the high word and a type in the low word: 0x001F is a Unicode
// string and 0x0040 a time value.
constexpr ULONG kSubject = 0x0037001F;
constexpr ULONG kReportTime = 0x00320040;
constexpr ULONG kOriginalSubject = 0x0049001F;
constexpr ULONG kOriginalSubmitTime = 0x004E0040;
constexpr ULONG kOriginalDisplayTo = 0x0074001F;
constexpr ULONG kOriginalDisplayCc = 0x0073001F;
constexpr ULONG kReceivedByEmail = 0x0076001F;
constexpr ULONG kSmtpAddress = 0x39FE001F;
constexpr ULONG kRecipAddrType = 0x3002001F;
constexpr ULONG kRecipEmail = 0x3003001F;
constexpr ULONG kRecipName = 0x3001001F;

// Used when no mode is stored, so a read receipt with nothing stored writes
// "manual-action/MDN-sent-automatically; displayed".
constexpr const char* kDefaultMode = "manual-action/MDN-sent-automatically";

bool EndsWithNoCase(std::string_view text, std::string_view suffix)
{
    // The size check comes first so the substr offset cannot wrap around. The dot in each suffix
    // keeps the kinds apart: "REPORT.IPM.Note.NDR" does not end with ".DR", because the character
    // before "DR" is 'N'.
    return text.size() >= suffix.size() &&
           EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string TrimmedOf(std::string_view text)
{
    // Trims spaces, tabs, CR and LF at both ends. An empty or all-whitespace input gives an empty
    // string, for example "  displayed \r" becomes "displayed".
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The fields of a report part: continuation lines joined, blank lines
// (between the per-message and per-recipient groups) skipped.
std::vector<MimeParam> ReportFields(std::string_view text)
{
    std::vector<MimeParam> fields;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // For a last line without a newline, end is text.size(), so at moves one past the size and
        // the loop ends.
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // A continuation line is joined to the previous field's value with one space. A
        // continuation before any field falls through to the colon test as an ordinary line.
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().value += " " + TrimmedOf(line);
            continue;
        }
        const size_t colon = line.find(':');
        // Lines with no colon, or with a colon in the first column, are dropped.
        if (colon == std::string_view::npos || colon == 0) continue;
        // The name is kept as written and only the value is trimmed: "Action:  failed" gives the
        // name "Action" and the value "failed".
        fields.push_back({std::string(line.substr(0, colon)), TrimmedOf(line.substr(colon + 1))});
    }
    return fields;
}

}  // namespace

ReportKind ReportKindOf(std::string_view messageClass)
{
    // Any class that does not start with "REPORT.", and any REPORT class with another suffix,
    // gives None.
    if (!StartsWithNoCase(messageClass, "REPORT.")) return ReportKind::None;
    if (EndsWithNoCase(messageClass, ".IPNRN")) return ReportKind::Read;
    if (EndsWithNoCase(messageClass, ".IPNNRN") || EndsWithNoCase(messageClass, ".IPNNDR"))
        return ReportKind::NotRead;
    if (EndsWithNoCase(messageClass, ".NDR")) return ReportKind::NotDelivered;
    if (EndsWithNoCase(messageClass, ".DR")) return ReportKind::Delivered;
    return ReportKind::None;
}

bool IsReportFieldsPart(const MimePartInfo& part)
{
    return part.Is("message", "delivery-status") || part.Is("message", "disposition-notification");
}

HRESULT ReadReportPart(const CMIMEUnit& unit, const MimePartInfo& report, PropCollection& props,
                       std::vector<RecipientRow>& recipients)
{
    const MimePartInfo* fieldsPart = nullptr;
    // Only the first child that carries fields is read; later ones are ignored.
    for (const MimePartInfo* child = report.firstChild.get(); child; child = child->next.get())
        if (IsReportFieldsPart(*child)) {
            fieldsPart = child;
            break;
        }
    // No fields part: props and recipients are left untouched and the caller gets S_FALSE, not an
    // error.
    if (!fieldsPart) return S_FALSE;
    std::string text;
    HRESULT hr = unit.DecodeTextData(*fieldsPart, text);
    if (TSRX_FAILED(hr)) return hr;
    const bool delivery = fieldsPart->Is("message", "delivery-status");
    const HeaderRuleTable& table =
        delivery ? DeliveryStatusHeaderRules() : DispositionHeaderRules();
    HeaderContext context{props, recipients, nullptr};
    // One recipient that was not reached makes the whole report a
    // non-delivery report, whatever order the groups come in.
    bool failed = false, classified = false;
    for (const MimeParam& field : ReportFields(text)) {
        // Only fields that a rule accepted count toward the class, and only in a delivery-status
        // report.
        if (!ApplyHeaderRules(table, context, field.name, field.value) || !delivery) continue;
        if (!EqualsNoCase(field.name, "Action") && !EqualsNoCase(field.name, "Status")) continue;
        // After an Action or Status rule runs, the class it left is read back. Once any recipient
        // has produced NDR, failed stays true. For example, "Action: failed" followed by "Action:
        // delivered" still ends as NDR.
        const SPropValue* cls = props.Find(kMessageClassA);
        classified = true;
        failed = failed || (cls && EqualsNoCase(cls->Value.lpszA, "REPORT.IPM.Note.NDR"));
    }
    // The class is set only when some Action or Status applied. Without one, whatever the rules
    // set stands.
    if (delivery) {
        if (classified)
            props.String8(kMessageClassA, failed ? "REPORT.IPM.Note.NDR" : "REPORT.IPM.Note.DR");
        return S_OK;
    }
    // "displayed" perhaps with a modifier ("displayed/error").
    std::string disposition;
    if (const SPropValue* value = props.Find(kReportDispositionA))
        disposition = value->Value.lpszA ? value->Value.lpszA : "";
    // find returns npos when there is no '/', and substr then keeps the whole string.
    disposition = disposition.substr(0, disposition.find('/'));
    // Any other disposition, including a missing or empty one, makes the message a not-read
    // report.
    props.String8(kMessageClassA, EqualsNoCase(TrimmedOf(disposition), "displayed")
                                      ? "REPORT.IPM.Note.IPNRN"
                                      : "REPORT.IPM.Note.IPNNRN");
    return S_OK;
}

std::vector<CReportMsg::Recipient> CReportMsg::ReportRecipients()
{
    // Returns what was gathered so far when the table cannot be opened or a batch fails.
    std::vector<Recipient> out;
    host::ComPtr<IMAPITable> table;
    if (TSRX_FAILED(m_message->GetRecipientTable(MAPI_UNICODE, table.Out()))) return out;
    for (;;) {
        LPSRowSet rows = nullptr;
        // Reads batches of up to 100 rows until a batch comes back empty.
        if (TSRX_FAILED(table->QueryRows(100, 0, &rows)) || !rows) break;
        // Taken before FreeProws, because rows must not be touched once freed.
        const bool done = rows->cRows == 0;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SRow& row = rows->aRow[i];
            auto text = [&](ULONG tag) {
                const SPropValue* value = PpropFindProp(row.lpProps, row.cValues, tag);
                return value && value->Value.lpszW ? host::Utf16ToUtf8(value->Value.lpszW)
                                                   : std::string();
            };
            Recipient recipient{text(kRecipName), text(kSmtpAddress)};
            const std::string type = text(kRecipAddrType);
            // Falls back to the e-mail address only when the address type is empty or SMTP and the
            // address contains '@'. Other address types leave the address empty.
            if (recipient.address.empty() && (type.empty() || EqualsNoCase(type, "SMTP")) &&
                text(kRecipEmail).find('@') != std::string::npos)
                recipient.address = text(kRecipEmail);
            // A recipient with no display name is listed by its address.
            if (recipient.name.empty()) recipient.name = recipient.address;
            out.push_back(std::move(recipient));
        }
        FreeProws(rows);
        if (done) break;
    }
    return out;
}

std::string CReportMsg::FromAddress()
{
    // Read and not-read receipts keep the sender of the base message.
    if (m_kind != ReportKind::Delivered && m_kind != ReportKind::NotDelivered)
        return CMMMessage::FromAddress();
    // A delivery report comes from the mail system of the server.
    std::string domain = m_options.serverName;
    if (domain.empty()) {
        // Without a server name, the domain is the text after '@' in the received-by address, or
        // "localhost" when there is no '@'.
        const std::string to = ReadText(m_message, kReceivedByEmail).value_or("");
        const size_t at = to.find('@');
        domain = at == std::string::npos ? "localhost" : to.substr(at + 1);
    }
    char text[512];
    // snprintf cuts the address at 511 characters.
    std::snprintf(text, sizeof text, "%s%s", "Mailer-Daemon@", domain.c_str());
    return text;
}

std::string CReportMsg::HumanText()
{
    // Prefers the original message's value and falls back to the report's own when the first is
    // missing or empty.
    auto first = [&](ULONG a, ULONG b) {
        auto value = ReadText(m_message, a);
        return value && !value->empty() ? *value : ReadText(m_message, b).value_or("");
    };
    // Takes the time from the first tag, else from the second. When neither is present the result
    // is empty.
    auto when = [&](ULONG a, ULONG b) {
        auto time = ReadTime(m_message, a);
        if (!time) time = ReadTime(m_message, b);
        return time ? FormatMimeDate(*time, m_options.zoneBiasMinutes) : std::string();
    };
    std::string out = "Your message\r\n\r\n";
    const std::pair<const char*, std::string> lines[] = {
        {"  To: ", first(kOriginalDisplayTo, kDisplayToW)},
        {"  Cc: ", first(kOriginalDisplayCc, kDisplayCcW)},
        {"  Subject: ", first(kOriginalSubject, kSubject)},
        {"  Sent: ", when(kOriginalSubmitTime, kClientSubmitTime)},
    };
    // Lines whose value is empty are left out.
    for (const auto& [label, value] : lines)
        if (!value.empty()) out += label + value + "\r\n";
    out += "\r\n";
    // The report time falls back to the submit time. With neither, the " on" clause is dropped for
    // delivery kinds, while the receipt sentences end in " on .".
    const std::string reported = when(kReportTime, kClientSubmitTime);
    switch (m_kind) {
    case ReportKind::Read: out += "was read on " + reported + ".\r\n"; break;
    case ReportKind::NotRead:
        out += "was deleted without being read on " + reported + ".\r\n";
        break;
    case ReportKind::Delivered:
    case ReportKind::NotDelivered:
        out += m_kind == ReportKind::Delivered ? "was delivered to the following recipient(s):\r\n"
                                               : "did not reach the following recipient(s):\r\n";
        // The address is shown in angle brackets only when it differs from the name.
        for (const Recipient& recipient : ReportRecipients())
            out += "\r\n  " + recipient.name +
                   (recipient.address.empty() || recipient.address == recipient.name
                        ? std::string()
                        : " <" + recipient.address + ">") +
                   (reported.empty() ? std::string() : " on " + reported) + "\r\n";
        break;
    // A kind of None writes only the opening block.
    case ReportKind::None: break;
    }
    return out;
}

std::string CReportMsg::MachineText()
{
    std::string out;
    if (m_kind == ReportKind::Delivered || m_kind == ReportKind::NotDelivered) {
        // Without a configured server name, the literal "server" is reported.
        const std::string server = m_options.serverName.empty() ? "server" : m_options.serverName;
        out += "Reporting-MTA: dns; " + HeaderSafe(server) + "\r\n";
        const bool delivered = m_kind == ReportKind::Delivered;
        for (const Recipient& recipient : ReportRecipients()) {
            out += "\r\n";
            // A recipient with no SMTP address gets the "LOCAL;<>" form.
            out += recipient.address.empty()
                       ? std::string("Final-Recipient: LOCAL;<>\r\n")
                       : "Final-Recipient: rfc822; " + HeaderSafe(recipient.address) + "\r\n";
            // RFC 3464 requires both per recipient; they also carry the
            // report's kind back to a reader.
            out += delivered ? "Action: delivered\r\nStatus: 2.0.0\r\n"
                             : "Action: failed\r\nStatus: 5.0.0\r\n";
        }
        return out;
    }
    // Disposition notifications name the receiving address as the final recipient, but only when
    // one is stored.
    if (const auto by = ReadText(m_message, kReceivedByEmail); by && !by->empty()) {
        char line[1024];
        std::snprintf(line, sizeof line, "%s: rfc822; %s\r\n", "Final-Recipient",
                      HeaderSafe(*by).c_str());
        out += line;
    }
    if (const auto original = ReadText(m_message, kInReplyToIdA); original && !original->empty())
        out += "Original-Message-Id: " + HeaderSafe(*original) + "\r\n";
    // The stored mode is the part before the semicolon (as a report is
    // read); the semicolon is put back between the two.
    std::string mode = TrimmedOf(ReadText(m_message, kReportDispositionModeA).value_or(""));
    std::string disposition = TrimmedOf(ReadText(m_message, kReportDispositionA).value_or(""));
    if (mode.empty()) mode = kDefaultMode;
    // The default disposition follows the kind: "displayed" for Read, and "deleted" for NotRead or
    // None.
    if (disposition.empty()) disposition = m_kind == ReportKind::Read ? "displayed" : "deleted";
    out += "Disposition: " + HeaderSafe(mode) + "; " + HeaderSafe(disposition) + "\r\n";
    return out;
}

HRESULT CReportMsg::SaveContent(std::string& out)
{
    const bool delivery = m_kind == ReportKind::Delivered || m_kind == ReportKind::NotDelivered;
    const std::string boundary = NewBoundary();
    // The report-type parameter matches the subtype of the second part, so a reader finds the
    // fields part.
    out += std::string("Content-Type: multipart/report;\r\n report-type=\"") +
           (delivery ? "delivery-status" : "disposition-notification") + "\";\r\n boundary=\"" +
           boundary + "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n";
    // The parts go in order: the readable text, the fields, then the attachments, which is the
    // order a multipart/report expects.
    NextPart(boundary, out);
    SaveTextPart("plain", HumanText(), out);
    NextPart(boundary, out);
    out += std::string("Content-Type: message/") +
           (delivery ? "delivery-status" : "disposition-notification") +
           "\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
    out += MachineText();
    // The original message or its header, when the report holds it.
    HRESULT hr = SaveAttaches(boundary, out);
    if (TSRX_FAILED(hr)) return hr;
    char close[160];
    // The closing delimiter ends the multipart after the last attachment.
    std::snprintf(close, sizeof close, "--%s--\r\n\r\n", boundary.c_str());
    out += std::string("\r\n") + close;
    return S_OK;
}

}  // namespace tsrx::mmconv
