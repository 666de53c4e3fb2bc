#pragma once
// tsrx convert vfb2json and json2vfb: a free/busy file and its data (range,
// organizer, blocks) as JSON, run by the convert command.
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

// args: the verb and what follows it; usage errors name convert.
int ConvertFreeBusy(const Command& convert, const Args& args);

}  // namespace tsrx::tool
