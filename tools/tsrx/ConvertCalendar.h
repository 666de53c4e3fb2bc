#pragma once
// tsrx convert ical2mapi, mapi2ical, vcf2mapi and mapi2vcf, run by the convert
// command.
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

// args: the verb and what follows it; usage errors name convert.
int ConvertCalendar(const Command& convert, const Args& args);

}  // namespace tsrx::tool
