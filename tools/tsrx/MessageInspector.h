#pragma once
// A MAPI message as text or JSON, the way a MAPI inspector shows it.
#include <string>

#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx::tool {

std::string InspectMessageText(IMessage* message);
std::string InspectMessageJson(IMessage* message);

}  // namespace tsrx::tool
