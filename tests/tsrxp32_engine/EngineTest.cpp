// The response engine against a scripted server: every kind of line becomes
// the row the protocol promises.
#include <cstring>
#include <variant>

#include <gtest/gtest.h>

#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/FileTime.h"
#include "support/RecordingInterface.h"
#include "support/ScriptedPeer.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

using Value = std::variant<long long, std::string>;

struct Expected {
    ULONG tag;
    Value value;
};

// Counts every call of the session's row handler across all sessions in this file, so a test that
// checks it must reset it to zero first.
ULONG g_handlerCalls = 0;
// The row handler given to each Connected session; it ignores its context, session, row and flag,
// only bumps the counter and returns 0.
ULONG CountingHandler(ULONG_PTR, CImapXP*, ImapRow*, BOOL)
{
    ++g_handlerCalls;
    return 0;
}

// Pairs a scripted peer with a session already connected to it. The peer is declared before the
// session, so it is built first and its port is listening when the constructor connects; on
// destruction the session goes first.
class Connected {
public:
    explicit Connected(std::vector<PeerStep> script)
        : peer(std::move(script)), session(host::MemoryRoutines{}, CountingHandler, 0)
    {
        // EXPECT rather than ASSERT, because a constructor cannot return early; a failed connect
        // shows up here and again at the first read.
        EXPECT_EQ(session.Socket().Connect("127.0.0.1", peer.Port(), false), S_OK);
    }
    ScriptedPeer peer;
    CImapXP session;
};

// Linear scan that returns the first property whose full tag, type included, equals the one asked
// for, or null when there is none or count is zero.
const SPropValue* Find(LPSPropValue props, ULONG count, ULONG tag)
{
    for (ULONG i = 0; i < count; ++i)
        if (props[i].ulPropTag == tag) return &props[i];
    return nullptr;
}

// Checks only the tags listed in expected, so a row may carry extra properties; the tests check
// for missing tags separately. A missing tag's ASSERT returns from this helper only, so the
// caller's loop goes on to its next case.
void ExpectProps(LPSPropValue props, ULONG count, const std::vector<Expected>& expected,
                 const std::string& where)
{
    for (const Expected& e : expected) {
        const SPropValue* p = Find(props, count, e.tag);
        ASSERT_TRUE(p) << where << ": no property " << std::hex << e.tag;
        // A text value is only valid on a PT_STRING8 tag; this catches a mistyped test table
        // before lpszA is read.
        if (const auto* text = std::get_if<std::string>(&e.value)) {
            ASSERT_EQ(PROP_TYPE(e.tag), PT_STRING8);
            EXPECT_EQ(std::string(p->Value.lpszA), *text) << where << " " << std::hex << e.tag;
            continue;
        }
        long long want = std::get<long long>(e.value);
        switch (PROP_TYPE(e.tag)) {
        case PT_LONG:
            // Read as ULONG first, then widened, so a value with the top bit set compares as the
            // unsigned number the table holds, not as a negative one.
            EXPECT_EQ(static_cast<long long>(static_cast<ULONG>(p->Value.l)), want)
                << where << " " << std::hex << e.tag;
            break;
        // Booleans compare as truth values, so any nonzero byte the engine writes matches a table
        // value of 1.
        case PT_BOOLEAN: EXPECT_EQ(p->Value.b != 0, want != 0) << where; break;
        // Char literals in the table, such as '/', arrive in want as their character code, and NIL
        // is written as 0.
        case PT_SHORT: EXPECT_EQ(p->Value.i, want) << where; break;
        // Times are compared as Unix seconds, so the table can hold plain integers; the server's
        // zone offset must already be applied when the engine builds the FILETIME.
        case PT_SYSTIME:
            EXPECT_EQ(platform::FileTimeToUnixSeconds(p->Value.ft), want) << where;
            break;
        // Fires only when a table entry uses a property type this helper cannot compare.
        default: ADD_FAILURE() << "unexpected type in the test table";
        }
    }
}

// One scripted response. A null selected leaves no mailbox set; props lists tags with their
// values; absent lists tags that must not be in the row.
struct LineCase {
    std::string server;  // what the server sends, one response
    const char* selected;
    ULONG code;
    std::vector<Expected> props;
    std::vector<ULONG> absent;
};

