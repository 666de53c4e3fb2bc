// tsrx cert: the personal certificate store the connector decrypts and
// checks signatures with.
#include <cstdio>
#include <string>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "platform/CertStore.h"
#include "platform/Files.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/Json.h"

namespace tsrx::tool {

namespace {

// Registers the "cert" subcommand, which dispatches to import, list or delete over
// platform::CCertStore. Import reads the certificate file, and the key file when given, whole into
// strings and hands both to the store's Import, then prints the entry the store returns. List
// fetches every entry and prints it either as indented text through Print or as a JSON array built
// by hand with JsonString. Delete asks the store to remove the entry for a fingerprint prefix and
// reports the entry it removed. Each path creates its own store object, and store failures are
// reported with ErrorText.
int RunCert(const Args& args);

const Command kCert{"cert", "manage your certificates and keys for S/MIME",
                    "Usage: tsrx cert import CERT.pem [KEY.pem]\n"
                    "       tsrx cert list [--json]\n"
                    "       tsrx cert delete FINGERPRINT\n\n"
                    "Your certificates and private keys live in the folder \"certs\" of your\n"
                    "configuration folder ($XDG_CONFIG_HOME/tsrxp). Messages encrypted to you\n"
                    "are decrypted with the keys there, and signers are trusted when their\n"
                    "certificate is there or in the system's trust store.\n\n"
                    "import adds a certificate (PEM or DER) and, when given, its private key\n"
                    "(PEM, not encrypted), which must belong to it. The key is stored with\n"
                    "mode 0600; a key file others can read is refused when it is used.\n\n"
                    "list shows each certificate's fingerprint (SHA-256), subject, e-mail\n"
                    "address, expiry and whether its key is held. --json prints an array.\n\n"
                    "delete removes the certificate whose fingerprint starts with FINGERPRINT\n"
                    "(at least 8 digits), and its key.\n",
                    RunCert};
const CommandRegistrar kRegistrar(kCert);

void Print(const platform::StoredCertificate& entry)
{
    std::printf("%s\n  subject: %s\n  email: %s\n  expires: %s\n  key: %s\n",
                entry.fingerprint.c_str(), entry.subject.c_str(), entry.email.c_str(),
                entry.notAfter.c_str(), entry.hasKey ? "yes" : "no");
}

// Only reached with two or three arguments, so args[1] always exists; without a key file, key
// stays empty.
int Import(const Args& args)
{
    std::string certificate, key;
    // Both files are read before the store is created, so a read error leaves the store untouched.
    if (TSRX_FAILED(platform::ReadWholeFile(args[1], certificate)))
        return Failure("cannot read " + args[1] + ": " + ErrorText());
    if (args.size() == 3 && TSRX_FAILED(platform::ReadWholeFile(args[2], key)))
        return Failure("cannot read " + args[2] + ": " + ErrorText());
    platform::CCertStore store;
    platform::StoredCertificate added;
    if (TSRX_FAILED(store.Import(certificate, key, added)))
        return Failure("not imported: " + ErrorText());
    std::printf("imported ");
    Print(added);
    return kExitOk;
}

int List(bool json)
{
    platform::CCertStore store;
    std::vector<platform::StoredCertificate> entries;
    if (TSRX_FAILED(store.List(entries))) return Failure("cannot list: " + ErrorText());
    if (!json) {
        for (const auto& entry : entries)
            Print(entry);
        return kExitOk;
    }
    // The JSON is built by concatenation, with JsonString quoting each text field and key written
    // as a bare boolean. Issuer appears here though the text form omits it. No entries gives "[]",
    // and two give "[{...}, {...}]".
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        out += std::string(i ? ", " : "") + "{\"fingerprint\": " + JsonString(e.fingerprint) +
               ", \"subject\": " + JsonString(e.subject) + ", \"issuer\": " + JsonString(e.issuer) +
               ", \"email\": " + JsonString(e.email) + ", \"expires\": " + JsonString(e.notAfter) +
               ", \"key\": " + (e.hasKey ? "true" : "false") + "}";
    }
    out += "]\n";
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

int RunCert(const Args& args)
{
    // Help is tested before anything else, so it takes precedence over every other form.
    if (WantsHelp(args)) {
        std::fputs(kCert.usage, stdout);
        return kExitOk;
    }
    // The empty checks guard args[0]; the delete test needs none because a size of 2 implies an
    // element.
    if (!args.empty() && args[0] == "import" && (args.size() == 2 || args.size() == 3))
        return Import(args);
    // --json is accepted only as the sole extra argument; "list --json x" falls through to the
    // usage error.
    if (!args.empty() && args[0] == "list" &&
        (args.size() == 1 || (args.size() == 2 && args[1] == "--json")))
        return List(args.size() == 2);
    if (args.size() == 2 && args[0] == "delete") {
        platform::CCertStore store;
        platform::StoredCertificate removed;
        // removed is filled by the store, so the confirmation shows the full fingerprint rather
        // than the prefix typed.
        if (TSRX_FAILED(store.Delete(args[1], removed)))
            return Failure("not deleted: " + ErrorText());
        std::printf("deleted %s %s\n", removed.fingerprint.c_str(), removed.subject.c_str());
        return kExitOk;
    }
    return UsageError(kCert, "expected 'import CERT.pem [KEY.pem]', 'list [--json]' or "
                             "'delete FINGERPRINT'");
}

}  // namespace

}  // namespace tsrx::tool
