// A reply that fails half-way: no row of it reaches a caller or the handler
// as good, and the session is ready for the next command afterwards.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "support/ScriptedPeer.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// Collects the codes of the rows the handler was given, in order, so a test can show that a failed
// row never reached it.
struct Seen {
    std::vector<ULONG> codes;
};

// The context is the Link's Seen. The watch bit is masked off so a watched row records its plain
// code, and calls with a null row are skipped.
ULONG Recording(ULONG_PTR context, CImapXP*, ImapRow* row, BOOL)
{
    if (row) reinterpret_cast<Seen*>(context)->codes.push_back(row->code & ~IMAP_WATCH_BIT);
    return 0;
}

// Member order matters: seen exists before the session whose handler points at it, and peer is
// listening before the session connects.
class Link {
public:
    explicit Link(std::vector<PeerStep> script)
        : peer(std::move(script)),
          session(host::MemoryRoutines{}, Recording, reinterpret_cast<ULONG_PTR>(&seen))
    {
        session.Socket().SetTimeout(5000);
        EXPECT_EQ(session.Socket().Connect("127.0.0.1", peer.Port(), false), S_OK);
    }
    // The command after the failed one: sent and answered in order.
    void ExpectNextCommandWorks()
    {
        // The failed reply must have been read to its tagged end, so no command is left open. The
        // text "next ok" shows that the new completion's text replaced the earlier failure text.
        EXPECT_FALSE(session.CommandInProgress());
        ASSERT_EQ(session.SendCommand("NOOP"), S_OK) << session.ErrorText();
        EXPECT_EQ(session.ReadReply(nullptr, 0, nullptr), S_OK) << session.ErrorText();
        EXPECT_EQ(session.ErrorText(), "next ok");
    }
    Seen seen;
    ScriptedPeer peer;
    CImapXP session;
};

// Counts its calls and fails on the first one; the test expects exactly one call, so the remaining
// EXISTS rows must not reach it.
HRESULT FailOnFirstRow(void* context, CImapXP*, ImapRow*)
{
    ++*static_cast<int*>(context);
    return MAPI_E_CALL_FAILED;
}

// Each answer fails inside its first untagged line; the rest of the answer
// and a second command follow on the same connection.
struct BrokenReply {
    const char* name;
    std::string answer;
    bool useCallback;
    HRESULT expected;
};

// Each case fails inside the answer's first untagged line. The engine must still read up to
// 00000001's completion, hand out no rows, keep the socket open and accept a second command tagged
// 00000002. The all-ones mask asks for every row kind, so any row from the failed reply would
// appear in rows.
TEST(ReplyFailure, TheNextCommandWorksAfterAFailureInsideAReply)
{
    const std::vector<BrokenReply> cases = {
        {"callback", "* 1 EXISTS\r\n* 2 EXISTS\r\n00000001 OK done\r\n", true, MAPI_E_CALL_FAILED},
        {"empty folder name", "* LIST () \"/\" \"\"\r\n* LIST () \"/\" x\r\n00000001 OK done\r\n",
         false, MAPI_E_EXTENDED_ERROR},
        {"bad literal in an XATTR group",
         "* 1 FETCH (UID 5 XATTR ((\"MAPI-0E080003\" \"5\" {x})))\r\n00000001 OK done\r\n", false,
         MAPI_E_EXTENDED_ERROR},
        {"bad value in a SYNC row",
         "* SYNC NEW 7 (UID 7 XATTR ((\"MAPI-0E080003\" {5}\r\nabcde {q})) FLAGS ())\r\n"
         "* SYNC KEY \"k\"\r\n00000001 OK done\r\n",
         false, MAPI_E_EXTENDED_ERROR},
        {"settings key that is no string",
         "* CLIENTSETTINGS ((\"SENTBOX\" \"Sent\") (*))\r\n"
         "00000001 OK done\r\n",
         false, MAPI_E_EXTENDED_ERROR},
        {"directory attribute that is no string",
         "* DIRECTORYDATA \"bob\" (\"cn\" \"Bob\")(% \"x\")\r\n00000001 OK done\r\n", false,
         MAPI_E_EXTENDED_ERROR},
        {"nesting without end",
         "* 1 FETCH (X " + std::string(5000, '(') + ")\r\n00000001 OK done\r\n", false,
         MAPI_E_EXTENDED_ERROR},
    };
    for (const BrokenReply& c : cases) {
        SCOPED_TRACE(c.name);
        Link link({ReadLine(), Send(c.answer), ReadLine(), Send("00000002 OK next ok\r\n")});
        ASSERT_EQ(link.session.SendCommand("FETCH 1:* (UID)"), S_OK);
        link.session.SetSelectedMailbox("INBOX");
        int calls = 0;
        ImapRows* rows = nullptr;
        HRESULT hr = c.useCallback ? link.session.ReadReplyEach(nullptr, ImapMask(IMAP_EXISTS),
                                                                FailOnFirstRow, &calls)
                                   : link.session.ReadReply(nullptr, 0xFFFFFFFFu, &rows);
        EXPECT_EQ(hr, c.expected) << link.session.ErrorText();
        EXPECT_EQ(rows, nullptr) << "rows of a failed reply were handed out";
        MAPIFreeBuffer(rows);
        if (c.useCallback) {
            EXPECT_EQ(calls, 1);
        }
        EXPECT_TRUE(link.session.Socket().IsOpen()) << "the answer could be read to its end";
        link.ExpectNextCommandWorks();
    }
}