// Each case gets its own connection, so bytes left over from one line cannot leak into the next.
// After all cases, no allocation chain may stay alive, which shows that FreeRow released every
// row.
TEST(Engine, EveryKindOfUntaggedLine)
{
    // Rows are checked by tag, not position. The cases cover literals, where {5} is followed by
    // five bytes on the next line, a NIL delimiter giving 0, flag words folded into one mask, an
    // escaped \e in MAILTRAILER giving CRLF, and entries the engine drops: a CLASS of "default" or
    // "Default", a MAPICODE starting with 0, and XATTR entries with the tags listed as absent.
    const std::vector<LineCase> cases = {
        {"* 5 EXISTS\r\n",
         "INBOX",
         IMAP_EXISTS,
         {{PR_CONTENT_COUNT, 5}, {PR_IMAP_MAILBOX, "INBOX"}},
         {}},
        {"* 12 FETCH (UID 40 FLAGS (\\Seen $forwarded))\r\n",
         "INBOX",
         IMAP_FETCH,
         {{PR_ROWID, 12}, {PR_IMAP_UID, 40}, {PR_IMAP_FLAGS, 0x30}},
         {PR_IMAP_MAILBOX}},
        {"* 3 FETCH (FLAGS (\\Answered \\Flagged \\Deleted \\Draft \\Seen Forwarded $Junk))\r\n",
         "Box",
         IMAP_FETCH,
         {{PR_IMAP_FLAGS, 0x3F}, {PR_IMAP_MAILBOX, "Box"}},
         {}},
        {"* 7 EXPUNGE\r\n", nullptr, IMAP_EXPUNGE, {{PR_ROWID, 7}}, {PR_IMAP_MAILBOX}},
        {"* LIST (\\Noselect \\Marked \\MESSAGES 4 \\UNSEEN 2 \\CLASS \"IPF.Task\" X-Post-Class "
         "\"IPM.Task\" "
         "X-Other \"x\") \"/\" \"~alice/Tasks\"\r\n",
         nullptr,
         IMAP_LIST,
         {{PR_IMAP_MAILBOX, "~alice/Tasks"},
          {PR_IMAP_DELIMITER, '/'},
          {PR_IMAP_LIST_FLAGS, 0x06},
          {PR_CONTENT_COUNT, 4},
          {PR_CONTENT_UNREAD, 2},
          {PR_CONTAINER_CLASS, "IPF.Task"},
          {PR_DEFAULT_POST_MSGCLASS, "IPM.Task"}},
         {}},
        {"* LSUB (\\NoInferiors \\CLASS \"default\") \"\\\\\" Archive\r\n",
         nullptr,
         IMAP_LSUB,
         {{PR_IMAP_DELIMITER, '\\'}, {PR_IMAP_MAILBOX, "Archive"}, {PR_IMAP_LIST_FLAGS, 0x1000}},
         {PR_CONTAINER_CLASS}},
        {"* LIST (\\Noselect \\CLASS \"IPF.Note\") \"/\" {5}\r\nIn Bx\r\n",
         nullptr,
         IMAP_LIST,
         {{PR_IMAP_MAILBOX, "In Bx"}, {PR_CONTAINER_CLASS, "IPF.Note"}, {PR_IMAP_LIST_FLAGS, 0x04}},
         {}},
        {"* LIST () NIL {5}\r\nIn Bx\r\n",
         nullptr,
         IMAP_LIST,
         {{PR_IMAP_DELIMITER, 0}, {PR_IMAP_MAILBOX, "In Bx"}},
         {}},
        {"* STATUS \"Calendar\" (MESSAGES 2 UNSEEN 1 CLASS \"IPF.Appointment\")\r\n",
         nullptr,
         IMAP_STATUS,
         {{PR_IMAP_MAILBOX, "Calendar"},
          {PR_CONTENT_COUNT, 2},
          {PR_CONTENT_UNREAD, 1},
          {PR_CONTAINER_CLASS, "IPF.Appointment"}},
         {}},
        {"* STATUS INBOX (CLASS \"Default\")\r\n",
         nullptr,
         IMAP_STATUS,
         {{PR_IMAP_MAILBOX, "INBOX"}},
         {PR_CONTAINER_CLASS}},
        {"* FLAGS (\\Seen \\Deleted)\r\n", nullptr, IMAP_FLAGS, {{PR_IMAP_FLAGS, 0x14}}, {}},
        {"* OK [UIDVALIDITY 1796371200] UIDs valid\r\n",
         nullptr,
         IMAP_OK,
         {{PR_IMAP_UIDVALIDITY, 1796371200}, {PR_COMMENT, "UIDs valid"}},
         {}},
        {"* OK [PERMANENTFLAGS (\\Seen \\*)] ok\r\n",
         nullptr,
         IMAP_OK,
         {{PR_IMAP_FLAGS, 0x10}},
         {}},
        {"* OK [UID 5F0C] id\r\n", nullptr, IMAP_OK, {{PR_IMAP_MAILBOX_ID, "5F0C"}}, {}},
        {"* OK [IDLING] idle\r\n", nullptr, IMAP_IDLING, {}, {}},
        {"* OK [UNKNOWNCODE 1 2] text\r\n", nullptr, IMAP_OK, {{PR_COMMENT, "text"}}, {}},
        {"* MYRIGHTS \"Shared\" lrswi\r\n",
         nullptr,
         IMAP_MYRIGHTS,
         {{PR_IMAP_MAILBOX, "Shared"}, {PR_MEMBER_NAME, ""}, {PR_RIGHTS, 0x42B}},
         {}},
        {"* MYRIGHTS \"Shared\" \"\"\r\n", nullptr, IMAP_MYRIGHTS, {{PR_RIGHTS, 0}}, {}},
        {"* QUOTA \"~alice\" (STORAGE 12 512000)\r\n",
         nullptr,
         IMAP_QUOTA,
         {{PR_COMMENT, "~alice"}, {PR_IMAP_QUOTA_USED, 12}, {PR_IMAP_QUOTA_LIMIT, 512000}},
         {}},
        {"* QUOTAROOT \"INBOX\" \"~alice\"\r\n",
         nullptr,
         IMAP_QUOTAROOT,
         {{PR_COMMENT, "\"INBOX\" \"~alice\""}},
         {}},
        {"* TIME \"12-Dec-2026 09:30:00 +0100\"\r\n",
         nullptr,
         IMAP_TIME,
         {{PR_IMAP_SERVER_TIME, 1797064200}},
         {}},
        {"* WEBFILEDATA \"freebusy.vfb\" \"01-Jan-2027 00:00:00 +0000\" \"BEGIN:VCALENDAR\"\r\n",
         nullptr,
         IMAP_WEBFILEDATA,
         {{PR_DISPLAY_NAME, "freebusy.vfb"},
          {PR_LAST_MODIFICATION_TIME, 1798761600},
          {PR_BODY, "BEGIN:VCALENDAR"}},
         {}},
        {"* MAPICODE 1.2.3 some value\r\n", nullptr, IMAP_MAPICODE, {{PR_BODY, "some value"}}, {}},
        {"* MAPICODE 0.2.3 ignored\r\n", nullptr, IMAP_MAPICODE, {}, {PR_BODY}},
        {"* MAILTRAILER NIL\r\n", nullptr, IMAP_MAILTRAILER, {{PR_BODY, ""}}, {}},
        {"* MAILTRAILER \"a\\eb\"\r\n", nullptr, IMAP_MAILTRAILER, {{PR_BODY, "a\r\nb"}}, {}},
        {"* MAILBOXMODIFIED \"Projects\"\r\n",
         "INBOX",
         IMAP_MAILBOXMODIFIED,
         {{PR_IMAP_MAILBOX, "Projects"}},
         {}},
        {"* ACL \"Shared\" \"alice\" lrswipkxteacd \"bob\" lr\r\n",
         nullptr,
         IMAP_ACL,
         {{PR_IMAP_MAILBOX, "Shared"}, {PR_MEMBER_NAME, "alice"}, {PR_MEMBER_RIGHTS, 0x27EB}},
         {}},
        {"* ACCOUNTSETTINGS (RealName \"J\xC3\xBCrgen\" Organization \"Acme\")\r\n",
         nullptr,
         IMAP_ACCOUNTSETTINGS,
         {{PR_DISPLAY_NAME, "J\xFCrgen"}, {PR_IMAP_ORGANIZATION, "Acme"}},
         {}},
        {"* CLIENTSETTINGS (CalendarBox \"Calendar\" TrashBox \"\" UserFrom \"\\\"Alice "
         "Example\\\" <alice@tsrx.test>\" "
         "ReplyTo \"b@x.org\" AccountName \"alice\")\r\n",
         nullptr,
         IMAP_CLIENTSETTINGS,
         {{PR_IPM_APPOINTMENT_NAME, "Calendar"},
          {PR_CONTAINER_CLASS, "IPF.Appointment"},
          {PR_IPM_WASTEBASKET_NAME, "Deleted Items"},
          {PR_SENDER_NAME, "Alice Example"},
          {PR_SENDER_EMAIL_ADDRESS, "alice@tsrx.test"},
          {PR_IMAP_REPLY_TO_ADDRESS, "b@x.org"},
          {PR_IMAP_REPLY_TO_NAME, ""},
          {PR_EMAIL_ADDRESS, "alice"}},
         {}},
        {"* SPECIALMAILBOX (SENT \"\")(DRAFTS \"Entw\\252rfe\") (TRASH \"unread\")\r\n",
         nullptr,
         IMAP_SPECIALMAILBOX,
         {{PR_IPM_SENTMAIL_NAME, "Sent Items"}, {PR_IPM_DRAFTS_NAME, "Entw\xFCrfe"}},
         {PR_IPM_WASTEBASKET_NAME}},
        {"* DIRECTORYDATA \"cn=bob\" (mail \"bob@tsrx.test\" cn \"Bob\" objectclass "
         "\"inetOrgPerson\" "
         "pager \"none\" frob \"x\")(sn \"M\")\r\n",
         nullptr,
         IMAP_DIRECTORYDATA,
         {{PR_IMAP_DIRECTORY_ENTRY, "cn=bob"},
          {PR_EMAIL_ADDRESS, "bob@tsrx.test"},
          {PR_DISPLAY_NAME, "Bob"},
          {PR_DISPLAY_TYPE, 0},
          {PR_PAGER_TELEPHONE_NUMBER, ""},
          {PR_SURNAME, "M"}},
         {}},
        {"* SYNC ERASE 4\r\n",
         "INBOX",
         IMAP_SYNC,
         {{PR_IMAP_SYNC_EVENT, 1}, {PR_IMAP_ORIGUID, 4}},
         {}},
        {"* SYNC NEW 9 (UID 9 FLAGS (\\Seen) RFC822.SIZE 100 INTERNALDATE \"01-Dec-2026 08:00:00 "
         "+0000\" "
         "RFC822.HEADER {14}\r\nSubject: x\r\n\r\n XATTR ((MAPI-0E070003 3)))\r\n",
         "INBOX",
         IMAP_SYNC,
         {{PR_IMAP_SYNC_EVENT, 2},
          {PR_IMAP_ORIGUID, 9},
          {PR_IMAP_UID, 9},
          {PR_IMAP_FLAGS, 0x10},
          {PR_MESSAGE_SIZE, 100},
          {PR_MESSAGE_DELIVERY_TIME, 1796112000},
          {PR_TRANSPORT_MESSAGE_HEADERS, "Subject: x\r\n\r\n"},
          {0x0E070003, 3}},
         {}},
        {"* SYNC CREATE \"77D2\" \"~alice/Projects/Launch\" \"9A41\" (\\CLASS \"IPF.Note\" "
         "X-Post-Class \"IPM.Note\")\r\n",
         nullptr,
         IMAP_SYNC,
         {{PR_IMAP_SYNC_EVENT, 8},
          {PR_IMAP_MAILBOX_ID, "77D2"},
          {PR_IMAP_MAILBOX, "~alice/Projects/Launch"},
          {PR_IMAP_PARENT_ID, "9A41"},
          {PR_CONTAINER_CLASS, "IPF.Note"},
          {PR_IMAP_LIST_FLAGS, 0}},
         {}},
        {"* SYNC RENAME \"77D2\" \"~alice/Go\" NIL ()\r\n",
         nullptr,
         IMAP_SYNC,
         {{PR_IMAP_SYNC_EVENT, 32}, {PR_IMAP_MAILBOX, "~alice/Go"}},
         {PR_IMAP_PARENT_ID}},
        {"* SYNC DELETE \"77D2\"\r\n",
         nullptr,
         IMAP_SYNC,
         {{PR_IMAP_SYNC_EVENT, 16}, {PR_IMAP_MAILBOX_ID, "77D2"}},
         {}},
        {"* SYNC KEY [MORE] 1796371200.501\r\n",
         "INBOX",
         IMAP_SYNC,
         {{PR_IMAP_SYNC_EVENT, 128}, {PR_IMAP_SYNC_MORE, 1}, {PR_IMAP_SYNC_KEY, "1796371200.501"}},
         {}},
        {"* SYNC KEY 42\r\n",
         nullptr,
         IMAP_SYNC,
         {{PR_IMAP_SYNC_MORE, 0}, {PR_IMAP_SYNC_KEY, "42"}},
         {}},
        {"* 2 FETCH (UID 2 XATTR ((MAPI-0037001E \"Gr\xC3\xBC\xC3\x9F\" ) (MAPI-0E1B000B "
         "1)(MAPI-00170002 7)"
         "(MAPI-00000001 5)(MAPI-0E060102 9)))\r\n",
         nullptr,
         IMAP_FETCH,
         {{0x0037001E, "Gr\xFC\xDF"}, {0x0E1B000B, 1}, {0x00170002, 7}},
         {0x00000001, 0x0E060102}},
        {"* 1 FETCH (UID 1 XATTR *)\r\n", nullptr, IMAP_FETCH, {{PR_IMAP_XATTR_ALL, 0}}, {}},
        {"* 4 FETCH (UID 4 BODY[HEADER.FIELDS (X-TUID)] {8}\r\nX: 1\r\n\r\n FLAGS (\\Draft))\r\n",
         nullptr,
         IMAP_FETCH,
         {{PR_IMAP_UID, 4}, {PR_IMAP_FLAGS, 0x08}},
         {}},
        {"* 1 FETCH (BODY[] {10}\r\nHi#there\r\n)\r\n",
         nullptr,
         IMAP_FETCH,
         {{PR_BODY, "Hi there\r\n"}},
         {}},
        {"* WATCH \"Projects\" 3 EXISTS\r\n",
         "INBOX",
         IMAP_WATCH_BIT | IMAP_EXISTS,
         {{PR_IMAP_MAILBOX, "Projects"}, {PR_CONTENT_COUNT, 3}},
         {}},
        {"* CAPABILITY IMAP4rev1 XSUBMIT\r\n",
         nullptr,
         IMAP_CAPABILITY,
         {{PR_COMMENT, "IMAP4rev1 XSUBMIT"}},
         {}},
        {"* FROBNICATE 1 2 3\r\n", nullptr, IMAP_UNKNOWN, {}, {PR_COMMENT}},
        {"+ go ahead\r\n", nullptr, IMAP_CONTINUATION, {{PR_COMMENT, "go ahead"}}, {}},
    };
    for (const LineCase& c : cases) {
        // '#' in a literal stands for a NUL byte, which the engine turns into a space.
        std::string server = c.server;
        // Only the "Hi#there" case is changed: the '#' becomes a NUL inside the std::string, so
        // the line's {10} literal still counts it as a byte on the wire.
        if (size_t hash = server.find("Hi#"); hash != std::string::npos) server[hash + 2] = '\0';
        // The script is a single Send with no ReadLine, because ParseLine reads a line without any
        // command having been sent.
        Connected link({Send(server)});
        if (c.selected) link.session.SetSelectedMailbox(c.selected);
        ULONG code = 0, count = 0;
        LPSPropValue props = nullptr;
        // ParseLine returns 1, not S_OK, when it has built a row. With no sink, BODY[] stays
        // inline as PR_BODY.
        HRESULT hr = link.session.ParseLine(code, count, props, nullptr);
        ASSERT_EQ(hr, 1) << c.server << link.session.ErrorText();
        EXPECT_EQ(code, c.code) << c.server;
        ExpectProps(props, count, c.props, c.server);
        for (ULONG tag : c.absent)
            EXPECT_FALSE(Find(props, count, tag)) << c.server << " has " << std::hex << tag;
        // Every row must be freed before the leak check below.
        link.session.FreeRow(props, count);
    }
    EXPECT_EQ(host::LiveAllocationChains(), 0u);
}

