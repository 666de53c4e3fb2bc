// Randomised faults on the wire between a session and tsrx-refserver, plain
// and over TLS, in every exchange the session makes: the call that meets a
// fault fails (or, when the fault passed it by, succeeds whole), never waits
// past the time limit, and the next call on the same session succeeds.
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <tuple>

#include "SubmitFixture.h"
#include "support/FaultProxy.h"
#include "support/ServerProcess.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

using Clock = std::chrono::steady_clock;

// kExchanges is the number of exchanges; it sizes the random pick and matches the entries of
// kExchangeNames.
enum Exchange { Login, CramMd5, Select, FetchWhole, SyncRows, IdleDone, Submit, kExchanges };
const char* const kExchangeNames[] = {"LOGIN",     "AUTHENTICATE", "SELECT", "UID FETCH",
                                      "SYNC rows", "IDLE/DONE",    "XSUBMIT"};

// Each literal the engine streams goes into a new memory stream.
class MemorySink : public IImapStreamSink {
public:
    HRESULT OpenStream(ULONG, IStream** stream) override
    {
        return host::CreateMemoryStream({}, nullptr, stream);
    }
};

// SetUp appends this many messages to Projects; SYNC is expected to return one row more than this.
constexpr int kProjectMessages = 30;

class FaultInjectionTest : public SubmitFixture {
protected:
    // The session reaches the server only through the fault proxy, with PR_TSRX_TIMEOUT set to 1.
    // The Projects messages and the reference copy of UID 1 are fetched before any fault is armed,
    // so they reflect a clean wire.
    void SetUp() override
    {
        SubmitFixture::SetUp();
        cert_ = home_.File("server.pem");
        server_ = ServerProcess::WithTls(home_.Path());
        ASSERT_NE(server_->tls, 0);
        proxy_ = std::make_unique<FaultProxy>(server_->plain);
        // The account names the proxy's port, not the server's, so every exchange passes the
        // proxy.
        account_->PointAt("127.0.0.1", proxy_->Port(), "alice", "tsrx-demo-password");
        account_->Set(PR_TSRX_TIMEOUT, 1);
        section_ = account_->Get();
        session_ = std::make_unique<CImapXP>(host::MemoryRoutines{}, nullptr, 0);
        session_->SetStoreSession(true);
        session_->SetIdlePeriods(20, 60000);
        // Many rows for SYNC: a mailbox of its own, filled past the proxy.
        ASSERT_EQ(session_->Connect(section_, 0), S_OK) << session_->ErrorText();
        CImapGuard guard(*session_);
        for (int i = 0; i < kProjectMessages; ++i) {
            std::string text = "Subject: row " + std::to_string(i) + "\r\n\r\nbody\r\n";
            ASSERT_EQ(session_->SendCommand("APPEND \"Projects\" {%zu+}\r\n%s", text.size(),
                                            text.c_str()),
                      S_OK);
            ASSERT_EQ(session_->ReadReply(nullptr, 0, nullptr), S_OK) << session_->ErrorText();
        }
        // wholeMessage_ is what the FetchWhole exchange must return to count as complete; more
        // than 100 bytes shows that a real message came back.
        ASSERT_EQ(FetchMessage(1, wholeMessage_), S_OK) << session_->ErrorText();
        ASSERT_GT(wholeMessage_.size(), 100u);
    }
    void TearDown() override
    {
        // The session goes first, while the proxy it talks through still exists.
        session_.reset();
        proxy_.reset();
        SubmitFixture::TearDown();
    }

    // Disconnects before the upstream changes, so no connection spans both links; the caller must
    // reconnect. The CA file is only set for TLS and is left in place when switching back to
    // plain.
    void UseTls(bool tls)
    {
        session_->Disconnect();
        proxy_->SetUpstream(tls ? server_->tls : server_->plain);
        account_->Set(PR_TSRX_SERVER, tls ? "localhost" : "127.0.0.1");
        account_->Set(PR_TSRX_IMPLICIT_TLS, tls ? 1 : 0);
        if (tls) account_->Set(PR_TSRX_TLS_CA_FILE, cert_);
    }

