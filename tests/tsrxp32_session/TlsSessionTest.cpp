// Logging in over TLS: on the implicit-TLS port and with STARTTLS, the
// server's own certificate trusted through the profile.
#include <gtest/gtest.h>

#include "mapi/host/Profile.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/Tls.h"
#include "support/AccountSection.h"
#include "support/ServerProcess.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

class TlsSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server's own certificate file, used either as the CA file or as the source of the
        // pinned fingerprint.
        cert_ = home_.File("server.pem");
        server_ = ServerProcess::WithTls(home_.Path());
        ASSERT_NE(server_->tls, 0);
        account_ = std::make_unique<AccountSection>("tls", MAPIUID{{7, 7}});
        ASSERT_TRUE(account_->Get());
        account_->Set(PR_TSRX_SERVER, "localhost");
        account_->Set(PR_TSRX_ACCOUNT, "alice");
        account_->Set(PR_TSRX_PASSWORD, "tsrx-demo-password");
    }
    // Each call builds and drops its own session. On success it also expects TLS to be active, so
    // a login over plain text fails the test. The HRESULT is returned, and ErrorText goes out for
    // the assertion message.
    HRESULT ConnectOnce(std::string& error)
    {
        CImapXP session(host::MemoryRoutines{}, nullptr, 0);
        HRESULT hr = session.Connect(account_->Get(), 0);
        error = session.ErrorText();
        if (SUCCEEDED(hr)) {
            EXPECT_TRUE(session.Socket().TlsActive());
            session.Disconnect();
        }
        return hr;
    }

    IsolatedHome home_;
    std::string cert_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<AccountSection> account_;
};

TEST_F(TlsSessionTest, ImplicitTlsWithTheServersCertificateAsCa)
{
    // Uses the TLS port with implicit TLS, so the handshake happens before any IMAP line is
    // exchanged.
    account_->Set(PR_TSRX_PORT, server_->tls);
    account_->Set(PR_TSRX_IMPLICIT_TLS, 1);
    account_->Set(PR_TSRX_TLS_CA_FILE, cert_);
    std::string error;
    EXPECT_EQ(ConnectOnce(error), S_OK) << error;
}

TEST_F(TlsSessionTest, StartTlsWithTheServersCertificateAsCa)
{
    // Uses the plain port and upgrades the connection with STARTTLS.
    account_->Set(PR_TSRX_PORT, server_->plain);
    account_->Set(PR_TSRX_STARTTLS, 1);
    account_->Set(PR_TSRX_TLS_CA_FILE, cert_);
    std::string error;
    EXPECT_EQ(ConnectOnce(error), S_OK) << error;
}

TEST_F(TlsSessionTest, StartTlsRefusesAnUntrustedCertificate)
{
    // No CA file and no pin are set, so the server certificate is not trusted and the login must
    // fail.
    account_->Set(PR_TSRX_PORT, server_->plain);
    account_->Set(PR_TSRX_STARTTLS, 1);
    std::string error;
    EXPECT_EQ(ConnectOnce(error), MAPI_E_NETWORK_ERROR);
    // rfind with a start position of 0 matches only at the start, so this checks that the text
    // begins with the prefix.
    EXPECT_EQ(error.rfind("The server certificate was refused (", 0), 0u) << error;
}

TEST_F(TlsSessionTest, PinnedFingerprint)
{
    std::string fingerprint, error;
    // The fingerprint comes from the same file the server presents. With it pinned and no CA file
    // set, the login is expected to succeed.
    ASSERT_EQ(platform::CertificateFingerprint(cert_, fingerprint), S_OK);
    account_->Set(PR_TSRX_PORT, server_->plain);
    account_->Set(PR_TSRX_STARTTLS, 1);
    account_->Set(PR_TSRX_TLS_PIN, fingerprint);
    EXPECT_EQ(ConnectOnce(error), S_OK) << error;
}

}  // namespace
