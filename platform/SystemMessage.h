#pragma once
// The system's text for an error number, standing in for the system message
// table: Win32 error numbers (alone or as HRESULTs of the Win32 facility)
// that have a counterpart in the C library get its text.
#include <cstdint>
#include <string>

namespace tsrx::platform {

// False when the system has no text for the code.
bool SystemMessageText(uint32_t code, std::string& text);

}  // namespace tsrx::platform
