#pragma once
// The diagnostics log's dump operations (category LOG_PROPERTIES): tag
// arrays, property values and restriction trees as readable lines.
#include <string>
#include <vector>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx::host {

// The MAPI name without "PR_" ("SUBJECT"), the short name of a named
// property of the common Outlook sets by its LID ("ReminderSet"), else the
// tag in hexadecimal.
std::string TagName(ULONG tag);

// The lines each dump writes; the Dump* functions log them when the
// category is on.
std::vector<std::string> FormatTags(const SPropTagArray* tags);
std::vector<std::string> FormatProps(ULONG count, const SPropValue* props, bool errorsOnly);
std::vector<std::string> FormatRestriction(const SRestriction* res);

void DumpTags(const SPropTagArray* tags);
void DumpProps(ULONG count, const SPropValue* props, bool errorsOnly = false);
// The same restriction twice in a row is dumped once.
void DumpRestriction(const SRestriction* res);

}  // namespace tsrx::host
