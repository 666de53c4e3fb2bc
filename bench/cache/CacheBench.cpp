// Cache file throughput beside a plain file written and read with write(2)
// and read(2) in the same chunks and beside the bare cache layout, and the
// cost of an append against the length of the stream.
//
// The files go to $TSRX_BENCH_DIR, else the temporary folder; every side
// runs through the page cache alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "mapi/tsrxp32/cache/StreamDatabase.h"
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

    // The pieces that cover bytes [position, position + size) of the stream
    // in file order, a block header first where a continuation block
    // opens; returns the file offset where they start.
    uint64_t Pieces(uint64_t position, uint64_t size, uint8_t* data, std::vector<iovec>& pieces)
    {
        pieces.clear();
        for (uint64_t pos = position, end = position + size; pos < end;) {
            if (Opens(pos)) pieces.push_back({head_, kBlockHeaderSize});
            uint64_t take = std::min(end, DataEnd(pos)) - pos;
            pieces.push_back({data + (pos - position), static_cast<size_t>(take)});
            pos += take;
        }
        return Offset(position) - (Opens(position) ? kBlockHeaderSize : 0);
    }

private:
    static bool Opens(uint64_t position)
    {
        return position >= kFirst && (position - kFirst) % kCapacity == 0;
    }
    // Where the data of the block that holds position ends.
    static uint64_t DataEnd(uint64_t position)
    {
        return position < kFirst ? kFirst
                                 : kFirst + ((position - kFirst) / kCapacity + 1) * kCapacity;
    }
    static uint64_t Offset(uint64_t position)
    {
        if (position < kFirst) return kDefaultBlockSize + kStreamHeaderSize + position;
        uint64_t rest = position - kFirst;
        return 2 * uint64_t(kDefaultBlockSize) + rest / kCapacity * kDefaultBlockSize +
               kBlockHeaderSize + rest % kCapacity;
    }
    uint8_t head_[kBlockHeaderSize] = {};
};

ssize_t Bytes(const std::vector<iovec>& pieces)
{
    ssize_t bytes = 0;
    for (const iovec& piece : pieces)
        bytes += static_cast<ssize_t>(piece.iov_len);
    return bytes;
}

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
        ok = ::pwritev(fd, pieces.data(), static_cast<int>(pieces.size()),
                       static_cast<off_t>(at)) == Bytes(pieces);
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
        ok = ::preadv(fd, pieces.data(), static_cast<int>(pieces.size()), static_cast<off_t>(at)) ==
             Bytes(pieces);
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

// 1 GB in 64 KB calls through the cache, through a plain file and through
// the bare layout, in rounds that alternate which goes first; the figures
// are the medians in MB/s and the ratios to the plain file. This machine's neighbours make one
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
            auto side = [&](int write, int read, const std::string& path, auto writer,
                            auto reader) {
                passes[write] = Timed([&] { return writer(path); });
                passes[read] = Timed([&] { return reader(path); });
                platform::RemoveFile(path);
            };
            auto cacheSide = [&] {
                side(
                    kCacheWrite, kCacheRead, cachePath,
                    [&](const std::string& path) { return CacheWrite(path, ref); },
                    [&](const std::string& path) { return CacheRead(path, ref); });
            };
            auto otherSides = [&] {
                side(kPlainWrite, kPlainRead, plainPath, PlainWrite, PlainRead);
                side(kFormatWrite, kFormatRead, formatPath, FormatWrite, FormatRead);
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
    auto size =
        static_cast<uint32_t>(FormatLayout::kFirst + (blocks - 1) * FormatLayout::kCapacity);
    if (db.Init(BenchPath("tsrx-bench-blocks.dat"), CStreamDatabase::kCreateAlways) != S_FALSE ||
        FAILED(db.CreateStream(1, 0, &ref)) || FAILED(db.SetStreamSize(ref, size))) {
        state.SkipWithError("cannot build the stream");
        return;
    }
    const uint32_t block = FormatLayout::kCapacity;
    db.writes_ = 0;
    for (auto _ : state)
        if (FAILED(db.WriteStream(ref, kAppendOffset, Chunk().data(), block, false, nullptr)))
            state.SkipWithError("append failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * block);
    // Independent of the stream's length when appends go straight to its end.
    state.counters["file_writes_per_append"] = double(db.writes_) / double(state.iterations());
}

// A whole stream read when its blocks lie between other streams' blocks,
// as a store's catalogue does between its messages' records: the cost should
// follow the stream's own bytes, not the file's.
void BM_CacheReadInterleaved(benchmark::State& state)
{
    CBenchDatabase db;
    StreamRef ref = 0;
    const uint32_t blocks = 600, between = static_cast<uint32_t>(state.range(0));
    if (db.Init(BenchPath("tsrx-bench-blocks.dat"), CStreamDatabase::kCreateAlways) != S_FALSE ||
        FAILED(db.CreateStream(1, 0, &ref))) {
        state.SkipWithError("cannot build the stream");
        return;
    }
    for (uint32_t b = 0; b < blocks; ++b) {
        if (FAILED(db.WriteStream(ref, kAppendOffset, Chunk().data(), FormatLayout::kCapacity,
                                  false, nullptr))) {
            state.SkipWithError("append failed");
            return;
        }
        for (uint32_t i = 0; i < between; ++i) {
            StreamRef other = 0;
            if (FAILED(db.CreateStream(2, 0, &other))) {
                state.SkipWithError("cannot add a stream between");
                return;
            }
        }
    }
    const uint32_t size = blocks * FormatLayout::kCapacity;
    std::vector<uint8_t> buffer(size);
    for (auto _ : state)
        if (FAILED(db.ReadStream(ref, 0, buffer.data(), size, nullptr)))
            state.SkipWithError("read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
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
BENCHMARK(BM_CacheReadInterleaved)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cleanup)->Iterations(1);

}  // namespace
