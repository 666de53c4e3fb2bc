#pragma once
// Runs a shell command line and collects what it writes to standard output,
// for settings that name a command (a credential helper, for example).
#include <string>

#include "core/HResult.h"

namespace tsrx::platform {

// Runs command through /bin/sh with standard input closed; output receives
// at most maxBytes of its standard output. A command that cannot start,
// fails or is killed gives E_FAIL with a text naming its exit status.
HRESULT RunCommandOutput(const std::string& command, std::string& output, size_t maxBytes = 65536);

}  // namespace tsrx::platform
