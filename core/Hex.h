#pragma once
// Hexadecimal text of bytes.
#include <string>
#include <string_view>

namespace tsrx {

std::string HexEncode(std::string_view bytes, bool upperCase);
// False when the text has an odd length or a non-hex character.
bool HexDecode(std::string_view text, std::string& bytes);

}  // namespace tsrx
