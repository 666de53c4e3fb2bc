/*
 * Fixture for tests that run a live refserver next to a MAPI store of the same account. SetUp
 * starts the server in an isolated home and points an account section at its plain port. It then
 * configures the store service, logs on, and opens the default store and its IPM subtree, each
 * step needing the one before. TearDown disconnects the store's session, releases folder, store
 * and session, and then expects no store to remain open. The helpers compare the two sides by UID:
 * Other opens raw IMAP logins, ServerFlags reads the server's flags, Entries builds entry lists
 * from cached messages, and Contents reads a folder's contents table.
 */
#pragma once
// The sample account's store against a tsrx-refserver with small SYNC
// batches, logged on through a MAPI session, and plain IMAP sessions of the
// same account beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mapi/host/MapiSession.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ProviderSections.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/OpenStores.h"
#include "mapi/tsrxp32/store/StoreService.h"
#include "refserver/RawClient.h"
#include "support/AccountSection.h"
#include "support/ServerProcess.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {

// Waits up to ten seconds for done; false when it never held.
inline bool WaitFor(const std::function<bool()>& done)
{
    // The deadline is fixed once, so the wait is bounded in wall time. done is checked at least
    // once, then polled every 20 ms.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ServerStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterStoreModule();
        // Small SYNC batches, so a folder's contents take several rounds.
        server_ = std::make_unique<ServerProcess>(home_.Path(),
                                                  std::vector<std::string>{"--sync-batch", "3"});
        // A zero plain port means the server never started listening, and every later step would
        // fail.
        ASSERT_NE(server_->plain, 0);
        account_ = std::make_unique<AccountSection>("server-store-test", kAccountSection);
        account_->PointAt("127.0.0.1", server_->plain, "alice", "tsrx-demo-password");
        ASSERT_EQ(ConfigureStoreService(*account_->Profile()), S_OK);
        ASSERT_EQ(host::CMapiSession::Logon(account_->Profile(), 0, session_), S_OK);
        ASSERT_EQ(session_->OpenDefaultStore(store_.Out()), S_OK);
        // subtree_ keeps the IPM subtree's cache id, for tests that look up child folders with
        // Child.
        ASSERT_EQ(IpmSubtree(Store(), subtree_), S_OK);
    }
    void TearDown() override
    {
        // Reports the server pushed may still be served: the session's
        // threads end first, so that releasing the store releases it.
        if (store_ && Store().Session()) {
            EXPECT_EQ(Store().Session()->Disconnect(), S_OK);
        }
        // Releases the open folder first, then the store, then the session that opened them.
        // OpenStoreCount then shows whether anything still holds a store.
        folder_.Reset();
        store_.Reset();
        session_.reset();
        EXPECT_EQ(OpenStoreCount(), 0u);
    }
    // Valid only after SetUp has opened the default store and before TearDown resets it.
    CMsgStore& Store() { return *static_cast<CMsgStore*>(store_.Get()); }

    // Another session of the same account.
    std::unique_ptr<RawClient> Other()
    {
        // Each call makes a fresh connection logged in as alice. The checks are non-fatal, so the
        // caller always gets a client back.
        auto client = std::make_unique<RawClient>();
        EXPECT_TRUE(client->Connect(server_->plain));
        EXPECT_NE(client->ReadLine().find("* OK"), std::string::npos);
        EXPECT_EQ(client->Command("L1", "LOGIN alice tsrx-demo-password").back().rfind("L1 OK", 0),
                  0u);
        return client;
    }
    static void ExpectOk(const std::vector<std::string>& lines, const std::string& tag)
    {
        // An ASSERT in a void helper returns only from the helper, not from the calling test.
        ASSERT_FALSE(lines.empty());
        // rfind with position 0 checks that the last line starts with the tag followed by " OK".
        EXPECT_EQ(lines.back().rfind(tag + " OK", 0), 0u) << lines.back();
    }
    host::ComPtr<IMAPIFolder> Open(uint64_t id)
    {
        // Turns a cache id into the store's entry ID and opens that folder for modification. A
        // failed open leaves the returned pointer empty.
        std::string entry = Store().EntryIdOf(id);
        ULONG type = 0;
        host::ComPtr<IMAPIFolder> folder;
        EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(entry.size()),
                                    reinterpret_cast<LPENTRYID>(entry.data()), nullptr, MAPI_MODIFY,
                                    &type, reinterpret_cast<LPUNKNOWN*>(folder.Out())),
                  S_OK);
        EXPECT_EQ(type, MAPI_FOLDER);
        return folder;
    }
    uint64_t Child(uint64_t parent, const std::u16string& name)
    {
        uint64_t id = 0;
        // Returns 0 when FindChildFolder fails, so callers can test the result directly.
        return SUCCEEDED(Store().FindChildFolder(parent, name, id)) ? id : 0;
    }

    // The server's messages of a mailbox: UID -> flags text.
    std::map<ULONG, std::string> ServerFlags(const std::string& mailbox)
    {
        auto client = Other();
        std::map<ULONG, std::string> out;
        // EXAMINE opens the mailbox read-only, so reading flags does not change them. If EXAMINE
        // fails, the map comes back empty.
        if (client->Command("s", "EXAMINE \"" + mailbox + "\"").back().rfind("s OK", 0) != 0)
            return out;
        for (const std::string& line : client->Command("f", "UID FETCH 1:* (FLAGS)")) {
            // For "* 1 FETCH (UID 7 FLAGS (\Seen))", stoul reads 7 and stops at the space, and the
            // flags text is "\Seen", up to the first ')'. An empty "FLAGS ()" gives "". Tagged
            // status lines are skipped.
            size_t uid = line.find("UID "), flags = line.find("FLAGS (");
            if (line.rfind("* ", 0) != 0 || uid == std::string::npos || flags == std::string::npos)
                continue;
            out[static_cast<ULONG>(std::stoul(line.substr(uid + 4)))] =
                line.substr(flags + 7, line.find(')', flags) - flags - 7);
        }
        return out;
    }
    // The entry list of these cached messages of the folder, by UID.
    struct EntryList {
        std::vector<std::string> ids;
        std::vector<SBinary> bins;
        ENTRYLIST list{};
        ENTRYLIST* Get()
        {
            bins.clear();
            for (std::string& id : ids)
                bins.push_back({static_cast<ULONG>(id.size()), reinterpret_cast<BYTE*>(id.data())});
            list = {static_cast<ULONG>(bins.size()), bins.data()};
            return &list;
        }
    };
    EntryList Entries(uint64_t folder, const std::set<ULONG>& uids)
    {
        EntryList out;
        std::vector<uint64_t> ids;
        // Keeps every cached message child whose PR_IMAP_UID is in uids. The order follows
        // Children, not uids. The size check catches UIDs the cache lacks.
        EXPECT_EQ(Store().Cache().Children(folder, kMessageRecordType, ids), S_OK);
        for (uint64_t id : ids) {
            PropArray props;
            EXPECT_EQ(Store().Cache().ReadProps(id, props), S_OK);
            const SPropValue* uid = props.Find(PR_IMAP_UID);
            if (uid && uids.count(uid->Value.ul)) out.ids.push_back(Store().EntryIdOf(id));
        }
        EXPECT_EQ(out.ids.size(), uids.size());
        return out;
    }
    void SetSetting(ULONG tag, bool on)
    {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.b = on;
        // Writes one boolean setting into the store's settings section.
        ASSERT_EQ(HrSetOneProp(Store().SettingsSection(), &v), S_OK);
    }
    template <typename Value> static std::set<ULONG> Keys(const std::map<ULONG, Value>& m)
    {
        std::set<ULONG> keys;
        for (const auto& [k, v] : m)
            keys.insert(k);
        return keys;
    }
    static bool HasFlag(const std::string& flags, const std::string& flag)
    {
        // A plain substring test, so "\Flag" would also match "\Flagged".
        return flags.find(flag) != std::string::npos;
    }

    // The store's session idles (and so hears pushes) soon after each
    // command; a reconnection starts its threads with that period.
    void IdleSoon()
    {
        CImapXP* session = Store().Session();
        session->SetIdlePeriods(30, 60000);
        ASSERT_EQ(session->Disconnect(), S_OK);
        // Connect reads the settings section again when it starts the new threads.
        ASSERT_EQ(session->Connect(Store().SettingsSection(), 0), S_OK);
    }

    IsolatedHome home_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<AccountSection> account_;
    std::unique_ptr<host::CMapiSession> session_;
    host::ComPtr<IMsgStore> store_;
    host::ComPtr<IMAPIFolder> folder_;
    uint64_t subtree_ = 0;
};

