#pragma once
// The whole of standard input, for commands that filter data.
#include <string>

namespace tsrx::tool {

std::string ReadStandardInput();

}  // namespace tsrx::tool
