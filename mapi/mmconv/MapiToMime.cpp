#include "mapi/mmconv/MapiToMime.h"

#include "mapi/Log.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/MMMessage.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/ReportMsg.h"
#include "mapi/mmconv/SecureMsg.h"
#include "mapi/mmconv/TnefMsg.h"

namespace tsrx::mmconv {

HRESULT MapiToMime(IMessage* message, std::string& mime, const MapiToMimeOptions& options)
{
    if (!message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no message to render");
    std::string out;
    const ReportKind report = ReportKindOf(ReadText(message, kMessageClassA).value_or(""));
    const bool secure = IsSecureClass(ReadText(message, kMessageClassA).value_or(""));
    HRESULT hr = report != ReportKind::None ? CReportMsg(message, options, report).Save(out)
                 : secure                   ? CSecureMsg(message, options).Save(out)
                 : options.tnef             ? CTnefMsg(message, options).Save(out)
                                            : CMMMessage(message, options).Save(out);
    if (TSRX_FAILED(hr)) return hr;
    mime = std::move(out);
    return S_OK;
}

HRESULT MapiToMime(IMessage* message, IStream* stream, const MapiToMimeOptions& options)
{
    if (!stream) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no stream to render into");
    std::string mime;
    HRESULT hr = MapiToMime(message, mime, options);
    if (TSRX_FAILED(hr)) return hr;
    hr = host::WriteAll(stream, mime.data(), mime.size());
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

}  // namespace tsrx::mmconv
