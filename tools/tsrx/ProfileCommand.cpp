// tsrx profile: the MAPI profiles the connector logs on with.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/Profile.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/ImapXP.h"
#include "mapi/tsrxp32/ProviderSections.h"
#include "platform/UserInterface.h"
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

namespace {

// Manages connector profiles: RunProfile dispatches on the first argument to create, password,
// show, list or delete. Create and password collect settings and a password from the command line,
// standard input or a terminal prompt. They write these through SetOne as properties of the
// profile's account section, release the section and save the profile. Show reads the same section
// back, driven by the kShown table.
int RunProfile(const Args& args);

const Command kProfile{
    "profile", "create, show, list and delete connector profiles",
    "Usage: tsrx profile create NAME --server HOST --account NAME [--port N]\n"
    "                           [--tls | --starttls] [--cram-md5 | --gssapi]\n"
    "                           [--ca-file FILE] [--pin SHA256]\n"
    "                           [--password-stdin | --credential-command CMD]\n"
    "       tsrx profile password NAME [--password-stdin]\n"
    "       tsrx profile show NAME\n"
    "       tsrx profile list\n"
    "       tsrx profile delete NAME\n\n"
    "The password is asked for on the terminal (or read from standard input\n"
    "with --password-stdin) and kept only in the profile's secrets file (mode\n"
    "0600), never in the profile itself. With --credential-command the command's\n"
    "first line of output is the password. --tls is TLS from the first byte;\n"
    "--ca-file trusts an extra CA, --pin accepts the server certificate with\n"
    "that SHA-256 fingerprint. 'password' stores a new password for a profile.\n",
    RunProfile};
const CommandRegistrar kRegistrar(kProfile);

// Pairs a profile property with the label show prints for it.
struct Setting {
    ULONG tag;
    const char* label;
};

// Settings show prints, in this order. Each tag's type picks the print format, and settings absent
// from the section are skipped; the password is not among them.
constexpr Setting kShown[] = {
    {PR_TSRX_SERVER, "server"},
    {PR_TSRX_PORT, "port"},
    {PR_TSRX_ACCOUNT, "account"},
    {PR_TSRX_IMPLICIT_TLS, "tls"},
    {PR_TSRX_STARTTLS, "starttls"},
    {PR_TSRX_CRAM_MD5, "cram-md5"},
    {PR_TSRX_AUTH_METHOD, "auth-method"},
    {PR_TSRX_PASSWORD_FALLBACK, "password-fallback"},
    {PR_TSRX_TLS_CA_FILE, "ca-file"},
    {PR_TSRX_TLS_PIN, "pin"},
    {PR_TSRX_MAIL_TRAILER, "mail-trailer"},
};

// Writes one property, taking its value from text or number according to the tag's type. String
// tags point at text, which must outlive the call; booleans become number != 0; every other type
// is stored as a LONG.
HRESULT SetOne(IProfSect* section, ULONG tag, const std::string& text, ULONG number)
{
    SPropValue value{};
    value.ulPropTag = tag;
    switch (PROP_TYPE(tag)) {
    case PT_STRING8: value.Value.lpszA = const_cast<char*>(text.c_str()); break;
    case PT_BOOLEAN: value.Value.b = number != 0; break;
    default: value.Value.l = static_cast<LONG>(number); break;
    }
    return HrSetOneProp(section, &value);
}

// The password from standard input, or asked for on the terminal.
int ReadPassword(bool fromStdin, const std::string& account, const std::string& server,
                 std::string& password)
{
    if (fromStdin) {
        if (!std::getline(std::cin, password)) return Failure("no password on standard input");
        // Only the first line is read, and a trailing carriage return from CRLF input is dropped,
        // so "secret\r" is stored as "secret".
        if (!password.empty() && password.back() == '\r') password.pop_back();
        return kExitOk;
    }
    // The prompt receives a copy of the account as user, and whatever it writes back there is not
    // used.
    std::string user = account;
    // A refused or impossible prompt is a failure, with a hint pointing to the non-interactive
    // options.
    if (!platform::UserInterface().PromptPassword("Password for " + account + " on " + server, user,
                                                  password))
        return Failure("no password given (use --password-stdin or --credential-command "
                       "without a terminal)");
    return kExitOk;
}

int Create(const Args& args)
{
    if (args.size() < 2) return UsageError(kProfile, "create needs a profile name");
    const std::string& name = args[1];
    std::string server, account, caFile, pin, credential;
    ULONG port = 143;
    bool tls = false, startTls = false, cram = false, gssapi = false, passwordStdin = false,
         portGiven = false;
    // Options start after the verb and the name. value consumes the next argument, so a flag
    // missing its value at the end is reported instead of read past the array.
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        std::string number;
        if (a == "--server") {
            if (!value(server)) return UsageError(kProfile, "--server needs a host");
        } else if (a == "--account") {
            if (!value(account)) return UsageError(kProfile, "--account needs a name");
        } else if (a == "--port") {
            char* end = nullptr;
            // strtoul gives 0 both for "0" and for text without digits, and both are rejected.
            // Trailing characters ("80x") and values above 65535 are rejected too.
            if (!value(number) || (port = std::strtoul(number.c_str(), &end, 10)) == 0 || *end ||
                port > 65535)
                return UsageError(kProfile, "--port needs a number from 1 to 65535");
            portGiven = true;
        } else if (a == "--tls") {
            tls = true;
        } else if (a == "--starttls") {
            startTls = true;
        } else if (a == "--cram-md5") {
            cram = true;
        } else if (a == "--gssapi") {
            gssapi = true;
        } else if (a == "--ca-file") {
            if (!value(caFile)) return UsageError(kProfile, "--ca-file needs a file");
        } else if (a == "--pin") {
            if (!value(pin)) return UsageError(kProfile, "--pin needs a SHA-256 fingerprint");
        } else if (a == "--password-stdin") {
            passwordStdin = true;
        } else if (a == "--credential-command") {
            if (!value(credential))
                return UsageError(kProfile, "--credential-command needs a command");
        } else {
            return UsageError(kProfile, "unknown option " + a);
        }
    }
    if (server.empty() || account.empty())
        return UsageError(kProfile, "--server and --account are required");
    if (tls && startTls) return UsageError(kProfile, "--tls and --starttls exclude each other");
    if (cram && gssapi) return UsageError(kProfile, "--cram-md5 and --gssapi exclude each other");
    // Implicit TLS defaults to port 993 unless --port was given; otherwise 143 stays, including
    // with --starttls.
    if (tls && !portGiven) port = 993;

