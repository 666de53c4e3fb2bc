/*
 * Reads, stores and removes small files on the server, using the session's command channel. Each
 * call holds a CImapGuard on the session for its whole exchange. It sends one command, reads the
 * reply and turns the tagged result into an HRESULT through Completed. GetWebFile collects the
 * file text from untagged rows: the TakeFile callback fills a Received. PutWebFile sends the body
 * as a literal once the server gives the go-ahead. DeleteWebFile uses GetWebFile to tell a refused
 * deletion apart from a file that is not there.
 */
#include "mapi/tsrxp32/freebusy/WebFiles.h"

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"

namespace tsrx {

namespace {

// found separates an answer that carried a file, even an empty one, from an answer that carried
// none.
struct Received {
    bool found = false;
    std::string data;
};

HRESULT TakeFile(void* context, CImapXP*, ImapRow* row)
{
    auto* received = static_cast<Received*>(context);
    // The watch bit is masked off, so flagged and unflagged web-file rows are treated alike and
    // all other rows are ignored.
    if ((row->code & ~IMAP_WATCH_BIT) != IMAP_WEBFILEDATA) return S_OK;
    for (ULONG i = 0; i < row->count; ++i)
        if (row->props[i].ulPropTag == PR_BODY) {
            received->found = true;
            // When several rows carry PR_BODY, the last one wins. A null text is stored as empty
            // and still counts as found.
            received->data = row->props[i].Value.lpszA ? row->props[i].Value.lpszA : "";
        }
    return S_OK;
}

// The completion of a command whose reply was read to its end.
HRESULT Completed(CImapXP& session, HRESULT read, ULONG final)
{
    if (TSRX_FAILED(read)) return read;
    if (final == IMAP_OK) return S_OK;
    return session.TSRX_SESSION_FAIL(MAPI_E_EXTENDED_ERROR, session.ErrorText());
}

}  // namespace

HRESULT GetWebFile(CImapXP& session, const std::string& path, std::string& data)
{
    data.clear();
    CImapGuard guard(session);
    HRESULT hr = session.SendCommand("GETWEBFILE %s", CImapXP::Quote(path).c_str());
    if (TSRX_FAILED(hr)) return hr;
    Received received;
    ULONG final = IMAP_UNKNOWN;
    hr = session.ReadReplyEach(&final, ImapMask(IMAP_WEBFILEDATA), TakeFile, &received);
    // A result of 1 from the reader is taken as the server asking for more data, which this
    // command never supplies.
    if (hr == 1) {
        session.RecordErrorText("The server asked for more data after GETWEBFILE");
        return session.EndFailedReply(MAPI_E_EXTENDED_ERROR);
    }
    if (TSRX_FAILED(hr = Completed(session, hr, final))) return hr;
    data = std::move(received.data);
    // data is moved out only after a successful completion, so on any failure the caller keeps the
    // cleared string.
    return received.found ? S_OK : S_FALSE;
}

HRESULT PutWebFile(CImapXP& session, const std::string& name, std::string_view data)
{
    CImapGuard guard(session);
    HRESULT hr =
        session.SendCommand("PUTWEBFILE %s {%zu}", CImapXP::Quote(name).c_str(), data.size());
    if (TSRX_FAILED(hr)) return hr;
    ULONG final = IMAP_UNKNOWN;
    hr = session.ReadReply(&final, 0, nullptr);
    // The literal has no "+", so the data may only follow the server's go-ahead, which the reader
    // reports as 1.
    if (hr != 1) {
        // Answered before the data: the tagged answer ended the command.
        if (TSRX_FAILED(hr) || final != IMAP_OK) return Completed(session, hr, final);
        return session.TSRX_SESSION_FAIL(MAPI_E_EXTENDED_ERROR,
                                         "The server took PUTWEBFILE without its data");
    }
    std::string bytes(data);
    // The CRLF ends the command line that the literal's byte count interrupted. For example, "abc"
    // goes out as 5 bytes after "{3}".
    bytes += "\r\n";
    hr = session.Socket().SendAll(bytes.data(), static_cast<LONG>(bytes.size()));
    if (TSRX_FAILED(hr)) return session.EndFailedReply(session.SetError(hr, 0));
    hr = session.ReadReply(&final, 0, nullptr);
    if (hr == 1) {
        session.RecordErrorText("The server asked for more data after a web file");
        return session.EndFailedReply(MAPI_E_EXTENDED_ERROR);
    }
    return Completed(session, hr, final);
}

HRESULT DeleteWebFile(CImapXP& session, const std::string& name)
{
    CImapGuard guard(session);
    HRESULT hr = session.SendCommand("DELETEWEBFILE %s", CImapXP::Quote(name).c_str());
    if (TSRX_FAILED(hr)) return hr;
    ULONG final = IMAP_UNKNOWN;
    hr = session.ReadReply(&final, 0, nullptr);
    if (hr == 1) {
        session.RecordErrorText("The server asked for more data after DELETEWEBFILE");
        return session.EndFailedReply(MAPI_E_EXTENDED_ERROR);
    }
    const HRESULT deleted = Completed(session, hr, final);
    if (TSRX_FAILED(hr) || final != IMAP_NO) return deleted;
    // The refusal does not say why; a file that cannot be read is not there.
    const std::string reason = session.ErrorText();
    std::string data;
    hr = GetWebFile(session, name, data);
    // Only a refused read counts as "not there". The deletion is then reported as done, and no
    // error text is left.
    if (hr == MAPI_E_EXTENDED_ERROR) {
        session.RecordErrorText("");
        return S_OK;
    }
    // In every other case the refusal of the delete stands, with the server's own words restored.
    session.RecordErrorText(reason);
    return deleted;
}

}  // namespace tsrx
