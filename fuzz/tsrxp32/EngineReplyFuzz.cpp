// Arbitrary bytes as the server's answer to one command: the engine must
// return rows or a failure, never crash, leak or wait for ever.
#include <cstddef>
#include <cstdint>

#include "mapi/host/MapiAlloc.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/Socket.h"

using namespace tsrx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static platform::CSocket listener;
    static uint16_t port = [] {
        (void)listener.Listen("127.0.0.1", 0);
        return listener.LocalPort();
    }();
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    if (FAILED(session.Socket().Connect("127.0.0.1", port, false))) return 0;
    platform::CSocket server;
    if (listener.Accept(server, 2000) != S_OK) return 0;
    // The whole answer, then the end of the stream: every read ends.
    (void)server.SendAll(data, size);
    server.ShutdownSend();
    if (FAILED(session.SendCommand("UID FETCH 1:* (UID FLAGS BODY.PEEK[])"))) return 0;
    session.SetSelectedMailbox("INBOX");
    ImapRows* rows = nullptr;
    ULONG final = 0;
    for (int round = 0; round < 4; ++round) {
        HRESULT hr = session.ReadReply(&final, 0xFFFFFFFFu, &rows);
        if (rows) MAPIFreeBuffer(rows);
        rows = nullptr;
        if (hr != 1) break;  // only a continuation goes on
    }
    return 0;
}
