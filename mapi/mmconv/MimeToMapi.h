#pragma once
// Internet messages into MAPI messages: header fields become properties,
// addresses recipients, the chosen text part the body, other parts
// attachments and embedded messages.
#include <string>
#include <string_view>

#include "core/HResult.h"
#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx::mmconv {

// What the caller's configuration says for one conversion.
struct MimeToMapiOptions {
    bool reportsEnabled = true;    // the boolean 0x66AB000B
    std::string receivingAddress;  // 0x0076001E, for spam-report addresses
    std::string eol = "\r\n";
};

// Once per process; a second call does nothing.
HRESULT MMConvInit();
void MMConvFree();

HRESULT MimeToMapi(IMessage* message, std::string_view mime, const MimeToMapiOptions& options = {});
HRESULT MimeToMapi(IMessage* message, IStream* mime, const MimeToMapiOptions& options = {});
// The properties of a bare header block, in one MAPI allocation.
HRESULT GetHeaderProps(std::string_view header, ULONG* count, LPSPropValue* props,
                       const MimeToMapiOptions& options = {});

}  // namespace tsrx::mmconv
