#pragma once
// Binary sort keys: the values of a row's sort columns encoded so that
// comparing two keys byte by byte (memcmp, shorter first on a common prefix)
// orders the rows as the property comparison of the MAPI utilities does,
// column after column. Each column's encoding ends itself, so the key of a
// category heading is a prefix of the keys of the rows under it.
#include <cstdint>
#include <string>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx {

// Appends one column's value (null: missing, which sorts after every value);
// descending inverts the encoding.
void AppendSortValue(const SPropValue* value, bool descending, std::string& key);

// Appends a number whose big-endian bytes keep the order (the row's object
// id and instance, which make every key unique).
void AppendSortNumber(uint64_t number, unsigned bytes, std::string& key);

}  // namespace tsrx
