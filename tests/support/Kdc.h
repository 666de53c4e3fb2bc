/*
 * Sets up a Kerberos realm in a test folder by writing client and KDC configuration and pointing
 * the process environment at them. It then creates the database, the imap/localhost principal and
 * one principal and keytab per user through kadmin.local, and spawns krb5kdc. Ready turns true
 * only once the KDC accepts a TCP connection, and the destructor stops the process and clears the
 * environment variables again.
 */
#pragma once
// A throwaway MIT KDC on loopback for Kerberos logins in tests; tests skip
// when the KDC programs are missing or it does not start.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "platform/Thread.h"

extern char** environ;

namespace tsrx::test {

inline bool HaveProgram(const char* path) { return ::access(path, X_OK) == 0; }

// std::system returns the raw wait status, so any nonzero value, including a nonzero exit code,
// counts as failure.
inline int RunQuiet(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A realm TSRX.TEST with imap/localhost and the users (alice unless told
// otherwise), each with a keytab.
class Kdc {
public:
    explicit Kdc(const std::string& folder, std::vector<std::string> users = {"alice"})
        : folder_(folder)
    {
        platform::CSocket probe;
        // Binding port 0 picks a free port, which is released at once and reused for the KDC on
        // both UDP and TCP; if listening fails the object stays not ready.
        if (FAILED(probe.Listen("127.0.0.1", 0))) return;
        std::string port = std::to_string(probe.LocalPort());
        probe.Close();
        // udp_preference_limit = 1 makes clients send their requests over TCP, the transport the
        // readiness check below probes.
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
        // The master password is built from the port, e.g. port 40123 gives master-40123; any
        // failing setup step returns early with ready_ false and no process started.
        if (RunQuiet("/usr/sbin/kdb5_util create -s -r TSRX.TEST -P master-" + port) != 0 ||
            RunQuiet(admin + "'addprinc -randkey imap/localhost'") != 0 ||
            RunQuiet(admin + "'ktadd -k " + folder + "/server.keytab imap/localhost'") != 0)
            return;
        for (const std::string& user : users)
            if (RunQuiet(admin + "'addprinc -randkey " + user + "'") != 0 ||
                RunQuiet(admin + "'ktadd -k " + folder + "/" + user + ".keytab " + user + "'") != 0)
                return;
        std::string kdc = "/usr/sbin/krb5kdc";
        // -n keeps krb5kdc in the foreground, so pid_ is the KDC itself and the destructor's
        // SIGTERM and waitpid reach it.
        char* argv[] = {kdc.data(), const_cast<char*>("-n"), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) return;
        // Up to 50 attempts, each a connect of up to 500 ms followed by a 100 ms pause.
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
        // KRB5_CLIENT_KTNAME is cleared too although the constructor never sets it.
        for (const char* name :
             {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_CLIENT_KTNAME"})
            ::unsetenv(name);
    }
    bool Ready() const { return ready_; }
    std::string ServerKeytab() const { return folder_ + "/server.keytab"; }
    std::string ClientKeytab(const std::string& user = "alice") const
    {
        return folder_ + "/" + user + ".keytab";
    }

private:
    std::string folder_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tsrx::test
