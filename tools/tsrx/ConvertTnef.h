#pragma once
// tsrx convert tnef, run by the convert command.
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

// args: "tnef" and what follows it; usage errors name convert.
int ConvertTnef(const Command& convert, const Args& args);

}  // namespace tsrx::tool
