// Messages: append with attributes, fetch, store, erase, and SYNC.
#include "ServerFixture.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// The X-TUID header is checked later by the HEADER.FIELDS fetch. The body's size is also the
// RFC822.SIZE that the first fetch expects.
const std::string kMessage =
    "From: Alice <alice@tsrx.test>\r\nSubject: Plans\r\nX-TUID: abc\r\n\r\nSee you.\r\n";

// Sends APPEND with a synchronising literal, so it must wait for the server's "+ " continuation
// before the body. The CRLF after the body ends the command line. The tagged reply is left unread
// for the caller, which reads it with ReadUntilTag.
void Append(RawClient& client, const std::string& tag, const std::string& head,
            const std::string& body = kMessage)
{
    client.SendRaw(tag + " APPEND " + head + " {" + std::to_string(body.size()) + "}\r\n");
    EXPECT_EQ(client.ReadLine().rfind("+ ", 0), 0u);
    client.SendRaw(body + "\r\n");
}

TEST_F(ServerTest, AppendWithAttributesThenFetchStoreErase)
{
    auto client = LoggedIn("alice", "alice-secret");
    Append(*client, "a1",
           "\"INBOX\" (\\Seen) \"12-Dec-2026 09:30:00 +0000\" (XATTR ((MAPI-0E070003 "
           "3)(MAPI-0037001E \"Plans\")))");
    auto appended = client->ReadUntilTag("a1");
    ASSERT_EQ(appended.back().rfind("a1 OK [APPENDUID ", 0), 0u) << Joined(appended);
    // The APPENDUID code ends with the new UID, which is 1 in an empty INBOX.
    EXPECT_NE(appended.back().find(" 1] APPEND completed"), std::string::npos);

    client->Command("s1", "SELECT INBOX");
    auto fetched = client->Command(
        "f1",
        "UID FETCH 1 (UID FLAGS INTERNALDATE RFC822.SIZE ORIGUID XATTR (\"MAPI-*\") BODY.PEEK[])");
    ASSERT_GE(fetched.size(), 2u);
    const std::string& row = fetched[0];
    // Checks the order of items in the reply as well as their values. RFC822.SIZE must equal
    // kMessage.size() because the CRLF sent after the literal is not part of the message.
    EXPECT_EQ(row.rfind("* 1 FETCH (UID 1 FLAGS (\\Seen) INTERNALDATE \"12-Dec-2026 09:30:00 "
                        "+0000\" RFC822.SIZE " +
                            std::to_string(kMessage.size()) + " ORIGUID 1 BODY[] {",
                        0),
              0u)
        << row;
    EXPECT_NE(row.find(kMessage), std::string::npos);
    // The reply lists MAPI-0037001E before MAPI-0E070003, the reverse of the order given in the
    // APPEND.
    EXPECT_NE(row.find("XATTR ((MAPI-0037001E \"Plans\")(MAPI-0E070003 3))"), std::string::npos)
        << row;
    auto fields = client->Command("f2", "UID FETCH 1 (BODY.PEEK[HEADER.FIELDS (X-TUID SUBJECT)])");
    // Header fields come back in message order, Subject before X-TUID, although X-TUID was asked
    // for first.
    EXPECT_NE(fields[0].find("Subject: Plans\r\nX-TUID: abc\r\n\r\n"), std::string::npos)
        << fields[0];

    // XATTR.SILENT keeps the attribute out of the reply, but the changed flags are still reported.
    // The following fetch then proves that the attribute was stored.
    auto stored = client->Command(
        "u1", "UID STORE 1 FLAGS (\\Seen \\Flagged) XATTR.SILENT ((MAPI-10900003 2))");
    EXPECT_EQ(stored.back(), "u1 OK STORE completed");
    EXPECT_TRUE(Contains(stored, "FLAGS (\\Seen \\Flagged)"));
    auto after = client->Command("f3", "UID FETCH 1 (FLAGS XATTR (\"MAPI-10900003\"))");
    EXPECT_TRUE(Contains(after, "XATTR ((MAPI-10900003 2))")) << Joined(after);

    EXPECT_EQ(client->Command("u2", "UID STORE 1 -FLAGS.SILENT (\\Flagged)").back(),
              "u2 OK STORE completed");
    EXPECT_TRUE(Contains(client->Command("f4", "FETCH 1 FLAGS"), "FLAGS (\\Seen)"));

    // ERASE removes message 1 at once and reports it as an EXPUNGE. STATUS then counts nothing
    // left.
    auto erased = client->Command("e1", "UID ERASE 1");
    EXPECT_TRUE(Contains(erased, "* 1 EXPUNGE"));
    EXPECT_TRUE(Contains(client->Command("n1", "NOOP"), "n1 OK"));
    EXPECT_TRUE(Contains(client->Command("s2", "STATUS INBOX (MESSAGES)"), "(MESSAGES 0)"));
}

