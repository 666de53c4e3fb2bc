/*
 * Implements MAPI's chained buffers on calloc. Each block carries a BlockHeader before the
 * caller's bytes, every block points at its chain's head, and the head's next list reaches every
 * other block. MAPIFreeBuffer walks that list from the header it is given. In debug builds the
 * heads are recorded in a tracked set, so frees of unknown or already freed pointers are caught
 * and chains left at exit are reported.
 */
#include "mapi/host/MapiAlloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/ErrorText.h"
#include "mapi/Log.h"

namespace {

// Every block starts with this header; the caller's bytes follow it, so the
// alignment of the header is the alignment of the buffer.
struct alignas(16) BlockHeader {
    BlockHeader* next;  // the next block of the same chain (heads only link)
    BlockHeader* head;  // the chain's head; itself for a head
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* HeaderOf(void* p)
{
    // Steps back over the 16-byte header to the block that holds a caller's pointer.
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - sizeof(BlockHeader));
}

#ifndef NDEBUG
constexpr bool kTrackChains = true;
#else
constexpr bool kTrackChains = false;
#endif

struct ChainTracker {
    std::mutex lock;
    std::unordered_set<const void*> live;
    size_t badFrees = 0;
};
// Chains still live when the process ends are leaks: reported on standard
// error and in the log.
void ReportLeaks()
{
    size_t live = tsrx::host::LiveAllocationChains();
    if (!live) return;
    std::fprintf(stderr, "tsrx: %zu MAPI allocation chains were never freed\n", live);
    tsrx::LogAssertion(__FILE__, __LINE__, "MAPI allocation chains were never freed");
}

ChainTracker& Tracker()
{
    // The tracker is allocated and never deleted, so ReportLeaks, which runs at exit, can still
    // lock and read it.
    static ChainTracker* tracker = [] {
        if (kTrackChains) std::atexit(ReportLeaks);
        return new ChainTracker;  // outlives static destructors
    }();
    return *tracker;
}

BlockHeader* NewBlock(ULONG cb)
{
    // calloc zero-fills, so a new block starts with next null and with the caller's bytes at zero.
    void* raw = std::calloc(1, sizeof(BlockHeader) + cb);
    return static_cast<BlockHeader*>(raw);
}

}  // namespace

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer)
{
    if (!lppBuffer) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppBuffer = nullptr;
    BlockHeader* block = NewBlock(cbSize);
    if (!block) return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
    block->head = block;
    *lppBuffer = block + 1;
    if (kTrackChains) {
        std::lock_guard<std::mutex> guard(Tracker().lock);
        Tracker().live.insert(*lppBuffer);
    }
    return S_OK;
}

SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer)
{
    if (!lppBuffer) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppBuffer = nullptr;
    // With no parent, this starts a new chain.
    if (!lpObject) return MAPIAllocateBuffer(cbSize, lppBuffer);
    // lpObject may itself be a linked block; its head field leads to the chain's head either way.
    BlockHeader* head = HeaderOf(lpObject)->head;
    BlockHeader* block = NewBlock(cbSize);
    if (!block) return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
    block->head = head;
    // The new block is linked right after the head: if head H gets A and then B, the list is H, B,
    // A.
    block->next = head->next;
    head->next = block;
    *lppBuffer = block + 1;
    return S_OK;
}

ULONG MAPIFreeBuffer(LPVOID lpBuffer)
{
    if (!lpBuffer) return 0;
    if (kTrackChains) {
        std::lock_guard<std::mutex> guard(Tracker().lock);
        // Only heads are in the set, so freeing an already freed pointer, or one not from
        // MAPIAllocateBuffer, is counted and logged, and nothing is freed.
        if (Tracker().live.erase(lpBuffer) == 0) {
            ++Tracker().badFrees;
            tsrx::LogAssertion(__FILE__, __LINE__, "MAPIFreeBuffer of a freed or foreign buffer");
            return 0;
        }
    }
    BlockHeader* block = HeaderOf(lpBuffer);
    while (block) {
        BlockHeader* next = block->next;
        std::free(block);
        block = next;
    }
    return 0;
}

void FreeProws(LPSRowSet lpRows)
{
    if (!lpRows) return;
    for (ULONG i = 0; i < lpRows->cRows; ++i)
        MAPIFreeBuffer(lpRows->aRow[i].lpProps);
    MAPIFreeBuffer(lpRows);
}

void FreePadrlist(LPADRLIST lpAdrList)
{
    if (!lpAdrList) return;
    for (ULONG i = 0; i < lpAdrList->cEntries; ++i)
        MAPIFreeBuffer(lpAdrList->aEntries[i].rgPropVals);
    MAPIFreeBuffer(lpAdrList);
}

namespace tsrx::host {

size_t LiveAllocationChains()
{
    std::lock_guard<std::mutex> guard(Tracker().lock);
    return Tracker().live.size();
}

size_t BadFrees()
{
    std::lock_guard<std::mutex> guard(Tracker().lock);
    return Tracker().badFrees;
}

}  // namespace tsrx::host