// A LIST whose quoted name is empty fails the parse with an extended error rather than yielding a
// row.
TEST(Engine, EmptyFolderNameIsAnError)
{
    Connected link({Send("* LIST () \"/\" \"\"\r\n")});
    ULONG code, count;
    LPSPropValue props;
    EXPECT_EQ(link.session.ParseLine(code, count, props, nullptr), MAPI_E_EXTENDED_ERROR);
    EXPECT_EQ(link.session.ErrorText(), "Server has sent empty folder name.");
}

// Commands are tagged from 00000001 upward, so a tagged reply carrying any other tag is refused.
// The error text quotes the whole line, and the socket is closed because the rest of the stream
// can no longer be matched to commands.
TEST(Engine, BadTagClosesTheConnection)
{
    Connected link({ReadLine(), Send("0000000F OK done\r\n")});
    ASSERT_EQ(link.session.SendCommand("NOOP"), S_OK);
    ULONG code, count;
    LPSPropValue props;
    EXPECT_EQ(link.session.ParseLine(code, count, props, nullptr), MAPI_E_EXTENDED_ERROR);
    EXPECT_EQ(link.session.ErrorText(), "Server has sent invalid reply '0000000F OK done'.");
    EXPECT_FALSE(link.session.Socket().IsAlive());
}