    std::string password;
    // A password is read with --password-stdin, or when neither a credential command nor GSSAPI is
    // set. For example, --gssapi alone reads and stores no password.
    if (passwordStdin || (credential.empty() && !gssapi))
        if (int result = ReadPassword(passwordStdin, account, server, password); result != kExitOk)
            return result;

    std::shared_ptr<host::CProfile> profile;
    // Open is called with true here, while password and show call it with false.
    HRESULT hr = host::CProfile::Open(name, true, profile);
    if (TSRX_FAILED(hr)) return Failure(ErrorText());
    if (TSRX_FAILED(hr = profile->CreateSection(kAccountSection))) return Failure(ErrorText());
    IProfSect* section = nullptr;
    if (TSRX_FAILED(hr = profile->OpenSection(kAccountSection, true, &section)))
        return Failure(ErrorText());
    // The auth method is stored as 2 with --gssapi and 0 otherwise; CRAM-MD5 is kept in its own
    // boolean property.
    ULONG method = gssapi ? 2 : 0;
    // The && chain stops at the first failed write. Empty optional strings and an empty password
    // are skipped, not written as empty values.
    bool ok = SUCCEEDED(SetOne(section, PR_TSRX_SERVER, server, 0)) &&
              SUCCEEDED(SetOne(section, PR_TSRX_ACCOUNT, account, 0)) &&
              SUCCEEDED(SetOne(section, PR_TSRX_PORT, {}, port)) &&
              SUCCEEDED(SetOne(section, PR_TSRX_IMPLICIT_TLS, {}, tls)) &&
              SUCCEEDED(SetOne(section, PR_TSRX_STARTTLS, {}, startTls)) &&
              SUCCEEDED(SetOne(section, PR_TSRX_CRAM_MD5, {}, cram)) &&
              SUCCEEDED(SetOne(section, PR_TSRX_AUTH_METHOD, {}, method)) &&
              (caFile.empty() || SUCCEEDED(SetOne(section, PR_TSRX_TLS_CA_FILE, caFile, 0))) &&
              (pin.empty() || SUCCEEDED(SetOne(section, PR_TSRX_TLS_PIN, pin, 0))) &&
              (password.empty() || SUCCEEDED(SetOne(section, PR_TSRX_PASSWORD, password, 0)));
    // The section is released before ok is checked, so it is released on failure as well as
    // success.
    section->Release();
    if (!ok) return Failure(ErrorText());
    // The credential command is set on the profile, not in the account section, and only after the
    // section is released.
    if (!credential.empty() && TSRX_FAILED(profile->SetCredentialCommand(credential)))
        return Failure(ErrorText());
    if (TSRX_FAILED(hr = profile->Save())) return Failure(ErrorText());
    std::printf("Profile \"%s\" written to %s\n", name.c_str(), profile->Path().c_str());
    return kExitOk;
}

