// Cache file throughput beside a plain file written and read with write(2)
// and read(2) in the same chunks, and the cost of an append against the
// length of the stream.
//
// The files go to $TSRX_BENCH_DIR, else the temporary folder; both sides
// run through the page cache alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
    void WillWrite() override { ++writes_; }

public:
    uint64_t writes_ = 0;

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

using Clock = std::chrono::steady_clock;

// One pass's seconds, on the clock and of processor time (user and
// system), which the machine's neighbours disturb far less.
struct Seconds {
    double real = -1;
    double cpu = -1;
};

double CpuNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Each pass starts once earlier writes are on the disk, so that neither side
// pays for the other's write-back.
template <typename Pass> Seconds Timed(Pass pass)
{
    ::sync();
    auto start = Clock::now();
    double cpuStart = CpuNow();
    if (!pass()) return {};
    return {std::chrono::duration<double>(Clock::now() - start).count(), CpuNow() - cpuStart};
}

bool CacheWrite(const std::string& path, StreamRef& ref)
{
    CBenchDatabase db;
    if (db.Init(path, CStreamDatabase::kCreateAlways) != S_FALSE ||
        FAILED(db.CreateStream(1, 0, &ref)))
        return false;
    for (uint64_t done = 0; done < kTotal; done += kChunk)
        if (FAILED(db.WriteStream(ref, kAppendOffset, Chunk().data(), kChunk, false, nullptr)))
            return false;
    return true;
}

bool CacheRead(const std::string& path, StreamRef ref)
{
    CBenchDatabase db;
    if (db.Init(path, CStreamDatabase::kOpenExisting) != S_OK) return false;
    std::vector<uint8_t> buffer(kChunk);
    for (uint64_t done = 0; done < kTotal; done += kChunk)
        if (db.ReadStream(ref, static_cast<uint32_t>(done), buffer.data(), kChunk, nullptr) != S_OK)
            return false;
    benchmark::DoNotOptimize(buffer.data());
    return true;
}

bool PlainWrite(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (uint64_t done = 0; ok && done < kTotal; done += kChunk)
        ok = ::write(fd, Chunk().data(), kChunk) == kChunk;
    return ::close(fd) == 0 && ok;
}

bool PlainRead(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::vector<uint8_t> buffer(kChunk);
    bool ok = true;
    for (uint64_t done = 0; ok && done < kTotal; done += kChunk)
        ok = ::read(fd, buffer.data(), kChunk) == kChunk;
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
    return ok;
}

// The cache file's layout for one stream (file header block, the stream's
// first block, then continuation blocks in file order), written and read
// with one pwritev/preadv per 64 KB and no bookkeeping at all: what any
// implementation of the format reaches on this machine.
class FormatLayout {
public:
    static constexpr uint64_t kFirst = kDefaultBlockSize - kStreamHeaderSize;
    static constexpr uint64_t kCapacity = kDefaultBlockSize - kBlockHeaderSize;

    // The file offset where bytes [position, position + size) of the stream
    // start (a block header first when position opens a continuation
    // block), and the pieces that cover them in file order.
    uint64_t Pieces(uint64_t position, uint64_t size, uint8_t* data, std::vector<iovec>& pieces)
    {
        pieces.clear();
        uint64_t end = position + size;
        uint64_t at = 0;
        for (uint64_t pos = position; pos < end;) {
            uint64_t blockEnd =
                pos < kFirst ? kFirst : kFirst + ((pos - kFirst) / kCapacity + 1) * kCapacity;
            bool opens = pos >= kFirst && (pos - kFirst) % kCapacity == 0;
            if (pos == position) at = Offset(pos) - (opens ? kBlockHeaderSize : 0);
            if (opens) pieces.push_back({head_, kBlockHeaderSize});
            uint64_t take = std::min(end, blockEnd) - pos;
            pieces.push_back({data + (pos - position), static_cast<size_t>(take)});
            pos += take;
        }
        return at;
    }

private:
    static uint64_t Offset(uint64_t position)
    {
        if (position < kFirst) return kDefaultBlockSize + kStreamHeaderSize + position;
        uint64_t rest = position - kFirst;
        return 2 * uint64_t(kDefaultBlockSize) + rest / kCapacity * kDefaultBlockSize +
               kBlockHeaderSize + rest % kCapacity;
    }
    uint8_t head_[kBlockHeaderSize] = {};
};

bool FormatWrite(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    uint8_t headers[2 * kDefaultBlockSize] = {};
    bool ok = ::write(fd, headers, sizeof headers) == sizeof headers;
    FormatLayout layout;
    std::vector<iovec> pieces;
    auto* data = const_cast<uint8_t*>(Chunk().data());
    for (uint64_t done = 0; ok && done < kTotal; done += kChunk) {
        uint64_t at = layout.Pieces(done, kChunk, data, pieces);
        ssize_t expected = 0;
        for (const iovec& piece : pieces)
            expected += static_cast<ssize_t>(piece.iov_len);
        ok = ::pwritev(fd, pieces.data(), static_cast<int>(pieces.size()),
                       static_cast<off_t>(at)) == expected;
    }
    return ::close(fd) == 0 && ok;
}

