/*
 * Both calls do nothing: DialIfNeeded reports success for any request.
 */
#include "platform/Dial.h"

namespace tsrx::platform {

HRESULT DialIfNeeded(const DialRequest&) { return S_OK; }

void HangUp() {}

}  // namespace tsrx::platform
