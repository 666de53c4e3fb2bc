// A protocol session against tsrx-refserver on a loopback port: logging in
// every way, the idle machinery, the task queue, and failures.
#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "mapi/host/Profile.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "platform/Tls.h"
#include "support/AccountSection.h"
#include "support/RecordingInterface.h"
#include "support/ScriptedPeer.h"
#include "support/ServerProcess.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// Everything the handler saw, for the test to look at.
struct HandlerLog {
    // Guards calls and mailboxes because the handler can run on the idle thread while the test
    // reads them from its own thread.
    std::mutex lock;
    std::vector<std::pair<ULONG, BOOL>> calls;  // code (0xFFFF for none), deferred
    std::vector<std::string> mailboxes;
    ULONG answer = 0;  // what the handler answers for rows
};

// Logs every call and returns log->answer only for an immediate row whose code, with
// IMAP_WATCH_BIT cleared, is IMAP_EXISTS. Every other call gets 0, including a deferred row or a
// null row, and a null row is logged as code 0xFFFF.
ULONG Handler(ULONG_PTR context, CImapXP*, ImapRow* row, BOOL deferred)
{
    auto* log = reinterpret_cast<HandlerLog*>(context);
    std::lock_guard<std::mutex> hold(log->lock);
    log->calls.emplace_back(row ? row->code : 0xFFFF, deferred);
    if (row) {
        const SPropValue* mailbox = PpropFindProp(row->props, row->count, PR_IMAP_MAILBOX);
        // A row without PR_IMAP_MAILBOX logs an empty string, so mailboxes keeps one entry per
        // row.
        log->mailboxes.push_back(mailbox ? mailbox->Value.lpszA : "");
    }
    return row && !deferred && (row->code & ~IMAP_WATCH_BIT) == IMAP_EXISTS ? log->answer : 0;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own server under an isolated home. A zero plain port means the server
        // did not start, and the ASSERT ends SetUp before anything uses it.
        server_ = std::make_unique<ServerProcess>(home_.Path());
        ASSERT_NE(server_->plain, 0);
        account_ = std::make_unique<AccountSection>(
            "test", MAPIUID{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}});
        section_ = account_->Get();
        ASSERT_TRUE(section_);
        // Some tests change single properties of this account, such as the password or CRAM-MD5,
        // before they call Session().
        account_->PointAt("127.0.0.1", server_->plain, "alice", "tsrx-demo-password");
    }
    // Destroys the session, with its socket and idle thread, while the server and the profile
    // section still exist.
    void TearDown() override { session_.reset(); }

    // Replaces any earlier session. The handler context is always log_, so every session in one
    // test writes to the same log. The store flag chooses between the idle behaviours the two idle
    // tests expect.
    CImapXP& Session(bool store = false)
    {
        session_ = std::make_unique<CImapXP>(host::MemoryRoutines{}, Handler,
                                             reinterpret_cast<ULONG_PTR>(&log_));
        session_->SetStoreSession(store);
        return *session_;
    }
    // Matches codes exactly, so a row that carries IMAP_WATCH_BIT is not counted under the plain
    // code.
    size_t Count(ULONG code, BOOL deferred)
    {
        std::lock_guard<std::mutex> hold(log_.lock);
        size_t n = 0;
        for (const auto& [c, d] : log_.calls)
            n += c == code && d == deferred;
        return n;
    }

    IsolatedHome home_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<AccountSection> account_;
    LPPROFSECT section_ = nullptr;
    HandlerLog log_;
    std::unique_ptr<CImapXP> session_;
};

TEST_F(SessionTest, LoginConnectsOnceAndTellsTheHandler)
{
    CImapXP& session = Session();
    ASSERT_EQ(session.Connect(section_, 0), S_OK) << session.ErrorText();
    EXPECT_EQ(Count(0xFFFF, FALSE), 1u);  // reset
    EXPECT_EQ(Count(0xFFFF, TRUE), 1u);   // logged in
    // The tag counter is read here so the test can prove that a second Connect on a live session
    // sends no command.
    ULONG tag = session.TagCounter();
    EXPECT_EQ(session.Connect(section_, 0), S_OK);
    EXPECT_EQ(session.TagCounter(), tag) << "a live session sends nothing";
    // The server's mail trailer went into the profile.
    LPSPropValue trailer = nullptr;
    ASSERT_EQ(HrGetOneProp(section_, PR_TSRX_MAIL_TRAILER, &trailer), S_OK);
    EXPECT_EQ(std::string(trailer->Value.lpszA), "-- \\r\\nSent through Tessaro Pro");
    MAPIFreeBuffer(trailer);
    {
        // The guard holds the session for the whole block, and every hand-driven command sequence
        // in these tests runs under one.
        CImapGuard guard(session);
        EXPECT_EQ(session.CheckRights("INBOX", 0x40, 0x40), S_OK);
        ULONG freeKb = 0;
        EXPECT_EQ(session.CheckQuota("INBOX", freeKb, 0), S_OK);
        EXPECT_GT(freeKb, 500000u);
        // 600u << 20 is 629145600, and the test expects this request to exceed the free space
        // reported in freeKb.
        EXPECT_EQ(session.CheckQuota("INBOX", freeKb, 600u << 20), MAPI_E_NOT_ENOUGH_DISK);
        EXPECT_EQ(session.SelectMailbox("INBOX", FALSE), S_OK);
        EXPECT_EQ(session.CheckMessage(1), S_OK);
        EXPECT_EQ(session.CheckMessage(999), MAPI_E_NOT_FOUND);
    }
    EXPECT_EQ(session.Disconnect(), S_OK);
    EXPECT_FALSE(session.Socket().IsAlive());
}