// Refuses every stream, so the engine must skip the whole literal itself.
class FailingSink : public IImapStreamSink {
public:
    HRESULT OpenStream(ULONG, IStream**) override { return STG_E_MEDIUMFULL; }
};

// The message body ends with "{12}" and a line break, which must be read as body bytes and not as
// a new literal.
TEST(ReplyFailure, AStreamThatCannotOpenLeavesNoLiteralOnTheWire)
{
    std::string message = "Subject: x\r\n\r\n" + std::string(100000, 'm') + "\r\n{12}\r\n";
    Link link({ReadLine(),
               Send("* 1 FETCH (UID 5 BODY[] {" + std::to_string(message.size()) + "}\r\n" +
                    message + " FLAGS (\\Seen))\r\n* 2 EXISTS\r\n00000001 OK done\r\n"),
               ReadLine(), Send("00000002 OK next ok\r\n")});
    ASSERT_EQ(link.session.SendCommand("UID FETCH 5 BODY[]"), S_OK);
    FailingSink sink;
    ULONG code = 0, count = 0;
    LPSPropValue props = nullptr;
    // ParseLine returns the sink's own error, gives back no row and does not call the handler.
    EXPECT_EQ(link.session.ParseLine(code, count, props, &sink), STG_E_MEDIUMFULL);
    EXPECT_EQ(props, nullptr);
    EXPECT_TRUE(link.seen.codes.empty()) << "the handler got the failed row";
    // The line after the literal is the next one read.
    ASSERT_EQ(link.session.ParseLine(code, count, props, &sink), 1);
    EXPECT_EQ(code, IMAP_EXISTS);
    link.session.FreeRow(props, count);
    EXPECT_EQ(link.session.ReadReply(nullptr, 0, nullptr), S_OK);
    link.ExpectNextCommandWorks();
}

class MemorySink : public IImapStreamSink {
public:
    HRESULT OpenStream(ULONG, IStream** stream) override
    {
        return host::CreateMemoryStream({}, nullptr, stream);
    }
};

// Each answer promises more literal bytes than are sent before the peer closes. ParseLine fails
// with a network error, builds no row and does not call the handler. Afterwards ReadReply fails
// the same way, the command is no longer in progress, and the socket is closed.
TEST(ReplyFailure, AConnectionLostInsideALiteralGivesNoRow)
{
    // Whole messages into a stream, message text, a SYNC row: each cut off
    // in the middle of its literal.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"* 1 FETCH (UID 5 BODY[] {5000}\r\nSubject: cut\r\n\r\nabc", true},
        {"* 1 FETCH (UID 5 RFC822.TEXT {5000}\r\nabc", false},
        {"* SYNC NEW 7 (UID 7 RFC822.HEADER {400}\r\nSubject: x", false},
    };
    for (const auto& [answer, withSink] : cases) {
        SCOPED_TRACE(answer.substr(0, 30));
        Link link({ReadLine(), Send(answer), CloseConnection()});
        ASSERT_EQ(link.session.SendCommand("UID FETCH 5 BODY[]"), S_OK);
        MemorySink sink;
        ULONG code = 0, count = 0;
        LPSPropValue props = nullptr;
        HRESULT hr = link.session.ParseLine(code, count, props, withSink ? &sink : nullptr);
        EXPECT_EQ(hr, MAPI_E_NETWORK_ERROR);
        EXPECT_EQ(props, nullptr);
        EXPECT_TRUE(link.seen.codes.empty()) << "the handler got the failed row";
        EXPECT_EQ(link.session.ReadReply(nullptr, 0, nullptr), MAPI_E_NETWORK_ERROR);
        EXPECT_FALSE(link.session.CommandInProgress());
        EXPECT_FALSE(link.session.Socket().IsOpen());
    }
}

}  // namespace
