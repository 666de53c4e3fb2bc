#pragma once
// The mail client's own settings that shape the MIME it would write: the
// line length of encoded text and what becomes of RTF bodies.
#include <cstdint>

#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/MapiToMime.h"
#include "platform/Registry.h"

namespace tsrx::mmconv {

// Reads them from the client's keys for its version (major in the high 16
// bits, minor in the low) under `currentUser`; unset values leave `options` as it is.
void ReadMailClientSettings(const platform::CRegistry& currentUser, uint32_t clientVersion,
                            MapiToMimeOptions& options);

// What the account's profile section says for a rendering: 0x66B5000B
// (no Sender field), 0x66A9000B (RTF bodies written as HTML) and the
// server's name 0x6608001E (delivery reports); the zone bias is the
// machine's at `when` (UTC FILETIME). Absent values leave `options` as it is.
void ReadProfileSettings(IMAPIProp* section, uint64_t when, MapiToMimeOptions& options);

// Minutes to add to the machine's local time at `when` (UTC FILETIME) to
// get UTC: -60 for Central European winter time.
int LocalZoneBias(uint64_t when);

}  // namespace tsrx::mmconv