    // The whole message of a UID, written into a stream by the engine.
    HRESULT FetchMessage(ULONG uid, std::string& content)
    {
        // Cleared first, so a failed fetch never leaves stale content for the caller to compare.
        content.clear();
        CImapGuard guard(*session_);
        HRESULT hr = session_->SelectMailbox("INBOX", FALSE);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = session_->SendCommand("UID FETCH %u (UID BODY.PEEK[])", uid))) return hr;
        MemorySink sink;
        bool found = false;
        for (;;) {
            ULONG code = 0, count = 0;
            LPSPropValue props = nullptr;
            hr = session_->ParseLine(code, count, props, &sink);
            // Any parse failure goes through EndFailedReply, and its result is returned.
            if (FAILED(hr)) return session_->EndFailedReply(hr);
            if (const SPropValue* stream = PpropFindProp(props, count, PR_IMAP_MESSAGE_STREAM)) {
                found = true;
                (void)host::ReadAll(reinterpret_cast<IStream*>(stream->Value.lpszA), content);
            }
            // Each row is freed whether or not it held the stream.
            session_->FreeRow(props, count);
            // A zero result ends the reply; any other success goes on to the next line. Success
            // needs both an OK and a message stream.
            if (hr == 0) return code == IMAP_OK && found ? S_OK : MAPI_E_EXTENDED_ERROR;
        }
    }

    // Runs one exchange; complete tells whether a success carried all of it.
    HRESULT Run(Exchange exchange, bool& complete)
    {
        // Starts true; each case lowers it when a success did not carry the whole result.
        complete = true;
        HRESULT hr = S_OK;
        switch (exchange) {
        case Login:
        case CramMd5:
            account_->Set(PR_TSRX_CRAM_MD5, exchange == CramMd5 ? 1 : 0);
            hr = session_->Connect(section_, 0);
            // A login that returns success but leaves the socket closed is a partial result.
            complete = SUCCEEDED(hr) && session_->Socket().IsConnected();
            return hr;
        case Select: {
            CImapGuard guard(*session_);
            (void)session_->UnselectMailbox(FALSE);
            hr = session_->SelectMailbox("Projects", FALSE);
            complete = session_->SelectedMailbox() == "Projects";
            return hr;
        }
        case FetchWhole: {
            std::string content;
            hr = FetchMessage(1, content);
            complete = content == wholeMessage_;
            return hr;
        }
        case SyncRows: {
            CImapGuard guard(*session_);
            if (FAILED(hr = session_->SelectMailbox("Projects", FALSE))) return hr;
            ImapRows* rows = nullptr;
            if (FAILED(hr = session_->SendCommand("SYNC \"\"")) ||
                FAILED(hr = session_->ReadReply(nullptr, ImapMask(IMAP_SYNC), &rows)))
                return hr;
            // A success with fewer rows than kProjectMessages + 1, or with no rows, is partial.
            complete = rows && rows->count == kProjectMessages + 1;
            MAPIFreeBuffer(rows);
            return hr;
        }
        case IdleDone: {
            // The idle thread is in IDLE by now; the command ends it.
            CImapGuard guard(*session_);
            // NOOP ends the IDLE that the idle thread is in, and then runs as a normal command.
            if (FAILED(hr = session_->SendCommand("NOOP"))) return hr;
            return session_->ReadReply(nullptr, 0, nullptr);
        }
        case Submit: {
            auto message = Message("alice@tsrx.test", {{"bob@tsrx.test"}});
            hr = session_->Submit(message.Get(), support_.Get(),
                                  FixedText("Subject: faults\r\n\r\nsome text\r\n"));
            if (SUCCEEDED(hr))
                for (const RecipientState& r : Recipients(message.Get()))
                    complete = complete && r.delivered;
            return hr;
        }
        default: return E_FAIL;
        }
    }

    std::string cert_, wholeMessage_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<FaultProxy> proxy_;
    LPPROFSECT section_ = nullptr;
};

// Outcomes of faults that fired, kept per link, exchange and fault kind.
struct Tally {
    int failed = 0, passed = 0;
};

