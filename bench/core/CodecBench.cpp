// Base64 and quoted-printable decoding of 64 MB and RFC 2047 decoding of
// 100,000 header values, side by side with GMime on the same inputs.
#include <benchmark/benchmark.h>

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
    while (text.size() < bytes) {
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
    text.resize(bytes);
    return text;
}

// Base64 as MIME writes it: 76 characters a line.
const std::string& Base64Body()
{
    static const std::string body = [] {
        std::mt19937 rng(1);
        std::string bytes(kBodyBytes / 4 * 3, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng());
        const std::string flat = tsrx::Base64Encode(bytes);
        std::string lines;
        lines.reserve(flat.size() + flat.size() / 38);
        for (size_t i = 0; i < flat.size(); i += 76) {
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
            const std::string word = MailText(10 + rng() % 30, static_cast<uint32_t>(i));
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

void BM_Base64Decode_Tsrx(benchmark::State& state)
{
    const std::string& in = Base64Body();
    std::vector<uint8_t> out(tsrx::Base64DecodedCapacity(in.size()));
    for (auto _ : state) {
        const size_t n = tsrx::Base64Decode(in.data(), in.size(), out.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Base64Decode_Tsrx)->Unit(benchmark::kMillisecond);

void BM_QPDecode_Tsrx(benchmark::State& state)
{
    const std::string& in = QPBody();
    std::string out;
    out.reserve(in.size());
    for (auto _ : state) {
        out.clear();
        tsrx::QPDecode(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_QPDecode_Tsrx)->Unit(benchmark::kMillisecond);

void BM_HeaderDecode_Tsrx(benchmark::State& state)
{
    const auto& headers = Headers();
    for (auto _ : state) {
        for (const std::string& h : headers) {
            std::string utf8 = tsrx::DecodeHeaderToUtf8(h);
            benchmark::DoNotOptimize(utf8.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * headers.size()));
}
BENCHMARK(BM_HeaderDecode_Tsrx)->Unit(benchmark::kMillisecond);

#ifdef TSRX_BENCH_GMIME

void InitGMime()
{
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
        int s = 0;
        guint32 save = 0;
        const size_t n = g_mime_encoding_base64_decode_step(
            reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data(), &s, &save);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Base64Decode_GMime)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_QPDecode_GMime)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_HeaderDecode_GMime)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
