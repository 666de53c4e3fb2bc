#pragma once
// Small MAPI messages made in the host's memory for the writer's tests.
#include <string>
#include <vector>

#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/host/ComBase.h"

namespace tsrx::test {

class OutMessage {
public:
    OutMessage();
    IMessage* Get() const { return m_message.Get(); }

    OutMessage& Long(ULONG tag, LONG value);
    OutMessage& Bool(ULONG tag, bool value);
    OutMessage& Time(ULONG tag, uint64_t fileTime);
    OutMessage& Text(ULONG tag, const std::string& utf8);  // PT_UNICODE or PT_STRING8 by the tag
    OutMessage& Binary(ULONG tag, const std::string& bytes);
    OutMessage& Keywords(const std::vector<std::string>& words);
    OutMessage& Recipient(LONG type, const std::string& name, const std::string& address,
                          const std::string& addrType = "SMTP");
    // A by-value attachment; empty mimeTag leaves the tag out.
    OutMessage& File(const std::string& name, const std::string& bytes, const std::string& mimeTag,
                     const std::string& contentId = "");
    OutMessage& Embedded(const std::string& name, OutMessage& inner);
    // Copies this message's properties, recipients and attachments into `target`.
    void CopyInto(IMessage* target) const;

private:
    tsrx::host::ComPtr<IMessage> m_message;
};

// The property as the tests compare it: text, numbers in decimal, binary in hex.
std::string ShowProp(IMAPIProp* object, ULONG tag);

}  // namespace tsrx::test
