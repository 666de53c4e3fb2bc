// The XSUBMIT exchange byte for byte against a scripted server, and what
// each of the server's refusals does to the result and the recipients.
#include <algorithm>

#include "SubmitFixture.h"
#include "support/ScriptedPeer.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

class SubmitExchangeTest : public SubmitFixture {
protected:
    // The session talks to the peer as if logged in already.
    void Attach(ScriptedPeer& peer)
    {
        // Attach sends nothing over the new connection, so the first line the peer's script reads
        // is the session's XSUBMIT command; a failed connect ends only Attach, because ASSERT_EQ
        // returns from the void helper it sits in.
        ASSERT_EQ(session_->Socket().Connect("127.0.0.1", peer.Port(), false), S_OK);
    }
};

// One ReadLine per line the client will send.
void ReadLines(std::vector<PeerStep>& script, const std::string& bytes)
{
    // Counts the line feeds, bare or after a CR, so "x\r\n" with "\r\n.\r\n" appended needs three
    // ReadLine steps; bytes after the last line feed get no step of their own.
    for (size_t n = std::count(bytes.begin(), bytes.end(), '\n'); n > 0; --n)
        script.push_back(ReadLine());
}

// One byte-exact case: SIZE is the length of the renderer's text before any doubling, e.g.
// ".first\r\nx\r\n.\r\n..two\r\nlast." counts 8 + 3 + 3 + 7 + 5 = 26, while onWire adds a full
// stop to each line starting with one and then appends "\r\n.\r\n", even after a text that already
// ends in CR LF.
struct ExchangeCase {
    const char* name;
    // Sets PR_ORIGINATOR_DELIVERY_REPORT_REQUESTED on the message; in the cases below it adds
    // SUCCESS to the NOTIFY list.
    bool deliveryReport;
    std::string text;     // what the renderer writes
    std::string onWire;   // the text as it must go out, terminator included
    const char* command;  // the command line without its tag
};

// Prints only the name, so a failing case is not dumped together with its 64 KiB text.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

// 65534 bytes plus the CR LF that follows them make exactly 65536, so the byte after them begins
// the second 64 KiB read.
const std::string kLong(65534, 'a');

const ExchangeCase kExchanges[] = {
    {"FullStopLinesAreDoubled", false, ".first\r\nx\r\n.\r\n..two\r\nlast.",
     "..first\r\nx\r\n..\r\n...two\r\nlast.\r\n.\r\n",
     "XSUBMIT (NOTIFY (FAILURE DELAY) SIZE 26 MAILFROM {15}\r\n"},
    {"DeliveryReportAddsSuccess", true, "Subject: hi\r\n\r\nbody\r\n",
     "Subject: hi\r\n\r\nbody\r\n\r\n.\r\n",
     "XSUBMIT (NOTIFY (FAILURE DELAY SUCCESS) SIZE 21 MAILFROM {15}\r\n"},
    {"BareLineFeedsStartLinesToo", false, "a\n.b\n", "a\n..b\n\r\n.\r\n",
     "XSUBMIT (NOTIFY (FAILURE DELAY) SIZE 5 MAILFROM {15}\r\n"},
    // The full stop is the first byte of the second 64 KiB read: once at the
    // start of a line, once in the middle of one.
    {"FullStopAtAChunkBoundary", false, kLong + "\r\n.x\r\nend", kLong + "\r\n..x\r\nend\r\n.\r\n",
     "XSUBMIT (NOTIFY (FAILURE DELAY) SIZE 65543 MAILFROM {15}\r\n"},
    {"FullStopAfterAChunkBoundaryMidLine", false, kLong + "aa.b\r\n", kLong + "aa.b\r\n\r\n.\r\n",
     "XSUBMIT (NOTIFY (FAILURE DELAY) SIZE 65540 MAILFROM {15}\r\n"},
};

class ExchangeTest : public SubmitExchangeTest,
                     public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, GoesOutByteForByte)
{
    const ExchangeCase& c = GetParam();
    // Four continuation rounds: after the command line ending in {15}, after the sender line
    // ending in {13}, after bob's line ending in {23}, and after carol's line that closes the
    // list, where the peer asks for the text.
    std::vector<PeerStep> script = {
        ReadLine(), Send("+ Sender\r\n"), ReadLine(), Send("+ Recipient\r\n"),
        ReadLine(), Send("+\r\n"),        ReadLine(), Send("+ Send the message\r\n")};
    ReadLines(script, c.onWire);
    // An untagged line comes before the tagged OK, and the session must read past it to reach the
    // completion.
    script.push_back(Send("* 3 EXISTS\r\n00000001 OK XSUBMIT completed\r\n"));
    ScriptedPeer peer(script);
    Attach(peer);
    auto message = Message("alice@tsrx.test", {{"bob@tsrx.test"}, {"carol@elsewhere.example"}},
                           c.deliveryReport);
    // The long texts go through the file-backed stream of a message with
    // attachments.
    if (c.text.size() > 65536) {
        // Saves an attachment on the message before Submit; only texts over 65536 bytes take this
        // path, which means the two chunk-boundary cases.
        ULONG number = 0;
        host::ComPtr<IAttach> attach;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, attach.Out()), S_OK);
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
    }
    ASSERT_EQ(session_->Submit(message.Get(), support_.Get(), FixedText(c.text)), S_OK)
        << session_->ErrorText();
    session_->Socket().Close();
    EXPECT_EQ(peer.Received(), std::string("00000001 ") + c.command +
                                   "alice@tsrx.test)({13}\r\n"
                                   "bob@tsrx.test {23}\r\n"
                                   "carol@elsewhere.example)\r\n" +
                                   c.onWire);
}

