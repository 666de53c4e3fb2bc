#pragma once
// Tags of the MAPI properties the connector names, with their published
// values. Strings are the narrow (PT_STRING8) form; CHANGE_PROP_TYPE gives
// the wide one.
#include "mapi/boundary/MapiTypes.h"

#define TSRX_TAG(name, value) constexpr ULONG name = value;
#include "mapi/boundary/MapiTags.def"
#undef TSRX_TAG