TEST_F(FaultInjectionTest, EveryFaultFailsOnlyItsOwnCallAndTheNextCallWorks)
{
    // A fixed seed makes every run arm the same faults in the same order.
    std::mt19937 random(20261212);
    // The loop stops once 200 faults have fired, or after 500 armings if fewer fire.
    constexpr int kWanted = 200, kMostArmed = 500;
    std::map<std::tuple<bool, int, int>, Tally> table;  // (TLS, exchange, fault kind)
    int injected = 0, violations = 0, armed = 0, timedOut = 0;
    bool tls = true;
    for (; injected < kWanted && armed < kMostArmed; ++armed) {
        // The first half plain, the second over TLS.
        if (tls != (injected >= kWanted / 2)) {
            tls = !tls;
            UseTls(tls);
            ASSERT_EQ(session_->Connect(section_, 0), S_OK) << session_->ErrorText();
        }
        // Logins cost a new connection each: they come half as often.
        unsigned pick = random() % (2 * kExchanges - 2);
        auto exchange = static_cast<Exchange>(pick < 2 ? pick : 2 + (pick - 2) / 2);
        Fault fault;
        // Kinds 1 to 4 over TLS, 1 to 5 on plain, so the fifth kind is only used without TLS.
        fault.kind = static_cast<Fault::Kind>(1 + random() % (tls ? 4 : 5));
        // Within the bytes the exchange moves: long answers for the fetch, the
        // SYNC and the submission, a few hundred bytes for the others.
        bool login = exchange == Login || exchange == CramMd5;
        bool upward = fault.kind == Fault::CloseUp || fault.kind == Fault::StallUp;
        // For example, an upward fault on Submit over TLS gets a span of 300 + 60 = 360 bytes, and
        // a downward one on a TLS login gets 160 + 200 + 2000 = 2360.
        uint64_t span = upward ? (exchange == Submit     ? 300
                                  : exchange == IdleDone ? 30
                                                         : 60)
                               : (exchange == FetchWhole || exchange == SyncRows ? 3000 : 160);
        if (tls) span += upward ? 60 : 200;             // record framing
        if (tls && login) span += upward ? 500 : 2000;  // the handshake
        fault.at = random() % span;
        // A cut inside a literal is placed within the first 40 bytes.
        if (fault.kind == Fault::CutInLiteral) fault.at = random() % 40;
        // A stall now and then outlasts the one-second time limit.
        fault.stallMs = 10 + random() % 50;
        // Armings 20, 60, 100 and so on are replaced by a 1100 ms downward stall, beyond the
        // one-second limit.
        if (armed % 40 == 20) {
            // Now and then the server stops answering for longer than the
            // one-second time limit.
            fault.kind = Fault::StallDown;
            fault.at = random() % 40;
            fault.stallMs = 1100;
        }
        SCOPED_TRACE(testing::Message()
                     << "fault " << armed << ": " << kExchangeNames[exchange] << ", "
                     << FaultName(fault.kind) << " at " << fault.at << (tls ? " over TLS" : ""));

        // Logins start disconnected so that Run makes a new connection; other exchanges reconnect
        // first if an earlier fault left the socket closed.
        if (exchange == Login || exchange == CramMd5) {
            session_->Disconnect();
        } else if (!session_->Socket().IsConnected()) {
            ASSERT_EQ(session_->Connect(section_, 0), S_OK) << session_->ErrorText();
        }
        // Gives the idle thread time to enter IDLE, which the IdleDone case assumes.
        if (exchange == IdleDone) platform::Sleep(50);
        proxy_->Arm(fault);
        Clock::time_point start = Clock::now();
        bool complete = false;
        HRESULT hr = Run(exchange, complete);
        auto took = Clock::now() - start;
        bool fired = proxy_->Fired();
        // The proxy is disarmed at once, so the retry below runs on a clean wire.
        proxy_->Arm({});
        injected += fired;
        // A partial success is a violation whether or not the fault fired.
        if (SUCCEEDED(hr) && !complete) {
            ++violations;
            ADD_FAILURE() << "success with a partial result";
        }
        // Five seconds leaves room above the one-second limit for reconnects, while catching a
        // call that waits without end.
        EXPECT_LT(took, std::chrono::seconds(5)) << "the call waited past its time limit";
        if (fired) {
            Tally& tally = table[{tls, exchange, fault.kind}];
            (FAILED(hr) ? tally.failed : tally.passed)++;
        }
        if (FAILED(hr)) {
            // Counts failures whose error text shows the time limit ended them; at least 3 are
            // needed below.
            timedOut += session_->ErrorText().find("did not answer") != std::string::npos;
            EXPECT_TRUE(hr == MAPI_E_NETWORK_ERROR || hr == MAPI_E_EXTENDED_ERROR ||
                        hr == MAPI_E_NOT_ME)
                << std::hex << hr << " " << session_->ErrorText();
        }

        // The next call on the same session works, reconnecting if it must.
        if (!session_->Socket().IsConnected()) {
            ASSERT_EQ(session_->Connect(section_, 0), S_OK) << session_->ErrorText();
        }
        hr = Run(exchange, complete);
        EXPECT_EQ(hr, S_OK) << session_->ErrorText();
        EXPECT_TRUE(complete);
        EXPECT_LE(session_->RunningThreads(), 3u);
        // Stops the loop once any fatal failure is recorded, instead of running the remaining
        // armings.
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(session_->Disconnect(), S_OK);
    // After Disconnect no session thread may still run.
    EXPECT_EQ(session_->RunningThreads(), 0u) << "a thread was left behind";
    EXPECT_EQ(violations, 0);
    EXPECT_GE(injected, 200) << "too few faults met the exchanges";
    EXPECT_GE(timedOut, 3) << "the time limit was hardly exercised";

    std::printf("faults injected: %d of %d armed, %d calls ended by the time limit\n", injected,
                armed, timedOut);
    std::printf("%-6s %-14s %-18s %8s %8s\n", "link", "exchange", "fault", "failed", "passed");
    // The map orders its keys, so plain rows come before TLS rows, each grouped by exchange and
    // then by fault kind.
    for (const auto& [key, tally] : table)
        std::printf("%-6s %-14s %-18s %8d %8d\n", std::get<0>(key) ? "TLS" : "plain",
                    kExchangeNames[std::get<1>(key)],
                    FaultName(static_cast<Fault::Kind>(std::get<2>(key))), tally.failed,
                    tally.passed);
}

}  // namespace
