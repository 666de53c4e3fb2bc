#pragma once
// Certificates and keys for S/MIME tests, made by the openssl command (a
// peer): self-signed, with an e-mail address, in a folder of the test's.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/RunProgram.h"

namespace tsrx::test {

inline bool HaveOpenSsl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// Runs a shell command; its output (stdout and stderr) and exit code.
inline ProgramResult Shell(const std::string& command)
{
    ProgramResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct TestCertificate {
    std::string certificateFile;
    std::string keyFile;
    std::string certificate;  // PEM
    std::string key;          // PEM
};

// A self-signed RSA certificate for `name` <address> in folder; empty
// strings when openssl failed.
inline TestCertificate MakeTestCertificate(const std::string& folder, const std::string& name,
                                           const std::string& address)
{
    TestCertificate made{folder + "/" + name + ".crt", folder + "/" + name + ".key", {}, {}};
    const ProgramResult run =
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " +
              ShellQuote(made.keyFile) + " -out " + ShellQuote(made.certificateFile) + " -subj " +
              ShellQuote("/CN=" + name + "/emailAddress=" + address) + " -addext " +
              ShellQuote("subjectAltName=email:" + address) +
              " -addext keyUsage=digitalSignature,keyEncipherment");
    if (run.exitCode != 0) return made;
    made.certificate = Slurp(made.certificateFile);
    made.key = Slurp(made.keyFile);
    return made;
}

}  // namespace tsrx::test
