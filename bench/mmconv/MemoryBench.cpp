// Peak memory of converting a 50 MB message whose attachment decodes to
// 45 MB, read from a file: the conversion must not hold the message, only
// the attachment that the in-memory message keeps. Runs in its own program
// so the peak is the conversion's alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/MIMEUnit.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mmconv/MimeCorpus.h"

namespace {

constexpr size_t kAttachment = 45u << 20;

double PeakMegabytes()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Written a chunk at a time, so the message never exists whole in memory.
std::string WriteMessage()
{
    const std::string path = "/tmp/tsrx-bench-50mb-" + std::to_string(::getpid()) + ".eml";
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fputs(
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: big\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
        "see attached\r\n--b\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n",
        file);
    std::mt19937 random(1);
    std::string chunk(57 * 1024, '\0');
    for (size_t done = 0; done < kAttachment; done += chunk.size()) {
        for (char& c : chunk)
            c = static_cast<char>(random() & 0xFF);
        const std::string lines = tsrx::test::Base64Lines(
            chunk.substr(0, std::min(chunk.size(), kAttachment - done)), "\r\n");
        std::fwrite(lines.data(), 1, lines.size(), file);
    }
    std::fputs("--b--\r\n", file);
    std::fclose(file);
    return path;
}

// Parsing and decoding every part to nowhere: the converter's own memory,
// without a message to hold the result. Runs first, as the peak only grows.
void BM_PeakMemory50MBParseAndDecode(benchmark::State& state)
{
    const std::string path = WriteMessage();
    const double before = PeakMegabytes();
    for (auto _ : state) {
        IStream* raw = nullptr;
        OpenStreamOnFile(nullptr, nullptr, STGM_READ, path.c_str(), nullptr, &raw);
        auto input = tsrx::host::ComPtr<IStream>::Attach(raw);
        tsrx::mmconv::CMIMEUnit unit(input.Get(), nullptr);
        if (FAILED(unit.ParseStructure())) state.SkipWithError("parse failed");
        uint64_t decoded = 0;
        for (const auto* part = unit.Top()->firstChild.get(); part; part = part->next.get())
            tsrx::mmconv::DecodeMimeRange(unit.Reader(), tsrx::mmconv::GetDecodeInfo(*part),
                                          [&](std::string_view piece) {
                                              decoded += piece.size();
                                              return S_OK;
                                          });
        if (decoded < kAttachment) state.SkipWithError("attachment not decoded");
    }
    std::remove(path.c_str());
    state.counters["peak_MB_above_start"] = PeakMegabytes() - before;
}
BENCHMARK(BM_PeakMemory50MBParseAndDecode)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PeakMemory50MB(benchmark::State& state)
{
    const std::string path = WriteMessage();
    const double before = PeakMegabytes();
    for (auto _ : state) {
        IStream* raw = nullptr;
        OpenStreamOnFile(nullptr, nullptr, STGM_READ, path.c_str(), nullptr, &raw);
        auto input = tsrx::host::ComPtr<IStream>::Attach(raw);
        tsrx::host::ComPtr<IMessage> message;
        tsrx::host::CreateMemoryMessage(nullptr, message.Out());
        if (FAILED(tsrx::mmconv::MimeToMapi(message.Get(), input.Get())))
            state.SkipWithError("conversion failed");
    }
    const double peak = PeakMegabytes();
    std::remove(path.c_str());
    state.counters["peak_MB_above_start"] = peak - before;
    state.counters["attachment_MB"] = static_cast<double>(kAttachment) / (1 << 20);
    state.counters["peak_MB_above_attachment"] =
        peak - before - static_cast<double>(kAttachment) / (1 << 20);
}
BENCHMARK(BM_PeakMemory50MB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
