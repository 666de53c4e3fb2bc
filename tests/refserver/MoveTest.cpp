// MOVE and UID MOVE (RFC 6851): the copy's UIDs first, then the expunges,
// and the rights of both mailboxes.
#include "ServerFixture.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// Fill leaves Other empty and three messages in INBOX with UIDs 1 to 3. Each APPEND uses a
// non-synchronising literal, so Command can send it in one piece and read the reply.
class MoveTest : public ServerTest {
protected:
    // Three messages in alice's INBOX; the second carries an attribute.
    void Fill(RawClient& client)
    {
        ASSERT_TRUE(Completed(client.Command("c0", "CREATE Other"), "c0", "OK"));
        for (int i = 1; i <= 3; ++i) {
            std::string extra = i == 2 ? "(\\Flagged) (XATTR ((MAPI-Kind \"two\"))) " : "";
            std::string tag = "a" + std::to_string(i);
            ASSERT_TRUE(Completed(
                client.Command(tag, AppendCommand("INBOX", extra, "Subject: " + tag + "\r\n\r\nx")),
                tag, "OK"));
        }
    }
};

TEST_F(MoveTest, MoveBySequenceNumbersReportsCopyUidThenExpunges)
{
    auto client = LoggedIn("alice", "alice-secret");
    Fill(*client);
    client->Command("s1", "SELECT INBOX");
    // MOVE answers in a fixed order: an untagged OK with COPYUID, the expunges, then the
    // completion, which makes four lines.
    auto moved = client->Command("m1", "MOVE 1:2 Other");
    ASSERT_EQ(moved.size(), 4u) << Joined(moved);
    EXPECT_EQ(moved[0].rfind("* OK [COPYUID ", 0), 0u);
    // Source UIDs 1:2 became UIDs 1:2 in the empty Other.
    EXPECT_NE(moved[0].find(" 1:2 1:2]"), std::string::npos);
    // Expunges go highest first, so the sequence number given for message 1 stays valid after
    // message 2 is gone.
    EXPECT_EQ(moved[1], "* 2 EXPUNGE");
    EXPECT_EQ(moved[2], "* 1 EXPUNGE");
    EXPECT_EQ(moved[3], "m1 OK MOVE completed");
    // The survivor is now message 1.
    EXPECT_TRUE(Contains(client->Command("f1", "FETCH 1 (UID)"), "* 1 FETCH (UID 3)"));

    client->Command("s2", "SELECT Other");
    auto fetched = client->Command("f2", "UID FETCH 2 (FLAGS XATTR (\"MAPI-*\"))");
    // The moved UID 2 keeps its flag and attribute in the target mailbox.
    EXPECT_TRUE(Contains(fetched, "\\Flagged")) << Joined(fetched);
    EXPECT_TRUE(Contains(fetched, "(MAPI-Kind \"two\")")) << Joined(fetched);
    auto status = client->Command("t1", "STATUS INBOX (MESSAGES)");
    EXPECT_TRUE(Contains(status, "(MESSAGES 1)"));
}

TEST_F(MoveTest, UidMoveOfVanishedUidsMovesNothing)
{
    auto client = LoggedIn("alice", "alice-secret");
    Fill(*client);
    client->Command("s1", "SELECT INBOX");
    // None of UIDs 7 to 9 exist, so only the completion comes back, with no COPYUID or EXPUNGE.
    auto moved = client->Command("m1", "UID MOVE 7:9 Other");
    ASSERT_EQ(moved.size(), 1u) << Joined(moved);
    EXPECT_EQ(moved[0], "m1 OK MOVE completed");
    EXPECT_TRUE(Contains(client->Command("t1", "STATUS Other (MESSAGES)"), "(MESSAGES 0)"));
    EXPECT_NE(client->Command("m2", "UID MOVE 1 Nowhere").back().find("m2 NO [TRYCREATE]"),
              std::string::npos);
    EXPECT_NE(client->Command("m3", "UID MOVE x Other").back().find("m3 BAD"), std::string::npos);
}

TEST_F(MoveTest, MoveNeedsEraseRightsInTheSourceAndInsertRightsInTheTarget)
{
    auto alice = LoggedIn("alice", "alice-secret");
    Fill(*alice);
    ASSERT_TRUE(Completed(alice->Command("c1", "CREATE Drop"), "c1", "OK"));
    auto bob = LoggedIn("bob", "bob-secret");
    // The refused cases come first on purpose: while UID 1 is still in INBOX, each case can check
    // that a refusal left it there and left Drop empty. The last case then moves it.
    struct Case {
        std::string inboxRights, dropRights, outcome;
    } cases[] = {
        {"lrw", "lri", "NO [NOPERM]"},   // may not erase in the source
        {"lrwte", "lr", "NO [NOPERM]"},  // may not insert in the target
        {"lrwte", "lri", "OK"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string tag = "r" + std::to_string(++n);
        alice->Command(tag + "a", "SETACL INBOX bob " + c.inboxRights);
        alice->Command(tag + "b", "SETACL Drop bob " + c.dropRights);
        // Bob selects again every round so that the rights just set take effect for the selected
        // mailbox.
        bob->Command(tag + "c", "SELECT \"~alice/INBOX\"");
        auto moved = bob->Command(tag, "UID MOVE 1 \"~alice/Drop\"");
        EXPECT_EQ(moved.back().rfind(tag + " " + c.outcome, 0), 0u)
            << c.inboxRights << " " << c.dropRights << "\n"
            << Joined(moved);
        bool refused = c.outcome != "OK";
        EXPECT_EQ(store_.FindMessage(store_.FindMailbox(alice_.id, "INBOX")->id, 1).has_value(),
                  refused);
        EXPECT_EQ(store_.Messages(store_.FindMailbox(alice_.id, "Drop")->id).size(),
                  refused ? 0u : 1u);
    }
    // Examined mailboxes change nothing.
    alice->Command("e1", "EXAMINE INBOX");
    // An examined mailbox is read-only, so MOVE is refused even for the owner.
    EXPECT_EQ(alice->Command("m1", "MOVE 1 Other").back().rfind("m1 NO [READ-ONLY]", 0), 0u);
}

}  // namespace
