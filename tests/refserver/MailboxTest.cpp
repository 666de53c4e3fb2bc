// Mailboxes, folder tree synchronisation and access rights.
#include "ServerFixture.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// Creating "Projects/2026" also creates "Projects", which is why the next CREATE is refused with
// ALREADYEXISTS.
TEST_F(ServerTest, CreateListRenameDeleteMailboxes)
{
    auto client = LoggedIn("alice", "alice-secret");
    EXPECT_EQ(client->Command("m1", "CREATE \"Projects/2026\"").back(), "m1 OK CREATE completed");
    EXPECT_NE(client->Command("m2", "CREATE Projects").back().find("m2 NO [ALREADYEXISTS]"),
              std::string::npos);
    auto list = client->Command("m3", "LIST \"\" \"*\"");
    EXPECT_TRUE(Contains(list, "* LIST (\\HasNoChildren) \"/\" \"INBOX\""));
    EXPECT_TRUE(Contains(list, "* LIST (\\HasChildren) \"/\" \"Projects\""));
    EXPECT_TRUE(Contains(list, "\"Projects/2026\""));
    // "%" stays at the top level, so the child is not listed.
    auto top = client->Command("m4", "LIST \"\" \"%\"");
    EXPECT_FALSE(Contains(top, "Projects/2026"));

    EXPECT_EQ(client->Command("m5", "SETCLASS \"Projects\" \"IPF.Task\"").back(),
              "m5 OK SETCLASS completed");
    EXPECT_EQ(client->Command("m6", "UPDATEMAILBOXINFO \"Projects\" ((X-Post-Class \"IPM.Task\"))")
                  .back(),
              "m6 OK UPDATEMAILBOXINFO completed");
    // The extended LIST reports the class set by SETCLASS and the X- value set by
    // UPDATEMAILBOXINFO.
    auto extended = client->Command("m7", "LIST (MESSAGES UNSEEN CLASS X-) \"\" \"Projects\"");
    EXPECT_TRUE(Contains(extended, "* LIST (\\HasChildren \\MESSAGES 0 \\UNSEEN 0 \\CLASS "
                                   "\"IPF.Task\" X-Post-Class \"IPM.Task\") "
                                   "\"/\" \"Projects\""))
        << Joined(extended);
    EXPECT_TRUE(Contains(client->Command("m8", "STATUS \"Projects\" (MESSAGES CLASS)"),
                         "* STATUS \"Projects\" (MESSAGES 0 CLASS \"IPF.Task\")"));

    EXPECT_EQ(client->Command("m9", "RENAME \"Projects\" \"Archive/Projects\"").back(),
              "m9 OK RENAME completed");
    // The rename carried the child along to "Archive/Projects/2026".
    auto renamed = client->Command("m10", "LIST \"\" \"Archive/*\"");
    EXPECT_TRUE(Contains(renamed, "\"Archive/Projects/2026\""));
    EXPECT_NE(client->Command("m11", "DELETE \"Archive/Projects\"").back().find("m11 NO"),
              std::string::npos)
        << "a mailbox with children stays";
    EXPECT_EQ(client->Command("m12", "DELETE \"Archive/Projects/2026\"").back(),
              "m12 OK DELETE completed");
    // INBOX cannot be deleted.
    EXPECT_NE(client->Command("m13", "DELETE INBOX").back().find("m13 NO"), std::string::npos);
}

