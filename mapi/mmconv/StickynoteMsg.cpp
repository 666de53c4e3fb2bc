#include "mapi/mmconv/StickynoteMsg.h"

#include "mapi/boundary/MapiGuids.h"
#include "mapi/mmconv/MapiProps.h"

namespace tsrx::mmconv {

HRESULT CStickynoteMsg::SaveContent(std::string& out)
{
    // The content's own fields still belong to the header, so these lines
    // go before them.
    static constexpr std::pair<const char*, LONG> kFields[] = {
        {"X-Note-Color", 0x8B00}, {"X-Note-Length", 0x8B02}, {"X-Note-Width", 0x8B03}};
    for (const auto& [name, lid] : kFields) {
        const ULONG tag = NamedIdTag(m_message, PSETID_Note, lid, PT_LONG);
        if (tag == PR_NULL) continue;
        if (const auto value = ReadLong(m_message, tag))
            out += std::string(name) + ": " + std::to_string(static_cast<ULONG>(*value)) + "\r\n";
    }
    return CMMMessage::SaveContent(out);
}

}  // namespace tsrx::mmconv