// A tagged NO with an [ALERT] code fails ReadReply, keeps the text after the code as the error
// text, and shows that text once through the recorded interface with a fixed prefix and caption.
TEST(Engine, TaggedNoWithAlertShowsTheTextAndFails)
{
    RecordingInterface ui;
    Connected link({ReadLine(), Send("00000001 NO [ALERT] Mailbox is full\r\n")});
    ASSERT_EQ(link.session.SendCommand("APPEND \"INBOX\" {3}"), S_OK);
    EXPECT_EQ(link.session.ReadReply(nullptr, 0, nullptr), MAPI_E_EXTENDED_ERROR);
    EXPECT_EQ(link.session.ErrorText(), "Mailbox is full");
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].text, "Server Alert:\nMailbox is full");
    EXPECT_EQ(ui.shown[0].caption, "Tessaro Pro Connector");
}

// Passing a pointer for the final status lets ReadReply report NO there instead of failing. For
// the second command no pointer is passed, so the NO is accepted only because the mask includes
// IMAP_NO.
TEST(Engine, FinalCodeAndMaskedCompletionAreNotErrors)
{
    Connected link(
        {ReadLine(), Send("00000001 NO nope\r\n"), ReadLine(), Send("00000002 NO again\r\n")});
    ASSERT_EQ(link.session.SendCommand("SELECT \"x\""), S_OK);
    ULONG final = 0;
    EXPECT_EQ(link.session.ReadReply(&final, 0, nullptr), S_OK);
    EXPECT_EQ(final, IMAP_NO);
    ASSERT_EQ(link.session.SendCommand("SELECT \"y\""), S_OK);
    EXPECT_EQ(link.session.ReadReply(nullptr, ImapMask(IMAP_NO), nullptr), S_OK);
}

