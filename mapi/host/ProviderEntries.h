#pragma once
// The providers' entry points by module name: what the subsystem would
// find by loading the module named in a provider section. A module
// registers its entries before a session logs on.
#include <string>

#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx::host {

using MSProviderInitFn = HRESULT(void* hInstance, LPMALLOC lpMalloc,
                                 LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                                 LPFREEBUFFER lpFreeBuffer, ULONG ulFlags, ULONG ulMAPIVer,
                                 ULONG* lpulProviderVer, IMSProvider** lppMSProvider);

// The version of the provider interface this subsystem speaks.
constexpr ULONG kSubsystemSpiVersion = 0x00010010;

void RegisterStoreProvider(const std::string& moduleName, MSProviderInitFn* init);
// Null when no module of that name (compared without case) registered one.
MSProviderInitFn* FindStoreProvider(const std::string& moduleName);

}  // namespace tsrx::host
