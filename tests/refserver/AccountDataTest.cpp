// Server time, whole access lists, web files, server-side rules and calls.
#include <ctime>

#include "ServerFixture.h"
#include "core/DateText.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

TEST_F(ServerTest, TimeIsTheServersClockInImapForm)
{
    // LoggedIn returns a client that has already authenticated with the given account.
    auto client = LoggedIn("alice", "alice-secret");
    auto lines = client->Command("t1", "TIME");
    ASSERT_EQ(lines.size(), 2u) << Joined(lines);
    // The reply must start with `* TIME "`; substr(8, size - 9) drops those 8 characters and the
    // closing quote.
    ASSERT_EQ(lines[0].rfind("* TIME \"", 0), 0u);
    std::string date = lines[0].substr(8, lines[0].size() - 9);
    // The sample string only fixes the expected length, 26 characters.
    ASSERT_EQ(date.size(), std::string("12-Dec-2026 18:04:11 +0000").size()) << date;
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The parsed time must lie within 5 seconds of this machine's clock.
    EXPECT_LE(std::llabs(static_cast<int64_t>(ParseImapDate(date)) - now), 5) << date;
    // TIME takes no argument, so any extra text is BAD.
    EXPECT_TRUE(Completed(client->Command("t2", "TIME now"), "t2", "BAD"));
}

TEST_F(ServerTest, ReplaceAclSetsTheWholeList)
{
    refserver::Mailbox projects;
    ASSERT_EQ(store_.CreateMailbox(alice_.id, "Projects", "", projects), S_OK);
    // Set up directly in the store: an "anyone" row with lr that the replace must remove.
    ASSERT_EQ(store_.SetAcl(projects.id, "anyone", "lr"), S_OK);
    auto alice = LoggedIn("alice", "alice-secret");
    auto bob = LoggedIn("bob", "bob-secret");

    // The connector's form: the top-level name with "/#ACLs", the owner's row
    // passed back, letters quoted.
    EXPECT_EQ(alice
                  ->Command("r1", "REPLACEACL \"Projects/#ACLs\" \"alice\" \"lrswipkxteacd\" "
                                  "\"bob\" \"lrj\" \"carol\" \"lrsw\"")
                  .back(),
              "r1 OK REPLACEACL completed");
    // The new list fully replaces the old one: the anyone row is gone, and the rights come back
    // unquoted.
    EXPECT_TRUE(Contains(alice->Command("r2", "GETACL \"Projects\""),
                         "* ACL \"Projects\" \"alice\" lrswipkxteacd \"bob\" lrj \"carol\" lrsw"));
    // bob's rights are exactly his row in the list, lrj.
    EXPECT_TRUE(Contains(bob->Command("r3", "MYRIGHTS \"~alice/Projects\""),
                         "* MYRIGHTS \"~alice/Projects\" lrj"));
    EXPECT_TRUE(Completed(bob->Command("r4", "SELECT \"~alice/Projects\""), "r4", "OK"));

    // No members: only the owner remains, and bob loses his way in.
    EXPECT_EQ(alice->Command("r5", "REPLACEACL \"Projects\"").back(), "r5 OK REPLACEACL completed");
    // The owner's rights are not stored as a row, so the store's list is empty after the empty
    // replace.
    EXPECT_TRUE(store_.Acl(projects.id).empty());
    EXPECT_TRUE(Completed(bob->Command("r6", "SELECT \"~alice/Projects\""), "r6", "NO"));

    // Refused: an unknown right letter, an identifier without rights, an empty identifier, and a
    // mailbox that does not exist.
    const std::pair<const char*, const char*> refused[] = {
        {"REPLACEACL \"Projects\" \"bob\" \"lrQ\"", "BAD"},
        {"REPLACEACL \"Projects\" \"bob\"", "BAD"},
        {"REPLACEACL \"Projects\" \"\" \"lr\"", "BAD"},
        {"REPLACEACL \"Nowhere\" \"bob\" \"lr\"", "NO [NONEXISTENT]"},
    };
    int n = 0;
    for (const auto& [command, status] : refused) {
        // Each refused command gets its own tag, x1 to x4, so Completed checks the right reply.
        std::string tag = "x" + std::to_string(++n);
        EXPECT_TRUE(Completed(alice->Command(tag, command), tag, status)) << command;
    }
    // Without the a right nobody replaces a list.
    ASSERT_EQ(store_.SetAcl(projects.id, "bob", "lrsw"), S_OK);
    // bob holds lrsw but not a, so he is refused and his row stays as it was.
    EXPECT_TRUE(Completed(bob->Command("r7", "REPLACEACL \"~alice/Projects\" \"bob\" \"lrswa\""),
                          "r7", "NO [NOPERM]"));
    EXPECT_EQ(store_.Acl(projects.id)["bob"], "lrsw");
}

