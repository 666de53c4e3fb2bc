#pragma once
// The error object builder: the text of a MAPI result code and the
// MAPIERROR that GetLastError hands out.
#include <string>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx::host {

constexpr const char* kErrorComponent = "Tessaro Pro Connector";

// The user-interface text of a result code: the connector's own string for
// the codes it explains, else the system's text, else "Unexpected error
// occured: 0x%08x"; without a trailing line end.
std::string MapiErrorText(HRESULT hr);

// One allocation: version 0, component, low-level error 0, context 0, the
// text behind the structure; with MAPI_UNICODE both strings are UTF-16.
HRESULT BuildMapiError(HRESULT hr, ULONG flags, LPMAPIERROR* error);
// As above with a text already known (a session's last server text).
HRESULT BuildMapiErrorWithText(const std::string& text, ULONG flags, LPMAPIERROR* error);

}  // namespace tsrx::host
