// The seed file format and the shipped sample account.
#include "refserver/lib/Seed.h"
#include "platform/Files.h"
#include "support/TestDirs.h"

#include <gtest/gtest.h>

#include "core/ErrorText.h"
#include "refserver/lib/Directory.h"
#include "refserver/lib/Passwords.h"

using namespace tsrx;
using namespace tsrx::refserver;

namespace {

// Loads the shipped sample seed into a fresh store in a temporary folder, then checks alice's
// login, folders, sharing and message format.
TEST(Seed, SampleAccountLoadsWithEveryKindOfItem)
{
    test::ScopedTempDir dir;
    CServerStore store;
    ASSERT_EQ(store.Open(dir.File("s.db")), S_OK);
    ASSERT_EQ(LoadSeed(store, std::string(TSRX_SOURCE_DIR) + "/refserver/sample/seed.ini"), S_OK)
        << ErrorText();
    std::optional<Account> alice = store.FindAccount("alice");
    ASSERT_TRUE(alice);
    // The stored value is a hash that VerifyPassword accepts, and the plain password text must not
    // appear anywhere inside it.
    EXPECT_TRUE(VerifyPassword("tsrx-demo-password", alice->passwordHash));
    EXPECT_EQ(alice->passwordHash.find("tsrx-demo-password"), std::string::npos)
        << "no clear-text password";
    // Counts messages and records the class for each of alice's mailboxes, keyed by mailbox name.
    std::map<std::string, size_t> counts;
    std::map<std::string, std::string> classes;
    for (const Mailbox& m : store.Mailboxes(alice->id)) {
        counts[m.name] = store.Messages(m.id).size();
        classes[m.name] = m.cls;
    }
    EXPECT_EQ(counts["INBOX"], 7u);
    EXPECT_EQ(counts["Calendar"], 2u);
    EXPECT_EQ(counts["Contacts"], 3u);
    EXPECT_EQ(counts["Tasks"], 1u);
    EXPECT_EQ(counts["Notes"], 1u);
    EXPECT_EQ(classes["Calendar"], "IPF.Appointment");
    std::optional<Mailbox> launch = store.FindMailbox(alice->id, "Projects/Launch");
    ASSERT_TRUE(launch);
    // The seed shares Projects/Launch with bob using the rights "lrs".
    EXPECT_EQ(store.Acl(launch->id)["bob"], "lrs");
    // Messages are stored with CR LF line ends, calendar items wrapped as MIME.
    std::string body;
    ASSERT_EQ(
        store.MessageBody(store.Messages(store.FindMailbox(alice->id, "Calendar")->id)[0].id, body),
        S_OK);
    EXPECT_NE(body.find("Content-Type: text/calendar"), std::string::npos);
    // The newline that follows BEGIN:VCALENDAR must sit one position after the start of the CR LF,
    // so that line ends with CR LF and not a bare LF.
    EXPECT_EQ(body.find("\n", body.find("BEGIN:VCALENDAR")) - 1,
              body.find("\r\n", body.find("BEGIN:VCALENDAR")));
}

TEST(Seed, SampleDirectoryAndRules)
{
    test::ScopedTempDir dir;
    CServerStore store;
    ASSERT_EQ(store.Open(dir.File("s.db")), S_OK);
    ASSERT_EQ(LoadSeed(store, std::string(TSRX_SOURCE_DIR) + "/refserver/sample/seed.ini"), S_OK)
        << ErrorText();
    std::map<std::string, DirectoryEntry> entries;
    // Accounts appear keyed as "uid=name" and seeded directory sections as "cn=...". Both carry a
    // mail attribute.
    for (const DirectoryEntry& e : BuildDirectory(store, "tsrx.test"))
        entries[e.entry] = e;
    ASSERT_TRUE(entries.count("uid=alice") && entries.count("cn=Carol Partner"));
    EXPECT_EQ(*entries["uid=alice"].Find("title"), "Purchasing Manager");
    EXPECT_EQ(*entries["uid=alice"].Find("mail"), "alice@tsrx.test");
    EXPECT_EQ(*entries["cn=Carol Partner"].Find("mail"), "carol@partner.example");
    std::optional<Account> alice = store.FindAccount("alice");
    // The seed also sets alice's rules permission, two rules and one replied address.
    EXPECT_EQ(store.RulesPermission(alice->id), "All But Exec");
    std::vector<AccountRule> rules = store.Rules(alice->id);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].actions.size(), 2u);
    EXPECT_EQ(rules[1].name, "#Vacation");
    // The vacation rule is seeded with priority 0, the value that leaves a rule switched off in
    // the rule engine.
    EXPECT_EQ(rules[1].priority, 0);
    EXPECT_EQ(store.RepliedAddresses(alice->id).size(), 1u);
}

TEST(Seed, ErrorsNameTheLine)
{
    test::ScopedTempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"[account]\npassword = x\n", ":1:"},
        {"[account a]\nrealname = A\n", "needs a password"},
        {"[mailbox nobody INBOX]\n", "unknown account"},
        {"[account a]\npassword = p\n[message a INBOX]\nfile = ../../etc/passwd\n",
         "inside the seed folder"},
        {"[account a]\npassword = p\n[message a INBOX]\nfile = missing.eml\n", ":3:"},
        {"[widget x]\n", "unknown section kind"},
        {"stray = value\n", "expected key = value"},
        {"[directory cn=Someone]\ncn = Someone\n", "needs mail"},
        {"[rules nobody]\n", "unknown account"},
        {"[account a]\npassword = p\n[rules a]\nrule = (5,\"x\",()\n", "bad rule"},
        {"[account a]\npassword = p\n[rules a]\ncolour = red\n", "unknown rules key"},
    };
    // n numbers both the seed file and its database, so each case loads into its own empty store
    // and earlier cases cannot affect it.
    int n = 0;
    for (const auto& [text, expected] : cases) {
        std::string path = dir.File("seed" + std::to_string(++n) + ".ini");
        ASSERT_EQ(platform::WriteFileAtomic(path, text), S_OK);
        CServerStore store;
        ASSERT_EQ(store.Open(dir.File("s" + std::to_string(n) + ".db")), S_OK);
        EXPECT_TRUE(FAILED(LoadSeed(store, path))) << text;
        EXPECT_NE(ErrorText().find(expected), std::string::npos) << text << " -> " << ErrorText();
    }
}

}  // namespace
