#pragma once
// A message that holds every property type, named properties of both
// kinds, recipients and attachments (a file and an embedded message), and
// readable descriptions of messages to compare two of them.
#include <map>
#include <string>
#include <vector>

#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/host/ComBase.h"

namespace tsrx::test {

class TnefTestMessage {
public:
    // Without `allTypes`: none of the multi-valued, currency and application
    // time values, which ytnef does not read.
    explicit TnefTestMessage(bool allTypes = true);
    IMessage* Get() const { return m_message.Get(); }
    // The attachments' names and bytes as the message holds them.
    static const std::vector<std::pair<std::string, std::string>>& Files();

private:
    tsrx::host::ComPtr<IMessage> m_message;
};

// The tag of a named property (string name when `name` is not empty).
ULONG NamedTag(IMAPIProp* object, const GUID& set, LONG lid, const std::u16string& name,
               ULONG type);

// Every property as "name" -> "value": MAPI's name without "PR_", named
// properties as "{set}:0xLID" or "{set}:name", others as "0xID"; strings wide.
std::map<std::string, std::string> Describe(IMAPIProp* object);
std::vector<std::map<std::string, std::string>> DescribeRecipients(IMessage* message);
// Each attachment's properties, an embedded message's under "embedded.".
std::vector<std::map<std::string, std::string>> DescribeAttachments(IMessage* message);

}  // namespace tsrx::test
