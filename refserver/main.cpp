// tsrx-refserver: a server that speaks the connector's protocol dialect.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "core/ErrorText.h"
#include "platform/Files.h"
#include "platform/Signals.h"
#include "platform/Thread.h"
#include "platform/Tls.h"
#include "platform/TlsCertificate.h"
#include "refserver/lib/Seed.h"
#include "refserver/lib/Server.h"

using namespace tsrx;
using namespace tsrx::refserver;

namespace {

const char* kUsage =
    "Usage: tsrx-refserver --db FILE [--seed FILE] --listen 127.0.0.1:PORT\n"
    "                      [--tls-listen 127.0.0.1:PORT --cert FILE --key FILE]\n"
    "                      [--make-cert] [--domain NAME] [--trace] [--idle-timeout SECONDS]\n"
    "                      [--keytab FILE] [--sync-batch N]\n\n"
    "Port 0 picks a free port; the ports in use are printed as\n"
    "\"listening plain PORT\" and \"listening tls PORT\". --seed loads the seed file\n"
    "into a new database. --make-cert writes a self-signed certificate for\n"
    "localhost to --cert and --key when they do not exist. --trace prints every\n"
    "command and response on stderr (passwords left out). SIGTERM or SIGINT\n"
    "stops the server cleanly. --keytab offers AUTHENTICATE GSSAPI with the\n"
    "keys of the service imap/HOST in that file. --sync-batch caps the events of\n"
    "one SYNC reply (500 unless given).\n";

// Splits at the last colon so a bracketed IPv6 address works: "[::1]:143" gives address "::1" and
// port 143. The text after the colon must parse to its end and be at most 65535, and an empty
// address fails.
bool SplitEndpoint(const std::string& text, std::string& address, uint16_t& port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return !address.empty();
}

// Exit status 2 marks a usage error, apart from the 1 that main returns when starting the server
// fails.
int Usage(const std::string& error)
{
    std::fprintf(stderr, "tsrx-refserver: %s\n\n%s", error.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string db, seed, listen, tlsListen, cert, key;
    bool makeCert = false;
    ServerConfig config;
    std::mutex traceLock;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the argument after the option and moves i past it; false when the option is the
        // last one on the command line.
        auto next = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string number;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--db") {
            if (!next(db)) return Usage("--db needs a file");
        } else if (arg == "--seed") {
            if (!next(seed)) return Usage("--seed needs a file");
        } else if (arg == "--listen") {
            if (!next(listen)) return Usage("--listen needs an address");
        } else if (arg == "--tls-listen") {
            if (!next(tlsListen)) return Usage("--tls-listen needs an address");
        } else if (arg == "--cert") {
            if (!next(cert)) return Usage("--cert needs a file");
        } else if (arg == "--key") {
            if (!next(key)) return Usage("--key needs a file");
        } else if (arg == "--keytab") {
            if (!next(config.keytab)) return Usage("--keytab needs a file");
        } else if (arg == "--domain") {
            if (!next(config.localDomain)) return Usage("--domain needs a name");
        } else if (arg == "--idle-timeout") {
            // atoi yields 0 for text that is not a number, so "abc" is refused along with zero and
            // negatives; the seconds become milliseconds below.
            if (!next(number) || std::atoi(number.c_str()) <= 0)
                return Usage("--idle-timeout needs seconds");
            config.idleTimeoutMs = static_cast<uint32_t>(std::atoi(number.c_str())) * 1000;
        } else if (arg == "--sync-batch") {
            if (!next(number) || std::atoi(number.c_str()) <= 0)
                return Usage("--sync-batch needs a number");
            config.syncBatch = static_cast<size_t>(std::atoi(number.c_str()));
        } else if (arg == "--make-cert") {
            makeCert = true;
        } else if (arg == "--trace") {
            // traceLock is declared before server and so outlives it, and the lock keeps lines
            // from interleaving when the callback runs on several threads at once. Trailing CR and
            // LF are stripped so each trace line ends in exactly one newline.
            config.trace = [&traceLock](const std::string& line) {
                std::lock_guard<std::mutex> hold(traceLock);
                std::string shown = line;
                while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
                    shown.pop_back();
                std::fprintf(stderr, "%s\n", shown.c_str());
            };
        } else {
            return Usage("unknown option " + arg);
        }
    }
    if (db.empty() || listen.empty()) return Usage("--db and --listen are required");
    std::string address, tlsAddress;
    uint16_t port = 0, tlsPort = 0;
    if (!SplitEndpoint(listen, address, port)) return Usage("bad --listen " + listen);
    if (!tlsListen.empty() && !SplitEndpoint(tlsListen, tlsAddress, tlsPort))
        return Usage("bad --tls-listen");

    // Declared outside the branch because config.tls keeps its address for as long as the server
    // runs.
    platform::CTlsServerContext tls;
    if (!cert.empty() || !key.empty()) {
        if (cert.empty() || key.empty()) return Usage("--cert and --key go together");
        // --make-cert only acts together with --cert and --key, and only when the certificate file
        // is missing; an existing certificate is loaded as it is.
        if (makeCert && !platform::FileExists(cert) &&
            FAILED(platform::CreateSelfSignedCertificate("localhost", 365, cert, key))) {
            std::fprintf(stderr, "tsrx-refserver: %s\n", ErrorText().c_str());
            return 1;
        }
        if (FAILED(tls.Load(cert, key))) {
            std::fprintf(stderr, "tsrx-refserver: %s\n", ErrorText().c_str());
            return 1;
        }
        config.tls = &tls;
    } else if (!tlsListen.empty()) {
        return Usage("--tls-listen needs --cert and --key");
    }

    // Checked before Open so that a seed is loaded only into a database file that did not exist at
    // start.
    bool fresh = !platform::FileExists(db);
    CServerStore store;
    if (FAILED(store.Open(db))) {
        std::fprintf(stderr, "tsrx-refserver: %s\n", ErrorText().c_str());
        return 1;
    }
    if (!seed.empty()) {
        if (!fresh) {
            std::fprintf(stderr, "tsrx-refserver: %s exists already; seed only a new database\n",
                         db.c_str());
            return 1;
        }
        if (FAILED(LoadSeed(store, seed))) {
            std::fprintf(stderr, "tsrx-refserver: %s\n", ErrorText().c_str());
            return 1;
        }
    }

    CServer server(store, config);
    uint16_t bound = 0;
    // With port 0, bound receives the port actually chosen, which the printed line reports to
    // whoever started the server.
    if (FAILED(server.Listen(address, port, false, bound))) {
        std::fprintf(stderr, "tsrx-refserver: %s\n", ErrorText().c_str());
        return 1;
    }
    std::printf("listening plain %u\n", bound);
    if (!tlsListen.empty()) {
        if (FAILED(server.Listen(tlsAddress, tlsPort, true, bound))) {
            std::fprintf(stderr, "tsrx-refserver: %s\n", ErrorText().c_str());
            return 1;
        }
        std::printf("listening tls %u\n", bound);
    }
    // stdout may be fully buffered when piped, so the listening lines are flushed before main
    // starts waiting.
    std::fflush(stdout);

    // Signal handling is set up before Start so that a termination request arriving once sessions
    // run is not missed.
    platform::CatchTerminationSignals();
    platform::IgnoreBrokenPipes();
    server.Start();
    // main only polls the termination flag every 100 ms; Stop then ends the server before the
    // final line is printed.
    while (!platform::TerminationRequested())
        platform::Sleep(100);
    server.Stop();
    std::printf("stopped\n");
    return 0;
}
