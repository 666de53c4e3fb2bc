#pragma once
// The machine's own zone, from the system's zone database, as a VTimeZone:
// the fall-back for calendar values whose zone is not described.
#include "core/HResult.h"
#include "core/VTimeZone.h"

namespace tsrx {

// The rules in force in `year` for the zone named by TZ (or the system's
// default zone). Zones whose transitions do not fall on an n-th or last
// weekday are described by the day of the month.
HRESULT MachineTimeZone(int year, VTimeZone& zone);

}  // namespace tsrx
