// The structure parser and the whole conversion against GMime on one
// generated 100 MB corpus: parsing against g_mime_parser_construct_message,
// and MimeToMapi against GMime's parse plus decoding every leaf.
#include <benchmark/benchmark.h>

#include <cstring>

#include "mapi/host/Message.h"
#include "mapi/mmconv/MimeStructure.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mmconv/MimeCorpus.h"

#if TSRX_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

using namespace tsrx::mmconv;

const std::vector<tsrx::test::CorpusMessage>& Corpus()
{
    // Built once and shared by every benchmark in this file: about 100 MiB (100u << 20) of
    // generated messages.
    static const auto corpus = tsrx::test::MakeMimeCorpusOfSize(100u << 20, 7000);
    return corpus;
}

// Adds up the sizes of all corpus messages. It runs only after each timing loop, so the loop is
// never slowed by it.
int64_t CorpusBytes()
{
    int64_t total = 0;
    for (const auto& message : Corpus())
        total += static_cast<int64_t>(message.bytes.size());
    return total;
}

void BM_StructureParse(benchmark::State& state)
{
    const auto& corpus = Corpus();
    for (auto _ : state) {
        for (const auto& message : corpus) {
            const std::string& bytes = message.bytes;
            // The reader callback copies at most size bytes from the given offset and returns 0 at
            // the end. For example, a 1,000-byte message read at offset 900 with size 4096 copies
            // 100 bytes and returns 100. A read at offset 1,000 or beyond copies nothing.
            auto top = ParseMimeStructure(
                [&bytes](uint64_t offset, char* buffer, size_t size) -> int64_t {
                    if (offset >= bytes.size()) return 0;
                    const size_t n = std::min<size_t>(size, bytes.size() - offset);
                    std::memcpy(buffer, bytes.data() + offset, n);
                    return static_cast<int64_t>(n);
                },
                message.eol);
            benchmark::DoNotOptimize(top.get());
        }
    }
    // Every iteration parses the whole corpus, so the bytes processed are the iteration count
    // times the corpus size.
    state.SetBytesProcessed(state.iterations() * CorpusBytes());
}
BENCHMARK(BM_StructureParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MimeToMapi(benchmark::State& state)
{
    const auto& corpus = Corpus();
    for (auto _ : state) {
        for (const auto& message : corpus) {
            LPMESSAGE target = nullptr;
            // A raw pointer is used here, so the message needs the explicit Release further down
            // to free it after each conversion.
            tsrx::host::CreateMemoryMessage(nullptr, &target);
            MimeToMapiOptions options;
            options.eol = message.eol;
            MimeToMapi(target, message.bytes, options);
            target->Release();
        }
    }
    state.SetBytesProcessed(state.iterations() * CorpusBytes());
}
BENCHMARK(BM_MimeToMapi)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#if TSRX_BENCH_GMIME
// The parser and the stream are released before returning. The caller owns the message that comes
// back and must unref it; the result is null when GMime cannot build a message.
GMimeMessage* GMimeParse(const std::string& bytes)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

void BM_GMimeConstructMessage(benchmark::State& state)
{
    g_mime_init();
    const auto& corpus = Corpus();
    for (auto _ : state) {
        for (const auto& message : corpus) {
            GMimeMessage* parsed = GMimeParse(message.bytes);
            benchmark::DoNotOptimize(parsed);
            if (parsed) g_object_unref(parsed);
        }
    }
    state.SetBytesProcessed(state.iterations() * CorpusBytes());
}
BENCHMARK(BM_GMimeConstructMessage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Called by g_mime_message_foreach for every part. Only leaf GMimePart objects with content are
// handled: their data wrapper writes the decoded content into a memory stream, which is then
// dropped.
void DecodeLeaves(GMimeObject* parent, GMimeObject* part, gpointer)
{
    (void)parent;
    if (!GMIME_IS_PART(part)) return;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (!content) return;
    GMimeStream* memory = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, memory);
    g_object_unref(memory);
}

void BM_GMimeParseAndDecodeLeaves(benchmark::State& state)
{
    g_mime_init();
    const auto& corpus = Corpus();
    for (auto _ : state) {
        for (const auto& message : corpus) {
            GMimeMessage* parsed = GMimeParse(message.bytes);
            if (!parsed) continue;
            // Adds decoding of every leaf to the parse, so the work compares with MimeToMapi,
            // which also decodes.
            g_mime_message_foreach(parsed, DecodeLeaves, nullptr);
            g_object_unref(parsed);
        }
    }
    state.SetBytesProcessed(state.iterations() * CorpusBytes());
}
BENCHMARK(BM_GMimeParseAndDecodeLeaves)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

}  // namespace
