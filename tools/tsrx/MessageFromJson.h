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

// The messages of the JSON file at path (an object, or an array of them, as
// 'convert MADEBY --json' prints), each given to `write` to append its text;
// the text goes to stdout and values the JSON does not hold whole are
// counted on stderr. Returns the command's exit code.
int PrintFromInspectorJson(const std::string& path, const char* madeBy,
                           const std::function<HRESULT(IMessage*, std::string&)>& write);

// The JSON names a named property by set and LID but not by type, so its
// binary values come back as hexadecimal text: those of `props` are made
// binary again.
void RetypeHexBinaries(IMessage* message, std::initializer_list<mmconv::NamedProp> props);

}  // namespace tsrx::tool
