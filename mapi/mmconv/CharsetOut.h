#pragma once
// UTF-8 text in the charset a message is written in.
#include <string>
#include <string_view>

#include "core/HResult.h"

namespace tsrx::mmconv {

// As the system converter does it (S_OK, S_FALSE when some character has no
// place in the charset, an error for an unknown one), with the 8-bit sets
// through a byte table instead of a converter call per text.
HRESULT ConvertFromUtf8(std::string_view utf8, std::string_view charset, std::string& bytes);

}  // namespace tsrx::mmconv