// While the NOOP's reply is unread, a second SendCommand returns busy and writes nothing.
// ReplyIgnore2 then drains the reply, and the wire shows only the first command.
TEST(Engine, SecondCommandWhileOneIsUnfinishedIsBusyAndSendsNothing)
{
    Connected link({ReadLine(), Send("00000001 OK done\r\n")});
    ASSERT_EQ(link.session.SendCommand("NOOP"), S_OK);
    EXPECT_EQ(link.session.SendCommand("CAPABILITY"), MAPI_E_BUSY);
    EXPECT_EQ(link.session.ReplyIgnore2(), S_OK);
    link.session.Socket().Close();
    EXPECT_EQ(link.peer.Received(), "00000001 NOOP\r\n");
}

// With a NOOP pending, the next SendCommand writes a NOOP tagged NOOPNOOP before its own command,
// as the bytes received at the end show. ReadReply consumes that NOOP's completion itself, yet
// keeps the EXISTS line that came with it as a row.
TEST(Engine, PiggyBackedNoopIsConsumedSilently)
{
    // Reset because the counter is shared by every test in the file.
    g_handlerCalls = 0;
    Connected link({ReadLine(), ReadLine(), Send("* 4 EXISTS\r\nNOOPNOOP OK NOOP completed\r\n"),
                    Send("* 1 FETCH (UID 9 FLAGS ())\r\n00000001 OK UID FETCH completed\r\n")});
    link.session.SetSelectedMailbox("INBOX");
    link.session.SetNoopPending();
    ASSERT_EQ(link.session.SendCommand("UID FETCH 9 (FLAGS)"), S_OK);
    ImapRows* rows = nullptr;
    ULONG final = 0;
    // The mask picks which untagged codes are collected into rows; the EXISTS from the NOOP's
    // answer is collected too.
    ASSERT_EQ(link.session.ReadReply(&final, ImapMask(IMAP_FETCH) | ImapMask(IMAP_EXISTS), &rows),
              S_OK);
    EXPECT_EQ(final, IMAP_OK);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->count, 2u);
    // Rows keep the order in which their lines arrived, so the NOOP's EXISTS comes before the
    // FETCH.
    EXPECT_EQ(rows->rows[0].code, IMAP_EXISTS);
    EXPECT_EQ(rows->rows[1].code, IMAP_FETCH);
    ExpectProps(rows->rows[1].props, rows->rows[1].count, {{PR_IMAP_UID, 9}}, "fetch row");
    // One MAPIFreeBuffer frees the row array with all its properties, which the leak check below
    // confirms.
    MAPIFreeBuffer(rows);
    // The handler saw the exists, the fetch and the completion, not the NOOP's line.
    EXPECT_EQ(g_handlerCalls, 3u);
    link.session.Socket().Close();
    EXPECT_EQ(link.peer.Received(), "NOOPNOOP NOOP\r\n00000001 UID FETCH 9 (FLAGS)\r\n");
    EXPECT_EQ(host::LiveAllocationChains(), 0u);
}

