#include "mapi/entry/ModuleEntry.h"

#include "mapi/Log.h"
#include "mapi/mmconv/MMConv.h"

namespace tsrx {

HRESULT ModuleStart()
{
    StartLog();
    HRESULT hr = mmconv::MMConvInitialize();
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

void ModuleStop()
{
    mmconv::MMConvUninitialize();
    CloseLog();
}

}  // namespace tsrx
