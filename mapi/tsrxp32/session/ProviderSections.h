#pragma once
// The profile section that holds the account settings of the connector's
// providers in a profile made by tsrx.
#include "mapi/boundary/MapiTypes.h"

namespace tsrx {

constexpr MAPIUID kAccountSection = {{0x54, 0x53, 0x52, 0x58, 0x00, 0x01, 0x41, 0x43, 0x43, 0x4F,
                                      0x55, 0x4E, 0x54, 0x00, 0x00, 0x01}};

}  // namespace tsrx
