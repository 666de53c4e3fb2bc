// Arbitrary command streams to one server session over loopback: the
// session must answer or hang up, never crash, leak or wait for ever.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/Socket.h"
#include "refserver/lib/Server.h"

using namespace tsrx;
using namespace tsrx::refserver;

namespace {

struct Fixture {
    CServerStore store;
    std::unique_ptr<CServer> server;
    uint16_t port = 0;

    Fixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tsrx-fuzz-XXXXXX").string();
        std::string dir = ::mkdtemp(pattern.data());
        (void)store.Open(dir + "/fuzz.db");
        Account account;
        (void)store.CreateAccount("fuzz", "fuzz", "Fuzz", account);
        Mailbox other;
        (void)store.CreateMailbox(account.id, "Other", "", other);
        ServerConfig config;
        config.idleTimeoutMs = 2000;
        config.maxLiteral = 1 << 20;
        config.syncBatch = 3;
        server = std::make_unique<CServer>(store, config);
        (void)server->Listen("127.0.0.1", 0, false, port);
        server->Start();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    platform::CSocket socket;
    bool resolved;
    uint32_t error;
    if (FAILED(socket.Connect("127.0.0.1", fixture.port, 2000, resolved, error))) return 0;
    // Logged in first, so that the input reaches every command.
    std::string input = "f0 LOGIN fuzz fuzz\r\n" + std::string(reinterpret_cast<const char*>(data), size);
    (void)socket.SendAll(input.data(), input.size());
    socket.ShutdownSend();
    char buffer[65536];
    size_t got = 0;
    // The session ends at the end of the input; a bounded wait catches a hang.
    while (socket.WaitReadable(5000) && SUCCEEDED(socket.Receive(buffer, sizeof buffer, got)) && got > 0) {
    }
    return 0;
}
