// Server-side rules on delivery: what a rule list makes of one message, and
// delivery through XSUBMIT with filing, forwarding, automatic replies and
// delivery notices.
#include "ServerFixture.h"
#include "Submit.h"
#include "refserver/lib/RuleEngine.h"

using namespace tsrx;
using namespace tsrx::test;
using refserver::AccountRule;
using refserver::ApplyRules;
using refserver::RuleInput;
using refserver::RuleOutcome;

namespace {

// Builds a rule named "r" plus its priority, so Rule(3, ...) is named "r3". Each condition and
// action is a tuple of strings whose first string names its kind.
AccountRule Rule(int64_t priority, std::vector<std::vector<std::string>> conditions,
                 std::vector<std::vector<std::string>> actions)
{
    AccountRule rule;
    rule.priority = priority;
    rule.name = "r" + std::to_string(priority);
    rule.conditions = std::move(conditions);
    rule.actions = std::move(actions);
    return rule;
}

RuleOutcome Apply(const std::vector<AccountRule>& rules, const std::string& message,
                  const std::string& sender = "carol@example.org")
{
    RuleInput input;
    input.message = message;
    input.sender = sender;
    input.recipient = "bob@tsrx.test";
    input.today = 20261212;
    // Only alice counts as a known address, which is what separates the two junk cases below.
    input.inAddressBook = [](const std::string& address) { return address == "alice@tsrx.test"; };
    return ApplyRules(rules, input);
}

// A minimal message with CR LF line ends: a From and a Subject header, the blank line, and the
// body "hi".
const std::string kPlain = "From: Carol <carol@example.org>\r\nSubject: The plan\r\n\r\nhi\r\n";

TEST(RuleEngine, ConditionsAndActionsDecideTheDelivery)
{
    // The junk rule fires only when both conditions hold. The score header must match the pattern,
    // which has four X's inside brackets, and the sender must be outside the address book.
    // "[XXXXX]" matches the pattern and "[XX]" does not.
    const std::vector<std::vector<std::string>> junk = {
        {"Header Field", "is", "X-Junk-Score:*[XXXX*]*"}, {"From", "not in", "#addressbook"}};
    // Store in files a copy, and Discard is what turns keep to false. In the "copy and mark read"
    // case, Store in without Discard leaves keep true.
    const std::vector<std::vector<std::string>> toJunk = {{"Store in", "$Junk$"},
                                                          {"Discard", "---"}};
    // The plain message with a five-X junk score header put in front of it.
    const std::string spam = "X-Junk-Score: [XXXXX]\r\n" + kPlain;
    // Each row gives its name, the rules, the message and sender, and the expected outcome. keep
    // says whether normal delivery still happens, storeIn lists the folders it is filed in, and
    // flags is the flag string set on it, such as "\\Seen" for Mark Read.
    struct Case {
        const char* what;
        std::vector<AccountRule> rules;
        std::string message, sender;
        bool keep;
        std::vector<std::string> storeIn;
        std::string flags;
    } cases[] = {
        {"no rules", {}, kPlain, "carol@example.org", true, {}, ""},
        {"move by subject",
         {Rule(3, {{"Subject", "contains", "PLAN"}},
               {{"Store in", "Projects"}, {"Discard", "---"}})},
         kPlain,
         "carol@example.org",
         false,
         {"Projects"},
         ""},
        {"copy and mark read",
         {Rule(3, {}, {{"Store in", "Copies"}, {"Mark", "Read"}})},
         kPlain,
         "carol@example.org",
         true,
         {"Copies"},
         "\\Seen"},
        {"junk from a stranger",
         {Rule(7, junk, toJunk)},
         spam,
         "carol@example.org",
         false,
         {"$Junk$"},
         ""},
        {"junk pattern from a known sender",
         {Rule(7, junk, toJunk)},
         "X-Junk-Score: [XXXXX]\r\nFrom: <alice@tsrx.test>\r\n\r\nx",
         "alice@tsrx.test",
         true,
         {},
         ""},
        {"low score",
         {Rule(7, junk, toJunk)},
         "X-Junk-Score: [XX]\r\n" + kPlain,
         "carol@example.org",
         true,
         {},
         ""},
        {"rule switched off",
         {Rule(0, {}, {{"Discard", "---"}})},
         kPlain,
         "carol@example.org",
         true,
         {},
         ""},
        {"stop processing",
         {Rule(1, {}, {{"Stop Processing", ""}}), Rule(2, {}, {{"Discard", "---"}})},
         kPlain,
         "carol@example.org",
         true,
         {},
         ""},
        {"priority order, not list order",
         {Rule(9, {}, {{"Discard", "---"}}), Rule(1, {}, {{"Stop Processing", ""}})},
         kPlain,
         "carol@example.org",
         true,
         {},
         ""},
        {"date range holds",
         {Rule(1, {{"Current Date", "in", "2026-12-01", "2026-12-31"}}, {{"Discard", "---"}})},
         kPlain,
         "carol@example.org",
         false,
         {},
         ""},
        {"date range over",
         {Rule(1, {{"Current Date", "in", "20261101", "20261130"}}, {{"Discard", "---"}})},
         kPlain,
         "carol@example.org",
         true,
         {},
         ""},
        {"unknown condition never holds",
         {Rule(1, {{"Moon Phase", "is", "full"}}, {{"Discard"}})},
         kPlain,
         "carol@example.org",
         true,
         {},
         ""},
    };
    // The rows show these rules. "contains" ignores case: "PLAN" matches "The plan". Priority 0
    // switches a rule off. Rules run by priority, not by list order, so Stop Processing at
    // priority 1 blocks the Discard at 9. Dates may be written with or without dashes, and
    // 20261212 lies inside December but not November. A rule with an unknown condition never
    // fires. Appending c.what names the failing row.
    for (const Case& c : cases) {
        RuleOutcome out = Apply(c.rules, c.message, c.sender);
        EXPECT_EQ(out.keep, c.keep) << c.what;
        EXPECT_EQ(out.storeIn, c.storeIn) << c.what;
        EXPECT_EQ(out.flags, c.flags) << c.what;
    }
}

TEST(RuleEngine, RepliesGoOnlyToPeople)
{
    // "Human Generated" takes no operator or value. The reply text is returned in replies rather
    // than sent from here.
    const std::vector<AccountRule> vacation = {
        Rule(1, {{"Human Generated"}}, {{"Reply with", "Away until Monday"}})};
    EXPECT_EQ(Apply(vacation, kPlain).replies, std::vector<std::string>{"Away until Monday"});
    // Auto-Submitted, Precedence: bulk and List-Id each mark the message as automatic, so no reply
    // is produced.
    for (const std::string& automated :
         {"Auto-Submitted: auto-replied\r\n" + kPlain, "Precedence: bulk\r\n" + kPlain,
          "List-Id: <news.example.org>\r\n" + kPlain})
        EXPECT_TRUE(Apply(vacation, automated).replies.empty()) << automated;
    // A MAILER-DAEMON sender gets no reply even when the message itself looks human.
    EXPECT_TRUE(Apply(vacation, kPlain, "MAILER-DAEMON@example.org").replies.empty());
}

TEST(RuleEngine, HeaderAndSubjectActionsChangeTheMessage)
{
    // Add Header and Tag Subject both rewrite the returned message. Tag Subject puts the tag and a
    // space before the existing subject text.
    RuleOutcome out =
        Apply({Rule(1, {}, {{"Add Header", "X-Filed: yes"}, {"Tag Subject", "[ext]"}})}, kPlain);
    // rfind with position 0 only checks the start, so this tests that the added header became the
    // first line of the message.
    EXPECT_EQ(out.message.rfind("X-Filed: yes\r\n", 0), 0u) << out.message;
    EXPECT_NE(out.message.find("\r\nSubject: [ext] The plan\r\n"), std::string::npos)
        << out.message;
    // The body must survive the rewrite unchanged after the blank line.
    EXPECT_NE(out.message.find("\r\n\r\nhi\r\n"), std::string::npos);
}

// Adds helpers that read delivery results straight from the store instead of over IMAP.
class DeliveryTest : public ServerTest {
protected:
    // A mailbox that was never created reads as an empty list. This lets a test check that a rule
    // left a folder empty without failing on a missing mailbox.
    std::vector<refserver::MessageInfo> In(const refserver::Account& account,
                                           const std::string& mailbox)
    {
        std::optional<refserver::Mailbox> found = store_.FindMailbox(account.id, mailbox);
        return found ? store_.Messages(found->id) : std::vector<refserver::MessageInfo>();
    }
    // A failed read is recorded as a test failure, but the function still returns.
    std::string Body(const refserver::MessageInfo& m)
    {
        std::string body;
        EXPECT_EQ(store_.MessageBody(m.id, body), S_OK);
        return body;
    }
    // The list is a parenthesised sequence of (priority, name, conditions, actions) groups. It is
    // always sent with tag r1.
    void SetRules(RawClient& client, const std::string& list)
    {
        EXPECT_TRUE(Completed(client.Command("r1", "SETACCOUNTRULES " + list), "r1", "OK"));
    }
};

TEST_F(DeliveryTest, AVacationReplyGoesOncePerSenderUntilTheListIsEmptied)
{
    auto alice = LoggedIn("alice", "alice-secret");
    auto bob = LoggedIn("bob", "bob-secret");
    // Bob gets one rule named "#Vacation" that answers human-sent mail with "Back on Monday".
    SetRules(*bob, "((1,\"#Vacation\",((\"Human Generated\")),((\"Reply with\",\"Back on "
                   "Monday\"))))");
    const std::string mail = "From: <alice@tsrx.test>\r\nSubject: Lunch?\r\n\r\nx";
    // The same mail is sent twice. Bob receives both copies, but alice gets only one reply, and
    // her address is recorded in bob's replied list.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(
            Completed(Submit(*alice, "alice@tsrx.test", {"bob@tsrx.test"}, mail), "x1", "OK"));
    // alice_ is the account record from the fixture, and alice is the logged-in client.
    auto inbox = In(alice_, "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    std::string reply = Body(inbox[0]);
    // The reply's subject is "Auto: " plus the original subject, and it is marked auto-replied.
    EXPECT_NE(reply.find("Subject: Auto: Lunch?"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Auto-Submitted: auto-replied"), std::string::npos);
    EXPECT_NE(reply.find("\r\n\r\nBack on Monday"), std::string::npos);
    EXPECT_EQ(In(bob_, "INBOX").size(), 2u);
    EXPECT_EQ(store_.RepliedAddresses(bob_.id), std::vector<std::string>{"alice@tsrx.test"});
    // Turning the vacation on again empties the list: the next one is answered.
    EXPECT_TRUE(Completed(bob->Command("r2", "REMOVESUBSET \"RepliedAddresses\""), "r2", "OK"));
    ASSERT_TRUE(Completed(Submit(*alice, "alice@tsrx.test", {"bob@tsrx.test"}, mail), "x1", "OK"));
    EXPECT_EQ(In(alice_, "INBOX").size(), 2u);
}

TEST_F(DeliveryTest, RulesFileForwardAndRejectWhatArrives)
{
    auto alice = LoggedIn("alice", "alice-secret");
    auto bob = LoggedIn("bob", "bob-secret");
    // Four rules. Reports are filed in Reports and marked read, then taken out of the INBOX and
    // processing stops. Travel is redirected to an outside address. Lunch is mirrored to alice.
    // Offer is rejected. "~bob/Reports" ends up as bob's mailbox named "Reports".
    SetRules(*bob,
             "((1,\"Reports\",((\"Subject\",\"contains\",\"report\")),((\"Store in\",\"~bob/"
             "Reports\"),(\"Mark\",\"Read\"),(\"Discard\",\"---\"),(\"Stop Processing\",\"\"))),"
             "(2,\"Away\",((\"Subject\",\"contains\",\"travel\")),((\"Redirect to\",\"carol@"
             "elsewhere.example\"))),"
             "(3,\"Copy\",((\"Subject\",\"contains\",\"lunch\")),((\"Mirror to\",\"alice@tsrx."
             "test\"))),"
             "(4,\"No\",((\"Subject\",\"contains\",\"offer\")),((\"Reject\",\"\"))))");
    // Each test message has only a Subject header. Submit's tagged reply is always x1.
    auto send = [&](const std::string& subject) {
        return Completed(Submit(*alice, "alice@tsrx.test", {"bob@tsrx.test"},
                                "Subject: " + subject + "\r\n\r\nbody"),
                         "x1", "OK");
    };
    ASSERT_TRUE(send("Weekly report"));
    auto reports = In(bob_, "Reports");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].flags, "\\Seen");
    EXPECT_TRUE(In(bob_, "INBOX").empty());

    ASSERT_TRUE(send("travel plans"));
    // The redirect to an outside address leaves one message in the spool and nothing in bob's
    // INBOX.
    EXPECT_EQ(store_.SpoolCount(), 1);
    EXPECT_TRUE(In(bob_, "INBOX").empty());

    ASSERT_TRUE(send("lunch"));
    // Mirror to keeps bob's copy and delivers another to alice.
    EXPECT_EQ(In(bob_, "INBOX").size(), 1u);
    ASSERT_EQ(In(alice_, "INBOX").size(), 1u);
    EXPECT_NE(Body(In(alice_, "INBOX")[0]).find("Subject: lunch"), std::string::npos);

    // Reject delivers nothing to bob and sends alice an "Undelivered:" notice, her second message.
    ASSERT_TRUE(send("special offer"));
    EXPECT_EQ(In(bob_, "INBOX").size(), 1u);
    auto bounced = In(alice_, "INBOX");
    ASSERT_EQ(bounced.size(), 2u);
    EXPECT_NE(Body(bounced[1]).find("Subject: Undelivered: special offer"), std::string::npos);
}

TEST_F(DeliveryTest, ADeliveryNoticeListsEveryRecipientWhenAskedFor)
{
    auto alice = LoggedIn("alice", "alice-secret");
    const std::string mail = "Subject: Minutes\r\nMessage-ID: <m1@tsrx.test>\r\n\r\nx";
    // Without a notify argument no delivery notice comes back, so alice's INBOX stays empty.
    ASSERT_TRUE(Completed(Submit(*alice, "alice@tsrx.test", {"bob@tsrx.test"}, mail), "x1", "OK"));
    EXPECT_TRUE(In(alice_, "INBOX").empty());
    // With "FAILURE DELAY SUCCESS", one notice covers both recipients. The local bob is listed as
    // delivered with status 2.0.0, the outside carol as relayed, and the notice quotes the
    // original Message-ID.
    ASSERT_TRUE(
        Completed(Submit(*alice, "alice@tsrx.test", {"bob@tsrx.test", "carol@elsewhere.example"},
                         mail, "FAILURE DELAY SUCCESS"),
                  "x1", "OK"));
    auto inbox = In(alice_, "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    std::string notice = Body(inbox[0]);
    for (const char* text :
         {"Subject: Delivered: Minutes", "report-type=delivery-status",
          "Content-Type: message/delivery-status",
          "Final-Recipient: rfc822; bob@tsrx.test\r\nAction: delivered\r\nStatus: 2.0.0",
          "Final-Recipient: rfc822; carol@elsewhere.example\r\nAction: relayed",
          "Message-ID: <m1@tsrx.test>"})
        EXPECT_NE(notice.find(text), std::string::npos) << text << "\n" << notice;
}

}  // namespace
