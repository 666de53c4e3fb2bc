/*
 * Gathers the extension lines met while reading, each with a section number, and keeps them in two
 * parallel multi-valued named properties: the texts and their sections. ParseCustomTag collects
 * the lines, LoadCustomTags adds them to a property collection, and SaveCustomTags reads both
 * lists back from a message and writes the lines of one section.
 */
#include "mapi/mmconv/CustomTags.h"

#include "mapi/Log.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MimePartInfo.h"

namespace tsrx::mmconv {

namespace {

constexpr const char* kValuesName = "X-MAPITAG-Values";
constexpr const char* kIdsName = "X-MAPITAG-IDs";

}  // namespace

bool CustomTags::ParseCustomTag(std::string_view line, int section)
{
    // "X-" in either case, and at least four characters long. "LAST-TRIGGERED" is accepted only in
    // section 2.
    const bool extension = line.size() >= 4 && (line[0] == 'X' || line[0] == 'x') && line[1] == '-';
    if (!extension && !(section == 2 && line.starts_with("LAST-TRIGGERED"))) return false;
    m_lines.emplace_back(std::string(line), section);
    return true;
}

HRESULT CustomTags::LoadCustomTags(IMessage* message, PropCollection& props) const
{
    if (m_lines.empty()) return S_OK;
    const ULONG values =
        NamedStringTag(message, kPsetidConnector, kValuesName, PT_MV_STRING8, true);
    const ULONG ids = NamedStringTag(message, kPsetidConnector, kIdsName, PT_MV_LONG, true);
    if (values == PR_NULL || ids == PR_NULL)
        return TSRX_FAIL(E_FAIL, "cannot name the extension line properties");
    // If either list already has entries, loading fails with a collision instead of merging.
    if (!ReadTextList(message, values).empty() || !ReadLongList(message, ids).empty())
        return TSRX_FAIL(MAPI_E_COLLISION, "the message already keeps extension lines");
    std::vector<std::string> lines;
    std::vector<LONG> sections;
    // Both lists are filled in one pass, so index i of each belongs to the same line.
    for (const auto& [line, section] : m_lines) {
        lines.push_back(line);
        sections.push_back(section);
    }
    props.MultiString8(values, lines);
    props.MultiLong(ids, sections);
    return S_OK;
}

void CustomTags::SaveCustomTags(IMessage* message, int section, std::string& out)
{
    const ULONG values = NamedStringTag(message, kPsetidConnector, kValuesName, PT_MV_STRING8);
    const ULONG ids = NamedStringTag(message, kPsetidConnector, kIdsName, PT_MV_LONG);
    if (values == PR_NULL || ids == PR_NULL) return;
    const std::vector<std::string> lines = ReadTextList(message, values);
    const std::vector<LONG> sections = ReadLongList(message, ids);
    // If the list lengths differ, nothing is written. Otherwise the matching lines come out in
    // stored order, each ended with CR LF.
    if (lines.size() != sections.size()) return;
    for (size_t i = 0; i < lines.size(); ++i)
        if (sections[i] == section) out += lines[i] + "\r\n";
}

}  // namespace tsrx::mmconv
