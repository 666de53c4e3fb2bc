#pragma once
// The connector's version texts and the mail client's version.
#include <cstdint>
#include <string>

namespace tsrx {

// "0.1.0", or "0.1.0.0" when fourParts.
std::string ModuleVersionText(bool fourParts);
// The user-interface module's version, "/", this module's version, " SYNC ".
const std::string& ConnectorVersionString();
// Major version in the high 16 bits, minor in the low; from the setting
// "ClientVersion" (REG_SZ "16.0" by default) under the connector's key.
uint32_t GetClientVersion();
// Forgets the cached client version; for tests.
void ResetClientVersion();

}  // namespace tsrx
