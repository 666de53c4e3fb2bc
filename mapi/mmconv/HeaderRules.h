#pragma once
// The rules that turn header fields into properties: a table per kind of
// header block, looked up by the folded first character and then by binary
// search over the names of that character.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/boundary/MapiTypes.h"
#include "mapi/mmconv/PropCollection.h"

namespace tsrx::mmconv {

struct RecipientRow {
    std::string name;
    std::string address;
    LONG type;  // MAPI_TO, MAPI_CC, MAPI_BCC
};

struct HeaderContext {
    PropCollection& props;
    std::vector<RecipientRow>& recipients;
    // The tag of a named property (string name), created when missing; 0
    // when there is no message to hold it.
    std::function<ULONG(const GUID& set, const std::string& name, ULONG type)> resolveNamed;
};

struct HeaderRule;
using HeaderHandler = bool (*)(HeaderContext&, const HeaderRule&, std::string_view value);

enum class RuleKind { Tag, Named, Tags };

struct HeaderRule {
    const char* header;
    HeaderHandler handler;
    RuleKind kind;
    ULONG tag;
    std::vector<ULONG> tags;  // RuleKind::Tags
    const GUID* set;          // RuleKind::Named
    const char* name;         // RuleKind::Named
    ULONG namedType;          // RuleKind::Named
};

class HeaderRuleTable {
public:
    explicit HeaderRuleTable(std::vector<HeaderRule> rules);
    // The rules of a header name in table order; null for an unknown name.
    const std::vector<const HeaderRule*>* Find(std::string_view name) const;
    size_t RuleCount() const { return m_rules.size(); }

private:
    struct Entry {
        std::string name;
        std::vector<const HeaderRule*> rules;
    };
    std::vector<HeaderRule> m_rules;
    std::vector<Entry> m_buckets[256];
};

// Table 0, the message header fields.
const HeaderRuleTable& MessageHeaderRules();
// Tables 1 and 2: the fields of a delivery-status report and of a
// disposition notification.
const HeaderRuleTable& DeliveryStatusHeaderRules();
const HeaderRuleTable& DispositionHeaderRules();

// Runs the rules of one field; false when the name is unknown.
bool ApplyHeaderRules(const HeaderRuleTable& table, HeaderContext& context, std::string_view name,
                      std::string_view value);

// Seconds since 1970 to FILETIME.
uint64_t FileTimeFromUnix(int64_t seconds);

}  // namespace tsrx::mmconv
