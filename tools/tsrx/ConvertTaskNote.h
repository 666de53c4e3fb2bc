#pragma once
// tsrx convert todo2mapi and mapi2todo (tasks), note2mapi and mapi2note
// (notes), run by the convert command.
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

// args: the verb and what follows it; usage errors name convert.
int ConvertTask(const Command& convert, const Args& args);
int ConvertNote(const Command& convert, const Args& args);

}  // namespace tsrx::tool
