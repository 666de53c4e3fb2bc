#pragma once
// The names of the files in a folder.
#include <string>
#include <vector>

#include "core/HResult.h"

namespace tsrx::platform {

// Names (not paths) of the regular files in folder, sorted; a missing
// folder lists nothing.
HRESULT ListFiles(const std::string& folder, std::vector<std::string>& names);

}  // namespace tsrx::platform