// A "+" continuation makes ReadReply return 1 and leaves the command open. The caller then writes
// the literal's bytes straight to the socket, and a second ReadReply reads the tagged completion.
TEST(Engine, ReadReplyStopsAtAContinuation)
{
    Connected link(
        {ReadLine(), Send("+ send it\r\n"), ReadLine(), Send("00000001 OK APPEND completed\r\n")});
    ASSERT_EQ(link.session.SendCommand("APPEND \"INBOX\" {5}"), S_OK);
    EXPECT_EQ(link.session.ReadReply(nullptr, 0, nullptr), 1);
    ASSERT_EQ(link.session.Socket().SendAll("hello\r\n", -1), S_OK);
    EXPECT_EQ(link.session.ReadReply(nullptr, 0, nullptr), S_OK);
}

// Pause splits the CR and the LF into separate reads; the socket must still treat them as one line
// end and not return an empty line.
TEST(Engine, LineEndSplitOverTwoReadsIsOneLineEnd)
{
    Connected link({Send("* OK one\r"), Pause(), Send("\n* OK two\r\n")});
    char line[64];
    ASSERT_EQ(link.session.Socket().ReadLine(line, sizeof line), S_OK);
    EXPECT_STREQ(line, "* OK one");
    ASSERT_EQ(link.session.Socket().ReadLine(line, sizeof line), S_OK);
    EXPECT_STREQ(line, "* OK two");
}