// The Inbox's contents table as UID -> (subject, MAPI flags).
inline std::map<ULONG, std::pair<std::string, ULONG>> Contents(IMAPIFolder* folder)
{
    // Rows are keyed by UID; a later row with the same UID overwrites an earlier one.
    std::map<ULONG, std::pair<std::string, ULONG>> out;
    host::ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
    // Returns an empty map when no contents table could be had.
    if (!table) return out;
    SizedSPropTagArray<3> cols{3, {PR_IMAP_UID, 0x0037001F, PR_MESSAGE_FLAGS}};
    EXPECT_EQ(table->SetColumns(cols.get(), 0), S_OK);
    LPSRowSet rows = nullptr;
    // Reads at most 1000 rows in a single call.
    EXPECT_EQ(table->QueryRows(1000, 0, &rows), S_OK);
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
        const SPropValue* p = rows->aRow[i].lpProps;
        // Relies on the columns coming back in SetColumns order. The subject is empty and the
        // flags are 0xFFFF when a column is not of the expected type, so a missing flags value can
        // be told apart from 0.
        out[p[0].Value.ul] = {
            PROP_TYPE(p[1].ulPropTag) == PT_UNICODE ? host::Utf16ToUtf8(p[1].Value.lpszW) : "",
            PROP_TYPE(p[2].ulPropTag) == PT_LONG ? p[2].Value.ul : 0xFFFF};
    }
    FreeProws(rows);
    return out;
}

}  // namespace tsrx::test
