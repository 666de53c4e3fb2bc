#pragma once
// Properties of the protocol rows: the provider's own (0x6600 to 0x67FF and
// a few beyond) and the published MAPI ones the rows use that the common
// tag list does not name yet.
#include <string>

#include "mapi/boundary/MapiTags.h"

namespace tsrx {

#define TSRX_IMAP_TAG(name, value) constexpr ULONG name = value;
#include "mapi/tsrxp32/session/ImapTags.def"
#undef TSRX_IMAP_TAG

// A tag's name without "PR_", for rows shown to people; unknown tags in hex.
std::string ImapTagName(ULONG tag);

}  // namespace tsrx
