#pragma once
// The support object handed to each provider of a host session.
#include <memory>

#include "mapi/host/HostSession.h"

namespace tsrx::host {

HRESULT NewSupport(std::shared_ptr<CHostSession> session, const MAPIUID& section,
                   ULONG resourceType, LPMAPISUP* support);

}  // namespace tsrx::host
