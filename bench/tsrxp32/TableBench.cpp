// The table engine at 10,000 and 100,000 rows: a sort on two keys next to
// std::sort of the same key tuples, positioning at a random place and
// reading 50 rows, and a row added while the table is open. Per-operation
// costs at both sizes show how each grows with the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/tables/Table.h"
#include "tests/tsrxp32_tables/MemoryTableSource.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

std::shared_ptr<CMemoryTableSource> Source(uint64_t rows)
{
    static std::map<uint64_t, std::shared_ptr<CMemoryTableSource>> made;
    auto& source = made[rows];
    if (!source) source = GeneratedSource(rows);
    return source;
}

host::ComPtr<CTable> OpenTable(const std::shared_ptr<CMemoryTableSource>& source)
{
    CTable* table = nullptr;
    (void)CTable::Create(source, {PR_INSTANCE_KEY, PR_SUBJECT, PR_SENDER_NAME}, &table);
    return host::ComPtr<CTable>::Attach(table);
}

HRESULT SortBy(IMAPITable* table, ULONG timeOrder)
{
    std::vector<char> buffer(CbNewSSortOrderSet(2));
    auto* order = reinterpret_cast<SSortOrderSet*>(buffer.data());
    *order = SSortOrderSet{2, 0, 0, {{PR_SENDER_NAME, TABLE_SORT_ASCEND}}};
    order->aSort[1] = SSortOrder{PR_MESSAGE_DELIVERY_TIME, timeOrder};
    return table->SortTable(order, 0);
}

void Load(IMAPITable* table)
{
    ULONG count = 0;
    (void)table->GetRowCount(0, &count);
    benchmark::DoNotOptimize(count);
}

// A new sort order and the read that sorts: with fromSource the rows are
// read from the source again (as after a new restriction); without, the
// open table's rows make their keys from the values they keep. The keys
// are encoded and sorted once.
void SortTwoKeys(benchmark::State& state, bool fromSource)
{
    const uint64_t rows = static_cast<uint64_t>(state.range(0));
    auto source = Source(rows);
    auto table = OpenTable(source);
    ULONG order = TABLE_SORT_ASCEND;
    for (auto _ : state) {
        order ^= TABLE_SORT_DESCEND;
        if (fromSource) (void)table->Restrict(nullptr, 0);
        (void)SortBy(table.Get(), order);
        Load(table.Get());
    }
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(rows),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

void BM_TableSortTwoKeys(benchmark::State& state) { SortTwoKeys(state, false); }
BENCHMARK(BM_TableSortTwoKeys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TableLoadSortedTwoKeys(benchmark::State& state) { SortTwoKeys(state, true); }
BENCHMARK(BM_TableLoadSortedTwoKeys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same two keys as tuples of the values, copied and sorted by std::sort.
void BM_StdSortKeyTuples(benchmark::State& state)
{
    const uint64_t rows = static_cast<uint64_t>(state.range(0));
    auto source = Source(rows);
    using Tuple = std::tuple<std::string, uint64_t, uint64_t>;
    std::vector<Tuple> tuples;
    for (uint64_t id = 1; id <= rows; ++id) {
        const SPropValue* sender = source->Find(id, PR_SENDER_NAME);
        const SPropValue* time = source->Find(id, PR_MESSAGE_DELIVERY_TIME);
        if (!sender || !time) continue;
        tuples.emplace_back(
            sender->Value.lpszA,
            uint64_t(time->Value.ft.dwHighDateTime) << 32 | time->Value.ft.dwLowDateTime, id);
    }
    for (auto _ : state) {
        std::vector<Tuple> copy = tuples;
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_StdSortKeyTuples)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// SeekRowApprox to a random place, then QueryRows(50); with keysOnly the
// columns are the instance keys alone: the table's own positioning and row
// building, without reading the source's objects.
void SeekApproxQuery50(benchmark::State& state, bool keysOnly)
{
    const uint64_t rows = static_cast<uint64_t>(state.range(0));
    auto table = OpenTable(Source(rows));
    if (keysOnly) {
        SizedSPropTagArray<1> keys{1, {PR_INSTANCE_KEY}};
        (void)table->SetColumns(keys.get(), 0);
    }
    (void)SortBy(table.Get(), TABLE_SORT_DESCEND);
    Load(table.Get());
    std::mt19937 random(7);
    for (auto _ : state) {
        (void)table->SeekRowApprox(random() % 1000, 1000);
        LPSRowSet set = nullptr;
        (void)table->QueryRows(50, 0, &set);
        benchmark::DoNotOptimize(set);
        FreeProws(set);
    }
}

void BM_TableSeekApproxQuery50(benchmark::State& state) { SeekApproxQuery50(state, false); }
BENCHMARK(BM_TableSeekApproxQuery50)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_TableSeekApproxQuery50Keys(benchmark::State& state) { SeekApproxQuery50(state, true); }
BENCHMARK(BM_TableSeekApproxQuery50Keys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One object appears while the table is open and sorted; it goes again
// outside the timing, so every round adds to a table of the same size.
void BM_TableAddRow(benchmark::State& state)
{
    const uint64_t rows = static_cast<uint64_t>(state.range(0));
    auto source = GeneratedSource(rows);
    auto table = OpenTable(source);
    (void)SortBy(table.Get(), TABLE_SORT_DESCEND);
    Load(table.Get());
    std::mt19937 random(11);
    for (auto _ : state) {
        state.PauseTiming();
        const uint64_t id = rows + 1;
        std::string sender = "Sender " + std::to_string(random() % 10);
        SPropValue values[2]{};
        values[0].ulPropTag = PR_SENDER_NAME;
        values[0].Value.lpszA = sender.data();
        values[1].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
        const uint64_t time = 130000000000000000ull + (random() % rows) * 600000000ull;
        values[1].Value.ft =
            FILETIME{static_cast<uint32_t>(time), static_cast<uint32_t>(time >> 32)};
        source->Put(id, {values[0], values[1]});
        state.ResumeTiming();
        (void)table->ObjectChanged(id);
        state.PauseTiming();
        source->Erase(id);
        (void)table->ObjectDeleted(id);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TableAddRow)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
