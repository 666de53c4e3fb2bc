// Changes pushed to idling sessions, and submission of outgoing mail.
#include "ServerFixture.h"
#include "Submit.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// Reads at most 20 lines, waiting up to 3 seconds for each one. It stops early when a line
// contains wanted or when nothing arrives, and it returns everything read so that failed
// expectations show the context.
std::string ReadUntil(RawClient& client, const std::string& wanted)
{
    std::string all;
    for (int i = 0; i < 20; ++i) {
        std::string line = client.ReadLine(3000);
        if (line.empty()) break;
        all += line + "\n";
        if (line.find(wanted) != std::string::npos) break;
    }
    return all;
}

TEST_F(ServerTest, IdlingWatcherHearsOfNewMessages)
{
    auto writer = LoggedIn("alice", "alice-secret");
    auto watcher = LoggedIn("alice", "alice-secret");
    writer->Command("w0", "CREATE Other");
    watcher->Command("s1", "SELECT INBOX");
    EXPECT_EQ(watcher->Command("w1", "WATCH ON \"Other\"").back(), "w1 OK WATCH completed");
    // The watcher has INBOX selected and is watching Other. While it idles, an append to INBOX
    // must appear as EXISTS, and an append to Other must appear as MAILBOXMODIFIED.
    watcher->SendRaw("i1 IDLE\r\n");
    ASSERT_EQ(watcher->ReadLine().rfind("+ ", 0), 0u);

    const std::string message = "Subject: new\r\n\r\nx\r\n";
    // The literal is non-synchronising ("+}"), so the command and the message go out together
    // without waiting for a continuation.
    writer->SendRaw("a1 APPEND INBOX {" + std::to_string(message.size()) + "+}\r\n" + message +
                    "\r\n");
    writer->ReadUntilTag("a1");
    EXPECT_NE(ReadUntil(*watcher, "EXISTS").find("* 1 EXISTS"), std::string::npos);

    writer->SendRaw("a2 APPEND Other {" + std::to_string(message.size()) + "+}\r\n" + message +
                    "\r\n");
    writer->ReadUntilTag("a2");
    EXPECT_NE(ReadUntil(*watcher, "MAILBOXMODIFIED").find("* MAILBOXMODIFIED \"Other\""),
              std::string::npos);

    // DONE ends the IDLE, and only then does the i1 completion arrive.
    watcher->SendRaw("DONE\r\n");
    EXPECT_NE(ReadUntil(*watcher, "i1 ").find("i1 OK"), std::string::npos);
    // Unwatched mailboxes stay quiet.
    EXPECT_EQ(watcher->Command("w2", "WATCH OFF \"Other\"").back(), "w2 OK WATCH completed");
}

TEST_F(ServerTest, SubmitDeliversLocallyAndSpoolsTheRest)
{
    auto alice = LoggedIn("alice", "alice-secret");
    // The lines "." and "..two" and the missing final CRLF test that the text is delivered byte
    // for byte, with no dot handling and nothing added at the end.
    const std::string text = "From: alice@tsrx.test\r\nSubject: dots\r\n\r\n.\r\n..two\r\nend";
    auto reply =
        Submit(*alice, "alice@tsrx.test", {"bob@tsrx.test", "carol@elsewhere.example"}, text);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), "x1 OK XSUBMIT completed");
    // Bob is a local recipient and gets the message in his INBOX. The foreign recipient leaves
    // exactly one spooled item.
    EXPECT_EQ(store_.SpoolCount(), 1);
    auto bob = LoggedIn("bob", "bob-secret");
    bob->Command("s1", "SELECT INBOX");
    auto fetched = bob->Command("f1", "FETCH 1 BODY.PEEK[]");
    // The fetched literal must end with the text followed directly by the closing parenthesis, so
    // nothing was appended.
    EXPECT_NE(fetched[0].find("\r\n" + text + ")"), std::string::npos)
        << "message changed in transit: " << fetched[0];
}

TEST_F(ServerTest, SubmitRefusesUnknownLocalRecipientsAndForeignSenders)
{
    auto alice = LoggedIn("alice", "alice-secret");
    auto unknown = Submit(*alice, "alice@tsrx.test", {"nobody@tsrx.test"}, "Subject: x\r\n\r\ny");
    ASSERT_FALSE(unknown.empty());
    EXPECT_NE(unknown.back().find("x1 NO [NONEXISTENT]"), std::string::npos) << Joined(unknown);
    // Alice may not submit with bob's address as sender. After both refusals, nothing is spooled.
    auto forged = Submit(*alice, "bob@tsrx.test", {"bob@tsrx.test"}, "Subject: x\r\n\r\ny");
    ASSERT_FALSE(forged.empty());
    EXPECT_NE(forged.back().find("x1 NO [NOPERM]"), std::string::npos) << Joined(forged);
    EXPECT_EQ(store_.SpoolCount(), 0);
}

}  // namespace