TEST_F(SessionTest, CramMd5Login)
{
    // The same account, with CRAM-MD5 turned on in the profile.
    account_->Set(PR_TSRX_CRAM_MD5, 1);
    CImapXP& session = Session();
    EXPECT_EQ(session.Connect(section_, 0), S_OK) << session.ErrorText();
}

TEST_F(SessionTest, WrongPasswordAsksAgainAndCancelIsUnconfigured)
{
    account_->Set(PR_TSRX_PASSWORD, "wrong");
    // The queued passwords answer the prompts in order: the first retry fails again and the second
    // succeeds, so exactly two prompts are recorded.
    RecordingInterface ui;
    ui.passwords.push_back("still wrong");
    ui.passwords.push_back("tsrx-demo-password");
    CImapXP& session = Session();
    EXPECT_EQ(session.Connect(section_, 0), S_OK) << session.ErrorText();
    EXPECT_EQ(ui.prompts.size(), 2u);
    session.Disconnect();

    // With no password queued, the test expects the login to end as MAPI_E_UNCONFIGURED and the
    // socket to be closed.
    RecordingInterface cancelling;
    EXPECT_EQ(session.Connect(section_, 0), MAPI_E_UNCONFIGURED);
    EXPECT_FALSE(session.Socket().IsAlive());
}