TEST_F(ServerTest, TreeSyncFromScratchThenIncremental)
{
    auto client = LoggedIn("alice", "alice-secret");
    client->Command("t0", "CREATE Work");
    auto full = client->Command("t1", "TREESYNC \"\"");
    EXPECT_TRUE(Contains(full, "\"~alice/INBOX\" NIL (\\CLASS \"default\")")) << Joined(full);
    EXPECT_TRUE(Contains(full, "\"~alice/Work\" NIL"));
    // The key is the line before the completion. substr(11) drops "* SYNC KEY ", which is 11
    // characters.
    std::string key = full[full.size() - 2];
    ASSERT_EQ(key.rfind("* SYNC KEY ", 0), 0u);
    std::string token = key.substr(11);

    client->Command("t2", "CREATE \"Work/Plans\"");
    client->Command("t3", "RENAME \"Work\" \"Jobs\"");
    client->Command("t4", "DELETE \"Jobs/Plans\"");
    // Between the two syncs, "Work/Plans" was created, "Work" was renamed to "Jobs", and the child
    // was deleted. The delta starts with the create under the old name, then reports "Jobs",
    // "Jobs/Plans" and a delete.
    auto delta = client->Command("t5", "TREESYNC \"" + token + "\"");
    ASSERT_GE(delta.size(), 5u) << Joined(delta);
    EXPECT_EQ(delta[0].rfind("* SYNC CREATE ", 0), 0u);
    EXPECT_NE(delta[0].find("\"~alice/Work/Plans\""), std::string::npos);
    EXPECT_TRUE(Contains(delta, "\"~alice/Jobs\" NIL"));
    EXPECT_TRUE(Contains(delta, "\"~alice/Jobs/Plans\""));
    EXPECT_TRUE(Contains(delta, "* SYNC DELETE "));
    // Nothing new: just the key.
    std::string newKey = delta[delta.size() - 2].substr(11);
    auto quiet = client->Command("t6", "TREESYNC \"" + newKey + "\"");
    // With no changes, only the key line and the completion are returned.
    EXPECT_EQ(quiet.size(), 2u) << Joined(quiet);
    // A key the server does not know is answered with [RESYNC].
    EXPECT_NE(client->Command("t7", "TREESYNC \"999999\"").back().find("[RESYNC]"),
              std::string::npos);
}

TEST_F(ServerTest, RightsAreCheckedAndGrantedByAcl)
{
    auto alice = LoggedIn("alice", "alice-secret");
    auto bob = LoggedIn("bob", "bob-secret");
    alice->Command("r0", "CREATE Shared");
    alice->SendRaw("r1 APPEND Shared {20}\r\n");
    alice->ReadLine();
    alice->SendRaw("Subject: hi\r\n\r\nbody\r\n\r\n");
    alice->ReadUntilTag("r1");
    // Before any grant, bob can neither select, get status, set an ACL on alice's folder nor see
    // it in LIST.
    EXPECT_NE(bob->Command("b1", "SELECT \"~alice/Shared\"").back().find("b1 NO"),
              std::string::npos);
    EXPECT_NE(bob->Command("b2", "STATUS \"~alice/INBOX\" (MESSAGES)").back().find("b2 NO"),
              std::string::npos);
    EXPECT_NE(
        bob->Command("b3", "SETACL \"~alice/Shared\" bob lrswi").back().find("b3 NO [NOPERM]"),
        std::string::npos);
    EXPECT_FALSE(Contains(bob->Command("b4", "LIST \"\" \"*\""), "~alice"));

    EXPECT_EQ(alice->Command("r2", "SETACL \"Shared\" bob lr").back(), "r2 OK SETACL completed");
    EXPECT_TRUE(Contains(alice->Command("r3", "GETACL \"Shared\""), "\"bob\" lr"));
    // After "lr", bob's select is read-only and shows alice's one message.
    auto selected = bob->Command("b5", "SELECT \"~alice/Shared\"");
    EXPECT_EQ(selected.back(), "b5 OK [READ-ONLY] SELECT completed");
    EXPECT_TRUE(Contains(selected, "* 1 EXISTS"));
    EXPECT_TRUE(Contains(bob->Command("b6", "LIST \"\" \"*\""), "\"~alice/Shared\""));
    EXPECT_TRUE(Contains(bob->Command("b7", "MYRIGHTS \"~alice/Shared\""),
                         "* MYRIGHTS \"~alice/Shared\" lr"));
    // With only "lr", bob cannot flag messages as deleted, erase them or delete the folder.
    EXPECT_NE(bob->Command("b8", "UID STORE 1 +FLAGS (\\Deleted)").back().find("b8 NO"),
              std::string::npos);
    EXPECT_NE(bob->Command("b9", "UID ERASE 1").back().find("b9 NO"), std::string::npos);
    EXPECT_NE(bob->Command("b10", "DELETE \"~alice/Shared\"").back().find("b10 NO"),
              std::string::npos);
    EXPECT_EQ(alice->Command("r4", "DELETEACL \"Shared\" bob").back(), "r4 OK DELETEACL completed");
    // Once the grant is removed, selecting is refused again.
    EXPECT_NE(bob->Command("b11", "SELECT \"~alice/Shared\"").back().find("b11 NO"),
              std::string::npos);
}

}  // namespace