bool FormatRead(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::vector<uint8_t> buffer(kChunk);
    FormatLayout layout;
    std::vector<iovec> pieces;
    bool ok = true;
    for (uint64_t done = 0; ok && done < kTotal; done += kChunk) {
        uint64_t at = layout.Pieces(done, kChunk, buffer.data(), pieces);
        ok = ::preadv(fd, pieces.data(), static_cast<int>(pieces.size()), static_cast<off_t>(at)) >
             0;
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
    return ok;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// 1 GB in 64 KB calls through the cache and through a plain file, in
// rounds that alternate which side goes first; the figures are the medians
// in MB/s and the ratios cache / plain. This machine's neighbours make one
// pass vary by a factor of two, hence the rounds.
void BM_CacheVsPlain64K(benchmark::State& state)
{
    const int rounds = static_cast<int>(state.range(0));
    std::string cachePath = BenchPath("tsrx-bench-cache.dat");
    std::string plainPath = BenchPath("tsrx-bench-plain.dat");
    std::string formatPath = BenchPath("tsrx-bench-format.dat");
    enum { kCacheWrite, kPlainWrite, kFormatWrite, kCacheRead, kPlainRead, kFormatRead, kPasses };
    // MB/s per pass, on the clock and of processor time.
    std::vector<double> figures[kPasses][2];
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            StreamRef ref = 0;
            Seconds passes[kPasses];
            // Each file goes as soon as it is read back, so that every
            // writer takes its pages from memory the one before just freed.
            auto cacheSide = [&] {
                passes[kCacheWrite] = Timed([&] { return CacheWrite(cachePath, ref); });
                passes[kCacheRead] = Timed([&] { return CacheRead(cachePath, ref); });
                platform::RemoveFile(cachePath);
            };
            auto otherSides = [&] {
                passes[kPlainWrite] = Timed([&] { return PlainWrite(plainPath); });
                passes[kPlainRead] = Timed([&] { return PlainRead(plainPath); });
                platform::RemoveFile(plainPath);
                passes[kFormatWrite] = Timed([&] { return FormatWrite(formatPath); });
                passes[kFormatRead] = Timed([&] { return FormatRead(formatPath); });
                platform::RemoveFile(formatPath);
            };
            if (round % 2) {
                cacheSide();
                otherSides();
            } else {
                otherSides();
                cacheSide();
            }
            const double mb = double(kTotal) / 1e6;
            for (int i = 0; i < kPasses; ++i) {
                if (passes[i].real <= 0 || passes[i].cpu <= 0) {
                    state.SkipWithError("a pass failed");
                    return;
                }
                figures[i][0].push_back(mb / passes[i].real);
                if (std::getenv("TSRX_BENCH_VERBOSE"))
                    std::fprintf(stderr,
                                 "round %d pass %d: %.0f MB/s (%.0f MB/s of processor time)\n",
                                 round, i, mb / passes[i].real, mb / passes[i].cpu);
                figures[i][1].push_back(mb / passes[i].cpu);
            }
        }
    }
    const char* names[kPasses] = {"cache_write", "plain_write", "format_write",
                                  "cache_read",  "plain_read",  "format_read"};
    for (int i = 0; i < kPasses; ++i)
        state.counters[std::string(names[i]) + "_MBps"] = Median(figures[i][0]);
    auto ratio = [&](int a, int b, int clock) {
        return Median(figures[a][clock]) / Median(figures[b][clock]);
    };
    state.counters["write_ratio"] = ratio(kCacheWrite, kPlainWrite, 0);
    state.counters["read_ratio"] = ratio(kCacheRead, kPlainRead, 0);
    state.counters["write_ratio_cpu"] = ratio(kCacheWrite, kPlainWrite, 1);
    state.counters["read_ratio_cpu"] = ratio(kCacheRead, kPlainRead, 1);
    state.counters["format_write_ratio"] = ratio(kFormatWrite, kPlainWrite, 0);
    state.counters["format_read_ratio"] = ratio(kFormatRead, kPlainRead, 0);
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
    db.writes_ = 0;
    for (auto _ : state)
        if (FAILED(db.WriteStream(ref, kAppendOffset, Chunk().data(), block, false, nullptr)))
            state.SkipWithError("append failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * block);
    // Independent of the stream's length when appends go straight to its end.
    state.counters["file_writes_per_append"] = double(db.writes_) / double(state.iterations());
}

void BM_Cleanup(benchmark::State& state)
{
    for (auto _ : state)
        platform::RemoveFile(BenchPath("tsrx-bench-blocks.dat"));
}

BENCHMARK(BM_CacheVsPlain64K)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CacheAppendOneBlock)
    ->Arg(1)
    ->Arg(100000)
    ->Iterations(20000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_Cleanup)->Iterations(1);

}  // namespace
