#pragma once
// MAPI's TNEF codec: a message's properties, recipients and attachments
// packed into one TNEF stream ("Winmail.dat") and unpacked into a message.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/host/NamedProps.h"

namespace tsrx::host {

// One property of a TNEF property list. Values are kept in their stream
// form (little-endian, strings with their terminator, no padding), one
// entry per value.
struct TnefProp {
    ULONG tag = PR_NULL;  // identifier >= 0x8000: `name` says which
    NamedProp name;
    std::vector<std::string> values;
};
using TnefPropList = std::vector<TnefProp>;

struct TnefContent;

struct TnefAttachment {
    uint16_t renderType = 1;
    uint32_t renderPosition = 0xFFFFFFFF;
    std::string title;                // attAttachTitle, without its terminator
    std::optional<std::string> data;  // attAttachData
    TnefPropList props;               // attAttachment, without the embedded message
    std::unique_ptr<TnefContent> embedded;
};

struct TnefContent {
    uint16_t key = 0;
    uint32_t codePage = 0;               // attOemCodepage, 0 when absent
    std::string messageClass;            // attMessageClass
    std::optional<std::string> subject;  // the older single attributes
    std::optional<std::string> body;
    TnefPropList props;  // attMsgProps
    std::vector<TnefPropList> recipients;
    std::vector<TnefAttachment> attachments;
};

// Reads a whole stream; MAPI_E_CORRUPT_DATA for a bad signature, a cut
// attribute, a bad checksum or a malformed property list. Attributes it
// does not know are skipped.
HRESULT TnefParse(std::string_view stream, TnefContent& content);
// Sets what the content holds on the message: properties, recipients and
// attachments (embedded messages included). Properties that belong to
// the message's place in a store are never taken from the stream.
HRESULT TnefApply(const TnefContent& content, IMessage* message);
// Collects the message's properties, recipients and attachments.
HRESULT TnefCollect(IMessage* message, uint16_t key, TnefContent& content);
void TnefWrite(const TnefContent& content, std::string& stream);

// Parse then apply; collect then write.
HRESULT TnefDecode(std::string_view stream, IMessage* message);
HRESULT TnefEncode(IMessage* message, uint16_t key, std::string& stream);

}  // namespace tsrx::host
