// Rights, limits and hostile clients: replacing another owner's message,
// silent TLS clients, oversized submissions, quotas of shared mailboxes,
// access-list identifiers, stored flags and refusal texts.
#include "ServerFixture.h"
#include "Submit.h"
#include "platform/Thread.h"
#include "platform/TlsCertificate.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// Bob appends to alice's mailbox a message that replaces her UID 1.
TEST_F(ServerTest, ReplacingAnotherOwnersMessageNeedsTheRightsToEraseIt)
{
    auto alice = LoggedIn("alice", "alice-secret");
    auto bob = LoggedIn("bob", "bob-secret");
    ASSERT_TRUE(Completed(alice->Command("c1", "CREATE Shared"), "c1", "OK"));
    ASSERT_TRUE(Completed(
        alice->Command("a1", AppendCommand("Shared", "", "Subject: mine\r\n\r\nx")), "a1", "OK"));
    const int64_t shared = store_.FindMailbox(alice_.id, "Shared")->id;
    const std::string replace = AppendCommand(
        "\"~alice/Shared\"", "() (REPLACESUID(1) COPYORIGUID) ", "Subject: b\r\n\r\ny");

    alice->Command("r1", "SETACL Shared bob lri");
    // With lri, bob may insert but not erase, so the replacement is refused and the old UID 1
    // stays.
    EXPECT_TRUE(Completed(bob->Command("b1", replace), "b1", "NO [NOPERM]"));
    ASSERT_EQ(store_.Messages(shared).size(), 1u);
    EXPECT_EQ(store_.Messages(shared)[0].uid, 1u);

    alice->Command("r2", "SETACL Shared bob lrite");
    // With t and e added, the replacement succeeds: UID 1 gives way to UID 2, which records
    // origUid 1.
    EXPECT_TRUE(Completed(bob->Command("b2", replace), "b2", "OK [APPENDUID "));
    ASSERT_EQ(store_.Messages(shared).size(), 1u);
    EXPECT_EQ(store_.Messages(shared)[0].uid, 2u);
    EXPECT_EQ(store_.Messages(shared)[0].origUid, 1u);
}

class ImplicitTlsTest : public ServerTest {
protected:
    // Sets up the whole fixture itself: a self-signed certificate, a TLS context and a short
    // handshake limit in config_. The store is opened and populated, then the server is built from
    // config_ and listens on a plain port and a TLS port before it starts. config_ must be
    // complete before the server is constructed from it.
    void SetUp() override
    {
        ASSERT_EQ(platform::CreateSelfSignedCertificate("localhost", 2, dir_.File("c.pem"),
                                                        dir_.File("c.key")),
                  S_OK);
        ASSERT_EQ(tls_.Load(dir_.File("c.pem"), dir_.File("c.key")), S_OK);
        config_.tls = &tls_;
        // Long enough for a real handshake on a loaded machine under a
        // sanitizer, short enough to keep the test quick.
        config_.handshakeTimeoutMs = 2000;
        ASSERT_EQ(store_.Open(dir_.File("server.db")), S_OK);
        Populate();
        server_ = std::make_unique<refserver::CServer>(store_, config_);
        ASSERT_EQ(server_->Listen("127.0.0.1", 0, false, port_), S_OK);
        ASSERT_EQ(server_->Listen("127.0.0.1", 0, true, tlsPort_), S_OK);
        server_->Start();
    }

    platform::CTlsServerContext tls_;
    uint16_t tlsPort_ = 0;
};

