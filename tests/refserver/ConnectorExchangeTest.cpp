// The connector's own exchanges, command by command, with the
// account-qualified names it sends: folder creation and deletion, tree and
// contents synchronisation, watching, message changes and moves, access
// lists, a shared folder seen by another account, rules, the address book,
// free/busy and submission.
#include <map>
#include <regex>

#include "ServerFixture.h"
#include "Submit.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// One scripted exchange. The answer is checked in three ways. Some line must contain expect. No
// untagged line may contain absent. The last line must start with the tag, a space and outcome.
// When capture is set, group 1 of pattern is stored under that name so later commands can refer to
// it as {NAME}.
struct Step {
    char who;                  // 'a' alice, 'w' alice's second session, 'b' bob
    std::string command;       // "{NAME}" is replaced by a value captured before
    std::string expect;        // must appear in some answer line ("" for none)
    std::string absent;        // must appear in no answer line ("" for none)
    std::string outcome;       // start of the tagged completion after the tag
    std::string capture = {};  // name of a value to keep, from the first group of
    std::string pattern = {};  // this pattern in the answer
};

// Builds a non-synchronising literal, so the text is sent inside the same command without waiting
// for a continuation. For example, "abc" becomes "{3+}\r\nabc".
std::string Literal(const std::string& text)
{
    return "{" + std::to_string(text.size()) + "+}\r\n" + text;
}

// The message appended by the script; the BODY.PEEK[] fetch expects its body line "the plan" back.
const std::string kMail = "From: bob@tsrx.test\r\nSubject: plan\r\n\r\nthe plan\r\n";

