#pragma once
// MAPI's buffer routines: a buffer from MAPIAllocateBuffer heads a chain,
// MAPIAllocateMore links further blocks to it, and one MAPIFreeBuffer on the
// head releases the whole chain. Debug builds track live chains, so a leak
// or a double free is reported.
#include <memory>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTypes.h"

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
ULONG MAPIFreeBuffer(LPVOID lpBuffer);
// Frees every row's property array, then the row set itself.
void FreeProws(LPSRowSet lpRows);
void FreePadrlist(LPADRLIST lpAdrList);

namespace tsrx::host {

// Chains currently allocated and not freed (debug builds; 0 otherwise).
size_t LiveAllocationChains();
// Double frees and frees of unknown pointers seen so far (debug builds).
size_t BadFrees();

// The memory routines as a triple, as the support object hands them out.
struct MemoryRoutines {
    LPALLOCATEBUFFER allocate = MAPIAllocateBuffer;
    LPALLOCATEMORE allocateMore = MAPIAllocateMore;
    LPFREEBUFFER free = MAPIFreeBuffer;
};

struct MapiFreeDeleter {
    void operator()(void* p) const { MAPIFreeBuffer(p); }
};
// Owns the head of a chain.
template <typename T> using MapiPtr = std::unique_ptr<T, MapiFreeDeleter>;

// Allocates a zero-filled buffer of cb bytes (a new chain when parent is
// null, else linked to parent's chain).
template <typename T> HRESULT MapiAlloc(size_t cb, void* parent, T** out)
{
    if (cb > 0xFFFFFFFFu) return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
    void* p = nullptr;
    SCODE sc = parent ? MAPIAllocateMore(static_cast<ULONG>(cb), parent, &p)
                      : MAPIAllocateBuffer(static_cast<ULONG>(cb), &p);
    *out = static_cast<T*>(p);
    return sc;
}

}  // namespace tsrx::host
