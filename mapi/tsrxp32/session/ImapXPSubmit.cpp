// Message submission: the envelope and the message text go to the server in
// one XSUBMIT exchange, and the recipients are marked afterwards.
#include <cstring>
#include <string>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/host/TableData.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/FileTime.h"

namespace tsrx {

namespace {

// Size of each read from the rendered stream. Each chunk is dot-stuffed into one string and goes
// out in a single SendAll call, so one call sends at most twice this many bytes.
constexpr ULONG kTextChunk = 65536;

// Frees the recipient rows when the owner leaves scope, so every early return in Submit and
// MarkRecipients releases them.
struct RowsOwner {
    LPSRowSet rows = nullptr;
    ~RowsOwner() { FreeProws(rows); }
};

// The recipients still to be handled, in table order: SMTP ones that no
// transport has taken responsibility for yet.
HRESULT ReadPendingRecipients(IMessage* message, LPSRowSet* rows)
{
    host::ComPtr<IMAPITable> table;
    HRESULT hr = message->GetRecipientTable(0, table.Out());
    if (TSRX_FAILED(hr)) return hr;
    // The extra columns let MarkRecipients change responsibility, times and report text in place
    // on the queried rows. ColumnOf fails the call if any of them is absent.
    SizedSPropTagArray<8> columns{8,
                                  {PR_ROWID, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_RECIPIENT_TYPE,
                                   PR_RESPONSIBILITY, PR_DELIVER_TIME, PR_REPORT_TIME,
                                   PR_REPORT_TEXT}};
    hr = HrAddColumns(table.Get(), columns.get(), MAPIAllocateBuffer, MAPIFreeBuffer);
    if (TSRX_FAILED(hr)) return hr;
    SPropValue smtp{};
    smtp.ulPropTag = PR_ADDRTYPE;
    smtp.Value.lpszA = const_cast<char*>("SMTP");
    SPropValue unhandled{};
    unhandled.ulPropTag = PR_RESPONSIBILITY;
    unhandled.Value.b = FALSE;
    // Both tests must hold: the address type is SMTP and responsibility is FALSE. Once
    // MarkRecipients sets responsibility to TRUE, those recipients drop out of any later read.
    SRestriction both[2]{};
    both[0].rt = RES_PROPERTY;
    both[0].res.resProperty = {RELOP_EQ, PR_ADDRTYPE, &smtp};
    both[1].rt = RES_PROPERTY;
    both[1].res.resProperty = {RELOP_EQ, PR_RESPONSIBILITY, &unhandled};
    SRestriction restriction{};
    restriction.rt = RES_AND;
    restriction.res.resAnd = {2, both};
    return HrQueryAllRows(table.Get(), nullptr, &restriction, nullptr, 0, rows);
}

// A row's address, or null when it has none to send to.
const char* AddressOf(const SRow& row)
{
    const SPropValue* address = PpropFindProp(row.lpProps, row.cValues, PR_EMAIL_ADDRESS);
    // An empty address counts as none, so such a recipient is neither sent to nor marked.
    if (!address || !address->Value.lpszA || !*address->Value.lpszA) return nullptr;
    return address->Value.lpszA;
}

// The column of the row that holds the property, whatever its current type
// (a missing value shows as PT_ERROR).
SPropValue* ColumnOf(SRow& row, ULONG tag)
{
    // Only the property id is compared, so a column whose value is missing still matches under its
    // error-typed tag. The caller then writes back the full typed tag.
    for (ULONG i = 0; i < row.cValues; ++i)
        if (PROP_ID(row.lpProps[i].ulPropTag) == PROP_ID(tag)) return &row.lpProps[i];
    return nullptr;
}

// Copies text into memory of the row's chain.
HRESULT CopyIntoRow(const SRow& row, const char* text, LPSTR* out)
{
    size_t length = std::strlen(text) + 1;
    char* copy = nullptr;
    // The copy is tied to the row's property array, so it stays valid until the row set is freed,
    // which happens after ModifyRecipients has used it.
    HRESULT hr = host::MapiAlloc(length, row.lpProps, &copy);
    if (TSRX_FAILED(hr)) return hr;
    std::memcpy(copy, text, length);
    *out = copy;
    return S_OK;
}

// Sends the stream's text with every line that begins with a full stop
// given one more; atLineStart carries across chunks.
HRESULT SendStuffed(CTCPSSLSocket& socket, const char* data, size_t size, bool& atLineStart,
                    std::string& out)
{
    out.clear();
    // Example with atLineStart true and data "a\n.b\n": "a\n" is copied and atLineStart stays
    // true, then the next byte is '.', so ".." and "b\n" follow. A chunk that ends mid-line leaves
    // atLineStart false, so the next chunk's first byte is not stuffed.
    for (size_t i = 0; i < size;) {
        if (atLineStart && data[i] == '.') out += '.';
        const void* lf = std::memchr(data + i, '\n', size - i);
        size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) + 1 : size;
        out.append(data + i, end - i);
        atLineStart = lf != nullptr;
        i = end;
    }
    // The buffer passed in as out is reused from call to call, so its capacity is kept.
    return socket.SendAll(out.data(), static_cast<LONG>(out.size()));
}

}  // namespace

