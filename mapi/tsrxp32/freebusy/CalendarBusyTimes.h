#pragma once
// The user's busy times as the calendar folder holds them, read through
// MAPI as the mail client would hand them to the provider for publishing.
#include <vector>

#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/FreeBusyText.h"

namespace tsrx {

// The disjoint, ordered blocks of every appointment in calendar that meet
// [from, to) (RTimes), recurring ones expanded. An item whose times cannot
// be read is logged and left out; S_FALSE when that happened.
HRESULT ReadCalendarBusyTimes(IMsgStore* store, IMAPIFolder* calendar, LONG from, LONG to,
                              std::vector<mmconv::FBBlock_1>& blocks);

}  // namespace tsrx