TEST_F(ServerTest, ReplaceKeepsTheOriginalUidAndCopyReportsNewUids)
{
    auto client = LoggedIn("alice", "alice-secret");
    Append(*client, "a1", "INBOX ()");
    client->ReadUntilTag("a1");
    // REPLACESUID(1) stores the new message as UID 2 and removes UID 1. COPYORIGUID carries the
    // old UID over, so the fetch shows ORIGUID 1, and no line may mention UID 1.
    Append(*client, "a2", "INBOX () (REPLACESUID(1) COPYORIGUID XATTR ((MAPI-0E070003 1)))");
    EXPECT_NE(client->ReadUntilTag("a2").back().find(" 2] APPEND completed"), std::string::npos);
    client->Command("s1", "SELECT INBOX");
    auto fetched = client->Command("f1", "UID FETCH 1:* (UID ORIGUID)");
    EXPECT_TRUE(Contains(fetched, "* 1 FETCH (UID 2 ORIGUID 1)")) << Joined(fetched);
    EXPECT_FALSE(Contains(fetched, "UID 1 "));
    client->Command("c0", "CREATE Archive");
    auto copied = client->Command("c1", "UID COPY 2 Archive");
    EXPECT_NE(copied.back().find("[COPYUID "), std::string::npos);
    // The COPYUID code ends with the source UID 2 and the UID 1 it received in the empty Archive.
    EXPECT_NE(copied.back().find(" 2 1] COPY completed"), std::string::npos) << copied.back();
    EXPECT_NE(client->Command("c2", "UID COPY 2 Nowhere").back().find("[TRYCREATE]"),
              std::string::npos);
}

// Only the second of three appends is marked deleted. EXPUNGE must report sequence 2 alone, after
// which sequence 2 holds UID 3.
TEST_F(ServerTest, ExpungeRemovesOnlyDeletedMessages)
{
    auto client = LoggedIn("alice", "alice-secret");
    for (int i = 1; i <= 3; ++i) {
        Append(*client, "a" + std::to_string(i), i == 2 ? "INBOX (\\Deleted)" : "INBOX ()");
        client->ReadUntilTag("a" + std::to_string(i));
    }
    client->Command("s1", "SELECT INBOX");
    auto expunged = client->Command("x1", "EXPUNGE");
    EXPECT_TRUE(Contains(expunged, "* 2 EXPUNGE"));
    EXPECT_FALSE(Contains(expunged, "* 1 EXPUNGE"));
    EXPECT_TRUE(Contains(client->Command("f1", "FETCH 1:* (UID)"), "* 2 FETCH (UID 3)"));
}