HRESULT CImapXP::Submit(IMessage* message, IMAPISupport* support,
                        std::function<HRESULT(IMessage*, IStream*)> render)
{
    if (!message || !support || !render)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "Submit needs a message, a support object and a "
                                                   "renderer");
    SizedSPropTagArray<3> tags{
        3, {PR_ORIGINATOR_DELIVERY_REPORT_REQUESTED, PR_SENDER_EMAIL_ADDRESS, PR_HASATTACH}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // The buffer is handed to its owner before hr is checked, so it is freed on every path. The
    // found lambda demands the exact tag, so a property the message lacks, returned under another
    // tag, counts as absent.
    HRESULT hr = message->GetProps(tags.get(), 0, &count, &values);
    host::MapiPtr<SPropValue> ownedValues(values);
    if (TSRX_FAILED(hr)) return hr;
    auto found = [&](ULONG index, ULONG tag) {
        return values && index < count && values[index].ulPropTag == tag;
    };
    bool deliveryReport =
        found(0, PR_ORIGINATOR_DELIVERY_REPORT_REQUESTED) && values[0].Value.b != FALSE;
    // A message with attachments is rendered to a temporary file, any other message to memory.
    bool large = found(2, PR_HASATTACH) && values[2].Value.b != FALSE;
    std::string sender;
    if (found(1, PR_SENDER_EMAIL_ADDRESS) && values[1].Value.lpszA)
        sender = ToUtf8(values[1].Value.lpszA);
    if (sender.empty()) {
        return TSRX_SESSION_FAIL(MAPI_E_UNCONFIGURED, "The message has no sender address");
    }

    RowsOwner recipients;
    if (TSRX_FAILED(hr = ReadPendingRecipients(message, &recipients.rows))) return hr;
    std::vector<std::string> addresses;
    // Recipients with no address are skipped. If none remain, MAPI_E_NOT_ME leaves the message for
    // another transport.
    for (ULONG i = 0; i < recipients.rows->cRows; ++i)
        if (const char* address = AddressOf(recipients.rows->aRow[i]))
            addresses.push_back(ToUtf8(address));
    if (addresses.empty()) {
        // Another transport may take the message.
        return TSRX_SESSION_FAIL(MAPI_E_NOT_ME,
                                 "The message has no SMTP recipient left to send to");
    }

    host::ComPtr<IStream> stream;
    hr = large ? host::CreateTempFileStream(stream.Out())
               : host::CreateMemoryStream({}, nullptr, stream.Out());
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = render(message, stream.Get()))) return hr;
    ULARGE_INTEGER end{};
    LARGE_INTEGER zero{};
    // The seek to the end gives the rendered size sent as SIZE, which is counted before
    // dot-stuffing. The second seek rewinds the stream so reading starts at the first byte.
    if (TSRX_FAILED(hr = stream->Seek(zero, STREAM_SEEK_END, &end)) ||
        TSRX_FAILED(hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr)))
        return hr;

    // Connection settings live in the service's section when the provider
    // belongs to one, else in the provider's own.
    host::ComPtr<IProfSect> section;
    // A null uid opens the provider's own section, which stays in use unless a service section
    // opens below.
    if (TSRX_FAILED(hr = support->OpenProfileSection(nullptr, MAPI_MODIFY, section.Out())))
        return hr;
    LPSPropValue service = nullptr;
    // Only a service uid of exactly the size of a MAPIUID is used. If opening that section fails,
    // the provider's section is kept.
    if (SUCCEEDED(HrGetOneProp(section.Get(), PR_SERVICE_UID, &service)) && service &&
        service->Value.bin.cb == sizeof(MAPIUID)) {
        MAPIUID uid{};
        std::memcpy(uid.ab, service->Value.bin.lpb, sizeof uid.ab);
        host::ComPtr<IProfSect> serviceSection;
        if (SUCCEEDED(support->OpenProfileSection(&uid, MAPI_MODIFY, serviceSection.Out())))
            section = std::move(serviceSection);
    }
    MAPIFreeBuffer(service);
    if (TSRX_FAILED(hr = Connect(section.Get(), IMAP_CONNECT_EVEN_OFFLINE))) return hr;

    CImapGuard guard(*this);
    // Leaving in the middle of the exchange would leave the server waiting
    // for the rest of it: the connection is dropped instead.
    bool commandOpen = false;
    // The connection is dropped only once the command has gone out. Before that, the server is
    // waiting for nothing.
    auto abandon = [&](HRESULT result) {
        if (commandOpen) {
            socket_.Close();
            commandInProgress_ = 0;
        }
        return result;
    };
    // The server's answer where a continuation is expected.
    auto refused = [&](HRESULT read, ULONG final) -> HRESULT {
        if (TSRX_FAILED(read)) return read;
        commandOpen = false;  // the tagged answer ended the command
        tsrx::SetErrorText(ErrorText());
        return final == IMAP_NO ? MAPI_E_NOT_ME : MAPI_E_EXTENDED_ERROR;
    };
    auto sendRaw = [&](const std::string& bytes) {
        HRESULT sent = socket_.SendAll(bytes.data(), static_cast<LONG>(bytes.size()));
        return TSRX_FAILED(sent) ? SetError(sent, 0) : S_OK;
    };
    // Before the text was accepted, a server failure is final for these
    // recipients: they get a report with the server's reason.
    auto failed = [&](HRESULT result) {
        // Only MAPI_E_EXTENDED_ERROR leads to marking the recipients as failed. Socket errors and
        // NO return without touching them.
        result = abandon(result);
        if (result == MAPI_E_EXTENDED_ERROR) {
            std::string reason = ErrorText();
            HRESULT marked = MarkRecipients(message, support, reason.c_str());
            if (TSRX_FAILED(marked))
                TSRX_LOG(LOG_PROTOCOL, "recipients of a refused message not marked: %#x",
                         static_cast<unsigned>(marked));
            // The reason is read before marking and recorded again afterwards, so it is the text
            // that remains even if marking recorded text of its own.
            RecordErrorText(reason);
        }
        return result;
    };

    ULONG final = IMAP_UNKNOWN;
    hr =
        SendCommand("XSUBMIT (NOTIFY (FAILURE DELAY%s) SIZE %llu MAILFROM {%u}",
                    deliveryReport ? " SUCCESS" : "", static_cast<unsigned long long>(end.QuadPart),
                    static_cast<unsigned>(sender.size()));
    if (TSRX_FAILED(hr)) return failed(hr);
    // Set only after the command line went out, so a failed SendCommand does not close the socket.
    commandOpen = true;
    if ((hr = ReadReply(&final, 0, nullptr)) != 1) return failed(refused(hr, final));
    // Each send joins the previous literal's content to the next literal's announcement. Every
    // literal's bytes therefore follow the continuation that the server gave for it.
    std::string bytes = sender + ")(";
    for (size_t i = 0; i < addresses.size(); ++i) {
        char literal[32];
        std::snprintf(literal, sizeof literal, i == 0 ? "{%u}\r\n" : " {%u}\r\n",
                      static_cast<unsigned>(addresses[i].size()));
        if (TSRX_FAILED(hr = sendRaw(bytes + literal))) return failed(hr);
        if ((hr = ReadReply(&final, 0, nullptr)) != 1) return failed(refused(hr, final));
        bytes = addresses[i];
    }
    // The last address closes the list. The server's continuation here invites the message text.
    if (TSRX_FAILED(hr = sendRaw(bytes + ")\r\n"))) return failed(hr);
    if ((hr = ReadReply(&final, 0, nullptr)) != 1) return failed(refused(hr, final));

    std::vector<char> chunk(kTextChunk);
    std::string stuffed;
    bool atLineStart = true;
    for (;;) {
        ULONG got = 0;
        // Once the text is under way, failures go through abandon, not failed, so the recipients
        // are left unmarked.
        if (TSRX_FAILED(hr = stream->Read(chunk.data(), kTextChunk, &got))) return abandon(hr);
        if (got == 0) break;
        if (TSRX_FAILED(hr = SendStuffed(socket_, chunk.data(), got, atLineStart, stuffed)))
            return abandon(SetError(hr, 0));
    }
    // The leading CR LF makes the full stop begin a line even when the text ended mid-line. The
    // dot line ends the text.
    if (TSRX_FAILED(hr = sendRaw("\r\n.\r\n"))) return abandon(hr);
    hr = ReadReply(&final, 0, nullptr);
    if (TSRX_FAILED(hr)) return abandon(hr);
    if (hr == 1) {
        RecordErrorText("The server asked for more after the end of the message");
        return abandon(MAPI_E_EXTENDED_ERROR);
    }
    // Success records the delivery time on every recipient that was sent to.
    if (final == IMAP_OK) return MarkRecipients(message, support, nullptr);
    std::string reason = ErrorText();
    // A NO after the text marks the recipients with the server's reason. Other tagged answers only
    // return the error and leave the connection open.
    if (final == IMAP_NO && TSRX_FAILED(hr = MarkRecipients(message, support, reason.c_str())))
        return hr;
    return TSRX_SESSION_FAIL(MAPI_E_EXTENDED_ERROR, reason);
}

