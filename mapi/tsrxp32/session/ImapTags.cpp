/*
 * Gives each protocol-row tag a display name from the shared definition list. Unlisted tags go to
 * the host's tag naming.
 */
#include "mapi/tsrxp32/session/ImapTags.h"

#include <map>

#include "mapi/host/PropDump.h"

namespace tsrx {

std::string ImapTagName(ULONG tag)
{
    static const std::map<ULONG, std::string> names = [] {
        std::map<ULONG, std::string> table;
// substr(3) drops "PR_". emplace keeps the first name when two share a value.
#define TSRX_IMAP_TAG(name, value) table.emplace(value, std::string(#name).substr(3));
#include "mapi/tsrxp32/session/ImapTags.def"
#undef TSRX_IMAP_TAG
        return table;
    }();
    auto found = names.find(tag);
    return found != names.end() ? found->second : host::TagName(tag);
}

}  // namespace tsrx