// One client connects to the TLS port and never starts a handshake. Other clients must still be
// served, and the silent one must be closed once its handshake time runs out.
TEST_F(ImplicitTlsTest, ASilentClientHoldsUpNobodyAndIsDroppedAfterTheTimeLimit)
{
    RawClient silent;
    ASSERT_TRUE(silent.Connect(tlsPort_));
    // Served while the first client says nothing: a TLS client and a plain one.
    RawClient secure;
    ASSERT_TRUE(secure.Connect(tlsPort_));
    ASSERT_TRUE(secure.StartTls({"localhost", dir_.File("c.pem"), ""}));
    EXPECT_EQ(secure.ReadLine().rfind("* OK", 0), 0u);
    EXPECT_TRUE(Completed(secure.Command("l1", "LOGIN alice alice-secret"), "l1", "OK LOGIN"));
    RawClient plain;
    ASSERT_TRUE(plain.Connect(port_));
    EXPECT_EQ(plain.ReadLine().rfind("* OK", 0), 0u);
    // The silent one is closed once its handshake time is up.
    EXPECT_EQ(silent.ReadLine(10000), "");
    // Waits up to 100 times 20 ms for the dropped session to be counted out. That leaves the TLS
    // client and the plain client.
    for (int i = 0; i < 100 && server_->SessionCount() != 2; ++i)
        platform::Sleep(20);
    EXPECT_EQ(server_->SessionCount(), 2u);
}

class SmallLimitsTest : public ServerTest {
protected:
    // A 2000-byte literal limit makes both submissions below oversized.
    void Configure(refserver::ServerConfig& config) override { config.maxLiteral = 2000; }
};

TEST_F(SmallLimitsTest, AnOversizedSubmissionIsReadToItsEndAndRefused)
{
    auto alice = LoggedIn("alice", "alice-secret");
    // Lines that would be commands if the message were cut short.
    std::string many;
    // 400 lines such as "z0 LOGOUT" add up to far more than 2000 bytes. If the server stopped
    // reading at the declared 100 bytes, these lines would be taken as commands and the NOOP that
    // follows would never complete.
    for (int i = 0; i < 400; ++i)
        many += "z" + std::to_string(i) + " LOGOUT\r\n";
    struct Case {
        const char* what;
        std::string text;
        size_t declared;
    } cases[] = {
        {"more lines than declared", "Subject: big\r\n\r\n" + many, 100},
        {"one line beyond every limit", "Subject: wide\r\n\r\n" + std::string(80000, 'w'), 100},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto reply = Submit(*alice, "alice@tsrx.test", {"bob@tsrx.test"}, c.text, "FAILURE DELAY",
                            c.declared);
        EXPECT_TRUE(Completed(reply, "x1", "NO [LIMIT]")) << c.what << "\n" << Joined(reply);
        std::string tag = "n" + std::to_string(++n);
        // The NOOP completing shows that the whole oversized message was consumed and the session
        // is still in step.
        EXPECT_TRUE(Completed(alice->Command(tag, "NOOP"), tag, "OK completed")) << c.what;
    }
    // A declared size beyond the limit is refused before the message.
    auto early = Submit(*alice, "alice@tsrx.test", {"bob@tsrx.test"}, "x", "FAILURE DELAY", 5000);
    EXPECT_TRUE(Completed(early, "x1", "NO [LIMIT]")) << Joined(early);
    EXPECT_TRUE(Completed(alice->Command("n9", "NOOP"), "n9", "OK completed"));
    EXPECT_TRUE(store_.Messages(store_.FindMailbox(bob_.id, "INBOX")->id).empty());
}

