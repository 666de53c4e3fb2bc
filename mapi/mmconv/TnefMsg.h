#pragma once
// Messages with a TNEF part: written with their MAPI-only content packed
// into "winmail.dat", and such parts read back into the message.
#include <string>

#include "mapi/mmconv/MIMEUnit.h"
#include "mapi/mmconv/MMMessage.h"

namespace tsrx::mmconv {

// The part's file name when it is a TNEF stream by name rather than type.
constexpr const char* kTnefFileName = "winmail.dat";

class CTnefMsg : public CMMMessage {
public:
    using CMMMessage::CMMMessage;

protected:
    // The readable body for other readers, then every property, recipient
    // and attachment in one application/ms-tnef part.
    HRESULT SaveContent(std::string& out) override;
};

// Whether the part carries TNEF: application/ms-tnef, or a file named
// winmail.dat.
bool IsTnefPart(const MimePartInfo& part);
// Decodes the part and reads the stream into the message. S_FALSE for a
// part too short to be TNEF. With `keepRecipients` the stream's recipient
// table is left out, as the header already gave the recipients.
HRESULT ReadTnefPart(const CMIMEUnit& unit, const MimePartInfo& part, IMessage* message,
                     bool keepRecipients);

}  // namespace tsrx::mmconv