int Password(const Args& args)
{
    // --password-stdin is recognised only as the third argument; any other extra argument is a
    // usage error.
    bool fromStdin = args.size() == 3 && args[2] == "--password-stdin";
    if (args.size() != 2 && !fromStdin)
        return UsageError(kProfile, "password needs a profile name and at most --password-stdin");
    const std::string& name = args[1];
    std::shared_ptr<host::CProfile> profile;
    if (TSRX_FAILED(host::CProfile::Open(name, false, profile))) return Failure(ErrorText());
    IProfSect* section = nullptr;
    if (TSRX_FAILED(profile->OpenSection(kAccountSection, true, &section)))
        return Failure("profile \"" + name + "\" has no account settings");
    // Reads a string property from the section. A missing value or failed read gives an empty
    // string, which then appears only in the prompt text.
    auto text = [&](ULONG tag) {
        LPSPropValue value = nullptr;
        std::string result;
        if (SUCCEEDED(HrGetOneProp(section, tag, &value)) && value && value->Value.lpszA)
            result = value->Value.lpszA;
        MAPIFreeBuffer(value);
        return result;
    };
    std::string password;
    int result = ReadPassword(fromStdin, text(PR_TSRX_ACCOUNT), text(PR_TSRX_SERVER), password);
    // The password is stored only if one was read, and the section is released on every path
    // before the result is checked.
    bool stored = result == kExitOk && SUCCEEDED(SetOne(section, PR_TSRX_PASSWORD, password, 0));
    section->Release();
    if (result != kExitOk) return result;
    if (!stored || TSRX_FAILED(profile->Save())) return Failure(ErrorText());
    std::printf("New password stored for profile \"%s\"\n", name.c_str());
    return kExitOk;
}

int Show(const std::string& name)
{
    std::shared_ptr<host::CProfile> profile;
    if (TSRX_FAILED(host::CProfile::Open(name, false, profile))) return Failure(ErrorText());
    IProfSect* section = nullptr;
    // The section is opened with false here, unlike create and password, which pass true.
    if (TSRX_FAILED(profile->OpenSection(kAccountSection, false, &section)))
        return Failure("profile \"" + name + "\" has no account settings");
    std::printf("profile %s (%s)\n", name.c_str(), profile->Path().c_str());
    for (const Setting& s : kShown) {
        LPSPropValue value = nullptr;
        if (TSRX_FAILED(HrGetOneProp(section, s.tag, &value)) || !value) continue;
        switch (PROP_TYPE(s.tag)) {
        case PT_STRING8: std::printf("  %-18s %s\n", s.label, value->Value.lpszA); break;
        case PT_BOOLEAN: std::printf("  %-18s %s\n", s.label, value->Value.b ? "yes" : "no"); break;
        // Every type other than string and boolean prints as a signed LONG.
        default: std::printf("  %-18s %d\n", s.label, value->Value.l); break;
        }
        MAPIFreeBuffer(value);
    }
    // Only where the password comes from is printed, never the password itself.
    std::string credential = profile->CredentialCommand();
    std::printf("  %-18s %s\n", "password",
                !credential.empty() ? ("from the command " + credential).c_str()
                                    : "(kept in the secrets file)");
    section->Release();
    return kExitOk;
}

int RunProfile(const Args& args)
{
    // The verb is the first argument; create and password receive all the arguments and read the
    // profile name from index 1.
    if (args.empty()) return UsageError(kProfile, "missing verb");
    const std::string& verb = args[0];
    if (verb == "create") return Create(args);
    if (verb == "password") return Password(args);
    if (verb == "show") {
        if (args.size() != 2) return UsageError(kProfile, "show needs a profile name");
        return Show(args[1]);
    }
    if (verb == "list") {
        std::vector<std::string> names;
        if (TSRX_FAILED(host::CProfile::List(names))) return Failure(ErrorText());
        // Profile names print one per line with nothing else.
        for (const std::string& n : names)
            std::printf("%s\n", n.c_str());
        return kExitOk;
    }
    if (verb == "delete") {
        if (args.size() != 2) return UsageError(kProfile, "delete needs a profile name");
        // delete prints nothing on success; only a failure produces output.
        if (TSRX_FAILED(host::CProfile::Delete(args[1]))) return Failure(ErrorText());
        return kExitOk;
    }
    return UsageError(kProfile, "unknown verb '" + verb + "'");
}

}  // namespace

}  // namespace tsrx::tool
