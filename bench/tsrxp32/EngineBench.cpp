// The response engine: rows per second over a recorded SYNC reply, and a
// 200 MB message literal streamed into a sink next to a plain read of the
// same bytes from the same kind of loopback socket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mapi/host/MapiAlloc.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/Socket.h"

using namespace tsrx;

namespace {

// Sends one prepared answer to the next client and closes.
class Peer {
public:
    // The listening thread starts in the constructor and accepts a single client, waiting up to
    // 10,000 ms. answer_ is a reference, so the string must outlive the Peer; every caller passes
    // a function-local static.
    explicit Peer(const std::string& answer) : answer_(answer)
    {
        (void)listener_.Listen("127.0.0.1", 0);
        port_ = listener_.LocalPort();
        thread_ = std::thread([this] {
            platform::CSocket client;
            if (listener_.Accept(client, 10000) != S_OK) return;
            (void)client.SendAll(answer_.data(), answer_.size());
            // Shutting the sending side lets the client see the end of the data. Reading until the
            // client closes or stays silent for 2 s keeps the connection open while the client
            // finishes.
            client.ShutdownSend();
            char drain[4096];
            size_t got = 0;
            while (client.WaitReadable(2000) &&
                   SUCCEEDED(client.Receive(drain, sizeof drain, got)) && got > 0) {
            }
        });
    }
    // The destructor waits for the thread, so leaving a Peer's scope blocks until that exchange is
    // over.
    ~Peer() { thread_.join(); }
    uint16_t Port() const { return port_; }

private:
    const std::string& answer_;
    platform::CSocket listener_;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Built once: 100,000 SYNC NEW rows followed by a tagged OK line.
const std::string& SyncReply()
{
    static const std::string reply = [] {
        std::string text;
        for (int i = 1; i <= 100000; ++i)
            text += "* SYNC NEW " + std::to_string(i) + " (UID " + std::to_string(i) +
                    " FLAGS (\\Seen) RFC822.SIZE 4321 INTERNALDATE \"12-Dec-2026 10:00:00 +0000\" "
                    "XATTR "
                    "((MAPI-0E070003 1)(MAPI-0037001E \"Subject number " +
                    std::to_string(i) + "\")))\r\n";
        return text + "00000001 OK SYNC completed\r\n";
    }();
    return reply;
}

// Row callback for ReadReplyEach: the context is a size_t that it increments once for each row
// delivered.
HRESULT CountRow(void* context, CImapXP*, ImapRow*)
{
    ++*static_cast<size_t*>(context);
    return S_OK;
}

void BM_ParseSyncReply100000(benchmark::State& state)
{
    size_t rows = 0;
    for (auto _ : state) {
        Peer peer(SyncReply());
        // A new session and a new Peer in each iteration, because a Peer serves one connection
        // only.
        CImapXP session(host::MemoryRoutines{}, nullptr, 0);
        (void)session.Socket().Connect("127.0.0.1", peer.Port(), false);
        (void)session.SendCommand("SYNC \"\" (MESSAGES 5)");
        rows = 0;
        ULONG final = 0;
        (void)session.ReadReplyEach(&final, ImapMask(IMAP_SYNC), CountRow, &rows);
        session.Socket().Close();
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.SetItemsProcessed(static_cast<int64_t>(rows) * state.iterations());
}
BENCHMARK(BM_ParseSyncReply100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A stream that only counts what is written to it.
class CCountingStream final : public IStream {
public:
    // Answers every interface request with itself and takes a reference for the caller.
    HRESULT QueryInterface(REFIID, void** out) override
    {
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    // The count starts at 1 (refs_), so the stream deletes itself when the last holder releases
    // it.
    ULONG Release() override
    {
        ULONG left = --refs_;
        if (!left) delete this;
        return left;
    }
    HRESULT Read(void*, ULONG, ULONG* read) override
    {
        if (read) *read = 0;
        return S_OK;
    }
    // Only counts the bytes and reports them all as written; the data itself is not kept.
    HRESULT Write(const void*, ULONG size, ULONG* written) override
    {
        bytes += size;
        if (written) *written = size;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER* position) override
    {
        if (position) position->QuadPart = 0;
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER) override { return S_OK; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override
    {
        return E_NOTIMPL;
    }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }
    uint64_t bytes = 0;

private:
    std::atomic<ULONG> refs_{1};
};

class CCountingSink : public IImapStreamSink {
public:
    // Each opened stream is a new object that starts with one reference, which passes to the
    // caller.
    HRESULT OpenStream(ULONG, IStream** stream) override
    {
        *stream = new CCountingStream;
        return S_OK;
    }
};

// 200 MiB (200u << 20), the length announced in the literal's header.
constexpr size_t kLiteral = 200u << 20;

const std::string& LiteralReply()
{
    // Built once, the first time it is needed, and then shared by both halves of every iteration.
    static const std::string reply = "* 1 FETCH (UID 1 BODY[] {" + std::to_string(kLiteral) +
                                     "}\r\nSubject: big\r\n\r\n" + std::string(kLiteral - 17, 'm') +
                                     ")\r\n00000001 OK done\r\n";
    return reply;
}

// Wall-clock seconds elapsed since start.
double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Literal200MBIntoSinkVersusPlainRead(benchmark::State& state)
{
    double sinkSeconds = 0, plainSeconds = 0;
    for (auto _ : state) {
        {
            Peer peer(LiteralReply());
            CTCPSocket socket;
            (void)socket.Connect("127.0.0.1", peer.Port());
            // A static buffer, so 64 KiB is not placed on the stack.
            static char buffer[65536];
            auto start = std::chrono::steady_clock::now();
            size_t total = 0;
            ULONG got = 0;
            // Reads until the whole reply has arrived or the peer closes the connection.
            while (total < LiteralReply().size() &&
                   SUCCEEDED(socket.Read(buffer, sizeof buffer, got)) && got > 0)
                total += got;
            plainSeconds += Seconds(start);
            socket.Close();
        }
        {
            Peer peer(LiteralReply());
            CImapXP session(host::MemoryRoutines{}, nullptr, 0);
            (void)session.Socket().Connect("127.0.0.1", peer.Port(), false);
            CCountingSink sink;
            auto start = std::chrono::steady_clock::now();
            ULONG code = 0, count = 0;
            LPSPropValue props = nullptr;
            (void)session.ParseLine(code, count, props, &sink);
            sinkSeconds += Seconds(start);
            // The row's property values are freed through the session after the timed part.
            session.FreeRow(props, count);
            session.Socket().Close();
        }
    }
    // MiB sent per half, times the iteration count: 200 MiB over 3 iterations gives 600.
    double mb = static_cast<double>(kLiteral) / (1 << 20) * static_cast<double>(state.iterations());
    state.counters["plain_MBps"] = mb / plainSeconds;
    state.counters["sink_MBps"] = mb / sinkSeconds;
    // A value above 1 means the sink path was faster than the plain read.
    state.counters["sink_vs_plain"] = plainSeconds / sinkSeconds;
}
BENCHMARK(BM_Literal200MBIntoSinkVersusPlainRead)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
