#pragma once
// The readable text of the calling thread's last failure. A function that
// returns a failed HRESULT sets it; the caller reads it before its next call.
#include <string>
#include <string_view>

#include "core/HResult.h"

namespace tsrx {

void SetErrorText(std::string text);
const std::string& ErrorText();
void ClearErrorText();

// Sets the error text and returns hr, so a failure path is one statement.
HRESULT Fail(HRESULT hr, std::string text);

}  // namespace tsrx
