// A session against servers that misbehave: silent ones, ones that refuse
// encryption, and many client threads sharing a session that idles over TLS.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mapi/Log.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/Registry.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/AccountSection.h"
#include "support/RecordingInterface.h"
#include "support/ScriptedPeer.h"
#include "support/ServerProcess.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

using Clock = std::chrono::steady_clock;

// Accepts one connection, sends greeting (if any), and then says nothing
// until it is destroyed.
class SilentPeer {
public:
    explicit SilentPeer(std::string greeting) : greeting_(std::move(greeting))
    {
        // Port 0 lets the system choose a free port, which is read back right after.
        listener_.Listen("127.0.0.1", 0);
        port_ = listener_.LocalPort();
        thread_ = std::thread([this] {
            // If nobody connects in time, the thread simply ends.
            if (listener_.Accept(client_, 5000) != S_OK) return;
            if (!greeting_.empty()) client_.SendAll(greeting_.data(), greeting_.size());
            // The accepted connection stays open without a word until the destructor fulfils the
            // promise.
            done_.get_future().wait();
        });
    }
    ~SilentPeer()
    {
        // The listener shuts down first; the promise then releases the thread, and without it join
        // would never return.
        listener_.ShutdownBoth();
        done_.set_value();
        thread_.join();
    }
    uint16_t Port() const { return port_; }

private:
    std::string greeting_;
    platform::CSocket listener_, client_;
    uint16_t port_ = 0;
    // The destructor fulfils it once, and the thread waits on its future.
    std::promise<void> done_;
    std::thread thread_;
};

TEST(SessionFault, ASilentServerEndsTheCallAfterTheTimeLimit)
{
    IsolatedHome home;
    struct Case {
        const char* name;
        const char* greeting;
        bool implicitTls;
    };
    // Each case stalls a different step: the greeting, the TLS handshake under implicit TLS, or
    // the reply to the login after a greeting.
    const Case cases[] = {
        {"no greeting", "", false},
        {"no TLS handshake", "", true},
        {"no answer to the login", "* OK hello\r\n", false},
    };
    RecordingInterface ui;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentPeer peer(c.greeting);
        AccountSection account("silent", MAPIUID{{4, 4}});
        ASSERT_TRUE(account.Get());
        account.PointAt("127.0.0.1", peer.Port(), "alice", "secret");
        // A time limit of 1, which the error text reports as 1 seconds.
        account.Set(PR_TSRX_TIMEOUT, 1);
        account.Set(PR_TSRX_IMPLICIT_TLS, c.implicitTls ? 1 : 0);
        CImapXP session(host::MemoryRoutines{}, nullptr, 0);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(session.Connect(account.Get(), 0), MAPI_E_NETWORK_ERROR);
        // Ten seconds leaves room above the limit and still catches a call that keeps waiting on
        // the peer.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(session.ErrorText(),
                  "The server did not answer within 1 seconds; the connection was closed.");
        // After a timeout the socket is closed and no session thread keeps running.
        EXPECT_FALSE(session.Socket().IsOpen());
        EXPECT_EQ(session.RunningThreads(), 0u);
    }
}

TEST(SessionFault, RefusedStartTlsSendsNoPassword)
{
    IsolatedHome home;
    // Both a BAD reply and a NO reply to STARTTLS count as a refusal.
    for (const char* refusal : {"00000001 BAD unknown command\r\n", "00000001 NO not now\r\n"}) {
        SCOPED_TRACE(refusal);
        // The peer greets, reads one line (the STARTTLS command) and answers with the refusal.
        ScriptedPeer peer({Send("* OK hi\r\n"), ReadLine(), Send(refusal)});
        AccountSection account("downgrade", MAPIUID{{5, 5}});
        ASSERT_TRUE(account.Get());
        account.PointAt("127.0.0.1", peer.Port(), "alice", "very-secret");
        account.Set(PR_TSRX_STARTTLS, 1);
        CImapXP session(host::MemoryRoutines{}, nullptr, 0);
        EXPECT_EQ(session.Connect(account.Get(), 0), MAPI_E_EXTENDED_ERROR);
        EXPECT_EQ(session.ErrorText(), "The server offers no encryption (STARTTLS was refused), "
                                       "so the password was not sent.");
        EXPECT_FALSE(session.Socket().IsOpen());
        // Nothing the peer received may hold the password or a LOGIN command.
        std::string received = peer.Received();
        EXPECT_EQ(received.find("very-secret"), std::string::npos) << received;
        EXPECT_EQ(received.find("LOGIN"), std::string::npos) << received;
    }
}

TEST(SessionFault, ConnectWithoutASectionIsUnconfigured)
{
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    // A null section is rejected with its own code, and the session still explains why.
    EXPECT_EQ(session.Connect(nullptr, 0), MAPI_E_UNCONFIGURED);
    EXPECT_FALSE(session.ErrorText().empty());
}

// Counts IDLE continuations and logins seen by the handler.
struct Counts {
    // The counters are atomic because the handler runs on the session's threads while the test
    // reads them.
    std::atomic<int> idles{0}, logins{0};
};