TEST_F(ServerTest, QuotaIsTheTargetOwnersForAppendCopyAndDelivery)
{
    // Bob's quota is set to 1 KB. The 1500 b's alone exceed it, so any copy of the message that
    // lands in bob's mailboxes goes over quota.
    ASSERT_EQ(store_.SetAccountField(bob_.id, "quotaKb", "1"), S_OK);
    auto alice = LoggedIn("alice", "alice-secret");
    auto bob = LoggedIn("bob", "bob-secret");
    ASSERT_TRUE(Completed(bob->Command("c1", "CREATE Drop"), "c1", "OK"));
    bob->Command("r1", "SETACL Drop alice lri");
    const std::string big = "Subject: big\r\n\r\n" + std::string(1500, 'b');
    // Alice has no limit, but the mailbox is bob's.
    EXPECT_TRUE(Completed(alice->Command("a1", AppendCommand("\"~bob/Drop\"", "", big)), "a1",
                          "NO [OVERQUOTA]"));
    ASSERT_TRUE(Completed(alice->Command("a2", AppendCommand("INBOX", "", big)), "a2", "OK"));
    alice->Command("s1", "SELECT INBOX");
    EXPECT_TRUE(Completed(alice->Command("p1", "COPY 1 \"~bob/Drop\""), "p1", "NO [OVERQUOTA]"));
    EXPECT_TRUE(Completed(alice->Command("p2", "MOVE 1 \"~bob/Drop\""), "p2", "NO [OVERQUOTA]"));
    // One recipient over quota refuses the whole delivery. Alice's INBOX still holds only the
    // message appended as a2.
    auto delivered = Submit(*alice, "alice@tsrx.test", {"alice@tsrx.test", "bob@tsrx.test"}, big);
    EXPECT_TRUE(Completed(delivered, "x1", "NO [OVERQUOTA]")) << Joined(delivered);
    // Nobody got it: alice still holds her one message.
    EXPECT_EQ(store_.Messages(store_.FindMailbox(alice_.id, "INBOX")->id).size(), 1u);
    EXPECT_TRUE(store_.Messages(store_.FindMailbox(bob_.id, "Drop")->id).empty());
    // Bob's own quota does not stop what goes into alice's mailboxes.
    ASSERT_EQ(store_.SetAccountField(alice_.id, "quotaKb", "1"), S_OK);
    // Alice now has a 1 KB quota that her INBOX already exceeds, while bob's quota is 0. The
    // append into bob's Drop succeeds, so a 0 quota did not cap this 1500-byte message, and
    // alice's own quota is not charged for bob's mailbox.
    ASSERT_EQ(store_.SetAccountField(bob_.id, "quotaKb", "0"), S_OK);
    EXPECT_TRUE(
        Completed(alice->Command("a3", AppendCommand("\"~bob/Drop\"", "", big)), "a3", "OK"));
}

TEST_F(ServerTest, AccessListIdentifiersCompareWithoutCase)
{
    auto alice = LoggedIn("alice", "alice-secret");
    auto bob = LoggedIn("bob", "bob-secret");
    alice->Command("c1", "CREATE Shared");
    // The identifier is written BOB but stored as bob. "Bob +w" then adds w to that same entry,
    // which gives lrw.
    EXPECT_TRUE(Completed(alice->Command("r1", "SETACL Shared BOB lr"), "r1", "OK"));
    EXPECT_TRUE(Completed(bob->Command("b1", "SELECT \"~alice/Shared\""), "b1", "OK"));
    EXPECT_TRUE(Completed(alice->Command("r2", "SETACL Shared Bob +w"), "r2", "OK"));
    auto acl = alice->Command("g1", "GETACL Shared");
    EXPECT_TRUE(Contains(acl, "\"alice\" lrswipkxteacd \"bob\" lrw")) << Joined(acl);
    EXPECT_TRUE(Completed(alice->Command("r3", "REPLACEACL Shared \"ANYONE\" \"l\" \"bOb\" \"lr\""),
                          "r3", "OK"));
    // REPLACEACL leaves exactly the two given entries in the store, both lower-cased.
    EXPECT_EQ(store_.Acl(store_.FindMailbox(alice_.id, "Shared")->id),
              (std::map<std::string, std::string>{{"anyone", "l"}, {"bob", "lr"}}));
    EXPECT_TRUE(Completed(alice->Command("r4", "DELETEACL Shared BOB"), "r4", "OK"));
    // After bob's entry is removed, anyone holds only l, so bob can no longer select the mailbox.
    EXPECT_TRUE(Completed(bob->Command("b2", "SELECT \"~alice/Shared\""), "b2", "NO"));
}

