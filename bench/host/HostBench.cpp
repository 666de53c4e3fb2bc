// Property arrays and restrictions at the sizes the store meets: copying
// and relocating a large property array, evaluating a restriction over many
// rows, directly and through a table view.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Restriction.h"
#include "mapi/host/TableData.h"

using namespace tsrx::host;

namespace {

// n properties: longs, strings, binaries and multi-valued strings in turn.
struct PropArray {
    // Property ids run upward from 0x6000, one per property, with the type cycling through i % 4.
    explicit PropArray(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            ULONG id = 0x6000 + static_cast<ULONG>(i);
            SPropValue v{};
            switch (i % 4) {
            case 0: v.ulPropTag = PROP_TAG(PT_LONG, id), v.Value.l = static_cast<LONG>(i); break;
            case 1:
                v.ulPropTag = PROP_TAG(PT_STRING8, id);
                // A deque never moves its existing elements when appending at the end, so lpszA
                // and the other pointers into strings and lists stay valid as more are added.
                v.Value.lpszA = strings.emplace_back("value number " + std::to_string(i)).data();
                break;
            case 2: {
                v.ulPropTag = PROP_TAG(PT_BINARY, id);
                // The binary is 48 bytes, each the low byte of i.
                std::string& b = strings.emplace_back(48, static_cast<char>(i));
                v.Value.bin =
                    SBinary{static_cast<ULONG>(b.size()), reinterpret_cast<BYTE*>(b.data())};
                break;
            }
            default: {
                v.ulPropTag = PROP_TAG(PT_MV_STRING8, id);
                auto& list = lists.emplace_back();
                for (int k = 0; k < 3; ++k)
                    list.push_back(strings.emplace_back("item " + std::to_string(k)).data());
                v.Value.MVszA = SLPSTRArray{3, list.data()};
            }
            }
            props.push_back(v);
        }
    }
    // props points into strings and lists, which must outlive it.
    std::deque<std::string> strings;
    std::deque<std::vector<LPSTR>> lists;
    std::vector<SPropValue> props;
};

void BM_CopyAndRelocate1000(benchmark::State& state)
{
    PropArray source(1000);
    int n = static_cast<int>(source.props.size());
    ULONG cb = 0;
    // This first count gives cb, the flat size. The buffers are uint64_t rounded up for 8-byte
    // alignment: cb = 100 gives 13 words, 104 bytes.
    ScCountProps(n, source.props.data(), &cb);
    std::vector<uint64_t> block((cb + 7) / 8), moved((cb + 7) / 8);
    for (auto _ : state) {
        // The count is repeated inside the loop so that it is part of the timed work.
        ScCountProps(n, source.props.data(), &cb);
        ScCopyProps(n, source.props.data(), block.data(), nullptr);
        auto* copy = reinterpret_cast<SPropValue*>(block.data());
        ScRelocProps(n, copy, block.data(), nullptr, nullptr);  // to offsets, as stored
        // Copying block models the stored bytes landing at a new address, so relocation back must
        // use moved's own base.
        moved = block;
        auto* back = reinterpret_cast<SPropValue*>(moved.data());
        RelocFromOffsetsChecked(static_cast<ULONG>(n), back, moved.data(), cb);
        benchmark::DoNotOptimize(back[n - 1].Value.l);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * cb);
}
BENCHMARK(BM_CopyAndRelocate1000);

// Rows as a contents table holds them: subject, size, flags, sender.
struct Rows {
    // Row i has subject words[i % 7], size (i * 7919) % 100000 (e.g. i = 13 gives 2,947) and a
    // sender cycling over 500 users. Its flags are read unless i % 3 == 0.
    explicit Rows(size_t n)
    {
        static const char* words[] = {"Budget",  "Meeting", "Lunch",    "Report",
                                      "Invoice", "Holiday", "Re: Plans"};
        for (size_t i = 0; i < n; ++i) {
            // emplace_back(5) value-initialises five zeroed SPropValues, filled in below.
            auto& row = props.emplace_back(5);
            row[0].ulPropTag = PR_ROWID, row[0].Value.l = static_cast<LONG>(i);
            row[1].ulPropTag = PR_SUBJECT;
            row[1].Value.lpszA =
                texts.emplace_back(std::string(words[i % 7]) + " " + std::to_string(i)).data();
            row[2].ulPropTag = PR_MESSAGE_SIZE,
            row[2].Value.l = static_cast<LONG>((i * 7919) % 100000);
            row[3].ulPropTag = PR_MESSAGE_FLAGS,
            row[3].Value.l = static_cast<LONG>(i % 3 ? MSGFLAG_READ : 0);
            row[4].ulPropTag = PR_SENDER_EMAIL_ADDRESS;
            row[4].Value.lpszA =
                texts.emplace_back("user" + std::to_string(i % 500) + "@example.com").data();
        }
    }
    std::deque<std::string> texts;
    std::vector<std::vector<SPropValue>> props;
};

