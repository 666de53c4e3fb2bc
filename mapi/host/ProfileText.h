#pragma once
// Property values as text in profile files: one "TAG=value" line each,
// the tag in eight hex digits, the value in a form readable by people.
#include <string>

#include "mapi/host/PropBag.h"

namespace tsrx::host {

// Writes the value; false for types a profile does not hold.
bool FormatProfileValue(const SPropValue& value, std::string& text);
// Reads a value of the tag's type into the bag; MAPI_E_CORRUPT_DATA on text
// that does not fit the type.
HRESULT ParseProfileValue(ULONG tag, const std::string& text, CPropBag& bag);

}  // namespace tsrx::host
