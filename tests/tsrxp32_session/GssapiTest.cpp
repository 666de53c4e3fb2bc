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
#include "support/ServerProcess.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

bool HaveProgram(const char* path) { return ::access(path, X_OK) == 0; }

int RunQuiet(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A realm TSRX.TEST with imap/localhost and alice, each with a keytab.
class Kdc {
public:
    explicit Kdc(const std::string& folder) : folder_(folder)
    {
        platform::CSocket probe;
        if (FAILED(probe.Listen("127.0.0.1", 0))) return;
        std::string port = std::to_string(probe.LocalPort());
        probe.Close();
        std::ofstream(folder + "/krb5.conf")
            << "[libdefaults]\n default_realm = TSRX.TEST\n dns_lookup_kdc = false\n "
               "dns_lookup_realm = false\n"
            << " rdns = false\n dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
            << "[realms]\n TSRX.TEST = {\n  kdc = 127.0.0.1:" << port << "\n }\n"
            << "[domain_realm]\n localhost = TSRX.TEST\n";
        std::ofstream(folder + "/kdc.conf")
            << "[kdcdefaults]\n kdc_ports = " << port << "\n kdc_tcp_ports = " << port
            << "\n[realms]\n TSRX.TEST = {\n  database_name = " << folder
            << "/principal\n  key_stash_file = " << folder << "/stash\n }\n"
            << "[logging]\n kdc = FILE:" << folder << "/kdc.log\n";
        ::setenv("KRB5_CONFIG", (folder + "/krb5.conf").c_str(), 1);
        ::setenv("KRB5_KDC_PROFILE", (folder + "/kdc.conf").c_str(), 1);
        ::setenv("KRB5CCNAME", ("FILE:" + folder + "/ccache").c_str(), 1);
        const std::string admin = "/usr/sbin/kadmin.local -q ";
        if (RunQuiet("/usr/sbin/kdb5_util create -s -r TSRX.TEST -P master-" + port) != 0 ||
            RunQuiet(admin + "'addprinc -randkey imap/localhost'") != 0 ||
            RunQuiet(admin + "'addprinc -randkey alice'") != 0 ||
            RunQuiet(admin + "'ktadd -k " + folder + "/server.keytab imap/localhost'") != 0 ||
            RunQuiet(admin + "'ktadd -k " + folder + "/alice.keytab alice'") != 0)
            return;
        std::string kdc = "/usr/sbin/krb5kdc";
        char* argv[] = {kdc.data(), const_cast<char*>("-n"), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) return;
        for (int i = 0; i < 50; ++i) {
            platform::CSocket socket;
            bool resolved;
            uint32_t error;
            if (SUCCEEDED(socket.Connect("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), 500,
                                         resolved, error))) {
                ready_ = true;
                return;
            }
            platform::Sleep(100);
        }
    }
    ~Kdc()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const char* name :
             {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_CLIENT_KTNAME"})
            ::unsetenv(name);
    }
    bool Ready() const { return ready_; }
    std::string ServerKeytab() const { return folder_ + "/server.keytab"; }
    std::string ClientKeytab() const { return folder_ + "/alice.keytab"; }

private:
    std::string folder_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class GssapiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program :
             {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local"})
            if (!HaveProgram(program))
                GTEST_SKIP()
                    << program
                    << " is missing (Debian's krb5-kdc and krb5-admin-server; scripts/bootstrap "
                    << "installs them), so no throwaway KDC can run";
        kdc_ = std::make_unique<Kdc>(home_.Path());
        if (!kdc_->Ready()) GTEST_SKIP() << "the throwaway KDC did not start on loopback";
        server_ = std::make_unique<ServerProcess>(
            home_.Path(), std::vector<std::string>{"--keytab", kdc_->ServerKeytab()});
        ASSERT_NE(server_->plain, 0);
        account_ = std::make_unique<AccountSection>("kerberos", MAPIUID{{3, 3}});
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
    EXPECT_EQ(session.CheckRights("INBOX", 0x40, 0x40), S_OK) << "logged on as alice";
}

TEST_F(GssapiTest, WithoutKerberosKeysTheFallBackDecides)
{
    ::setenv("KRB5_CLIENT_KTNAME", (home_.Path() + "/none.keytab").c_str(), 1);
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    EXPECT_EQ(session.Connect(section_, 0), MAPI_E_EXTENDED_ERROR);
    EXPECT_EQ(session.ErrorText().rfind("Acquiring credentials failed [0x", 0), 0u)
        << session.ErrorText();
    account_->Set(PR_TSRX_PASSWORD_FALLBACK, 1);
    account_->Set(PR_TSRX_PASSWORD, "tsrx-demo-password");
    EXPECT_EQ(session.Connect(section_, 0), S_OK) << session.ErrorText();
}

}  // namespace
