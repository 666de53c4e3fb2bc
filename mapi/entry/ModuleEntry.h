#pragma once
// The module's attach and detach: a program that hosts the connector calls
// ModuleStart before anything else and ModuleStop when it is done.
#include "core/HResult.h"

namespace tsrx {

HRESULT ModuleStart();
void ModuleStop();

// Holds the module started for the life of a scope.
class CModuleGuard {
public:
    CModuleGuard() : hr_(ModuleStart()) {}
    ~CModuleGuard()
    {
        if (SUCCEEDED(hr_)) ModuleStop();
    }
    CModuleGuard(const CModuleGuard&) = delete;
    CModuleGuard& operator=(const CModuleGuard&) = delete;
    HRESULT Result() const { return hr_; }

private:
    HRESULT hr_;
};

}  // namespace tsrx
