// Reading and writing the value text format.
#include <benchmark/benchmark.h>

#include "core/STArray.h"
#include "core/STDictionary.h"
#include "core/STNumber.h"
#include "core/STString.h"
#include "core/STTextReader.h"

namespace {

// The sample is 2000 dictionaries, each with a number, a subject containing quotes that the writer
// must escape, and a date, turned into text once. Both benchmarks are sized by this text.
std::string SampleText()
{
    using namespace tsrx;
    STRef<STArray> items(new STArray());
    for (int i = 0; i < 2000; ++i) {
        STRef<STDictionary> d(new STDictionary());
        d->set("id", STRef<STNumber>(new STNumber(i)).get());
        d->set(
            "subject",
            STRef<STString>(new STConstantString("Meeting \"notes\" " + std::to_string(i))).get());
        d->set("when", STRef<STDate>(new STDate(1700000000u + static_cast<uint32_t>(i))).get());
        items->add(d.get());
    }
    return items->readableText();
}

void BM_ReadValueText(benchmark::State& state)
{
    const std::string text = SampleText();
    for (auto _ : state) {
        // The value is declared inside the loop, so each parse starts from an empty reference.
        tsrx::STRef<tsrx::STObject> value;
        benchmark::DoNotOptimize(tsrx::ReadValue(text, value));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadValueText)->Unit(benchmark::kMillisecond);

void BM_WriteValueText(benchmark::State& state)
{
    const std::string text = SampleText();
    tsrx::STRef<tsrx::STObject> value;
    tsrx::ReadValue(text, value);
    for (auto _ : state) {
        std::string out = value->readableText();
        benchmark::DoNotOptimize(out.data());
    }
    // The byte figure uses the sample text's length, not the length of the text written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteValueText)->Unit(benchmark::kMillisecond);

}  // namespace
