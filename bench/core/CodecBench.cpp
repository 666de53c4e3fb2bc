// Base64 and quoted-printable decoding of 64 MB and RFC 2047 decoding of
// 100,000 header values, side by side with GMime on the same inputs.
//
// One pass proves nothing on a shared machine, so by default each side
// runs nine rounds, the rounds of all benchmarks interleaved in random
// order, and the report gives the fastest and the median round of each
// and, at the end, how many times faster than GMime each decoder is (CPU
// time, by the fastest and by the median round).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "core/HeaderWords.h"
#include "core/QuotedPrintable.h"

#ifdef TSRX_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

constexpr size_t kBodyBytes = 64u << 20;
constexpr size_t kHeaderCount = 100000;

// Mail-like text: words, punctuation, some accented Latin-1 bytes.
std::string MailText(size_t bytes, uint32_t seed)
{
    std::mt19937 rng(seed);
    static const char* const kWords[] = {"the", "meeting",  "is",      "moved",
                                         "to",  "Thursday", "caf\xE9", "na\xEFve",
                                         "=",   "report",   "\t",      "r\xE9sum\xE9"};
    std::string text;
    text.reserve(bytes + 64);
    size_t line = 0;
    // Each word adds its length plus one separator to line. The line breaks with CRLF once line
    // passes a limit drawn afresh between 60 and 99, so line lengths vary as in real mail.
    while (text.size() < bytes) {
        // The modulus 12 is the number of entries in kWords; adding or removing a word means
        // changing it.
        const std::string word = kWords[rng() % 12];
        text += word;
        line += word.size() + 1;
        if (line > 60 + rng() % 40) {
            text += "\r\n";
            line = 0;
        } else {
            text += ' ';
        }
    }
    // The loop can overshoot by a word and a separator, which the extra 64 reserved bytes cover.
    // The resize then cuts to exactly bytes, possibly in the middle of a word or of a CRLF.
    text.resize(bytes);
    return text;
}

// Base64 as MIME writes it: 76 characters a line.
const std::string& Base64Body()
{
    static const std::string body = [] {
        std::mt19937 rng(1);
        // 64 MB / 4 * 3 = 50,331,648 raw bytes, a multiple of three. Its Base64 is therefore
        // 67,108,864 characters, exactly kBodyBytes, before the line breaks are added.
        std::string bytes(kBodyBytes / 4 * 3, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng());
        const std::string flat = tsrx::Base64Encode(bytes);
        std::string lines;
        // flat.size() / 38 is two bytes per 76 characters, the CRLF each line adds. The decoder
        // input is thus slightly longer than kBodyBytes.
        lines.reserve(flat.size() + flat.size() / 38);
        for (size_t i = 0; i < flat.size(); i += 76) {
            // append clamps its count at the end of flat, so the last line may be shorter than 76.
            lines.append(flat, i, 76);
            lines += "\r\n";
        }
        return lines;
    }();
    return body;
}

const std::string& QPBody()
{
    static const std::string body = [] {
        std::string encoded = tsrx::QPEncode(MailText(kBodyBytes, 2));
        // Quoted-printable encoding lengthens the text, and this truncation brings it back to 64
        // MB. The input can therefore end partway through an escape or a soft line break.
        encoded.resize(kBodyBytes);
        return encoded;
    }();
    return body;
}

const std::vector<std::string>& Headers()
{
    static const std::vector<std::string> headers = [] {
        std::mt19937 rng(3);
        std::vector<std::string> list;
        list.reserve(kHeaderCount);
        for (size_t i = 0; i < kHeaderCount; ++i) {
            // The word is 10 to 39 bytes of MailText, so it can hold tabs, CRLF and Latin-1 bytes.
            // Only cases 0 and 2 put it, Base64-encoded, into the header.
            const std::string word = MailText(10 + rng() % 30, static_cast<uint32_t>(i));
            // The four shapes are: one Base64 word after a plain prefix, two adjacent Q words with
            // a plain tail, two Base64 words across a folded line, and no encoded word at all.
            // Each shape occurs 25,000 times.
            switch (i % 4) {
            case 0:
                list.push_back("Re: =?utf-8?B?" + tsrx::Base64Encode("Caf\xC3\xA9 " + word) + "?=");
                break;
            case 1:
                list.push_back("=?ISO-8859-1?Q?Caf=E9_au_lait?= =?ISO-8859-1?Q?_" +
                               std::to_string(i) + "?= plain tail");
                break;
            case 2:
                list.push_back("=?utf-8?B?" +
                               tsrx::Base64Encode("\xE6\x97\xA5\xE6\x9C\xAC " + word) +
                               "?=\r\n =?utf-8?B?" + tsrx::Base64Encode(word) + "?=");
                break;
            default: list.push_back("Plain subject line number " + std::to_string(i)); break;
            }
        }
        return list;
    }();
    return headers;
}

double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Every codec benchmark: its rounds, and the fastest round besides the
// median.
void Rounds(benchmark::internal::Benchmark* b)
{
    // The statistic is taken over the repetitions that main sets, nine by default. It is added
    // beside the library's own mean, median and deviation, and CRatioReporter reads it back.
    b->Unit(benchmark::kMillisecond)->ComputeStatistics("fastest", Fastest);
}

