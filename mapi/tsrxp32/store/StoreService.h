#pragma once
// The store as a message service of a profile made by tsrx: its module
// name for the subsystem's provider lookup, and the service and provider
// sections that a logon reads.
#include "mapi/host/Profile.h"

namespace tsrx {

constexpr const char* kProviderModule = "tsrxpa64.dll";
constexpr MAPIUID kStoreServiceSection = {{0x54, 0x53, 0x52, 0x58, 0x00, 0x01, 0x53, 0x45, 0x52,
                                           0x56, 0x49, 0x43, 0x45, 0x00, 0x00, 0x01}};
constexpr MAPIUID kStoreProviderSection = {{0x54, 0x53, 0x52, 0x58, 0x00, 0x01, 0x53, 0x54, 0x4F,
                                            0x52, 0x45, 0x00, 0x00, 0x00, 0x00, 0x01}};

// Makes the store's entry point known to the host's session.
void RegisterStoreModule();

// Adds the service and store provider sections to a profile whose account
// section holds the connection settings, unless it has them; the account
// section is the store's settings section.
HRESULT ConfigureStoreService(host::CProfile& profile);

}  // namespace tsrx