// Forty thousand bytes with no line end fail with E_OUTOFMEMORY, even though the caller's 64 KiB
// buffer could hold them all. The buffer is static so it does not sit on the stack.
TEST(Engine, OverlongLineIsInsufficientMemory)
{
    Connected link({Send(std::string(40000, 'x'))});
    static char line[65536];
    EXPECT_EQ(link.session.Socket().ReadLine(line, sizeof line), E_OUTOFMEMORY);
    EXPECT_EQ(link.session.Socket().LastErrorText(), "Insufficient memory");
}

// The line sent before the close is still delivered; only the read after it fails, with
// kConnectionClosed.
TEST(Engine, PeerThatClosesFailsTheNextReadLine)
{
    Connected link({Send("* OK bye\r\n"), CloseConnection()});
    char line[64];
    ASSERT_EQ(link.session.Socket().ReadLine(line, sizeof line), S_OK);
    EXPECT_EQ(link.session.Socket().ReadLine(line, sizeof line), platform::kConnectionClosed);
}

// The reserved .invalid domain never resolves. rfind at position 0 checks only the prefix of the
// error text, because the code after it varies. A port taken from a listener that was bound to
// port 0 and then closed has nobody listening, so the connect is refused; the text names host and
// port, with the code in lower-case hex.
TEST(Engine, HostNotFoundAndRefusedConnections)
{
    CTCPSocket socket;
    EXPECT_TRUE(FAILED(socket.Connect("no-such-host.invalid", 143)));
    EXPECT_EQ(socket.LastErrorText().rfind("Host not found: no-such-host.invalid [0x", 0), 0u)
        << socket.LastErrorText();
    platform::CSocket listener;
    ASSERT_EQ(listener.Listen("127.0.0.1", 0), S_OK);
    uint16_t port = listener.LocalPort();
    listener.Close();
    EXPECT_EQ(socket.Connect("127.0.0.1", port), MakeHResult(0x8007274D));
    EXPECT_EQ(socket.LastErrorText(),
              "Unable to connect to host: 127.0.0.1:" + std::to_string(port) + " [0x8007274d]");
}

// Records the literal length that the engine passes to OpenStream and hands back an empty memory
// stream for the body.
class RecordingSink : public IImapStreamSink {
public:
    HRESULT OpenStream(ULONG size, IStream** stream) override
    {
        opened = size;
        return host::CreateMemoryStream({}, nullptr, stream);
    }
    ULONG opened = 0;
};

// A 200000-byte body goes through the sink. OpenStream receives the literal's exact size, the
// header part up to and including the blank line is also kept as PR_TRANSPORT_MESSAGE_HEADERS, and
// the FLAGS after the literal are still parsed.
TEST(Engine, WholeMessageGoesIntoTheSinksStream)
{
    std::string message = "Subject: big\r\nX: y\r\n\r\n" + std::string(200000, 'b');
    Connected link({Send("* 1 FETCH (UID 5 BODY[] {" + std::to_string(message.size()) + "}\r\n" +
                         message + " FLAGS (\\Seen))\r\n")});
    RecordingSink sink;
    ULONG code, count;
    LPSPropValue props;
    ASSERT_EQ(link.session.ParseLine(code, count, props, &sink), 1);
    EXPECT_EQ(sink.opened, message.size());
    ExpectProps(props, count,
                {{PR_IMAP_UID, 5},
                 {PR_TRANSPORT_MESSAGE_HEADERS, "Subject: big\r\nX: y\r\n\r\n"},
                 {PR_IMAP_FLAGS, 0x10}},
                "fetch");
    // The stream property holds an IStream pointer in the lpszA member of the value union, which
    // is why it is cast back here.
    const SPropValue* object = Find(props, count, PR_IMAP_MESSAGE_STREAM);
    ASSERT_TRUE(object);
    std::string content;
    ASSERT_EQ(host::ReadAll(reinterpret_cast<IStream*>(object->Value.lpszA), content), S_OK);
    EXPECT_EQ(content, message);
    // FreeRow releases the stream along with the row.
    link.session.FreeRow(props, count);
}

// The FETCH literal contains text that looks like this command's tagged completion, so ReplyIgnore
// must skip literal bytes by count rather than match tags inside them. The real completion then
// arrives split across two reads.
TEST(Engine, ReplyIgnoreFindsACompletionSplitAcrossReads)
{
    Connected link({ReadLine(), Send("* 1 FETCH (BODY[] {27}\r\n00000001 OK complete fake)\r\n"),
                    Send("000000"), Pause(), Send("01 OK complete\r\n")});
    ASSERT_EQ(link.session.SendCommand("FETCH 1 BODY[]"), S_OK);
    EXPECT_EQ(link.session.ReplyIgnore(), S_OK);
    // The next command may go at once.
    EXPECT_NE(link.session.SendCommand("NOOP"), MAPI_E_BUSY);
}

