#pragma once
// Messages built in memory from the JSON the message inspector prints.
#include <cstddef>
#include <functional>
#include <string>

#include <initializer_list>

#include "core/HResult.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/AppointmentMsg.h"

namespace tsrx::tool {

// One message for a JSON object, one for each object of a JSON array;
// `each` gets every message once it is built. `lost` counts the values the
// JSON does not hold whole.
HRESULT MessagesFromInspectorJson(const std::string& text,
                                  const std::function<HRESULT(IMessage*)>& each, size_t& lost);

// The JSON names a named property by set and LID but not by type, so its
// binary values come back as hexadecimal text: those of `props` are made
// binary again.
void RetypeHexBinaries(IMessage* message, std::initializer_list<mmconv::NamedProp> props);

}  // namespace tsrx::tool