TEST_F(ServerTest, WebFilesArePublishedByTheOwnerAndReadByOthers)
{
    const std::string vfb =
        "BEGIN:VCALENDAR\r\nBEGIN:VFREEBUSY\r\nFREEBUSY;FBTYPE=BUSY:"
        "20261214T090000Z/20261214T100000Z\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n";
    auto alice = LoggedIn("alice", "alice-secret");
    auto bob = LoggedIn("bob", "bob-secret");
    // The file goes as a synchronizing literal: the server must answer "+ " before the bytes are
    // sent, and the CRLF after them ends the command.
    alice->SendRaw("w1 PUTWEBFILE \"freebusy.vfb\" {" + std::to_string(vfb.size()) + "}\r\n");
    ASSERT_EQ(alice->ReadLine().rfind("+ ", 0), 0u);
    alice->SendRaw(vfb + "\r\n");
    EXPECT_EQ(alice->ReadUntilTag("w1").back(), "w1 OK PUTWEBFILE completed");

    // Read by address (as the free/busy lookup asks), by account name, and
    // by the owner without a prefix; the data comes back byte for byte.
    int n = 0;
    // n is read before the increment below, so bob uses the address form, then the account form,
    // and alice uses the bare name.
    for (auto* client : {bob.get(), bob.get(), alice.get()}) {
        std::string name = n == 0   ? "~alice@tsrx.test/freebusy.vfb"
                           : n == 1 ? "~alice/freebusy.vfb"
                                    : "freebusy.vfb";
        std::string tag = "g" + std::to_string(++n);
        auto lines = client->Command(tag, "GETWEBFILE \"" + name + "\"");
        ASSERT_EQ(lines.size(), 2u) << Joined(lines);
        std::string head = "* WEBFILEDATA \"" + name + "\" \"";
        ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
        // The 26 characters after the quoted name are the file's timestamp, which must be recent.
        std::string date = lines[0].substr(head.size(), 26);
        EXPECT_LE(std::llabs(static_cast<int64_t>(ParseImapDate(date)) - std::time(nullptr)), 5);
        // The data comes as a literal inside the same line; everything after the literal header's
        // "}\r\n" must equal vfb exactly.
        EXPECT_EQ(lines[0].substr(lines[0].find("}\r\n") + 3), vfb);
        EXPECT_EQ(lines[1], tag + " OK GETWEBFILE completed");
    }

    // Another account's file is read-only to bob; his own name is his own.
    EXPECT_TRUE(Completed(bob->Command("w2", "PUTWEBFILE \"~alice/freebusy.vfb\" \"x\""), "w2",
                          "NO [NOPERM]"));
    EXPECT_TRUE(Completed(bob->Command("w3", "DELETEWEBFILE \"~alice/freebusy.vfb\""), "w3",
                          "NO [NOPERM]"));
    // Without a prefix bob names his own file, which does not exist yet.
    EXPECT_TRUE(
        Completed(bob->Command("w4", "GETWEBFILE \"freebusy.vfb\""), "w4", "NO [NONEXISTENT]"));
    // bob's upload creates his own file and leaves alice's untouched, as the next check shows.
    EXPECT_TRUE(Completed(bob->Command("w5", "PUTWEBFILE \"freebusy.vfb\" \"bob's\""), "w5", "OK"));
    EXPECT_EQ(store_.FindWebFile(alice_.id, "freebusy.vfb")->data, vfb);

    // Replacing, then deleting; a second delete finds nothing.
    EXPECT_TRUE(
        Completed(alice->Command("w6", "PUTWEBFILE \"~alice/freebusy.vfb\" \"new\""), "w6", "OK"));
    // alice writing through her own prefix replaces her file's data.
    EXPECT_EQ(store_.FindWebFile(alice_.id, "freebusy.vfb")->data, "new");
    EXPECT_EQ(alice->Command("w7", "DELETEWEBFILE \"freebusy.vfb\"").back(),
              "w7 OK DELETEWEBFILE completed");
    EXPECT_TRUE(Completed(alice->Command("w8", "DELETEWEBFILE \"freebusy.vfb\""), "w8",
                          "NO [NONEXISTENT]"));
    EXPECT_TRUE(Completed(bob->Command("w9", "GETWEBFILE \"~alice/freebusy.vfb\""), "w9",
                          "NO [NONEXISTENT]"));
    // Deleting alice's file leaves bob's separate file with the same name in place.
    EXPECT_EQ(store_.FindWebFile(bob_.id, "freebusy.vfb")->data, "bob's");

    for (const char* bad :
         {"GETWEBFILE \"../etc\"", "GETWEBFILE \"~alice\"", "PUTWEBFILE \"a/b\" \"x\"",
          "PUTWEBFILE \"\" \"x\"", "GETWEBFILE \"~nobody/freebusy.vfb\""}) {
        auto lines = alice->Command("b", bad);
        // These names climb out of the folder, name an account without a file, contain a slash,
        // are empty, or name an unknown account; either refusal is accepted.
        EXPECT_TRUE(Completed(lines, "b", "BAD") || Completed(lines, "b", "NO")) << bad;
    }
}