HRESULT CImapXP::MarkRecipients(IMessage* message, IMAPISupport* support, const char* errorText)
{
    // The support object is needed only for StatusRecips, which is called only when there is error
    // text.
    if (!message || (errorText && !support))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "MarkRecipients needs a message and, with an "
                                                   "error text, a support object");
    RowsOwner recipients;
    // The recipients are read again with the same restriction, so recipients that are already
    // marked are never marked twice.
    HRESULT hr = ReadPendingRecipients(message, &recipients.rows);
    if (TSRX_FAILED(hr)) return hr;
    const FILETIME now = platform::GetSystemTimeAsFileTime();
    // Only recipients that were sent to are marked: one without an address
    // was never handed to the server.
    std::vector<char> buffer(CbNewADRLIST(std::max<ULONG>(recipients.rows->cRows, 1)));
    auto* list = reinterpret_cast<ADRLIST*>(buffer.data());
    list->cEntries = 0;
    for (ULONG i = 0; i < recipients.rows->cRows; ++i) {
        SRow& row = recipients.rows->aRow[i];
        if (!AddressOf(row)) continue;
        SPropValue* responsibility = ColumnOf(row, PR_RESPONSIBILITY);
        SPropValue* deliverTime = ColumnOf(row, PR_DELIVER_TIME);
        SPropValue* reportTime = ColumnOf(row, PR_REPORT_TIME);
        SPropValue* reportText = ColumnOf(row, PR_REPORT_TEXT);
        if (!responsibility || !deliverTime || !reportTime || !reportText)
            return TSRX_FAIL(MAPI_E_CALL_FAILED, "the recipient table lacks the added columns");
        // Each tag is rewritten because a missing value comes back error-typed, and
        // ModifyRecipients needs the typed tag.
        responsibility->ulPropTag = PR_RESPONSIBILITY;
        responsibility->Value.b = TRUE;
        if (!errorText) {
            deliverTime->ulPropTag = PR_DELIVER_TIME;
            deliverTime->Value.ft = now;
        } else {
            reportTime->ulPropTag = PR_REPORT_TIME;
            reportTime->Value.ft = now;
            reportText->ulPropTag = PR_REPORT_TEXT;
            if (TSRX_FAILED(hr = CopyIntoRow(row, errorText, &reportText->Value.lpszA))) return hr;
        }
        // The entry points at the row's own properties without copying them, so the rows must
        // outlive the two calls below, which RowsOwner ensures.
        list->aEntries[list->cEntries++] = {0, row.cValues, row.lpProps};
    }
    if (list->cEntries == 0) return S_OK;
    // StatusRecips runs only for failures, before the table is updated.
    if (errorText && TSRX_FAILED(hr = support->StatusRecips(message, list))) return hr;
    return message->ModifyRecipients(MODRECIP_MODIFY, list);
}

}  // namespace tsrx