ULONG CountingHandler(ULONG_PTR context, CImapXP*, ImapRow* row, BOOL deferred)
{
    auto* counts = reinterpret_cast<Counts*>(context);
    // A call with no row but with the deferred flag set counts as a login.
    if (!row && deferred) ++counts->logins;
    // The watch bit is masked off first, so a continuation counts whether or not it carries the
    // flag.
    if (row && (row->code & ~IMAP_WATCH_BIT) == IMAP_CONTINUATION) ++counts->idles;
    return 0;
}

class LiveServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The account trusts the home's server.pem as its CA file and reaches the TLS port as
        // localhost with implicit TLS.
        cert_ = home_.File("server.pem");
        server_ = ServerProcess::WithTls(home_.Path());
        ASSERT_NE(server_->tls, 0);
        account_ = std::make_unique<AccountSection>("live", MAPIUID{{6, 6}});
        ASSERT_TRUE(account_->Get());
        account_->PointAt("localhost", server_->tls, "alice", "tsrx-demo-password");
        account_->Set(PR_TSRX_IMPLICIT_TLS, 1);
        account_->Set(PR_TSRX_TLS_CA_FILE, cert_);
    }

    IsolatedHome home_;
    std::string cert_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<AccountSection> account_;
    Counts counts_;
};

TEST_F(LiveServerTest, ClientThreadsTakeTheConnectionFromIdleOverTls)
{
    auto session = std::make_unique<CImapXP>(host::MemoryRoutines{}, CountingHandler,
                                             reinterpret_cast<ULONG_PTR>(&counts_));
    session->SetStoreSession(true);
    session->SetIdlePeriods(5, 60000);
    ASSERT_EQ(session->Connect(account_->Get(), 0), S_OK) << session->ErrorText();
    ASSERT_TRUE(session->Socket().TlsActive());
    std::atomic<bool> reading{true};
    // The reader calls ErrorText without the guard, checking that the text can be read while the
    // idle thread works.
    std::thread reader([&] {
        // Owners read the error text while the idle thread works.
        while (reading)
            (void)session->ErrorText().size();
    });
    std::atomic<int> failures{0}, slow{0};
    std::vector<std::thread> clients;
    // Three clients each send 20 NOOPs, 60 in all, and each NOOP runs under the guard that takes
    // the connection from the idle thread.
    for (int t = 0; t < 3; ++t) {
        // Between commands the clients sleep 10, 17 and 24 for t = 0, 1 and 2, so their turns do
        // not line up.
        clients.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                Clock::time_point start = Clock::now();
                {
                    CImapGuard guard(*session);
                    if (FAILED(session->SendCommand("NOOP")) ||
                        session->ReadReply(nullptr, 0, nullptr) != S_OK)
                        ++failures;
                }
                // IDLE renews only after a minute: a missed hand-over shows.
                if (Clock::now() - start > std::chrono::seconds(5)) ++slow;
                // Room for the idle thread to start IDLE again.
                platform::Sleep(static_cast<uint32_t>(10 + 7 * t));
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    reading = false;
    reader.join();
    // Every NOOP must get an OK, and ErrorText explains the first one that did not.
    EXPECT_EQ(failures, 0) << session->ErrorText();
    EXPECT_EQ(slow, 0) << "a command waited for the IDLE to end by itself";
    // At least five IDLE continuations show that IDLE restarted between commands; exactly one
    // login shows that no hand-over reconnected.
    EXPECT_GE(counts_.idles, 5) << "the hand-over was hardly exercised";
    EXPECT_EQ(counts_.logins, 1);
    EXPECT_EQ(session->Disconnect(), S_OK);
    // Disconnect stops every session thread.
    EXPECT_EQ(session->RunningThreads(), 0u);
    // Destroying a session that idles ends it too.
    ASSERT_EQ(session->Connect(account_->Get(), 0), S_OK) << session->ErrorText();
    platform::Sleep(100);
    // Destroying the session shortly after a fresh connect must also end its idling.
    session.reset();
}

TEST_F(LiveServerTest, ConcurrentConnectsLogInOnce)
{
    CImapXP session(host::MemoryRoutines{}, CountingHandler, reinterpret_cast<ULONG_PTR>(&counts_));
    session.SetStoreSession(true);
    std::vector<std::future<HRESULT>> connects;
    // Three Connect calls race on one session. All of them succeed, only one login takes place and
    // at most three threads remain.
    for (int i = 0; i < 3; ++i)
        connects.push_back(
            std::async(std::launch::async, [&] { return session.Connect(account_->Get(), 0); }));
    for (auto& c : connects)
        EXPECT_EQ(c.get(), S_OK);
    EXPECT_EQ(counts_.logins, 1);
    EXPECT_LE(session.RunningThreads(), 3u);
    // An expunge is marked pending before Disconnect; the next connection must start with the mark
    // cleared.
    session.SetExpungePending(true);
    EXPECT_EQ(session.Disconnect(), S_OK);
    EXPECT_EQ(session.RunningThreads(), 0u);
    ASSERT_EQ(session.Connect(account_->Get(), 0), S_OK);
    EXPECT_FALSE(session.ExpungePending()) << "a new connection has nothing to expunge";
}

TEST_F(LiveServerTest, HangupDisconnectsAuxiliarySessionsUnlessTheRegistrySaysNo)
{
    platform::CRegistry registry(platform::RegRoot::CurrentUser);
    struct Case {
        bool store;
        uint32_t setting;  // "Hangup after Spool"; 2: not set
        bool stays;
    };
    // With no setting, an auxiliary session disconnects on Hangup. A setting of 0 keeps it
    // connected. A store session stays connected when no setting is present.
    for (const Case& c : {Case{false, 2, false}, Case{false, 0, true}, Case{true, 2, true}}) {
        SCOPED_TRACE(testing::Message() << "store " << c.store << " setting " << c.setting);
        // A setting of 2 deletes the value, so no setting is present.
        if (c.setting == 2)
            (void)registry.DeleteValue(kConnectorRegistryKey, "Hangup after Spool");
        else
            ASSERT_EQ(registry.SetValue(kConnectorRegistryKey, "Hangup after Spool",
                                        platform::RegValue::Dword(c.setting)),
                      S_OK);
        CImapXP session(host::MemoryRoutines{}, nullptr, 0);
        session.SetStoreSession(c.store);
        ASSERT_EQ(session.Connect(account_->Get(), 0), S_OK) << session.ErrorText();
        EXPECT_EQ(session.Hangup(), S_OK);
        // A connection that stays also keeps its threads running; one that goes leaves none.
        EXPECT_EQ(session.Socket().IsConnected(), c.stays);
        EXPECT_EQ(session.RunningThreads() > 0, c.stays);
    }
}

}  // namespace

