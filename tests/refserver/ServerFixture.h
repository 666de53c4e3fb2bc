/*
 * Gives each test a reference server with a fresh store holding two accounts, alice and bob. It
 * listens on loopback port 0 so the system picks a free port, and is stopped in teardown.
 * Subclasses override Populate to change the accounts and Configure to change the settings; both
 * run before the server is built. LoggedIn returns a client already past the greeting and LOGIN.
 */
#pragma once
// A reference server on a free loopback port with two accounts, alice and
// bob, stopped when the test ends.
#include <memory>

#include <gtest/gtest.h>

#include "RawClient.h"
#include "refserver/lib/Server.h"
#include "support/TestDirs.h"

namespace tsrx::test {

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { StartServer(); }
    void TearDown() override
    {
        // server_ stays null if StartServer stopped at a failed assertion before creating it.
        if (server_) server_->Stop();
    }

    void StartServer()
    {
        ASSERT_EQ(store_.Open(dir_.File("server.db")), S_OK);
        Populate();
        Configure(config_);
        // Configure has to run before this line because the server is built from config_.
        server_ = std::make_unique<refserver::CServer>(store_, config_);
        // Port 0 asks for any free port, and the bound port is written back into port_ for the
        // clients.
        ASSERT_EQ(server_->Listen("127.0.0.1", 0, false, port_), S_OK);
        server_->Start();
    }

    virtual void Configure(refserver::ServerConfig&) {}

    virtual void Populate()
    {
        refserver::Account account;
        // One Account object is filled twice. It is copied into alice_ before bob's creation
        // reuses it.
        ASSERT_EQ(store_.CreateAccount("alice", "alice-secret", "Alice Example", account), S_OK);
        alice_ = account;
        ASSERT_EQ(store_.CreateAccount("bob", "bob-secret", "Bob Example", account), S_OK);
        bob_ = account;
    }

    // A client logged in as the account, greeting already read.
    std::unique_ptr<RawClient> LoggedIn(const std::string& user, const std::string& password)
    {
        auto client = std::make_unique<RawClient>();
        EXPECT_TRUE(client->Connect(port_));
        EXPECT_NE(client->ReadLine().find("* OK"), std::string::npos);
        auto lines = client->Command("L1", "LOGIN " + user + " " + password);
        // Failures are checked with EXPECT rather than ASSERT, so the client is still returned to
        // the test.
        EXPECT_TRUE(!lines.empty() && lines.back().rfind("L1 OK", 0) == 0) << Joined(lines);
        return client;
    }

    ScopedTempDir dir_;
    refserver::CServerStore store_;
    refserver::ServerConfig config_;
    std::unique_ptr<refserver::CServer> server_;
    refserver::Account alice_, bob_;
    uint16_t port_ = 0;
};

}  // namespace tsrx::test
