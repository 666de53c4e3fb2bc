// Synchronisation across batches and across pruned logs: a run of [MORE]
// batches from scratch sends every message as new, and a key or token older
// than what the logs still hold makes the client start over.
#include "ServerFixture.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

class SyncLogTest : public ServerTest {
protected:
    void Configure(refserver::ServerConfig& config) override { config.syncBatch = 3; }

    void Fill(RawClient& client, int count)
    {
        for (int i = 0; i < count; ++i) {
            std::string tag = "a" + std::to_string(i);
            ASSERT_TRUE(Completed(
                client.Command(tag, AppendCommand("INBOX", "", "Subject: " + tag + "\r\n\r\nx")),
                tag, "OK"));
        }
    }

    // Runs SYNC from the key until no [MORE]; returns every answer line.
    std::vector<std::string> SyncAll(RawClient& client, std::string& key)
    {
        std::vector<std::string> all;
        for (int round = 0; round < 50; ++round) {
            std::string tag = "y" + std::to_string(round);
            auto lines = client.Command(tag, "SYNC \"" + key + "\" (MESSAGES 5)");
            all.insert(all.end(), lines.begin(), lines.end());
            if (!Completed(lines, tag, "OK")) return all;
            std::string keyLine = lines[lines.size() - 2];
            bool more = keyLine.find("[MORE] ") != std::string::npos;
            key = keyLine.substr(keyLine.rfind(' ') + 1);
            if (!more) return all;
        }
        ADD_FAILURE() << "no end of the batches";
        return all;
    }
};

TEST_F(SyncLogTest, BatchesFromScratchSendEveryMessageAsNew)
{
    auto client = LoggedIn("alice", "alice-secret");
    Fill(*client, 10);
    client->Command("s1", "SELECT INBOX");
    // The first messages change last, so their turn comes in a later batch.
    client->Command("f1", "STORE 1:3 +FLAGS (\\Seen)");
    std::string key;
    auto all = SyncAll(*client, key);
    for (int uid = 1; uid <= 10; ++uid)
        EXPECT_TRUE(Contains(all, "* SYNC NEW " + std::to_string(uid) + " (")) << uid;
    EXPECT_FALSE(Contains(all, "SYNC UPDATED")) << Joined(all);
    // Later changes come as updates and erasures.
    client->Command("f2", "UID STORE 4 +FLAGS (\\Flagged)");
    client->Command("e1", "UID ERASE 5");
    auto next = SyncAll(*client, key);
    EXPECT_TRUE(Contains(next, "* SYNC UPDATED 4 ("));
    EXPECT_TRUE(Contains(next, "* SYNC ERASE 5"));
    EXPECT_FALSE(Contains(next, "SYNC NEW"));
}

TEST_F(SyncLogTest, KeysOlderThanThePrunedLogsStartOver)
{
    store_.SetLogLimits(4, 4);
    auto client = LoggedIn("alice", "alice-secret");
    auto watcher = LoggedIn("alice", "alice-secret");
    Fill(*client, 12);
    client->Command("s1", "SELECT INBOX");
    watcher->Command("s2", "SELECT INBOX");
    std::string key;
    SyncAll(*client, key);
    auto tree = client->Command("t1", "TREESYNC \"\"");
    std::string token = tree[tree.size() - 2].substr(std::string("* SYNC KEY ").size());

    for (int uid = 1; uid <= 10; ++uid)
        client->Command("e" + std::to_string(uid), "UID ERASE " + std::to_string(uid));
    for (int i = 0; i < 6; ++i)
        client->Command("c" + std::to_string(i), "CREATE Box" + std::to_string(i));

    EXPECT_TRUE(Completed(client->Command("y1", "SYNC \"" + key + "\""), "y1", "NO [RESYNC]"));
    EXPECT_TRUE(
        Completed(client->Command("t2", "TREESYNC \"" + token + "\""), "t2", "NO [RESYNC]"));
    // From scratch it works again, and so does the key it gives.
    key.clear();
    auto fresh = SyncAll(*client, key);
    EXPECT_TRUE(Contains(fresh, "* SYNC NEW 12 ("));
    EXPECT_FALSE(Contains(fresh, "* SYNC NEW 1 ("));
    client->Command("e11", "UID ERASE 11");
    EXPECT_TRUE(Contains(SyncAll(*client, key), "* SYNC ERASE 11"));
    // A selected session that missed the pruned erasures still hears of each.
    auto noop = watcher->Command("n1", "NOOP");
    size_t expunges = 0;
    for (const std::string& line : noop)
        expunges += line.find(" EXPUNGE") != std::string::npos;
    EXPECT_EQ(expunges, 11u) << Joined(noop);
    EXPECT_TRUE(Contains(watcher->Command("f1", "FETCH 1 (UID)"), "* 1 FETCH (UID 12)"));
}

}  // namespace
