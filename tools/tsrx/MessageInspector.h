#pragma once
// A MAPI message as text or JSON, the way a MAPI inspector shows it.
#include <string>

#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx::tool {

std::string InspectMessageText(IMessage* message);
// `whole`: every value in full, so the JSON can build the message again.
std::string InspectMessageJson(IMessage* message, bool whole = false);

}  // namespace tsrx::tool