// The steps run in this order against one server, and each depends on the state the earlier ones
// leave. The folders must already exist, and the appends must have given UIDs 1 and 2. The TREE,
// KEY and SHARED values must also have been captured. Moving or dropping a step changes what the
// later ones see.
std::vector<Step> Exchanges()
{
    // The account settings the client asks for; the step expects the account name to come back as
    // "alice".
    const std::string settings =
        "READCLIENTSETTINGS \"alice\" (CalendarBox ContactsBox DraftsBox NotesBox SentBox "
        "TasksBox TrashBox UserFrom RealName AccountName Organization ReplyTo InboxDisplay "
        "OutboxDisplay)";
    // Each TREESYNC recaptures TREE, so the next one is incremental from the latest key. The 'w'
    // appends come from alice's second session, and they are what make the watched folder report
    // MAILBOXMODIFIED to the first session's NOOP. UID 2 is moved to "~alice/Projects/2026", which
    // is why selecting that folder later expects "* 1 EXISTS". An empty expect with a filled
    // absent checks that something does not exist. For example, the first LIST expects no "* LIST"
    // before the folder is created.
    return {
        // Logon.
        {'a', "ENABLE MAPI SYNC 1.2.3", "* ENABLED MAPI SYNC", "", "OK"},
        {'a', "GETMAILTRAILER", "* MAILTRAILER", "", "OK"},
        {'a', "SYNC CLIENTID \"00112233445566778899aabbccddeeff\"", "", "", "OK"},
        {'a', settings, "AccountName \"alice\"", "", "OK"},
        {'a', "TREESYNC \"\"", "\"~alice/INBOX\" NIL", "", "OK", "TREE", "SYNC KEY (\\d+)"},
        // CreateFolder: the existence check, then the creation.
        {'a', "LIST (MESSAGES UNSEEN CLASS X-) \"\" \"~alice/Projects\"", "", "* LIST", "OK"},
        {'a', "CREATE \"~alice/Projects\"", "", "", "OK"},
        {'a', "LIST (MESSAGES UNSEEN CLASS X-) \"\" \"~alice/Projects\"",
         "* LIST (\\HasNoChildren \\MESSAGES 0 \\UNSEEN 0 \\CLASS \"default\") \"/\" "
         "\"~alice/Projects\"",
         "", "OK"},
        {'a', "CREATE \"~alice/Projects/2026\"", "", "", "OK"},
        {'a', "LIST (MESSAGES UNSEEN CLASS X-) \"\" \"~alice/Projects\"", "* LIST (\\HasChildren",
         "", "OK"},
        {'a', "SETCLASS \"~alice/Projects/2026\" \"IPF.Task\"", "", "", "OK"},
        {'a', "SETCLASS \"~alice/Projects\" \"Default\"", "", "", "OK"},
        {'a', "UPDATEMAILBOXINFO \"~alice/Projects\" ((X-Post-Desc \"Plans\"))", "", "", "OK"},
        {'a', "STATUS \"~alice/Projects/2026\" (MESSAGES)",
         "* STATUS \"~alice/Projects/2026\" (MESSAGES 0)", "", "OK"},
        {'a', "STATUS \"~alice/Archive/Projects\" (MESSAGES)", "", "", "NO"},
        {'a', "TREESYNC \"{TREE}\"", "\"~alice/Projects/2026\"", "", "OK", "TREE",
         "SYNC KEY (\\d+)"},
        // Watching a folder and synchronising its contents.
        {'a', "WATCH ON \"~alice/Projects\"", "", "", "OK"},
        {'w', "APPEND \"~alice/Projects\" () " + Literal(kMail), "[APPENDUID", "", "OK"},
        {'a', "NOOP", "* MAILBOXMODIFIED \"~alice/Projects\"", "", "OK"},
        {'a', "SELECT \"~alice/Projects\"", "* 1 EXISTS", "", "OK [READ-WRITE] SELECT"},
        {'a', "SYNC \"\" (MESSAGES 5)", "* SYNC NEW 1 (", "", "OK", "KEY", "SYNC KEY (\\S+)"},
        // Selected and watched: still reported as a watched mailbox.
        {'w', "APPEND \"~alice/Projects\" (\\Seen) " + Literal(kMail), "", "", "OK"},
        {'a', "NOOP", "* MAILBOXMODIFIED \"~alice/Projects\"", "", "OK"},
        {'a', "SYNC \"{KEY}\" (MESSAGES 5)", "* SYNC NEW 2 (", "SYNC NEW 1 ", "OK", "KEY",
         "SYNC KEY (\\S+)"},
        // Message changes as the store replays them.
        {'a', "UID STORE 1 FLAGS (\\Seen \\Flagged ) XATTR.SILENT ((MAPI-Test \"one\"))", "", "",
         "OK"},
        {'a', "UID FETCH 1 (UID FLAGS XATTR (\"MAPI-*\") INTERNALDATE RFC822.SIZE)",
         "(MAPI-Test \"one\")", "", "OK"},
        {'a', "UID FETCH 1 (UID FLAGS XATTR (\"MAPI-*\") INTERNALDATE RFC822.SIZE BODY.PEEK[])",
         "\r\nthe plan\r\n", "", "OK"},
        {'a', "UID STORE 1 FLAGS () XATTR.SILENT ((MAPI-0E070003 1)(MAPI-30070040 1234-5678))", "",
         "", "OK"},
        {'a', "UID FETCH 1 (UID FLAGS XATTR (\"MAPI-*\"))", "(MAPI-30070040 1234-5678)", "", "OK"},
        {'a', "STORE 1:* +FLAGS (\\Seen)", "", "", "OK"},
        {'a', "UID STORE 2 -FLAGS (\\Seen)", "", "", "OK"},
        {'a', "UID MOVE 2 \"~alice/Projects/2026\"", "* OK [COPYUID ", "", "OK"},
        {'a', "UID COPY 1 \"~alice/INBOX\"", "", "", "OK [COPYUID "},
        {'a', "UID STORE 1 +FLAGS (\\Deleted \\Seen)", "", "", "OK"},
        {'a',
         "APPEND \"~alice/Projects\" (\\Seen) \"12-Dec-2026 10:00:00 +0000\" (REPLACESUID(1) "
         "COPYORIGUID XATTR ((MAPI-Test \"two\"))) " +
             Literal(kMail),
         "", "", "OK [APPENDUID "},
        {'a', "UID FETCH 1:* (UID FLAGS ORIGUID)", "ORIGUID 1)", "UID 1 ", "OK"},
        {'a', "APPEND \"~alice/Projects\" (\\Draft ) (XATTR ()) " + Literal(kMail), "", "",
         "OK [APPENDUID "},
        {'a', "SYNC \"{KEY}\" (MESSAGES 5)", "* SYNC ERASE 1", "", "OK", "KEY", "SYNC KEY (\\S+)"},
        {'a', "MYRIGHTS \"~alice/Projects\"", "* MYRIGHTS \"~alice/Projects\" lrswipkxteacd", "",
         "OK"},
        {'a', "GETQUOTAROOT \"~alice/Projects\"", "* QUOTAROOT \"~alice/Projects\"", "", "OK"},
        {'a', "UNSELECT", "", "", "OK"},
        {'a', "SELECT \"~alice/Projects/2026\"", "* 1 EXISTS", "", "OK"},
        {'a', "ERASE 1:*", "", "", "OK"},
        {'a', "UNSELECT", "", "", "OK"},
        // Permissions, as the pages name the folders.
        {'a', "GETACL \"Projects/#ACLs\"", "* ACL \"Projects/#ACLs\" \"alice\"", "", "OK"},
        {'a', "SETACL \"Projects/#ACLs\" \"bob\" lr", "", "", "OK"},
        {'a', "REPLACEACL \"Projects/#ACLs\" \"bob\" \"lrs\"", "", "", "OK"},
        {'a', "LIST \"Projects/#ACLs/\" *", "\"/\" \"Projects/2026\"", "", "OK"},
        {'a', "REPLACEACL \"Projects/2026\" \"bob\" \"lrs\"", "", "", "OK"},
        {'a', "LIST \"~alice/#ACLs/\" *", "\"/\" \"~alice/Projects/2026\"", "", "OK"},
        {'a', "GETACL \"~alice/#ACLs\"", "* ACL \"~alice/#ACLs\" \"alice\"", "", "OK"},
        {'a', "DELETEACL \"Projects/2026\" \"bob\"", "", "", "OK"},
        // Bob's shared-folder store: the tree and a watched, selected folder.
        {'b', "TREESYNC \"\" \"~alice\"", "\"~alice/Projects\"", "INBOX", "OK", "SHARED",
         "SYNC KEY (\\S+)"},
        {'b', "TREESYNC \"{SHARED}\" \"~alice\"", "SYNC KEY", "SYNC CREATE", "OK"},
        {'b', "LIST (MESSAGES UNSEEN CLASS X-) \"\" \"~alice/Projects\"",
         "\"/\" \"~alice/Projects\"", "", "OK"},
        {'b', "SELECT \"~alice/Projects\"", "", "", "OK [READ-ONLY] SELECT"},
        {'b', "WATCH ON \"~alice/Projects\"", "", "", "OK"},
        {'w', "APPEND \"~alice/Projects\" () " + Literal(kMail), "", "", "OK"},
        {'b', "NOOP", "* MAILBOXMODIFIED \"~alice/Projects\"", "", "OK"},
        {'b', "UNSELECT", "", "", "OK"},
        // DeleteFolder with its subfolders, deepest first.
        {'a', "WATCH OFF \"~alice/Projects\"", "", "", "OK"},
        {'a', "LIST \"~alice/Projects/\" *", "\"/\" \"~alice/Projects/2026\"", "", "OK"},
        {'a', "UNSUBSCRIBE \"~alice/Projects/2026\"", "", "", "OK"},
        {'a', "DELETE \"~alice/Projects/2026\"", "", "", "OK"},
        {'a', "UNSUBSCRIBE \"~alice/Projects\"", "", "", "OK"},
        {'a', "DELETE \"~alice/Projects\"", "", "", "OK"},
        {'a', "TREESYNC \"{TREE}\"", "* SYNC DELETE", "", "OK", "TREE", "SYNC KEY (\\d+)"},
        // CopyFolder with FOLDER_MOVE.
        {'a', "CREATE \"~alice/Old\"", "", "", "OK"},
        {'a', "STATUS \"~alice/INBOX/Old\" (MESSAGES)", "", "", "NO"},
        {'a', "RENAME \"~alice/Old\" \"~alice/INBOX/Old\"", "", "", "OK"},
        {'a', "UNSUBSCRIBE \"~alice/Old\"", "", "", "NO"},
        {'a', "TREESYNC \"{TREE}\"", "\"~alice/INBOX/Old\"", "", "OK"},
        // Rules, the address book and free/busy.
        {'a', "GETACCOUNTRULES", "* ACCOUNTRULES \"All\" ()", "", "OK"},
        {'a',
         "SETACCOUNTRULES ((1,\"#Vacation\",((\"Human Generated\")),((\"Reply with\",\"Away\"))))",
         "", "", "OK"},
        {'a', "REMOVESUBSET \"RepliedAddresses\"", "", "", "OK"},
        {'a', "SEARCHDIRECTORY \"$\" \"(objectclass=inetOrgPerson)\" LIMIT 25000 mail c cn uid",
         "bob@tsrx.test", "", "OK"},
        {'b', "PUTWEBFILE \"freebusy.vfb\" \"BEGIN:VCALENDAR\"", "", "", "OK"},
        {'a', "GETWEBFILE \"~bob@tsrx.test/freebusy.vfb\"", "BEGIN:VCALENDAR", "", "OK"},
        {'b', "DELETEWEBFILE \"freebusy.vfb\"", "", "", "OK"},
    };
}