void BM_Base64Decode_Tsrx(benchmark::State& state)
{
    const std::string& in = Base64Body();
    // The output is sized once outside the timed loop, so allocation is not part of the measured
    // decoding.
    std::vector<uint8_t> out(tsrx::Base64DecodedCapacity(in.size()));
    for (auto _ : state) {
        const size_t n = tsrx::Base64Decode(in.data(), in.size(), out.data());
        benchmark::DoNotOptimize(n);
    }
    // The bytes counted are the encoded input, as in the GMime twin, so the MB/s figures of the
    // two sides compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Base64Decode_Tsrx)->Apply(Rounds);

void BM_QPDecode_Tsrx(benchmark::State& state)
{
    const std::string& in = QPBody();
    std::string out;
    // The buffer is reserved once and cleared before each pass, so every pass decodes into the
    // same string.
    out.reserve(in.size());
    for (auto _ : state) {
        out.clear();
        tsrx::QPDecode(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_QPDecode_Tsrx)->Apply(Rounds);

void BM_HeaderDecode_Tsrx(benchmark::State& state)
{
    const auto& headers = Headers();
    for (auto _ : state) {
        for (const std::string& h : headers) {
            // A new string per header keeps allocation in the cost, as GMime's allocated result,
            // freed with g_free, does on its side.
            std::string utf8 = tsrx::DecodeHeaderToUtf8(h);
            benchmark::DoNotOptimize(utf8.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * headers.size()));
}
BENCHMARK(BM_HeaderDecode_Tsrx)->Apply(Rounds);

#ifdef TSRX_BENCH_GMIME

void InitGMime()
{
    // The function-local static runs g_mime_init once, however many GMime benchmarks call
    // InitGMime.
    static const bool done = [] {
        g_mime_init();
        return true;
    }();
    (void)done;
}

void BM_Base64Decode_GMime(benchmark::State& state)
{
    InitGMime();
    const std::string& in = Base64Body();
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        // The decoder state is reset each pass so that no pass continues from the previous pass's
        // leftover state.
        int s = 0;
        guint32 save = 0;
        const size_t n = g_mime_encoding_base64_decode_step(
            reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data(), &s, &save);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Base64Decode_GMime)->Apply(Rounds);

void BM_QPDecode_GMime(benchmark::State& state)
{
    InitGMime();
    const std::string& in = QPBody();
    std::vector<unsigned char> out(in.size() + 4);
    for (auto _ : state) {
        int s = 0;
        guint32 save = 0;
        const size_t n = g_mime_encoding_quoted_decode_step(
            reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data(), &s, &save);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_QPDecode_GMime)->Apply(Rounds);

void BM_HeaderDecode_GMime(benchmark::State& state)
{
    InitGMime();
    const auto& headers = Headers();
    for (auto _ : state) {
        for (const std::string& h : headers) {
            char* utf8 = g_mime_utils_header_decode_text(nullptr, h.c_str());
            benchmark::DoNotOptimize(utf8);
            g_free(utf8);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * headers.size()));
}
BENCHMARK(BM_HeaderDecode_GMime)->Apply(Rounds);

#endif

// The console report, and then the ratios of the two sides.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    // The console output comes first. The fastest and median aggregates are then kept per
    // benchmark, to be paired with their other side at the end.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate) continue;
            if (run.aggregate_name != "fastest" && run.aggregate_name != "median") continue;
            std::string name = run.run_name.function_name;
            // The suffixes "_Tsrx" (5 characters) and "_GMime" (6) mark the two sides. Removing
            // either gives the shared key, e.g. "BM_QPDecode_GMime" becomes "BM_QPDecode
            // (median)".
            const bool ours = name.size() > 5 && name.compare(name.size() - 5, 5, "_Tsrx") == 0;
            const bool peer = name.size() > 6 && name.compare(name.size() - 6, 6, "_GMime") == 0;
            if (!ours && !peer) continue;
            name.resize(name.size() - (ours ? 5 : 6));
            Sides& sides = times_[name + " (" + run.aggregate_name + ")"];
            (ours ? sides.ours : sides.peer) = run.GetAdjustedCPUTime();
        }
    }
    void PrintRatios() const
    {
        // Only names with both sides print, so a build without TSRX_BENCH_GMIME prints nothing. An
        // example: GMime 30 ms against ours 10 ms prints 3.00x. The map orders lines by name.
        for (const auto& [name, sides] : times_)
            if (sides.ours > 0 && sides.peer > 0)
                std::printf("%-32s %.2fx GMime\n", name.c_str(), sides.peer / sides.ours);
    }

private:
    struct Sides {
        double ours = 0, peer = 0;
    };
    std::map<std::string, Sides> times_;
};

bool Given(int argc, char** argv, const char* option)
{
    // This is a prefix match, so "--benchmark_repetitions=3" counts as given.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], option, std::strlen(option)) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    // argv is copied so defaults can be appended. The flags are non-const arrays because
    // Initialize takes char**.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=9";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    // Each default is added only when the caller did not set that flag, so command-line choices
    // win.
    if (!Given(argc, argv, "--benchmark_repetitions")) args.push_back(repetitions);
    if (!Given(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(interleaving);
    if (!Given(argc, argv, "--benchmark_report_aggregates_only")) args.push_back(aggregates);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Initialize removes the flags it recognises and lowers count; anything left is reported and
    // ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Ratios print only after all benchmarks have run, because the reporter collects both sides
    // across benchmarks.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
