// Submission against tsrx-refserver on a loopback port: delivery to local
// mailboxes, spooling to remote ones, and the server's refusals.
#include "SubmitFixture.h"
#include "platform/Socket.h"
#include "support/ServerProcess.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// The whole texts of a mailbox's messages, read over a plain connection of
// the test's own so that the check does not go through the session.
class RawReader {
public:
    // Connects, reads the greeting, logs in and selects INBOX; each step runs only if the previous
    // one succeeded, and ok_ is true only when all of them did.
    RawReader(uint16_t port, const std::string& user, const std::string& password)
    {
        bool resolved = false;
        uint32_t lastError = 0;
        ok_ = socket_.Connect("127.0.0.1", port, 5000, resolved, lastError) == S_OK &&
              Line().size() && Command("A", "LOGIN " + user + " " + password) &&
              Command("B", "SELECT INBOX");
    }
    std::vector<std::string> Texts()
    {
        std::vector<std::string> texts;
        // A failure comes back as a one-element vector holding a marker or the tagged reply, so a
        // count check on the result fails and shows why.
        if (!ok_ || !Send("C UID FETCH 1:* (BODY.PEEK[])\r\n")) return {"<not connected>"};
        for (;;) {
            std::string line = Line();
            if (line.empty()) return {"<connection lost>"};
            // The tagged reply ends the fetch: OK returns the texts collected so far, and anything
            // else returns that line.
            if (line.rfind("C ", 0) == 0)
                return line.rfind("C OK", 0) == 0 ? texts : std::vector<std::string>{line};
            size_t open = line.rfind('{');
            // A line ending in "}\r\n" announces a literal. stoul reads the digits after the last
            // '{' and stops at '}', so "... BODY[] {3}\r\n" gives 3 and the next three bytes
            // become one text; the closing ")" line after it is skipped.
            if (line.size() > 2 && line[line.size() - 3] == '}' && open != std::string::npos) {
                size_t length = std::stoul(line.substr(open + 1));
                texts.push_back(Bytes(length));
            }
        }
    }

private:
    bool Send(const std::string& text) { return socket_.SendAll(text.data(), text.size()) == S_OK; }
    bool Command(const std::string& tag, const std::string& text)
    {
        if (!Send(tag + " " + text + "\r\n")) return false;
        // Untagged lines are skipped until the line with this tag; an empty line means the
        // connection ended, which counts as failure.
        for (std::string line = Line(); !line.empty(); line = Line())
            if (line.rfind(tag + " ", 0) == 0) return line.rfind(tag + " OK", 0) == 0;
        return false;
    }
    bool Fill()
    {
        char buffer[4096];
        size_t got = 0;
        // A receive of zero bytes means the peer closed, and that ends the read as a failure.
        if (!socket_.WaitReadable(5000) || socket_.Receive(buffer, sizeof buffer, got) != S_OK ||
            got == 0)
            return false;
        pending_.append(buffer, got);
        return true;
    }
    // One line with its CR LF, or "" when the connection ends.
    std::string Line()
    {
        size_t end;
        while ((end = pending_.find("\r\n")) == std::string::npos)
            if (!Fill()) return "";
        // The returned line keeps its CR LF, so only a closed connection yields "".
        std::string line = pending_.substr(0, end + 2);
        pending_.erase(0, end + 2);
        return line;
    }
    std::string Bytes(size_t length)
    {
        // Returns "<short literal>" when the connection ends before length bytes have arrived.
        while (pending_.size() < length)
            if (!Fill()) return "<short literal>";
        std::string bytes = pending_.substr(0, length);
        pending_.erase(0, length);
        return bytes;
    }

    platform::CSocket socket_;
    std::string pending_;
    bool ok_ = false;
};