namespace {

// Reconnects the session from a queued task, as an owner does whose
// connection dropped.
struct Reconnecting {
    // The section is set before the session connects, so the handler can reconnect with it.
    IProfSect* section = nullptr;
    std::atomic<int> served{0}, reconnects{0};
    // E_PENDING means no reconnect has finished yet.
    std::atomic<HRESULT> result{E_PENDING};
};

ULONG ReconnectingHandler(ULONG_PTR context, CImapXP* session, ImapRow* row, BOOL deferred)
{
    auto* state = reinterpret_cast<Reconnecting*>(context);
    // Only deferred calls that carry a row are queued tasks; logins and direct calls are ignored.
    if (!row || !deferred) return 0;
    ++state->served;
    // The queued name is read back from the row's PR_IMAP_MAILBOX; if the property is missing, the
    // result is null.
    const SPropValue* mailbox = PpropFindProp(row->props, row->count, PR_IMAP_MAILBOX);
    if (mailbox && std::string(mailbox->Value.lpszA) == "reconnect") {
        ++state->reconnects;
        // Connect runs on the worker that serves the queue, from inside that worker's own handler.
        state->result = session->Connect(state->section, 0);
    }
    return 0;
}

TEST_F(LiveServerTest, TheWorkerReconnectingStaysTheOnlyWorker)
{
    Reconnecting state;
    state.section = account_->Get();
    auto session = std::make_unique<CImapXP>(host::MemoryRoutines{}, ReconnectingHandler,
                                             reinterpret_cast<ULONG_PTR>(&state));
    session->SetStoreSession(true);
    session->SetIdlePeriods(20, 60000);
    ASSERT_EQ(session->Connect(account_->Get(), 0), S_OK) << session->ErrorText();
    for (int round = 0; round < 3; ++round) {
        // The connection drops under the session's feet.
        session->Socket().Interrupt();
        for (int i = 0; i < 100 && session->Socket().IsConnected(); ++i)
            platform::Sleep(10);
        session->Queue("reconnect");
        // First wait until this round's reconnect is taken up, then wait for its result.
        for (int i = 0; i < 300 && state.reconnects <= round; ++i)
            platform::Sleep(10);
        for (int i = 0; i < 300 && state.result == E_PENDING; ++i)
            platform::Sleep(10);
        ASSERT_EQ(state.result, S_OK) << session->ErrorText();
        // The reset makes the next round wait for a fresh result.
        state.result = E_PENDING;
        // Repeated reconnects must not pile up threads.
        EXPECT_LE(session->RunningThreads(), 4u);
    }
    // Each later task is served exactly once, by the one worker.
    int before = state.served;
    // Five more tasks follow, box0 to box4.
    for (int i = 0; i < 5; ++i)
        session->Queue(("box" + std::to_string(i)).c_str());
    for (int i = 0; i < 300 && state.served < before + 5; ++i)
        platform::Sleep(10);
    // The extra sleep gives a second worker, if there were one, time to serve a task twice before
    // the count is checked.
    platform::Sleep(100);
    EXPECT_EQ(state.served, before + 5);
    CImapGuard guard(*session);
    // The connection restored by the last reconnect still serves commands.
    EXPECT_EQ(session->SendCommand("NOOP"), S_OK);
    EXPECT_EQ(session->ReadReply(nullptr, 0, nullptr), S_OK) << session->ErrorText();
}

}  // namespace
