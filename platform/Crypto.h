#pragma once
// Key derivation and digests from the system's crypto library.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/HResult.h"

namespace tsrx::platform {

// PBKDF2 with HMAC-SHA256; output is the raw derived key of length bytes.
HRESULT Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                     size_t length, std::string& key);
std::string Sha256(std::string_view data);
// Compares without leaking where the first difference is.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tsrx::platform
