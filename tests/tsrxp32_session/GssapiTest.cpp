// Kerberos login against a throwaway MIT KDC on loopback and the reference
// server's GSSAPI mechanism.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "mapi/host/Profile.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/AccountSection.h"
#include "support/Kdc.h"
#include "support/ServerProcess.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

class GssapiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the MIT KDC tools the test is skipped rather than failed.
        for (const char* program :
             {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local"})
            if (!HaveProgram(program))
                GTEST_SKIP()
                    << program
                    << " is missing (Debian's krb5-kdc and krb5-admin-server; scripts/bootstrap "
                    << "installs them), so no throwaway KDC can run";
        kdc_ = std::make_unique<Kdc>(home_.Path());
        // A KDC that did not come up on loopback also makes the test skip.
        if (!kdc_->Ready()) GTEST_SKIP() << "the throwaway KDC did not start on loopback";
        // The server gets this KDC's service keytab so it can accept the client's tickets.
        server_ = std::make_unique<ServerProcess>(
            home_.Path(), std::vector<std::string>{"--keytab", kdc_->ServerKeytab()});
        ASSERT_NE(server_->plain, 0);
        account_ = std::make_unique<AccountSection>("kerberos", MAPIUID{{3, 3}});
        // The section pointer is kept for Connect; the account fields below are set through the
        // same AccountSection.
        section_ = account_->Get();
        ASSERT_TRUE(section_);
        account_->Set(PR_TSRX_SERVER, "localhost");
        account_->Set(PR_TSRX_ACCOUNT, "alice");
        account_->Set(PR_TSRX_PORT, server_->plain);
        account_->Set(PR_TSRX_AUTH_METHOD, 2);
    }

    IsolatedHome home_;
    std::unique_ptr<Kdc> kdc_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<AccountSection> account_;
    LPPROFSECT section_ = nullptr;
};

TEST_F(GssapiTest, KerberosLoginWithTheUsersKeys)
{
    ::setenv("KRB5_CLIENT_KTNAME", kdc_->ClientKeytab().c_str(), 1);
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    ASSERT_EQ(session.Connect(section_, 0), S_OK) << session.ErrorText();
    CImapGuard guard(session);
    // This check succeeds only on a logged-on session; the message names the account that the
    // section sets.
    EXPECT_EQ(session.CheckRights("INBOX", 0x40, 0x40), S_OK) << "logged on as alice";
}

TEST_F(GssapiTest, WithoutKerberosKeysTheFallBackDecides)
{
    ::setenv("KRB5_CLIENT_KTNAME", (home_.Path() + "/none.keytab").c_str(), 1);
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    EXPECT_EQ(session.Connect(section_, 0), MAPI_E_EXTENDED_ERROR);
    // The failure text begins with the credential step and its code.
    EXPECT_EQ(session.ErrorText().rfind("Acquiring credentials failed [0x", 0), 0u)
        << session.ErrorText();
    // With the fallback on and a password set, the same session object logs on by password.
    account_->Set(PR_TSRX_PASSWORD_FALLBACK, 1);
    account_->Set(PR_TSRX_PASSWORD, "tsrx-demo-password");
    EXPECT_EQ(session.Connect(section_, 0), S_OK) << session.ErrorText();
}

}  // namespace
