#pragma once
// Reference counting for our MAPI objects, and a holder of references.
#include <atomic>
#include <utility>

#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx::host {

// Objects of ours alive in the process: the module may be unloaded only
// when none is.
inline std::atomic<long> g_liveObjects{0};

// Implements IUnknown for Derived, which answers the interfaces that its
// static IsInterface(iid) accepts besides IUnknown. Derived is final, and
// the object deletes itself on its last Release.
template <typename Derived, typename Interface> class CUnknown : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        *ppv = nullptr;
        if (!(riid == IID_IUnknown) && !Derived::IsInterface(riid))
            return TSRX_FAIL(MAPI_E_INTERFACE_NOT_SUPPORTED, "interface not supported");
        AddRef();
        *ppv = static_cast<Interface*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG left = --refs_;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    CUnknown() { ++g_liveObjects; }
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;
    ~CUnknown() { --g_liveObjects; }

private:
    std::atomic<ULONG> refs_{1};
};

// Holds one reference; Attach takes over a reference already counted.
template <typename T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(T* p, bool addRef) : p_(p)
    {
        if (p_ && addRef) p_->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.p_, true) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { Reset(); }
    void Reset()
    {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    static ComPtr Attach(T* p) { return ComPtr(p, false); }
    T* Detach() { return std::exchange(p_, nullptr); }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T** Out()
    {
        Reset();
        return &p_;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace tsrx::host