// Names each instance after its case, so case names must stay unique and usable as test names.
INSTANTIATE_TEST_SUITE_P(Submit, ExchangeTest, ::testing::ValuesIn(kExchanges),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(SubmitExchangeTest, RecipientsAlreadyHandledOrNotSmtpAreLeftOut)
{
    const std::string text = "x\r\n";
    // One recipient means three rounds: the command line, the sender line ending in {13}, and
    // bob's line closing the list.
    std::vector<PeerStep> script = {ReadLine(),    Send("+\r\n"), ReadLine(),
                                    Send("+\r\n"), ReadLine(),    Send("+\r\n")};
    ReadLines(script, text + "\r\n.\r\n");
    script.push_back(Send("00000001 OK done\r\n"));
    ScriptedPeer peer(script);
    Attach(peer);
    auto message = Message(
        "alice@tsrx.test",
        {{"alice@tsrx.test", "SMTP", true}, {"/o=org/cn=bob", "EX"}, {nullptr}, {"bob@tsrx.test"}});
    ASSERT_EQ(session_->Submit(message.Get(), support_.Get(), FixedText(text)), S_OK)
        << session_->ErrorText();
    session_->Socket().Close();
    EXPECT_EQ(peer.Received(), "00000001 XSUBMIT (NOTIFY (FAILURE DELAY) SIZE 3 MAILFROM {15}\r\n"
                               "alice@tsrx.test)({13}\r\n"
                               "bob@tsrx.test)\r\n"
                               "x\r\n\r\n.\r\n");
    // The recipient table keeps all four rows in their order, so the indices match the list given
    // to Message.
    auto after = Recipients(message.Get());
    ASSERT_EQ(after.size(), 4u);
    // The one handled before keeps its state; the one without an address
    // was never sent, so it is not marked delivered.
    EXPECT_FALSE(after[0].delivered);
    EXPECT_FALSE(after[1].responsible);
    EXPECT_FALSE(after[2].responsible);
    EXPECT_FALSE(after[2].delivered);
    EXPECT_TRUE(after[3].responsible);
    EXPECT_TRUE(after[3].delivered);
    // Nothing was refused, so no non-delivery report was made.
    EXPECT_TRUE(host_->Reports().empty());
}

TEST_F(SubmitExchangeTest, AddressesGoOutAsUtf8CountedInBytes)
{
    std::vector<PeerStep> script = {ReadLine(),    Send("+\r\n"), ReadLine(),
                                    Send("+\r\n"), ReadLine(),    Send("+\r\n")};
    // The terminator is appended to the text "x", which has no line end, so two lines go out:
    // "x\r\n" and ".\r\n".
    ReadLines(script, "x\r\n.\r\n");
    script.push_back(Send("00000001 OK done\r\n"));
    ScriptedPeer peer(script);
    Attach(peer);
    // Narrow strings are in the client's code page, windows-1252 here.
    auto message = Message("alice@tsrx.test", {{"jos\xe9@example.org"}});
    ASSERT_EQ(session_->Submit(message.Get(), support_.Get(), FixedText("x")), S_OK)
        << session_->ErrorText();
    session_->Socket().Close();
    // é is one byte in windows-1252 and two in UTF-8, so the 16-character address is announced as
    // {17}; SIZE 1 counts the single byte of the text.
    EXPECT_EQ(peer.Received(), "00000001 XSUBMIT (NOTIFY (FAILURE DELAY) SIZE 1 MAILFROM {15}\r\n"
                               "alice@tsrx.test)({17}\r\n"
                               "jos\xc3\xa9@example.org)\r\n"
                               "x\r\n.\r\n");
}

// Untouched means the recipient ends neither responsible nor reported and no report exists.
// Reported means it is responsible, has a report time and text, and the host holds a non-delivery
// report.
enum class Outcome { Untouched, Reported };

// An empty reason matches any error text, since find("") returns 0; the two dropped-connection
// cases rely on that.
struct RefusalCase {
    const char* name;
    std::vector<PeerStep> script;
    HRESULT expected;
    Outcome recipients;
    const char* reason;  // in the error text, and in the report when there is one
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const std::string kText = "Subject: t\r\n\r\nhello\r\n";

std::vector<PeerStep> UpToText(std::vector<PeerStep> tail)
{
    std::vector<PeerStep> script = {ReadLine(),    Send("+\r\n"), ReadLine(),
                                    Send("+\r\n"), ReadLine(),    Send("+ go ahead\r\n")};
    ReadLines(script, kText + "\r\n.\r\n");
    script.insert(script.end(), tail.begin(), tail.end());
    return script;
}

// In this table, a NO before the text yields MAPI_E_NOT_ME with the recipient untouched. A BAD in
// the envelope, or a NO after the text, yields MAPI_E_EXTENDED_ERROR with a report. A BAD after
// the text yields the same code without one, and a dropped connection yields MAPI_E_NETWORK_ERROR.
const RefusalCase kRefusals[] = {
    {"EnvelopeNo",
     {ReadLine(), Send("00000001 NO [LIMIT] Message too large\r\n")},
     MAPI_E_NOT_ME,
     Outcome::Untouched,
     "Message too large"},
    {"RecipientNo",
     {ReadLine(), Send("+\r\n"), ReadLine(),
      Send("00000001 NO [NONEXISTENT] Unknown recipient bob@tsrx.test\r\n")},
     MAPI_E_NOT_ME,
     Outcome::Untouched,
     "Unknown recipient"},
    {"EnvelopeEndBad",
     {ReadLine(), Send("+\r\n"), ReadLine(), Send("+\r\n"), ReadLine(),
      Send("00000001 BAD Expected ) after the recipients\r\n")},
     MAPI_E_EXTENDED_ERROR,
     Outcome::Reported,
     "Expected ) after the recipients"},
    {"RecipientBad",
     {ReadLine(), Send("+\r\n"), ReadLine(), Send("00000001 BAD Broken literal\r\n")},
     MAPI_E_EXTENDED_ERROR,
     Outcome::Reported,
     "Broken literal"},
    {"TextRefused", UpToText({Send("00000001 NO Mailbox of the recipient is full\r\n")}),
     MAPI_E_EXTENDED_ERROR, Outcome::Reported, "Mailbox of the recipient is full"},
    {"FinalBad", UpToText({Send("00000001 BAD Internal trouble\r\n")}), MAPI_E_EXTENDED_ERROR,
     Outcome::Untouched, "Internal trouble"},
    {"DroppedBeforeTheText",
     {ReadLine(), Send("+\r\n"), ReadLine(), Send("+\r\n"), ReadLine(), CloseConnection()},
     MAPI_E_NETWORK_ERROR,
     Outcome::Untouched,
     ""},
    {"DroppedBeforeTheFinalReply", UpToText({CloseConnection()}), MAPI_E_NETWORK_ERROR,
     Outcome::Untouched, ""},
};

class RefusalTest : public SubmitExchangeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ResultAndRecipients)
{
    const RefusalCase& c = GetParam();
    ScriptedPeer peer(c.script);
    Attach(peer);
    auto message = Message("alice@tsrx.test", {{"bob@tsrx.test"}});
    // Taken before Submit so the report time can be checked not to precede it.
    FILETIME before = platform::GetSystemTimeAsFileTime();
    EXPECT_EQ(session_->Submit(message.Get(), support_.Get(), FixedText(kText)), c.expected);
    EXPECT_NE(session_->ErrorText().find(c.reason), std::string::npos) << session_->ErrorText();
    auto after = Recipients(message.Get());
    ASSERT_EQ(after.size(), 1u);
    // The recipient is never delivered here, since every case ends in a refusal or a dropped
    // connection.
    EXPECT_FALSE(after[0].delivered);
    if (c.recipients == Outcome::Untouched) {
        EXPECT_FALSE(after[0].responsible);
        EXPECT_FALSE(after[0].reported);
        EXPECT_TRUE(host_->Reports().empty());
    } else {
        EXPECT_TRUE(after[0].responsible);
        ASSERT_TRUE(after[0].reported);
        EXPECT_GE(Ticks(after[0].reportTime), Ticks(before));
        // The recipient's report text must equal the whole error text, while the report object
        // need only contain the reason.
        EXPECT_EQ(after[0].reportText, session_->ErrorText());
        EXPECT_NE(ReportText().find(c.reason), std::string::npos) << ReportText();
    }
    // A command cut off in the middle leaves no half-open exchange behind:
    // the session either finished it or dropped the connection.
    if (session_->Socket().IsAlive()) {
        EXPECT_EQ(session_->SendCommand("NOOP"), S_OK) << "no command may still be in progress";
    }
    session_->Socket().Close();
}

INSTANTIATE_TEST_SUITE_P(Submit, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(SubmitExchangeTest, UnexpectedContinuationAfterTheTextDropsTheConnection)
{
    // The peer answers the finished text with another continuation instead of a tagged reply.
    ScriptedPeer peer(UpToText({Send("+ more please\r\n")}));
    Attach(peer);
    auto message = Message("alice@tsrx.test", {{"bob@tsrx.test"}});
    EXPECT_EQ(session_->Submit(message.Get(), support_.Get(), FixedText(kText)),
              MAPI_E_EXTENDED_ERROR);
    // The session closes the connection rather than sending more, and the recipient is not
    // claimed.
    EXPECT_FALSE(session_->Socket().IsAlive());
    EXPECT_FALSE(Recipients(message.Get())[0].responsible);
}

}  // namespace
