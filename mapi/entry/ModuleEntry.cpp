#include "mapi/entry/ModuleEntry.h"

#include "core/STObject.h"
#include "mapi/Log.h"
#include "mapi/mmconv/MMConv.h"

namespace tsrx {

namespace {

// Value-object reports: errors whenever anything is logged, the rest with
// the converters they come from.
void ReportToLog(int severity, const std::string& text)
{
    if (severity >= STError ? LogMask() != 0 : LogEnabled(LOG_CONVERTER)) Log("%s", text.c_str());
}

}  // namespace

HRESULT ModuleStart()
{
    StartLog();
    SetReportSink(ReportToLog);
    HRESULT hr = mmconv::MMConvInitialize();
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

void ModuleStop()
{
    mmconv::MMConvUninitialize();
    SetReportSink(nullptr);
    CloseLog();
}

}  // namespace tsrx
