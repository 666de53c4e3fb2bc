#pragma once
// Character-set names as met in mail and calendar data, mapped to one
// canonical spelling each. Canonical names are shared constants, so two
// canonical names can be compared by address.
#include <span>
#include <string_view>

namespace tsrx {

// The canonical name, or null when the name is not known.
const char* CanonicalCharset(std::string_view name);
// The canonical name, or `name` itself when it is not known.
std::string_view CanonicalCharsetOrName(std::string_view name);
// Every canonical name.
std::span<const char* const> CanonicalCharsets();
// The multi-byte sets that convert only as a whole text.
bool IsStatefulCharset(std::string_view name);

extern const char* const kCharsetUsAscii;
extern const char* const kCharsetUtf8;
// Reported for a header with 8-bit bytes and no declared charset.
extern const char* const kCharsetUnknown8bit;

}  // namespace tsrx
