#pragma once
// Extension lines of calendar and vCard items ("X-..." lines the converters
// do not understand) kept on the MAPI item, so that they are written back
// into the section they came from.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/HResult.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/PropCollection.h"

namespace tsrx::mmconv {

class CustomTags {
public:
    // Keeps the line when it is an extension line of that section.
    bool ParseCustomTag(std::string_view line, int section);
    // Appends the kept lines to `props` as the two named properties of
    // `message`; MAPI_E_COLLISION when the message has them already.
    HRESULT LoadCustomTags(IMessage* message, PropCollection& props) const;
    // The message's stored lines of the section, each with CR LF.
    static void SaveCustomTags(IMessage* message, int section, std::string& out);

    const std::vector<std::pair<std::string, int>>& Lines() const { return m_lines; }

private:
    std::vector<std::pair<std::string, int>> m_lines;
};

}  // namespace tsrx::mmconv
