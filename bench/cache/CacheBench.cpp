// Cache file throughput beside a plain file written and read with write(2)
// and read(2) in the same chunks, and the cost of an append against the
// length of the stream.
//
// The files go to $TSRX_BENCH_DIR, else the temporary folder; both sides
// run through the page cache alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mapi/tsrxp32/StreamDatabase.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Sync.h"

using namespace tsrx;

namespace {

constexpr uint64_t kTotal = 1ull << 30;
constexpr uint32_t kChunk = 64 * 1024;

class CBenchDatabase : public CStreamDatabase {
protected:
    HRESULT Lock(int, const char*) override
    {
        lock_.Lock();
        return S_OK;
    }
    void Unlock() override { lock_.Unlock(); }

private:
    platform::CCriticalSection lock_;
};

std::string BenchPath(const char* name)
{
    const char* dir = std::getenv("TSRX_BENCH_DIR");
    return platform::JoinPath(dir ? dir : platform::TempFolder(), name);
}

const std::vector<uint8_t>& Chunk()
{
    static std::vector<uint8_t> chunk = [] {
        std::vector<uint8_t> bytes(kChunk);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 131 + 7);
        return bytes;
    }();
    return chunk;
}

// The stream written by the append benchmark, read back by the read one.
StreamRef g_stream = 0;

bool WriteDatabase(benchmark::State& state)
{
    CBenchDatabase db;
    if (db.Init(BenchPath("tsrx-bench-cache.dat"), CStreamDatabase::kCreateAlways) != S_FALSE ||
        FAILED(db.CreateStream(1, 0, &g_stream))) {
        state.SkipWithError("cannot create the cache file");
        return false;
    }
    for (uint64_t done = 0; done < kTotal; done += kChunk) {
        if (FAILED(
                db.WriteStream(g_stream, kAppendOffset, Chunk().data(), kChunk, false, nullptr))) {
            state.SkipWithError("append failed");
            return false;
        }
    }
    return true;
}

void BM_CacheAppend64K(benchmark::State& state)
{
    for (auto _ : state)
        if (!WriteDatabase(state)) return;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_CacheRead64K(benchmark::State& state)
{
    if (!g_stream && !WriteDatabase(state)) return;
    CBenchDatabase db;
    if (db.Init(BenchPath("tsrx-bench-cache.dat"), CStreamDatabase::kOpenExisting) != S_OK) {
        state.SkipWithError("cannot open the cache file");
        return;
    }
    std::vector<uint8_t> buffer(kChunk);
    for (auto _ : state) {
        for (uint64_t done = 0; done < kTotal; done += kChunk) {
            if (db.ReadStream(g_stream, static_cast<uint32_t>(done), buffer.data(), kChunk,
                              nullptr) != S_OK) {
                state.SkipWithError("read failed");
                return;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_PlainWrite64K(benchmark::State& state)
{
    std::string path = BenchPath("tsrx-bench-plain.dat");
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            state.SkipWithError("cannot create the plain file");
            return;
        }
        for (uint64_t done = 0; done < kTotal; done += kChunk)
            if (::write(fd, Chunk().data(), kChunk) != kChunk) state.SkipWithError("write failed");
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_PlainRead64K(benchmark::State& state)
{
    std::string path = BenchPath("tsrx-bench-plain.dat");
    std::vector<uint8_t> buffer(kChunk);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("run the plain write first");
            return;
        }
        for (uint64_t done = 0; done < kTotal; done += kChunk)
            if (::read(fd, buffer.data(), kChunk) != kChunk) state.SkipWithError("read failed");
        ::close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// One block's worth appended to a stream that already has range(0) blocks.
void BM_CacheAppendOneBlock(benchmark::State& state)
{
    CBenchDatabase db;
    StreamRef ref = 0;
    uint32_t blocks = static_cast<uint32_t>(state.range(0));
    uint32_t size = (kDefaultBlockSize - kStreamHeaderSize) +
                    (blocks - 1) * (kDefaultBlockSize - kBlockHeaderSize);
    if (db.Init(BenchPath("tsrx-bench-blocks.dat"), CStreamDatabase::kCreateAlways) != S_FALSE ||
        FAILED(db.CreateStream(1, 0, &ref)) || FAILED(db.SetStreamSize(ref, size))) {
        state.SkipWithError("cannot build the stream");
        return;
    }
    const uint32_t block = kDefaultBlockSize - kBlockHeaderSize;
    for (auto _ : state)
        if (FAILED(db.WriteStream(ref, kAppendOffset, Chunk().data(), block, false, nullptr)))
            state.SkipWithError("append failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * block);
}

void RemoveFiles()
{
    for (const char* name :
         {"tsrx-bench-cache.dat", "tsrx-bench-plain.dat", "tsrx-bench-blocks.dat"})
        platform::RemoveFile(BenchPath(name));
}

void BM_Cleanup(benchmark::State& state)
{
    for (auto _ : state)
        RemoveFiles();
}

BENCHMARK(BM_CacheAppend64K)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheRead64K)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite64K)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead64K)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheAppendOneBlock)->Arg(1)->Arg(100000)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_Cleanup)->Iterations(1);

}  // namespace
