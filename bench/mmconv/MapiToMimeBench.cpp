// MapiToMime against GMime writing the same messages out: the generated
// corpus is read once into MAPI messages (for us) and into GMime's
// objects (for GMime), then both write every message in one run, and the
// ratio of GMime's time to ours is reported (above 1: we are faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mmconv/MimeCorpus.h"

#if TSRX_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

using namespace tsrx;
using Clock = std::chrono::steady_clock;

const std::vector<test::CorpusMessage>& Corpus()
{
    // Built on the first call and then shared by both benchmarks in this file, so the corpus is
    // generated only once per process; 20u << 20 asks for 20 MiB of messages.
    static const auto corpus = test::MakeMimeCorpusOfSize(20u << 20, 11);
    return corpus;
}

// Converts each corpus message into its own in-memory MAPI message. The bytes are passed with the
// eol style the corpus recorded for that message. The conversion's result is not checked, so a
// message that fails still takes its place in the vector.
std::vector<host::ComPtr<IMessage>> ReadIntoMapi()
{
    std::vector<host::ComPtr<IMessage>> messages;
    for (const auto& source : Corpus()) {
        host::ComPtr<IMessage> message;
        host::CreateMemoryMessage(nullptr, message.Out());
        mmconv::MimeToMapiOptions options;
        options.eol = source.eol;
        mmconv::MimeToMapi(message.Get(), source.bytes, options);
        messages.push_back(message);
    }
    return messages;
}

// Writes every message; the bytes written.
int64_t WriteOurs(const std::vector<host::ComPtr<IMessage>>& messages)
{
    int64_t bytes = 0;
    mmconv::MapiToMimeOptions options;
    // A fixed value, so every call and every iteration writes with the same boundary seed.
    options.boundarySeed = 3;
    for (const auto& message : messages) {
        std::string mime;
        mmconv::MapiToMime(message.Get(), mime, options);
        bytes += static_cast<int64_t>(mime.size());
        // Keeps the compiler from discarding the written text, since only its size is used after
        // this line.
        benchmark::DoNotOptimize(mime.data());
    }
    return bytes;
}

#if TSRX_BENCH_GMIME
// Each GMime stream and parser is released once its message is built. A message that GMime cannot
// construct is left out, so this vector can hold fewer messages than ReadIntoMapi returns.
std::vector<GMimeMessage*> ReadIntoGMime()
{
    std::vector<GMimeMessage*> messages;
    for (const auto& source : Corpus()) {
        GMimeStream* stream =
            g_mime_stream_mem_new_with_buffer(source.bytes.data(), source.bytes.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        if (GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr))
            messages.push_back(message);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    return messages;
}

int64_t WriteGMime(const std::vector<GMimeMessage*>& messages)
{
    int64_t bytes = 0;
    for (GMimeMessage* message : messages) {
        GMimeStream* out = g_mime_stream_mem_new();
        // The byte count is whatever g_mime_object_write_to_stream returns for the message, added
        // into the total.
        bytes += g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, out);
        g_object_unref(out);
    }
    return bytes;
}
#endif

void BM_MapiToMimeAgainstGMime(benchmark::State& state)
{
    // Both corpora are converted before the timing loop, so reading is never part of the measured
    // time.
    const auto ours = ReadIntoMapi();
#if TSRX_BENCH_GMIME
    // GMime must be initialised before ReadIntoGMime creates its first stream.
    g_mime_init();
    const auto theirs = ReadIntoGMime();
    double gmimeSeconds = 0;
#endif
    double ourSeconds = 0;
    int64_t written = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        written += WriteOurs(ours);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ourSeconds += seconds;
        // With UseManualTime, only this figure becomes the iteration's time. The GMime run that
        // follows is timed separately and kept out of the reported time.
        state.SetIterationTime(seconds);
#if TSRX_BENCH_GMIME
        const auto gmimeStart = Clock::now();
        benchmark::DoNotOptimize(WriteGMime(theirs));
        gmimeSeconds += std::chrono::duration<double>(Clock::now() - gmimeStart).count();
#endif
    }
    state.SetBytesProcessed(written);
    state.counters["messages"] = static_cast<double>(ours.size());
#if TSRX_BENCH_GMIME
    state.counters["gmime_ms_per_run"] =
        1000 * gmimeSeconds / static_cast<double>(state.iterations());
    // For example, if GMime takes 3 s in total and ours takes 2 s, the ratio is 1.5.
    state.counters["ratio_gmime_to_ours"] = gmimeSeconds / ourSeconds;
    // The GMime messages are released only after the loop, because every iteration writes the same
    // objects again.
    for (GMimeMessage* message : theirs)
        g_object_unref(message);
#endif
}
// UseManualTime makes the reported time the sum of the SetIterationTime calls. MinTime keeps
// iterating for at least 2 seconds.
BENCHMARK(BM_MapiToMimeAgainstGMime)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// Ours alone, so a profile of this run shows only our writer.
void BM_MapiToMimeOnly(benchmark::State& state)
{
    const auto ours = ReadIntoMapi();
    int64_t written = 0;
    for (auto _ : state)
        written += WriteOurs(ours);
    state.SetBytesProcessed(written);
}
BENCHMARK(BM_MapiToMimeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