// Three thousand ACL pairs would give far more properties than a row may hold; the row is cut at
// kMaxRowProps and the parse still succeeds with 1.
TEST(Engine, RowsStopGrowingAtTheirLimit)
{
    std::string line = "* ACL \"x\"";
    for (int i = 0; i < 3000; ++i)
        line += " u" + std::to_string(i) + " lr";
    Connected link({Send(line + "\r\n")});
    ULONG code, count;
    LPSPropValue props;
    ASSERT_EQ(link.session.ParseLine(code, count, props, nullptr), 1);
    EXPECT_EQ(count, kMaxRowProps);
    link.session.FreeRow(props, count);
}

// Names are refused when empty, when they start with '~', '.' or a space, or end with a space, and
// when they contain '/', '\\', '"', '#' or a tab. Because "a.b" passes, a dot is only refused at
// the start.
TEST(Engine, MailboxNameCheckAndTextConversion)
{
    for (const char* good : {"Inbox", "Projects 2026", "a.b", "Grüße"})
        EXPECT_TRUE(CImapXP::IsValidMailboxName(good)) << good;
    for (const char* bad :
         {"", "~x", " x", ".x", "x ", ".", "..", "a/b", "a\\b", "a\"b", "a#b", "a\tb"})
        EXPECT_FALSE(CImapXP::IsValidMailboxName(bad)) << bad;
    IsolatedHome home;
    // The literals are split before "e" because a \x escape would otherwise swallow the following
    // hex digit, turning \xDF and e into one escape.
    EXPECT_EQ(CImapXP::FromUtf8("Gr\xC3\xBC\xC3\x9F"
                                "e"),
              "Gr\xFC\xDF"
              "e");
    // A UTF-8 lead byte followed by a space is not a valid sequence; it becomes one '?', and the
    // space is kept.
    EXPECT_EQ(CImapXP::FromUtf8("bad\xC3 end"), "bad? end");
    EXPECT_EQ(CImapXP::ToUtf8("Gr\xFC\xDF"
                              "e"),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
}

}  // namespace

namespace {

// SetError passes S_OK, network errors and extended errors through unchanged. Any other failure
// with id 0, such as E_FAIL or a socket refusal, becomes a network error, while a nonzero id turns
// any code into an extended error whose text is built from the id and the argument.
TEST(Engine, SetErrorMapsCodesAndKeepsTexts)
{
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    const struct {
        HRESULT code;
        ULONG id;
        HRESULT expected;
    } cases[] = {
        {S_OK, 0, S_OK},
        {MAPI_E_NETWORK_ERROR, 0, MAPI_E_NETWORK_ERROR},
        {MAPI_E_EXTENDED_ERROR, 0, MAPI_E_EXTENDED_ERROR},
        {E_FAIL, 0, MAPI_E_NETWORK_ERROR},
        {MakeHResult(0x8007274D), 0, MAPI_E_NETWORK_ERROR},
        {E_FAIL, 10035, MAPI_E_EXTENDED_ERROR},
        {E_OUTOFMEMORY, 10000, MAPI_E_EXTENDED_ERROR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session.SetError(c.code, c.id, "x"), c.expected) << std::hex << c.code;
    session.SetError(E_FAIL, 10032, "ATOM");
    char text[16];
    // The 16-byte buffer holds 15 characters and a NUL: "Server" (6), " has" (4) and " sent" (5)
    // make 15.
    session.GetErrorText(text, sizeof text);
    EXPECT_STREQ(text, "Server has sent");  // cut to the buffer, terminated
    EXPECT_EQ(session.ErrorText(), "Server has sent invalid atom 'ATOM' when only NIL expected.");
}

}  // namespace

namespace {

// With stream values on, BODY[] goes into a stream even with no sink, and rows returned by
// ReadReply keep that stream. ReleaseObjects must run before MAPIFreeBuffer, because after the
// free the pointer to the stream is gone.
TEST(Engine, KeptRowsOwnTheirStreams)
{
    Connected link(
        {ReadLine(), Send("* 1 FETCH (UID 3 BODY[] {5}\r\nhello)\r\n00000001 OK done\r\n")});
    link.session.SetStreamValues(true);
    ASSERT_EQ(link.session.SendCommand("UID FETCH 3 BODY.PEEK[]"), S_OK);
    ImapRows* rows = nullptr;
    ASSERT_EQ(link.session.ReadReply(nullptr, ImapMask(IMAP_FETCH), &rows), S_OK);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->count, 1u);
    const SPropValue* object =
        Find(rows->rows[0].props, rows->rows[0].count, PR_IMAP_MESSAGE_STREAM);
    ASSERT_TRUE(object);
    std::string content;
    ASSERT_EQ(host::ReadAll(reinterpret_cast<IStream*>(object->Value.lpszA), content), S_OK);
    EXPECT_EQ(content, "hello");
    CImapXP::ReleaseObjects(rows->rows[0]);
    MAPIFreeBuffer(rows);
}

}  // namespace
