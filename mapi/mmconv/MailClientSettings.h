#pragma once
// The mail client's own settings that shape the MIME it would write: the
// line length of encoded text and what becomes of RTF bodies.
#include <cstdint>

#include "mapi/mmconv/MapiToMime.h"
#include "platform/Registry.h"

namespace tsrx::mmconv {

// Reads them from the client's keys for its version (major in the high 16
// bits, minor in the low) under `currentUser`; unset values leave `options` as it is.
void ReadMailClientSettings(const platform::CRegistry& currentUser, uint32_t clientVersion,
                            MapiToMimeOptions& options);

}  // namespace tsrx::mmconv
