/*
 * Supplies the process-wide IMalloc that MAPIGetDefaultMalloc returns, backed directly by the C
 * library's malloc, realloc and free.
 */
#include "mapi/host/Malloc.h"

#include <cstdlib>
#include <malloc.h>

#include "mapi/Log.h"
#include "mapi/host/ComBase.h"

namespace tsrx::host {

namespace {

// Blocks of the C library's heap; the process owns one for good.
class CMalloc final : public IMalloc {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        *ppv = riid == IID_IUnknown || riid == IID_IMalloc ? this : nullptr;
        return *ppv ? S_OK : MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    // There is no reference count: the single instance is never deleted, so AddRef and Release
    // only return 1.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // A zero-byte request still gets a one-byte block, so a success returns a non-null pointer.
    void* STDMETHODCALLTYPE Alloc(SIZE_T cb) override { return std::malloc(cb ? cb : 1); }
    void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) override
    {
        if (cb == 0) {
            std::free(pv);
            return nullptr;
        }
        return std::realloc(pv, cb);
    }
    void STDMETHODCALLTYPE Free(void* pv) override { std::free(pv); }
    SIZE_T STDMETHODCALLTYPE GetSize(void* pv) override
    {
        // malloc_usable_size can report more than was requested; a null pointer yields SIZE_T(-1).
        return pv ? ::malloc_usable_size(pv) : SIZE_T(-1);
    }
    int STDMETHODCALLTYPE DidAlloc(void* pv) override { return pv ? -1 : 0; }  // -1: cannot tell
    void STDMETHODCALLTYPE HeapMinimize() override {}
    ~CMalloc() = default;
};

}  // namespace

}  // namespace tsrx::host

LPMALLOC MAPIGetDefaultMalloc()
{
    // Created on the first call and never freed.
    static tsrx::host::CMalloc* allocator = new tsrx::host::CMalloc;
    return allocator;
}
