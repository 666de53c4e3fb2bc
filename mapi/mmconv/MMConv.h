#pragma once
// The conversion library's start and stop pair; starts nest.
#include "core/HResult.h"

namespace tsrx::mmconv {

HRESULT MMConvInitialize();
void MMConvUninitialize();
bool MMConvIsInitialized();

}  // namespace tsrx::mmconv
