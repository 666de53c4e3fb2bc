#pragma once
// Runs tsrx-refserver from the build tree on a free loopback port for an
// integration test, and stops it when the test ends.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace tsrx::test {

class ServerProcess {
public:
    // A server that also listens with TLS, on a certificate it makes in
    // folder: server.pem (the one to trust) and server.key.
    static std::unique_ptr<ServerProcess> WithTls(const std::string& folder)
    {
        return std::make_unique<ServerProcess>(
            folder, std::vector<std::string>{"--tls-listen", "127.0.0.1:0", "--cert",
                                             folder + "/server.pem", "--key",
                                             folder + "/server.key", "--make-cert"});
    }

    // extra: more arguments (--tls-listen and so on). Without seed the
    // database of an earlier server in folder is served again.
    ServerProcess(const std::string& folder, std::vector<std::string> extra = {}, bool seed = true)
    {
        std::vector<std::string> args = {std::string(TSRX_BINARY_DIR) + "/refserver/tsrx-refserver",
                                         "--db", folder + "/server.db", "--listen", "127.0.0.1:0"};
        if (seed) {
            args.push_back("--seed");
            args.push_back(std::string(TSRX_SOURCE_DIR) + "/refserver/sample/seed.ini");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = ::fdopen(out[0], "r");
        // The ports come first on standard output.
        char line[256];
        while (output_ && std::fgets(line, sizeof line, output_)) {
            unsigned port = 0;
            if (std::sscanf(line, "listening plain %u", &port) == 1)
                plain = static_cast<uint16_t>(port);
            if (std::sscanf(line, "listening tls %u", &port) == 1)
                tls = static_cast<uint16_t>(port);
            bool wantTls = false;
            for (const std::string& e : extra)
                wantTls |= e == "--tls-listen";
            if (plain && (!wantTls || tls)) break;
        }
    }
    ~ServerProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_) std::fclose(output_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    uint16_t plain = 0, tls = 0;

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

}  // namespace tsrx::test
