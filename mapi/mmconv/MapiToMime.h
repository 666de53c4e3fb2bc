#pragma once
// MAPI messages into Internet messages: the header from the message's
// properties and recipients, the body as text and HTML, every attachment as
// a part of its own.
#include <cstdint>
#include <string>

#include "core/HResult.h"
#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx::mmconv {

// What the profile and the mail client's settings say for one rendering.
struct MapiToMimeOptions {
    bool includeBcc = false;
    bool noSenderField = false;         // the profile's boolean 0x66B5000B
    bool rtfAsHtml = false;             // the profile's boolean 0x66A9000B
    int rtfFormatOption = -1;           // the client's "Message RTF Format"; -1 when unset
    uint32_t plainWrapLen = 0;          // the client's "PlainWrapLen"; 0 when unset
    int zoneBiasMinutes = 0;            // minutes local time needs added to give UTC
    std::string bodyTrailer;            // UTF-8, added to every body when not empty
    uint32_t boundarySeed = 0;          // 0: a fresh seed each rendering
    std::string* customData = nullptr;  // receives "X-CustomData" when given
    bool tnef = false;                  // MAPI-only content goes along in winmail.dat
    std::string serverName;             // the profile's 0x6608001E, for delivery reports
};

HRESULT MapiToMime(IMessage* message, IStream* stream, const MapiToMimeOptions& options = {});
HRESULT MapiToMime(IMessage* message, std::string& mime, const MapiToMimeOptions& options = {});

}  // namespace tsrx::mmconv
