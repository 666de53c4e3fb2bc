#pragma once
// tsrx convert mime2mapi, mapi2mime, roundtrip and rtf, run by the convert
// command: one file each.
#include "mapi/mmconv/MapiToMime.h"
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

// args: the verb and what follows it; usage errors name convert.
int ConvertMimeToMapi(const Command& convert, const Args& args);
int ConvertMapiToMime(const Command& convert, const Args& args);
int ConvertRoundTrip(const Command& convert, const Args& args);
int ConvertRtf(const Command& convert, const Args& args);

// Rendering as the user's mail client is set up to write.
mmconv::MapiToMimeOptions ClientMapiToMimeOptions();

}  // namespace tsrx::tool
