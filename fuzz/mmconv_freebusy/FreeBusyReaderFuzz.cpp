// Any text reads as free/busy blocks or is refused without harm; the blocks
// are sorted and well formed, a cursor over them sees each once, and the
// busy ones that do not overlap write out and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/host/ComBase.h"
#include "mapi/mmconv/FreeBusyData.h"
#include "mapi/mmconv/FreeBusyText.h"

namespace {

using namespace tsrx::mmconv;

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FreeBusyText read;
    // Any result other than S_OK ends the run; what reads must have ordered range ends, blocks of
    // positive length that start at or after zero, a known status, and starts in order.
    if (GetFreeBusyData(text, read) != S_OK) return 0;
    Check(!read.hasRange || read.rangeEnd >= read.rangeStart);
    for (size_t i = 0; i < read.blocks.size(); ++i) {
        Check(read.blocks[i].m_tmEnd > read.blocks[i].m_tmStart);
        Check(read.blocks[i].m_tmStart >= 0);
        Check(FBTypeName(read.blocks[i].m_fbstatus) != nullptr);
        if (i) Check(read.blocks[i - 1].m_tmStart <= read.blocks[i].m_tmStart);
    }

    tsrx::host::ComPtr<IFreeBusyData> object;
    Check(CreateFreeBusyData(read.blocks, 0, 0, nullptr, object.Out()) == S_OK);
    tsrx::host::ComPtr<IEnumFBBlock> cursor;
    // The window runs from zero to the file time of INT32_MAX, split into its low and high 32
    // bits.
    const uint64_t last = RTimeToFileTime(INT32_MAX);
    Check(object->EnumBlocks(cursor.Out(), FILETIME{0, 0},
                             FILETIME{static_cast<DWORD>(last), static_cast<DWORD>(last >> 32)}) ==
          S_OK);
    // One slot more than there are blocks, so a cursor that yields an extra block shows up as a
    // mismatch after the resize to the count returned.
    std::vector<FBBlock_1> seen(read.blocks.size() + 1);
    LONG got = 0;
    cursor->Next(static_cast<LONG>(seen.size()), seen.data(), &got);
    seen.resize(static_cast<size_t>(got));
    Check(seen == read.blocks);

    // Expected after the round trip: blocks that are not free, each taken only if it starts at or
    // after the end of the last one taken, so an overlapping block is dropped.
    std::vector<FBBlock_1> kept;
    for (const FBBlock_1& block : read.blocks)
        if (block.m_fbstatus != fbFree && (kept.empty() || block.m_tmStart >= kept.back().m_tmEnd))
            kept.push_back(block);
    std::string out;
    // All blocks, free ones included, are written with the range that was read; reading the result
    // back must give exactly the kept list.
    Check(SaveFreeBusyData("", RTimeToFileTime(read.rangeStart), RTimeToFileTime(read.rangeEnd),
                           read.blocks.data(), static_cast<ULONG>(read.blocks.size()), 0,
                           out) == S_OK);
    FreeBusyText again;
    Check(GetFreeBusyData(out, again) == S_OK);
    Check(again.blocks == kept);
    return 0;
}