TEST_F(ServerTest, AccountRulesRoundTripInTheRuleListSyntax)
{
    auto alice = LoggedIn("alice", "alice-secret");
    auto bob = LoggedIn("bob", "bob-secret");
    // "All" is the account's rules permission, and () is an empty rule list.
    EXPECT_TRUE(Contains(alice->Command("a1", "GETACCOUNTRULES"), "* ACCOUNTRULES \"All\" ()"));

    // A junk rule as the connector writes it, a vacation rule with a comment
    // and a rule without conditions.
    const std::string list =
        "((7,\"#JunkMedium\",((\"Header Field\",\"is\",\"X-Junk-Score:*[XXXX*]*\"),(\"From\","
        "\"not in\",\"#addressbook\")),((\"Store in\",\"$Junk$\"),(\"Discard\",\"---\"))),"
        "(1,\"#Vacation\",((\"Human Generated\")),((\"Reply with\",\"Away \\\"today\\\"\")),"
        "\"note\"),(0,\"Everything\",(),((\"Mark\",\"Read\"))))";
    EXPECT_EQ(alice->Command("a2", "SETACCOUNTRULES " + list).back(),
              "a2 OK SETACCOUNTRULES completed");
    auto rules = alice->Command("a3", "GETACCOUNTRULES");
    // The reply must repeat the list exactly as sent, so the stored form keeps enough to rebuild
    // it, comments included.
    EXPECT_EQ(rules.front(), "* ACCOUNTRULES \"All\" " + list);
    std::vector<refserver::AccountRule> stored = store_.Rules(alice_.id);
    ASSERT_EQ(stored.size(), 3u);
    // Escaped quotes are stored decoded.
    EXPECT_EQ(stored[1].actions[0][1], "Away \"today\"");
    EXPECT_EQ(stored[1].comment, "note");
    // A rule sent without a comment has no comment, not an empty one.
    EXPECT_FALSE(stored[0].comment);
    EXPECT_TRUE(stored[2].conditions.empty());
    // Another account's rules are untouched.
    EXPECT_TRUE(Contains(bob->Command("a4", "GETACCOUNTRULES"), "* ACCOUNTRULES \"All\" ()"));

    // The dialect's escapes arrive decoded; a line break goes back as a literal.
    EXPECT_TRUE(Completed(
        alice->Command("a5", "SETACCOUNTRULES ((5,Reply,(),((\"Reply with\",\"a\\eb\\t\\065\"))))"),
        "a5", "OK"));
    // The dialect's \e is stored as CR LF, \t as a tab and \065 as the letter A.
    EXPECT_EQ(store_.Rules(alice_.id)[0].actions[0][1], "a\r\nb\tA");
    // Because the value holds a line break it goes back as a literal of 6 bytes: a, CR, LF, b,
    // tab, A.
    EXPECT_TRUE(Contains(alice->Command("a6", "GETACCOUNTRULES"), "{6}\r\na\r\nb\tA))))"));

    // Strings may come as literals, the list going on after each.
    alice->SendRaw("a9 SETACCOUNTRULES ((5,{5+}\r\nLit,1,(),((\"Mark\",{2+}\r\nok))))\r\n");
    EXPECT_EQ(alice->ReadUntilTag("a9").back(), "a9 OK SETACCOUNTRULES completed");
    EXPECT_EQ(store_.Rules(alice_.id)[0].name, "Lit,1");
    EXPECT_EQ(store_.Rules(alice_.id)[0].actions[0][1], "ok");
    // A list beyond the size bound is refused.
    std::string huge(600000, 'x');
    alice->SendRaw("a10 SETACCOUNTRULES ((5,\"n\",(),((\"Reply with\",{600000+}\r\n" + huge +
                   ",{600000+}\r\n" + huge + "))))\r\n");
    EXPECT_TRUE(Completed(alice->ReadUntilTag("a10"), "a10", "BAD"));
    // The refused list leaves the previous rule in place.
    EXPECT_EQ(store_.Rules(alice_.id)[0].name, "Lit,1");

    // Bad lists are refused and leave the stored rules alone.
    const char* bad[] = {
        "(",
        "((x,\"n\",(),()))",
        "((5,\"n\",()))",
        "((5,\"n\",(),(),\"c\",\"extra\"))",
        "((5,\"n\",(),()),)",
        "((5,\"n\",((\"a\"),(),()))",
        "((-1,\"n\",(),()))",
        "((5,\"n\",(\"a\"),()))",
        "((5,\"n\",(),())) trailing",
    };
    // Every malformed list must be BAD; all share the tag "b".
    for (const char* text : bad) {
        auto lines = alice->Command("b", std::string("SETACCOUNTRULES ") + text);
        EXPECT_TRUE(Completed(lines, "b", "BAD")) << text << " -> " << Joined(lines);
    }
    // After all the refusals the single earlier rule is still stored.
    EXPECT_EQ(store_.Rules(alice_.id).size(), 1u);
    // An empty list removes every rule.
    EXPECT_EQ(alice->Command("a7", "SETACCOUNTRULES ()").back(), "a7 OK SETACCOUNTRULES completed");
    EXPECT_TRUE(store_.Rules(alice_.id).empty());

    // The permission set in the store shows up in the GET reply.
    ASSERT_EQ(store_.SetRulesPermission(alice_.id, "Filter Only"), S_OK);
    EXPECT_TRUE(
        Contains(alice->Command("a8", "GETACCOUNTRULES"), "* ACCOUNTRULES \"Filter Only\" ()"));
}

