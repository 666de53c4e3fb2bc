/*
 * Counts nested starts and stops of the conversion library under one mutex, logging only the first
 * start and the last stop; a stop at zero is ignored.
 */
#include "mapi/mmconv/MMConv.h"

#include <mutex>

#include "mapi/Log.h"

namespace tsrx::mmconv {

namespace {
std::mutex g_lock;
int g_starts = 0;
}  // namespace

HRESULT MMConvInitialize()
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_starts++ == 0) TSRX_LOG(LOG_CONVERTER, "conversion library started");
    return S_OK;
}

void MMConvUninitialize()
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_starts > 0 && --g_starts == 0) TSRX_LOG(LOG_CONVERTER, "conversion library stopped");
}

bool MMConvIsInitialized()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_starts > 0;
}

}  // namespace tsrx::mmconv