// All three sessions are logged in before the first step. Tags run t1, t2, ... across the sessions
// in script order.
TEST_F(ServerTest, ConnectorExchangesWithAccountQualifiedNames)
{
    // Keyed by the letters used in Step::who.
    std::map<char, std::unique_ptr<RawClient>> clients;
    clients['a'] = LoggedIn("alice", "alice-secret");
    clients['w'] = LoggedIn("alice", "alice-secret");
    clients['b'] = LoggedIn("bob", "bob-secret");
    // Captured values by name. A later capture of the same name overwrites the earlier one, so
    // "{KEY}" always means the latest contents key.
    std::map<std::string, std::string> values;
    int number = 0;
    for (const Step& step : Exchanges()) {
        std::string command = step.command;
        // Every occurrence of every placeholder is replaced. The length replaced is the name plus
        // its two braces, so "{TREE}" is 4 + 2 = 6 characters.
        for (const auto& [name, value] : values)
            for (size_t at; (at = command.find("{" + name + "}")) != std::string::npos;)
                command.replace(at, name.size() + 2, value);
        std::string tag = "t" + std::to_string(++number);
        auto lines = clients[step.who]->Command(tag, command);
        // Attaches the sent command and the whole answer to any failure reported during this step.
        SCOPED_TRACE(command + "\n" + Joined(lines));
        // Stops the test, because the later steps rely on this one's effect.
        ASSERT_FALSE(lines.empty());
        // A starts-with test on the tagged completion. An outcome of "OK [READ-WRITE] SELECT"
        // matches "tN OK [READ-WRITE] SELECT completed".
        EXPECT_EQ(lines.back().rfind(tag + " " + step.outcome, 0), 0u);
        if (!step.expect.empty()) {
            // Any line counts, including the tagged one; "[APPENDUID" is found in the tagged OK.
            EXPECT_TRUE(Contains(lines, step.expect));
        }
        if (!step.absent.empty()) {
            // Dropping the tagged completion limits the absent check to untagged lines. The
            // removal also stays in effect for the capture below.
            lines.pop_back();
            EXPECT_FALSE(Contains(lines, step.absent));
        }
        if (!step.capture.empty()) {
            std::smatch match;
            // The pattern is searched across all lines joined together, so the key line can be
            // anywhere in the answer.
            std::string all = Joined(lines);
            ASSERT_TRUE(std::regex_search(all, match, std::regex(step.pattern)));
            // Only the first group is kept; for "SYNC KEY (\d+)" this is the key without its
            // prefix.
            values[step.capture] = match[1];
        }
    }
    // The transport's submission, with a delivery report asked for.
    auto submitted =
        Submit(*clients['a'], "alice@tsrx.test", {"bob@tsrx.test"}, kMail, "FAILURE DELAY SUCCESS");
    EXPECT_TRUE(Completed(submitted, "x1", "OK XSUBMIT completed")) << Joined(submitted);
    EXPECT_TRUE(Completed(clients['a']->Command("z1", "LOGOUT"), "z1", "OK"));
}

}  // namespace