class SubmitServerTest : public SubmitFixture {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so home_ and the account exist before the server starts in
        // home_'s path and the account is pointed at its plain port.
        SubmitFixture::SetUp();
        server_ = std::make_unique<ServerProcess>(home_.Path());
        ASSERT_NE(server_->plain, 0);
        PointAt(server_->plain, "alice", "tsrx-demo-password");
    }
    std::vector<std::string> Inbox(const char* user, const char* password)
    {
        // Each call logs in afresh on a connection of its own.
        return RawReader(server_->plain, user, password).Texts();
    }

    std::unique_ptr<ServerProcess> server_;
};

TEST_F(SubmitServerTest, TwoLocalRecipientsReceiveTheTextUnchanged)
{
    // Lines that are a lone full stop or start with one must arrive unchanged, so whatever the
    // session doubles on the wire has to be undone by the server.
    const std::string text = "From: alice@tsrx.test\r\n"
                             "To: alice@tsrx.test, bob@tsrx.test\r\n"
                             "Subject: full stops\r\n"
                             "\r\n"
                             ".\r\n"
                             "..starts with two\r\n"
                             "a line . with a stop\r\n"
                             ".\r\n"
                             "end\r\n";
    // The counts are taken before the submission, so each inbox must grow by exactly one.
    size_t aliceBefore = Inbox("alice", "tsrx-demo-password").size();
    size_t bobBefore = Inbox("bob", "tsrx-demo-bob").size();
    auto message = Message("alice@tsrx.test", {{"alice@tsrx.test"}, {"bob@tsrx.test"}});
    FILETIME before = platform::GetSystemTimeAsFileTime();
    ASSERT_EQ(session_->Submit(message.Get(), support_.Get(), FixedText(text)), S_OK)
        << session_->ErrorText();
    FILETIME after = platform::GetSystemTimeAsFileTime();

    for (auto [user, password, count] : {std::tuple{"alice", "tsrx-demo-password", aliceBefore},
                                         std::tuple{"bob", "tsrx-demo-bob", bobBefore}}) {
        std::vector<std::string> texts = Inbox(user, password);
        ASSERT_EQ(texts.size(), count + 1) << user;
        EXPECT_EQ(texts.back(), text) << user;
    }
    // Both local recipients end responsible and delivered, with delivery times inside the
    // submission's window.
    auto recipients = Recipients(message.Get());
    ASSERT_EQ(recipients.size(), 2u);
    for (const RecipientState& r : recipients) {
        EXPECT_TRUE(r.responsible) << r.address;
        ASSERT_TRUE(r.delivered) << r.address;
        EXPECT_GE(Ticks(r.deliverTime), Ticks(before));
        EXPECT_LE(Ticks(r.deliverTime), Ticks(after));
        EXPECT_FALSE(r.reported);
    }
    EXPECT_TRUE(host_->Reports().empty());
}

TEST_F(SubmitServerTest, RemoteRecipientIsAcceptedAndLocalOnesStillDelivered)
{
    size_t bobBefore = Inbox("bob", "tsrx-demo-bob").size();
    auto message = Message("alice@tsrx.test", {{"someone@example.org"}, {"bob@tsrx.test"}});
    ASSERT_EQ(
        session_->Submit(message.Get(), support_.Get(), FixedText("Subject: out\r\n\r\nx\r\n")),
        S_OK)
        << session_->ErrorText();
    EXPECT_EQ(Inbox("bob", "tsrx-demo-bob").size(), bobBefore + 1);
    for (const RecipientState& r : Recipients(message.Get()))
        EXPECT_TRUE(r.responsible && r.delivered) << r.address;
}

