#pragma once
// tsrx convert recur, run by the convert command.
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

// args: "recur" and what follows it; usage errors name convert.
int ConvertRecur(const Command& convert, const Args& args);

}  // namespace tsrx::tool