TEST_F(SessionTest, OfflineStateRefusesUnlessAsked)
{
    CImapXP& session = Session();
    // In state 0 a plain Connect refuses with MAPI_E_NETWORK_ERROR. IMAP_CONNECT_OFFLINE_OK
    // returns 1 instead of an error, and only IMAP_CONNECT_EVEN_OFFLINE actually connects.
    session.SetState(0);
    EXPECT_EQ(session.Connect(section_, 0), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(session.ErrorText(), "You must be online to perform this operation.");
    EXPECT_EQ(session.Connect(section_, IMAP_CONNECT_OFFLINE_OK), 1);
    EXPECT_EQ(session.Connect(section_, IMAP_CONNECT_EVEN_OFFLINE), S_OK);
}

TEST_F(SessionTest, AuxiliarySessionLogsOutWhenIdleAndLogsInAgain)
{
    CImapXP& session = Session(false);
    // Sets a 200 ms idle period for this non-store session. The wait below polls up to 50 times at
    // 50 ms, allowing 2.5 seconds.
    session.SetIdlePeriods(200, 60000);
    ASSERT_EQ(session.Connect(section_, 0), S_OK);
    // Watched without touching the descriptor, which the idle thread owns.
    for (int i = 0; i < 50 && session.Socket().IsOpen(); ++i)
        platform::Sleep(50);
    EXPECT_FALSE(session.Socket().IsOpen()) << "still logged in after the idle period";
    // After the idle logout, Connect must log in again, and the NOOP then proves the new
    // connection answers.
    ASSERT_EQ(session.Connect(section_, 0), S_OK);
    CImapGuard guard(session);
    EXPECT_EQ(session.SendCommand("NOOP"), S_OK);
    EXPECT_EQ(session.ReadReply(nullptr, 0, nullptr), S_OK);
}

TEST_F(SessionTest, CommandWhileIdlingEndsIdleAndPushesReachTheHandler)
{
    // A store session with a 150 ms idle period. The test expects it to stay logged in and enter
    // IDLE, where it receives pushes.
    CImapXP& session = Session(true);
    session.SetIdlePeriods(150, 60000);
    ASSERT_EQ(session.Connect(section_, 0), S_OK) << session.ErrorText();
    {
        CImapGuard guard(session);
        ASSERT_EQ(session.SelectMailbox("INBOX", FALSE), S_OK);
    }
    platform::Sleep(500);  // the idle thread is in IDLE now
    // Another client appends: the server pushes EXISTS while we idle.
    platform::CSocket other;
    bool resolved;
    uint32_t error;
    ASSERT_EQ(other.Connect("127.0.0.1", server_->plain, 5000, resolved, error), S_OK);
    // The APPEND sends a non-synchronising literal of 8 bytes, "X: y\r\n\r\n". Because of that,
    // the whole script goes out in one send with no wait for a continuation, and the final "\r\n"
    // ends the APPEND line.
    std::string commands =
        "a LOGIN alice tsrx-demo-password\r\nb APPEND INBOX {8+}\r\nX: y\r\n\r\n\r\nc LOGOUT\r\n";
    ASSERT_EQ(other.SendAll(commands.data(), commands.size()), S_OK);
    // Polls up to 60 times at 50 ms. The push reaches the handler on another thread, so it is read
    // through Count under the lock.
    for (int i = 0; i < 60 && Count(IMAP_EXISTS, FALSE) == 0; ++i)
        platform::Sleep(50);
    EXPECT_GE(Count(IMAP_EXISTS, FALSE), 1u) << "the push did not reach the handler";
    CImapGuard guard(session);
    // The NOOP has to end IDLE first, and an S_OK reply shows the session left IDLE and is still
    // in step with the server.
    EXPECT_EQ(session.SendCommand("NOOP"), S_OK);
    EXPECT_EQ(session.ReadReply(nullptr, 0, nullptr), S_OK) << session.ErrorText();
}

TEST_F(SessionTest, QueueCoalescesPerMailboxAndServesTheForegroundFirst)
{
    CImapXP& session = Session();
    // Tasks for the foreground mailbox are served before all others.
    session.SetForegroundMailbox("Front");
    session.Queue("Back");
    // The second "Back" merges with the first, so four Queue calls leave three tasks.
    session.Queue("Back");
    session.Queue("Front");
    session.Queue("Other");
    EXPECT_EQ(session.QueuedTasks(), 3u);
    // Serves one task per call until a call returns something other than S_OK.
    while (session.FlushQueue() == S_OK) {
    }
    std::lock_guard<std::mutex> hold(log_.lock);
    // "Front" comes first because it is the foreground mailbox, followed by "Back" and "Other" in
    // the order they were queued.
    EXPECT_EQ(log_.mailboxes, (std::vector<std::string>{"Front", "Back", "Other"}));
}

TEST(SessionPeer, RefusedClientIdIsTooOld)
{
    IsolatedHome home;
    // The peer answers three commands with OK and the fourth with NO. Its tags run from 00000001
    // upward, so they must match the tags the session sends.
    ScriptedPeer peer({Send("* OK hi\r\n"), ReadLine(), Send("00000001 OK LOGIN completed\r\n"),
                       ReadLine(), Send("00000002 OK ENABLE completed\r\n"), ReadLine(),
                       Send("00000003 OK done\r\n"), ReadLine(),
                       Send("00000004 NO unknown command\r\n")});
    AccountSection account("peer", MAPIUID{{9}});
    ASSERT_TRUE(account.Get());
    account.PointAt("127.0.0.1", peer.Port(), "alice", "x");
    RecordingInterface ui;
    // No handler and no context, because this test looks only at Connect's result and at the
    // message shown.
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    uint8_t id[16] = {1, 2, 3};
    // With a client id set, the test expects the NO to the fourth command to come back as
    // MAPI_E_NO_SUPPORT, with exactly one message shown and the connection closed.
    session.SetClientId(id);
    EXPECT_EQ(session.Connect(account.Get(), 0), MAPI_E_NO_SUPPORT);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(
        ui.shown[0].text,
        "Your Tessaro Pro Server version is too old.\nPlease contact your network Administrator.");
    EXPECT_FALSE(session.Socket().IsAlive());
}

TEST(SessionPeer, ServerDroppingMidCommandIsANetworkError)
{
    // After the command, the peer sends an untagged EXISTS where a tagged reply should be, and
    // then closes the connection.
    ScriptedPeer peer({Send("* OK hi\r\n"), ReadLine(), Send("* 1 EXISTS\r\n"), CloseConnection()});
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    // Connects only the raw socket, with no login, so the test drives each line by hand.
    ASSERT_EQ(session.Socket().Connect("127.0.0.1", peer.Port(), false), S_OK);
    ULONG code, count;
    LPSPropValue props;
    // Reads the greeting as one row, whose properties FreeRow then releases.
    ASSERT_EQ(session.ParseLine(code, count, props, nullptr), 1);
    session.FreeRow(props, count);
    ASSERT_EQ(session.SendCommand("SELECT \"INBOX\""), S_OK);
    // ReadReply takes in the EXISTS line, then hits the close before any tagged line arrives.
    EXPECT_EQ(session.ReadReply(nullptr, 0, nullptr), MAPI_E_NETWORK_ERROR);
    EXPECT_NE(session.ErrorText().find("Error while receiving data through socket"),
              std::string::npos)
        << session.ErrorText();
}

}  // namespace