// A second session selects the mailbox, and changes are then made by the first one before the new
// session issues any other command. The NOOP must bring those changes to the second session in
// terms of its own sequence numbers.
TEST_F(ServerTest, ASelectedViewReportsWhatOthersChangedBeforeItsFirstUse)
{
    auto other = LoggedIn("alice", "alice-secret");
    for (int i = 1; i <= 4; ++i) {
        Append(*other, "a" + std::to_string(i), i == 2 ? "INBOX ()" : "INBOX (\\Seen)");
        other->ReadUntilTag("a" + std::to_string(i));
    }
    auto client = LoggedIn("alice", "alice-secret");
    auto selected = client->Command("s1", "SELECT INBOX");
    EXPECT_TRUE(Contains(selected, "* 4 EXISTS")) << Joined(selected);
    // Message 2 is the only one appended without \Seen, so it is the first unseen. UIDNEXT follows
    // the four appends.
    EXPECT_TRUE(Contains(selected, "[UNSEEN 2]")) << Joined(selected);
    EXPECT_TRUE(Contains(selected, "[UIDNEXT 5]")) << Joined(selected);

    // Nothing of the mailbox has been read for the view yet when these land.
    other->Command("o1", "SELECT INBOX");
    other->Command("o2", "UID STORE 1 +FLAGS.SILENT (\\Deleted)");
    other->Command("o3", "EXPUNGE");
    other->Command("o4", "UID STORE 3 +FLAGS.SILENT (\\Flagged)");
    Append(*other, "o5", "INBOX ()");
    other->ReadUntilTag("o5");

    auto noop = client->Command("n1", "NOOP");
    // UID 1 sat at sequence 1, so its removal is "* 1 EXPUNGE". UID 3 then moves to sequence 2
    // with its new \Flagged, and the appended UID 5 brings the count back to 4 EXISTS.
    EXPECT_TRUE(Contains(noop, "* 1 EXPUNGE")) << Joined(noop);
    EXPECT_TRUE(Contains(noop, "* 2 FETCH (UID 3 FLAGS (")) << Joined(noop);
    EXPECT_TRUE(Contains(noop, "\\Flagged")) << Joined(noop);
    EXPECT_FALSE(Contains(noop, "UID 2 FLAGS")) << "unchanged messages are not reported";
    EXPECT_TRUE(Contains(noop, "* 4 EXISTS")) << Joined(noop);
    auto uids = client->Command("f1", "FETCH 1:* (UID)");
    EXPECT_TRUE(Contains(uids, "* 1 FETCH (UID 2)")) << Joined(uids);
    EXPECT_TRUE(Contains(uids, "* 4 FETCH (UID 5)")) << Joined(uids);
    EXPECT_FALSE(Contains(uids, "* 5 FETCH")) << Joined(uids);
}

// Each row runs its command and checks STATUS and the UNSEEN code of a fresh EXAMINE. The mailbox
// is selected again each round so that STORE and ERASE have a mailbox to act on. UNSEEN names the
// lowest unseen sequence number, and it is left out when none is unseen.
TEST_F(ServerTest, CountsFollowFlagChangesAndErasures)
{
    auto client = LoggedIn("alice", "alice-secret");
    for (int i = 1; i <= 3; ++i) {
        Append(*client, "a" + std::to_string(i), "INBOX ()");
        client->ReadUntilTag("a" + std::to_string(i));
    }
    struct Step {
        std::string command, status, unseen;
    } steps[] = {
        {"", "MESSAGES 3 UNSEEN 3", "[UNSEEN 1]"},
        {"UID STORE 1 +FLAGS (\\Seen)", "MESSAGES 3 UNSEEN 2", "[UNSEEN 2]"},
        {"UID STORE 1:2 +FLAGS (\\Seen \\Flagged)", "MESSAGES 3 UNSEEN 1", "[UNSEEN 3]"},
        {"UID STORE 1 -FLAGS (\\Seen)", "MESSAGES 3 UNSEEN 2", "[UNSEEN 1]"},
        {"UID ERASE 1", "MESSAGES 2 UNSEEN 1", "[UNSEEN 2]"},
        {"UID STORE 3 +FLAGS (\\Seen)", "MESSAGES 2 UNSEEN 0", ""},
    };
    int n = 0;
    for (const Step& step : steps) {
        const std::string tag = "t" + std::to_string(++n);
        client->Command(tag + "s", "SELECT INBOX");
        if (!step.command.empty()) client->Command(tag + "c", step.command);
        auto status = client->Command(tag + "t", "STATUS INBOX (MESSAGES UNSEEN)");
        EXPECT_TRUE(Contains(status, "(" + step.status + ")")) << step.command << Joined(status);
        auto selected = client->Command(tag + "e", "EXAMINE INBOX");
        if (step.unseen.empty())
            EXPECT_FALSE(Contains(selected, "[UNSEEN")) << step.command << Joined(selected);
        else
            EXPECT_TRUE(Contains(selected, step.unseen)) << step.command << Joined(selected);
    }
}

