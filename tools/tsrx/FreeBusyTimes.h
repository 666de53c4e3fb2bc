#pragma once
// Free/busy times as the tool shows and takes them: UTC text such as
// 2026-12-14T09:00:00Z.
#include <cstdint>
#include <string>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx::tool {

// 2026-12-14T09:00Z, 2026-12-14T09:00:00Z or 20261214T090000Z as a
// FILETIME; false for another form.
bool ParseUtcTime(const std::string& text, uint64_t& fileTime);

// An RTime as 2026-12-14T09:00:00Z.
std::string RTimeText(LONG rtime);

}  // namespace tsrx::tool
