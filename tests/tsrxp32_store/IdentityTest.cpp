// A Kerberos ticket of one user must not open another user's store.
#include <gtest/gtest.h>

#include "mapi/host/MapiSession.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/session/ProviderSections.h"
#include "mapi/tsrxp32/store/OpenStores.h"
#include "mapi/tsrxp32/store/StoreService.h"
#include "support/AccountSection.h"
#include "support/Kdc.h"
#include "support/ServerProcess.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

// Runs its own KDC with principals alice and bob, a server holding the KDC's service keytab, and a
// profile whose account is alice.
class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body as well.
        for (const char* program :
             {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local"})
            if (!HaveProgram(program))
                GTEST_SKIP() << program << " is missing, so no throwaway KDC can run";
        kdc_ = std::make_unique<Kdc>(home_.Path(), std::vector<std::string>{"alice", "bob"});
        if (!kdc_->Ready()) GTEST_SKIP() << "the throwaway KDC did not start on loopback";
        server_ = std::make_unique<ServerProcess>(
            home_.Path(), std::vector<std::string>{"--keytab", kdc_->ServerKeytab()});
        ASSERT_NE(server_->plain, 0);
        // The store module is registered before the profile's store service is configured.
        RegisterStoreModule();
        account_ = std::make_unique<AccountSection>("kerberos", kAccountSection);
        account_->Set(PR_TSRX_SERVER, "localhost");
        account_->Set(PR_TSRX_ACCOUNT, "alice");
        account_->Set(PR_TSRX_PORT, server_->plain);
        account_->Set(PR_TSRX_AUTH_METHOD, 2);
        ASSERT_EQ(ConfigureStoreService(*account_->Profile()), S_OK);
    }
    void TearDown() override
    {
        // The session is dropped first, so its stores are closed before the open count is checked.
        // The keytab variable is cleared so it does not reach later tests in the process.
        session_.reset();
        ::unsetenv("KRB5_CLIENT_KTNAME");
        EXPECT_EQ(OpenStoreCount(), 0u);
    }

    IsolatedHome home_;
    std::unique_ptr<Kdc> kdc_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<AccountSection> account_;
    std::unique_ptr<host::CMapiSession> session_;
};

TEST_F(IdentityTest, AnotherUsersTicketLeavesTheStoreClosed)
{
    ::setenv("KRB5_CLIENT_KTNAME", kdc_->ClientKeytab("bob").c_str(), 1);
    // Logon fails but still hands out a session, so its error text can name both bob's principal
    // and alice's account.
    EXPECT_EQ(host::CMapiSession::Logon(account_->Profile(), 0, session_), MAPI_E_EXTENDED_ERROR);
    ASSERT_TRUE(session_);
    EXPECT_NE(session_->LastErrorText().find("bob@TSRX.TEST"), std::string::npos)
        << session_->LastErrorText();
    EXPECT_NE(session_->LastErrorText().find("alice"), std::string::npos);
    EXPECT_EQ(OpenStoreCount(), 0u) << "no store of alice's stays open";

    // With alice's own ticket the same profile opens, and nothing of bob's
    // got into the cache: its special folders are mapped only now.
    session_.reset();
    // The second logon gets a credential cache file of its own in the isolated home.
    ScopedEnv cache("KRB5CCNAME", "FILE:" + home_.File("alice.ccache"));
    ::setenv("KRB5_CLIENT_KTNAME", kdc_->ClientKeytab("alice").c_str(), 1);
    ASSERT_EQ(host::CMapiSession::Logon(account_->Profile(), 0, session_), S_OK)
        << session_->LastErrorText();
    host::ComPtr<IMsgStore> store;
    ASSERT_EQ(session_->OpenDefaultStore(store.Out()), S_OK);
    // The cast to CMsgStore reaches the session's authenticated principal, which must now be
    // alice's.
    EXPECT_EQ(static_cast<CMsgStore*>(store.Get())->Session()->AuthenticatedUser(),
              "alice@TSRX.TEST");
    EXPECT_EQ(StoreBinary(store.Get(), PR_IPM_SENTMAIL_ENTRYID).size(), 32u);
}

}  // namespace
}  // namespace tsrx::test
