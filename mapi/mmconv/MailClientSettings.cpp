#include "mapi/mmconv/MailClientSettings.h"

#include <string>

namespace tsrx::mmconv {

void ReadMailClientSettings(const platform::CRegistry& currentUser, uint32_t clientVersion,
                            MapiToMimeOptions& options)
{
    const std::string office = "Software\\Microsoft\\Office\\" +
                               std::to_string(clientVersion >> 16) + "." +
                               std::to_string(clientVersion & 0xFFFF) + "\\";
    uint32_t wrap = options.plainWrapLen;
    currentUser.ReadDword(office + "Common\\MailSettings", "PlainWrapLen", wrap);
    options.plainWrapLen = wrap;
    constexpr uint32_t kUnset = 0xFFFFFFFF;
    uint32_t rtf = kUnset;
    currentUser.ReadDword(office + "Outlook\\Options\\Mail", "Message RTF Format", rtf);
    if (rtf != kUnset) options.rtfFormatOption = static_cast<int>(rtf);
}

}  // namespace tsrx::mmconv