TEST_F(ServerTest, FlagsAreStoredOnceInTheirUsualCase)
{
    auto alice = LoggedIn("alice", "alice-secret");
    // The four flags collapse into two. \seen takes its usual form \Seen, and $Work keeps the
    // spelling it first had, so $work is dropped as a duplicate.
    ASSERT_TRUE(
        Completed(alice->Command("a1", AppendCommand("INBOX", "(\\seen \\SEEN  $Work $work) ",
                                                     "S: x\r\n\r\n")),
                  "a1", "OK"));
    alice->Command("s1", "SELECT INBOX");
    EXPECT_TRUE(Contains(alice->Command("f1", "FETCH 1 FLAGS"), "FLAGS (\\Seen $Work)"));
    auto stored = alice->Command("t1", "STORE 1 +FLAGS (\\DELETED \\deleted \\Seen)");
    // \Deleted, given twice in lower and upper case, is added once after the existing flags. \Seen
    // was already set and is not repeated.
    EXPECT_TRUE(Contains(stored, "FLAGS (\\Seen $Work \\Deleted)")) << Joined(stored);
    EXPECT_TRUE(
        Contains(alice->Command("t2", "STORE 1 -FLAGS (\\SEEN)"), "FLAGS ($Work \\Deleted)"));
    // Counts read the stored form.
    EXPECT_TRUE(
        Contains(alice->Command("u1", "STATUS INBOX (MESSAGES UNSEEN)"), "(MESSAGES 1 UNSEEN 1)"));
    EXPECT_TRUE(Contains(alice->Command("u2", "LIST (MESSAGES UNSEEN) \"\" INBOX"),
                         "\\MESSAGES 0 \\UNSEEN 0"));
}

TEST_F(ServerTest, CountsFollowEveryKindOfChange)
{
    auto alice = LoggedIn("alice", "alice-secret");
    alice->Command("c1", "CREATE Other");
    // The counts as STATUS gives them must equal the store's messages.
    auto check = [&](const std::string& step) {
        for (const std::string mailbox : {"INBOX", "Other"}) {
            int64_t messages = 0, unseen = 0;
            for (const refserver::MessageInfo& m :
                 store_.Messages(store_.FindMailbox(alice_.id, mailbox)->id)) {
                ++messages;
                unseen += m.flags.find("\\Seen") == std::string::npos;
            }
            EXPECT_TRUE(Contains(alice->Command("t", "STATUS " + mailbox + " (MESSAGES UNSEEN)"),
                                 "(MESSAGES " + std::to_string(messages) + " UNSEEN " +
                                     std::to_string(unseen) + ")"))
                << step << " " << mailbox;
        }
    };
    check("empty");
    // The four appends give INBOX one seen message, one deleted message and two plain ones. Each
    // later step changes the counts in another way.
    for (const char* flags : {"", "(\\Seen) ", "(\\Deleted) ", ""})
        alice->Command("a", AppendCommand("INBOX", flags, "S: x\r\n\r\nx"));
    check("appended");
    alice->Command("s1", "SELECT INBOX");
    alice->Command("f1", "STORE 1 +FLAGS (\\Seen)");
    check("stored");
    alice->Command("p1", "COPY 1:3 Other");
    check("copied");
    alice->Command("m1", "UID MOVE 4 Other");
    check("moved");
    alice->Command("e1", "EXPUNGE");
    check("expunged");
    alice->Command("e2", "ERASE 1:*");
    check("erased");
}

TEST_F(ServerTest, ReadingABodyMarksItSeenAndABadItemChangesNothing)
{
    auto alice = LoggedIn("alice", "alice-secret");
    for (const char* flags : {"", "(\\Seen) ", "(\\Flagged) "})
        alice->Command("a", AppendCommand("INBOX", flags, "Subject: x\r\n\r\nbody"));
    alice->Command("s1", "SELECT INBOX");
    // An unknown item is refused before any message is marked.
    EXPECT_TRUE(Completed(alice->Command("f0", "FETCH 1:* (BODY[] NONSENSE)"), "f0", "BAD"));
    EXPECT_TRUE(Contains(alice->Command("t0", "STATUS INBOX (UNSEEN)"), "(UNSEEN 2)"));
    auto peeked = alice->Command("f1", "FETCH 1:* (BODY.PEEK[TEXT])");
    EXPECT_FALSE(Contains(peeked, "FLAGS")) << Joined(peeked);
    auto read = alice->Command("f2", "FETCH 1:* (BODY[TEXT])");
    // Three rows and the completion. A FLAGS item is added only to messages that this read newly
    // marked seen, which are the first and the third.
    ASSERT_EQ(read.size(), 4u) << Joined(read);
    EXPECT_NE(read[0].find("BODY[TEXT] \"body\" FLAGS (\\Seen))"), std::string::npos) << read[0];
    EXPECT_EQ(read[1].find("FLAGS"), std::string::npos) << read[1];  // was seen already
    EXPECT_NE(read[2].find("FLAGS (\\Flagged \\Seen))"), std::string::npos) << read[2];
    // With FLAGS asked for, the new flags stand there, once.
    alice->Command("u1", "STORE 1 -FLAGS (\\Seen)");
    auto both = alice->Command("f3", "FETCH 1 (FLAGS RFC822.TEXT)");
    EXPECT_NE(both[0].find("FETCH (FLAGS (\\Seen) RFC822.TEXT \"body\")"), std::string::npos)
        << both[0];
    // FLAGS was asked for first, so it already shows the new \Seen. No second FLAGS may follow the
    // text.
    EXPECT_EQ(both[0].find("FLAGS", both[0].find("RFC822.TEXT")), std::string::npos) << both[0];
    EXPECT_TRUE(Contains(alice->Command("t1", "STATUS INBOX (UNSEEN)"), "(UNSEEN 0)"));
}