class SmallSyncBatches : public ServerTest {
protected:
    // A batch of two makes five new messages arrive over three SYNC rounds.
    void Configure(refserver::ServerConfig& config) override { config.syncBatch = 2; }
};

TEST_F(SmallSyncBatches, SyncFromEmptyKeyThroughMoreToAStableKey)
{
    auto client = LoggedIn("alice", "alice-secret");
    for (int i = 1; i <= 5; ++i) {
        Append(*client, "a" + std::to_string(i), "INBOX ()");
        client->ReadUntilTag("a" + std::to_string(i));
    }
    client->Command("s1", "SELECT INBOX");
    std::string key;
    int rounds = 0, news = 0;
    for (;;) {
        auto reply =
            client->Command("y" + std::to_string(rounds), "SYNC \"" + key + "\" (MESSAGES 5)");
        ASSERT_GE(reply.size(), 2u);
        for (const std::string& line : reply)
            if (line.rfind("* SYNC NEW ", 0) == 0) {
                ++news;
                EXPECT_NE(line.find("RFC822.HEADER {"), std::string::npos);
            }
        // The key line comes just before the tagged completion. Its key starts after "* SYNC KEY "
        // (11 characters), or after "* SYNC KEY [MORE] " (18 characters) when more remains.
        std::string keyLine = reply[reply.size() - 2];
        ASSERT_EQ(keyLine.rfind("* SYNC KEY ", 0), 0u) << Joined(reply);
        bool more = keyLine.find("[MORE] ") != std::string::npos;
        key = keyLine.substr(more ? 18 : 11);
        ++rounds;
        if (!more) break;
        // Bounds the loop so that a server that keeps answering MORE fails the test instead of
        // hanging it.
        ASSERT_LT(rounds, 10);
    }
    EXPECT_EQ(news, 5);
    // The five messages arrive in rounds of 2, 2 and 1, which makes three rounds.
    EXPECT_EQ(rounds, 3);
    // A stable key gives nothing new.
    auto stable = client->Command("z1", "SYNC \"" + key + "\" (MESSAGES 5)");
    // Nothing changed after the key, so the reply is just the same key line and the completion.
    EXPECT_EQ(stable.size(), 2u) << Joined(stable);
    EXPECT_EQ(stable[0], "* SYNC KEY " + key);

    // Changes after the key come as UPDATED and ERASE.
    client->Command("u1", "UID STORE 2 +FLAGS.SILENT (\\Seen)");
    client->Command("u2", "UID ERASE 4");
    auto delta = client->Command("z2", "SYNC \"" + key + "\" (MESSAGES 5)");
    EXPECT_TRUE(Contains(delta, "* SYNC UPDATED 2 (UID 2 FLAGS (\\Seen) XATTR ())"))
        << Joined(delta);
    EXPECT_TRUE(Contains(delta, "* SYNC ERASE 4"));
    EXPECT_FALSE(Contains(delta, "SYNC NEW"));

    // Keys that cannot be used against the current state are refused with RESYNC, whether they
    // look like a key or not.
    EXPECT_NE(client->Command("z3", "SYNC \"1.99999\"").back().find("z3 NO [RESYNC]"),
              std::string::npos);
    EXPECT_NE(client->Command("z4", "SYNC \"garbage\"").back().find("[RESYNC]"), std::string::npos);
}

}  // namespace
