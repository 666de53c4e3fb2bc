// The directory: its filters, and SEARCHDIRECTORY as the address book asks.
#include "refserver/lib/Directory.h"
#include "ServerFixture.h"

using namespace tsrx;
using namespace tsrx::test;
using refserver::CDirectoryFilter;
using refserver::DirectoryEntry;

namespace {

// One entry is checked against many filters. Its objectclass has two values, and its title holds
// the characters that filters must escape.
TEST(ServerDirectoryFilter, MatchesLikeLdap)
{
    DirectoryEntry entry{"uid=alice",
                         {{"objectclass", "TessaroAccount"},
                          {"objectclass", "inetOrgPerson"},
                          {"mail", "Alice@tsrx.test"},
                          {"cn", "Alice Example"},
                          {"title", "a*b(c)"}}};
    // For "(cn=*Exam*ample)" on "Alice Example", "Exam" consumes up to the 'm'. Only "ple" is
    // left, so "ample" cannot be found after it.
    const std::pair<const char*, bool> cases[] = {
        {"(objectclass=inetOrgPerson)", true},  // any value of a multi-valued attribute
        {"(OBJECTCLASS=INETORGPERSON)", true},  // names and values without case
        {"(mail=alice@tsrx.test)", true},
        {"(mail=alice)", false},  // equality is whole
        {"(mail=ali*)", true},
        {"(mail=*@tsrx.test)", true},
        {"(cn=A*ce*Ex*e)", true},
        {"(cn=*Example*Alice*)", false},  // pieces in order
        {"(cn=*Exam*ample)", false},      // pieces may not overlap
        {"(cn=*ice*ample)", true},
        {"(cn=*)", true},
        {"(sn=*)", false},                  // presence
        {"(title=a\\2ab\\28c\\29)", true},  // escaped star and parentheses
        {"(&(mail=a*)(cn=*Example))", true},
        {"(&(mail=a*)(cn=Bob*))", false},
        {"(|(cn=Bob*)(uid=x)(mail=alice*))", true},
        {"(|(cn=Bob*)(uid=x))", false},
        {"(!(cn=Bob*))", true},
        {"(&(objectclass=inetOrgPerson)(!(objectclass=TessaroAccount)))", false},
        {"mail=alice*", true},  // a bare item
    };
    // A fresh filter for each case, so no parse state carries from one case to the next.
    for (const auto& [text, expected] : cases) {
        CDirectoryFilter filter;
        std::string error;
        // A case that fails to parse stops the test and prints the parser's message.
        ASSERT_TRUE(filter.Parse(text, error)) << text << ": " << error;
        EXPECT_EQ(filter.Matches(entry), expected) << text;
    }
}

TEST(ServerDirectoryFilter, RefusesMalformedFilters)
{
    // Forty "(!" levels around one item, closed by forty ")". The text is balanced and
    // well-formed, so depth is its only reason for refusal. The error must say so with "deep".
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "(!";
    deep += "(a=b)" + std::string(40, ')');
    // Refused cases are the empty text, an unbalanced text, an item without a value or without a
    // name, and an empty "&". Also refused are a "!" with two operands and trailing text after a
    // whole filter. The rest are two top-level items, a bad escape, unescaped parentheses in a
    // value, and a blank inside a name.
    const char* cases[] = {
        "",       "(",          "(mail)",   "(=x)",    "(&)",     "(!(a=b)(c=d))",
        "(a=b))", "(a=b)(c=d)", "(a=\\zz)", "(a=(b))", "(&(a=b)", "(m ail=x)"};
    // A refusal must also leave a message in error, not just return false.
    for (const char* text : cases) {
        CDirectoryFilter filter;
        std::string error;
        EXPECT_FALSE(filter.Parse(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    CDirectoryFilter filter;
    std::string error;
    EXPECT_FALSE(filter.Parse(deep, error));
    EXPECT_NE(error.find("deep"), std::string::npos);
}

// Adds two stored entries to the base population. Carol's carries 0 where bob's carries bob_.id,
// and only Carol's has mail and o of its own.
class DirectoryServerTest : public ServerTest {
protected:
    void Populate() override
    {
        ServerTest::Populate();
        refserver::StoredDirectoryEntry carol{
            "cn=Carol Partner",
            0,
            {{"mail", "carol@partner.example"}, {"cn", "Carol Partner"}, {"o", "Partner plc"}}};
        ASSERT_EQ(store_.AddDirectoryEntry(carol), S_OK);
        refserver::StoredDirectoryEntry bob{
            "uid=bob", bob_.id, {{"title", "Logistics"}, {"cn", "Robert Example"}}};
        ASSERT_EQ(store_.AddDirectoryEntry(bob), S_OK);
    }
};

// The address book's download command, two blanks and all.
const char* kDownload =
    "SEARCHDIRECTORY \"$\" \"(objectclass=inetOrgPerson)\" LIMIT 25000 mail c cn "
    "facsimileTelephoneNumber givenName homePhone hostServer info initials l mobile o  "
    "otherTelephone otherHomePhone ou pager physicalDeliveryOfficeName postalAddress postalCode  "
    "secretary secretaryPhone sn st telephoneNumber title uid";

// The answer has one line per person (alice, bob, Carol, in that order), then the completion. Each
// requested attribute is reported in request order, with "none" where the entry has no value. The
// doubled blanks in the request add no empty attribute.
TEST_F(DirectoryServerTest, AddressBookDownloadGetsEveryPersonWithEveryAttribute)
{
    auto client = LoggedIn("alice", "alice-secret");
    auto lines = client->Command("d1", kDownload);
    // Three entries plus the tagged completion.
    ASSERT_EQ(lines.size(), 4u) << Joined(lines);
    EXPECT_EQ(lines[0],
              "* DIRECTORYDATA \"uid=alice\" (mail \"alice@tsrx.test\")(c none)(cn \"Alice "
              "Example\")(facsimileTelephoneNumber none)(givenName \"Alice\")(homePhone "
              "none)(hostServer \"tsrx.test\")(info none)(initials none)(l none)(mobile none)(o "
              "none)(otherTelephone none)(otherHomePhone none)(ou none)(pager "
              "none)(physicalDeliveryOfficeName none)(postalAddress none)(postalCode "
              "none)(secretary none)(secretaryPhone none)(sn \"Example\")(st none)(telephoneNumber "
              "none)(title none)(uid \"alice\")");
    // Stored attributes replace the computed ones of an account.
    EXPECT_NE(lines[1].find("\"uid=bob\" (mail \"bob@tsrx.test\")(c none)(cn \"Robert Example\")"),
              std::string::npos)
        << lines[1];
    // Bob's stored title appears alongside his computed mail.
    EXPECT_NE(lines[1].find("(title \"Logistics\")"), std::string::npos);
    EXPECT_NE(lines[2].find("\"cn=Carol Partner\" (mail \"carol@partner.example\")"),
              std::string::npos);
    EXPECT_NE(lines[2].find("(o \"Partner plc\")"), std::string::npos);
    // Carol has no uid, so the requested uid is reported as none.
    EXPECT_NE(lines[2].find("(uid none)"), std::string::npos);
    EXPECT_EQ(lines[3], "d1 OK SEARCHDIRECTORY completed");
}

TEST_F(DirectoryServerTest, FilterAndLimitSelectTheRows)
{
    auto client = LoggedIn("bob", "bob-secret");
    // Each case gives the arguments and the distinguished names expected, in order. Three entries
    // have mail, so "LIMIT 2" keeps the first two, alice and bob.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"\"(|(mail=carol*)(uid=bob))\" mail", {"uid=bob", "cn=Carol Partner"}},
        {"\"(&(objectclass=inetOrgPerson)(!(objectclass=TessaroAccount)))\" mail",
         {"cn=Carol Partner"}},
        {"\"(cn=*example)\" mail", {"uid=alice", "uid=bob"}},
        {"\"(title=nobody)\" mail", {}},
        {"\"(mail=*)\" LIMIT 2 mail", {"uid=alice", "uid=bob"}},
    };
    for (const auto& [arguments, entries] : cases) {
        auto lines = client->Command("f", "SEARCHDIRECTORY \"$\" " + arguments);
        // One line per expected entry, plus the completion; "(title=nobody)" gives the completion
        // alone.
        ASSERT_EQ(lines.size(), entries.size() + 1) << arguments << "\n" << Joined(lines);
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(lines[i].rfind("* DIRECTORYDATA \"" + entries[i] + "\" (mail ", 0), 0u)
                << arguments << ": " << lines[i];
        EXPECT_EQ(lines.back().rfind("f OK", 0), 0u);
        // The completion carries [LIMIT] exactly when the arguments contain LIMIT.
        EXPECT_EQ(lines.back().find("[LIMIT]") != std::string::npos,
                  arguments.find("LIMIT") != std::string::npos);
    }
    // Without attributes every attribute of the entry comes back.
    auto all = client->Command("g", "SEARCHDIRECTORY \"$\" \"(mail=carol*)\"");
    // With no attribute names, Carol's stored attributes come back, followed by objectclass.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "* DIRECTORYDATA \"cn=Carol Partner\" (mail \"carol@partner.example\")(cn "
                      "\"Carol Partner\")(o \"Partner plc\")(objectclass \"inetOrgPerson\")");

    // Malformed arguments are BAD: an unclosed filter, a non-numeric limit, a parenthesised
    // attribute list, or no filter. A base other than "$" is answered NO.
    const std::pair<const char*, const char*> refused[] = {
        {"SEARCHDIRECTORY \"$\" \"(mail=\" mail", "BAD"},
        {"SEARCHDIRECTORY \"$\" \"(mail=*)\" LIMIT x mail", "BAD"},
        {"SEARCHDIRECTORY \"$\" \"(mail=*)\" mail (cn)", "BAD"},
        {"SEARCHDIRECTORY \"$\"", "BAD"},
        {"SEARCHDIRECTORY \"o=elsewhere\" \"(mail=*)\" mail", "NO"},
    };
    for (const auto& [command, status] : refused) {
        auto lines = client->Command("r", command);
        EXPECT_EQ(lines.back().rfind(std::string("r ") + status, 0), 0u) << command;
    }
    // Connected but never logged in.
    RawClient anonymous;
    ASSERT_TRUE(anonymous.Connect(port_));
    // Consumes the greeting so that Command reads only its own answer.
    anonymous.ReadLine();
    EXPECT_EQ(anonymous.Command("n", kDownload).back().rfind("n NO", 0), 0u);
}

}  // namespace
