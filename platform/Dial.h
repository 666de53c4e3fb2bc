#pragma once
// The dial-up step before a connect. There is nothing to dial here: the
// network is taken as connected, whatever the options ask for.
#include <cstdint>
#include <string>

#include "core/HResult.h"

namespace tsrx::platform {

struct DialRequest {
    uint32_t options = 0;      // the profile's connection options
    std::string entry;         // the dial-up entry named in the profile
    bool dialUpState = false;  // the session's dial-up state bit
};

// S_OK: connected (always, on this platform).
HRESULT DialIfNeeded(const DialRequest& request);
// Ends a connection that DialIfNeeded made; nothing to end here.
void HangUp();

}  // namespace tsrx::platform