// Unread messages over 50 kB whose subject mentions "report", or any
// message from user42.
struct Query {
    // The restriction tree points into this object's own members, so a copy of Query would still
    // point into the original.
    Query()
    {
        pattern.ulPropTag = PR_SUBJECT, pattern.Value.lpszA = const_cast<char*>("report");
        sizeValue.ulPropTag = PR_MESSAGE_SIZE, sizeValue.Value.l = 50000;
        sender.ulPropTag = PR_SENDER_EMAIL_ADDRESS,
        sender.Value.lpszA = const_cast<char*>("user42@example.com");
        unread[0].rt = RES_CONTENT,
        unread[0].res.resContent = {FL_SUBSTRING | FL_IGNORECASE, PR_SUBJECT, &pattern};
        unread[1].rt = RES_PROPERTY,
        unread[1].res.resProperty = {RELOP_GT, PR_MESSAGE_SIZE, &sizeValue};
        unread[2].rt = RES_BITMASK,
        unread[2].res.resBitMask = {BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_READ};
        either[0].rt = RES_AND, either[0].res.resAnd = {3, unread};
        either[1].rt = RES_PROPERTY,
        either[1].res.resProperty = {RELOP_EQ, PR_SENDER_EMAIL_ADDRESS, &sender};
        root.rt = RES_OR, root.res.resOr = {2, either};
    }
    SPropValue pattern{}, sizeValue{}, sender{};
    SRestriction unread[3]{}, either[2]{}, root{};
};

void BM_Restriction100k(benchmark::State& state)
{
    Rows rows(100000);
    Query query;
    size_t matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (auto& row : rows.props)
            matched += EvaluateRestriction(query.root, row.data(), static_cast<ULONG>(row.size()));
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = static_cast<double>(matched);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.props.size()));
}
BENCHMARK(BM_Restriction100k)->Unit(benchmark::kMillisecond);

void BM_ViewRestrict100k(benchmark::State& state)
{
    Rows rows(100000);
    Query query;
    SizedSPropTagArray<5> columns{
        5, {PR_ROWID, PR_SUBJECT, PR_MESSAGE_SIZE, PR_MESSAGE_FLAGS, PR_SENDER_EMAIL_ADDRESS}};
    ComPtr<ITableData> data;
    // PR_ROWID is the table's index column; each row built by Rows has a distinct PR_ROWID.
    CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                TBLTYPE_DYNAMIC, PR_ROWID, columns.get(), data.Out());
    for (auto& row : rows.props) {
        // The SRow fields are the pad, the number of values and the property pointer.
        SRow r{0, static_cast<ULONG>(row.size()), row.data()};
        data->HrModifyRow(&r);
    }
    ComPtr<IMAPITable> view;
    data->HrGetView(nullptr, nullptr, 0, view.Out());
    ULONG count = 0;
    for (auto _ : state) {
        // Each pass times Restrict and GetRowCount together on the same view and restriction.
        view->Restrict(&query.root, 0);
        view->GetRowCount(0, &count);
        benchmark::DoNotOptimize(count);
    }
    state.counters["rows"] = static_cast<double>(count);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.props.size()));
}
BENCHMARK(BM_ViewRestrict100k)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Filling a table that already has an open view, as a contents table
// grows while the client watches it; the second argument sorts the view
// by size, so that rows land all over it.
void BM_AddRowsWithOpenView(benchmark::State& state)
{
    // The rows are built once. The table and view are created inside the loop, so each pass fills
    // an empty table and also times CreateTable and HrGetView.
    Rows rows(static_cast<size_t>(state.range(0)));
    SizedSPropTagArray<5> columns{
        5, {PR_ROWID, PR_SUBJECT, PR_MESSAGE_SIZE, PR_MESSAGE_FLAGS, PR_SENDER_EMAIL_ADDRESS}};
    // There is one sort key, descending by size, with no categories. Since (i * 7919) % 100000
    // scatters sizes, consecutive rows fall far apart in the view.
    SSortOrderSet bySize{1, 0, 0, {{PR_MESSAGE_SIZE, TABLE_SORT_DESCEND}}};
    for (auto _ : state) {
        ComPtr<ITableData> data;
        CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                    TBLTYPE_DYNAMIC, PR_ROWID, columns.get(), data.Out());
        ComPtr<IMAPITable> view;
        data->HrGetView(state.range(1) ? &bySize : nullptr, nullptr, 0, view.Out());
        for (auto& row : rows.props) {
            SRow r{0, static_cast<ULONG>(row.size()), row.data()};
            data->HrModifyRow(&r);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The product gives six runs: three row counts, each unsorted and sorted.
BENCHMARK(BM_AddRowsWithOpenView)
    ->ArgsProduct({{10000, 100000, 300000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