TEST_F(ServerTest, AMessageSetNamesEachMessageOnceInOrder)
{
    auto alice = LoggedIn("alice", "alice-secret");
    for (int i = 1; i <= 4; ++i)
        alice->Command("a" + std::to_string(i), AppendCommand("INBOX", "", "S: x\r\n\r\nx"));
    alice->Command("s1", "SELECT INBOX");
    // After UID 2 is erased, UIDs 1, 3 and 4 sit at sequences 1 to 3.
    alice->Command("e1", "UID ERASE 2");
    std::string repeated;
    // 5000 copies of "1:*," make a 20000-character set that still names only three messages. It
    // tests that repeats are merged and not fetched again.
    for (int i = 0; i < 5000; ++i)
        repeated += "1:*,";
    struct Case {
        std::string command;
        std::vector<std::string> fetched;
    } cases[] = {
        {"FETCH 3,1:2,2:3,* (UID)",
         {"* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)", "* 3 FETCH (UID 4)"}},
        {"UID FETCH 4,1:3,9 (UID)",
         {"* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)", "* 3 FETCH (UID 4)"}},
        {"UID FETCH 2 (UID)", {}},
        {"FETCH " + repeated + "2 (UID)",
         {"* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)", "* 3 FETCH (UID 4)"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string tag = "f" + std::to_string(++n);
        auto lines = alice->Command(tag, c.command);
        ASSERT_TRUE(Completed(lines, tag, "OK")) << Joined(lines);
        lines.pop_back();
        // Only the first 40 characters of the command are printed, which keeps the huge repeated
        // set out of failure messages.
        EXPECT_EQ(lines, c.fetched) << c.command.substr(0, 40);
    }
}

TEST_F(ServerTest, ASelectionAnswersInTheNameOfItsCommand)
{
    auto alice = LoggedIn("alice", "alice-secret");
    auto bob = LoggedIn("bob", "bob-secret");
    alice->Command("c1", "CREATE Shared");
    alice->Command("r1", "SETACL Shared bob lr");
    // Without the right to write, SELECT still opens, read-only, as SELECT.
    EXPECT_TRUE(Completed(bob->Command("s1", "SELECT \"~alice/Shared\""), "s1",
                          "OK [READ-ONLY] SELECT completed"));
    EXPECT_TRUE(Completed(bob->Command("s2", "EXAMINE \"~alice/Shared\""), "s2",
                          "OK [READ-ONLY] EXAMINE completed"));
    EXPECT_TRUE(Completed(alice->Command("s3", "EXAMINE Shared"), "s3",
                          "OK [READ-ONLY] EXAMINE completed"));
    // A refusal leaves nothing selected.
    EXPECT_TRUE(Completed(bob->Command("s4", "SELECT \"~alice/INBOX\""), "s4", "NO [NONEXISTENT]"));
    EXPECT_TRUE(Completed(bob->Command("s5", "FETCH 1 (UID)"), "s5", "NO"));
}

}  // namespace
