#pragma once
// Messages built in memory from the JSON the message inspector prints.
#include <cstddef>
#include <functional>
#include <string>

#include "core/HResult.h"
#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx::tool {

// One message for a JSON object, one for each object of a JSON array;
// `each` gets every message once it is built. `lost` counts the values the
// JSON does not hold whole.
HRESULT MessagesFromInspectorJson(const std::string& text,
                                  const std::function<HRESULT(IMessage*)>& each, size_t& lost);

}  // namespace tsrx::tool