TEST_F(SubmitServerTest, UnknownLocalRecipientIsNotMineAndTheSessionGoesOn)
{
    size_t bobBefore = Inbox("bob", "tsrx-demo-bob").size();
    auto message = Message("alice@tsrx.test", {{"bob@tsrx.test"}, {"nosuchuser@tsrx.test"}});
    // One unknown local recipient refuses the whole message: bob gets nothing, and no recipient is
    // claimed or reported.
    EXPECT_EQ(session_->Submit(message.Get(), support_.Get(), FixedText("x\r\n")), MAPI_E_NOT_ME);
    EXPECT_NE(session_->ErrorText().find("nosuchuser@tsrx.test"), std::string::npos)
        << session_->ErrorText();
    EXPECT_EQ(Inbox("bob", "tsrx-demo-bob").size(), bobBefore) << "nothing was delivered";
    for (const RecipientState& r : Recipients(message.Get()))
        EXPECT_FALSE(r.responsible || r.delivered || r.reported) << r.address;

    // The same session sends the next message.
    auto next = Message("alice@tsrx.test", {{"bob@tsrx.test"}});
    // The refusal left the session usable: the next submission on it succeeds, and bob's inbox
    // grows by one text, y.
    EXPECT_EQ(session_->Submit(next.Get(), support_.Get(), FixedText("y\r\n")), S_OK)
        << session_->ErrorText();
    std::vector<std::string> texts = Inbox("bob", "tsrx-demo-bob");
    ASSERT_EQ(texts.size(), bobBefore + 1);
    EXPECT_EQ(texts.back(), "y\r\n");
}

TEST_F(SubmitServerTest, ForeignSenderIsNotMine)
{
    auto message = Message("mallory@tsrx.test", {{"bob@tsrx.test"}});
    EXPECT_EQ(session_->Submit(message.Get(), support_.Get(), FixedText("x\r\n")), MAPI_E_NOT_ME);
    EXPECT_NE(session_->ErrorText().find("not this account's address"), std::string::npos)
        << session_->ErrorText();
    EXPECT_FALSE(Recipients(message.Get())[0].responsible);
}

struct EarlyCase {
    const char* name;
    const char* sender;
    std::vector<OutgoingRecipient> to;
    HRESULT renderResult;
    HRESULT expected;
};

void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

// A null or empty sender gives MAPI_E_UNCONFIGURED, no pending SMTP recipient gives MAPI_E_NOT_ME,
// and a failing renderer's own code is returned as is.
const EarlyCase kEarly[] = {
    {"NoSender", nullptr, {{"bob@tsrx.test"}}, S_OK, MAPI_E_UNCONFIGURED},
    {"EmptySender", "", {{"bob@tsrx.test"}}, S_OK, MAPI_E_UNCONFIGURED},
    {"OnlyOtherAddressTypes",
     "alice@tsrx.test",
     {{"/o=org/cn=bob", "EX"}, {"bob@tsrx.test", "FAX"}},
     S_OK,
     MAPI_E_NOT_ME},
    {"AllHandledBefore", "alice@tsrx.test", {{"bob@tsrx.test", "SMTP", true}}, S_OK, MAPI_E_NOT_ME},
    {"NoRecipients", "alice@tsrx.test", {}, S_OK, MAPI_E_NOT_ME},
    {"RendererFails",
     "alice@tsrx.test",
     {{"bob@tsrx.test"}},
     MAPI_E_NOT_ENOUGH_MEMORY,
     MAPI_E_NOT_ENOUGH_MEMORY},
};

class EarlyTest : public SubmitServerTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyTest, RefusedBeforeAnythingIsSent)
{
    const EarlyCase& c = GetParam();
    auto message = Message(c.sender, c.to);
    HRESULT renderResult = c.renderResult;
    // Captures only the HRESULT; a failing result is returned before anything is written.
    auto render = [renderResult](IMessage*, IStream* stream) {
        return FAILED(renderResult) ? renderResult : host::WriteAll(stream, "x\r\n", 3);
    };
    EXPECT_EQ(session_->Submit(message.Get(), support_.Get(), render), c.expected);
    // No connection and a tag counter of 0 show that no command went out before the refusal.
    EXPECT_FALSE(session_->Socket().IsAlive()) << "the session did not even connect";
    EXPECT_EQ(session_->TagCounter(), 0u);
    for (const RecipientState& r : Recipients(message.Get()))
        EXPECT_FALSE(r.delivered || r.reported) << r.address;
}

INSTANTIATE_TEST_SUITE_P(Submit, EarlyTest, ::testing::ValuesIn(kEarly),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