TEST_F(ServerTest, RemoveSubsetEmptiesOnlyTheAccountsRepliedAddresses)
{
    ASSERT_EQ(store_.AddRepliedAddress(alice_.id, "carol@partner.example"), S_OK);
    ASSERT_EQ(store_.AddRepliedAddress(alice_.id, "dan@partner.example"), S_OK);
    ASSERT_EQ(store_.AddRepliedAddress(bob_.id, "carol@partner.example"), S_OK);
    auto alice = LoggedIn("alice", "alice-secret");
    // Only the logged-in account's replied addresses are cleared; bob keeps his one entry.
    EXPECT_EQ(alice->Command("s1", "REMOVESUBSET \"RepliedAddresses\"").back(),
              "s1 OK REMOVESUBSET completed");
    EXPECT_TRUE(store_.RepliedAddresses(alice_.id).empty());
    EXPECT_EQ(store_.RepliedAddresses(bob_.id).size(), 1u);
    // An unknown subset name is NO, and a missing argument is BAD.
    EXPECT_TRUE(Completed(alice->Command("s2", "REMOVESUBSET \"Friends\""), "s2", "NO"));
    EXPECT_TRUE(Completed(alice->Command("s3", "REMOVESUBSET"), "s3", "BAD"));
}

TEST_F(ServerTest, MakeCallReportsProgressThenCompletes)
{
    // The directory entry links alice's account to a telephone number, which MAKECALL calls before
    // dialling.
    refserver::StoredDirectoryEntry phone{"uid=alice", alice_.id, {{"telephoneNumber", "+44 1"}}};
    ASSERT_EQ(store_.AddDirectoryEntry(phone), S_OK);
    auto alice = LoggedIn("alice", "alice-secret");
    auto lines = alice->Command("c1", "MAKECALL \"+49 (30) 901820\"");
    // The two lines between the checked progress lines and the OK are not compared.
    ASSERT_EQ(lines.size(), 5u) << Joined(lines);
    EXPECT_EQ(lines[0], "* MAKECALL Calling your telephone +44 1");
    EXPECT_EQ(lines[1], "* MAKECALL Dialling +49 (30) 901820");
    EXPECT_EQ(lines.back(), "c1 OK MAKECALL completed");
    auto bob = LoggedIn("bob", "bob-secret");
    // bob has no directory entry, so his first line is the dialling step.
    EXPECT_EQ(bob->Command("c2", "MAKECALL \"112\"").front(), "* MAKECALL Dialling 112");
    // Refused: an empty number, text that is not a number, and no argument at all.
    for (const char* bad : {"MAKECALL \"\"", "MAKECALL \"call me\"", "MAKECALL"})
        EXPECT_TRUE(Completed(alice->Command("c3", bad), "c3", "BAD")) << bad;
}

}  // namespace
