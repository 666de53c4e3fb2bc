/*
 * Fills MapiToMimeOptions from two sources: registry values under the current user's key for the
 * client's version, and a MAPI profile section plus the machine's time zone. Each read starts from
 * the option's current value, so a missing setting leaves the option unchanged.
 */
#include "mapi/mmconv/MailClientSettings.h"

#include <string>

#include "mapi/mmconv/MapiProps.h"
#include "platform/FileTime.h"

namespace tsrx::mmconv {

void ReadMailClientSettings(const platform::CRegistry& currentUser, uint32_t clientVersion,
                            MapiToMimeOptions& options)
{
    // The version splits into major and minor, so 0x00100000 gives a key prefix ending in "16.0\".
    const std::string office = "Software\\Microsoft\\Office\\" +
                               std::to_string(clientVersion >> 16) + "." +
                               std::to_string(clientVersion & 0xFFFF) + "\\";
    uint32_t wrap = options.plainWrapLen;
    currentUser.ReadDword(office + "Common\\MailSettings", "PlainWrapLen", wrap);
    options.plainWrapLen = wrap;
    constexpr uint32_t kUnset = 0xFFFFFFFF;
    uint32_t rtf = kUnset;
    currentUser.ReadDword(office + "Outlook\\Options\\Mail", "Message RTF Format", rtf);
    // Only a value other than the sentinel changes the option, so a stored 0xFFFFFFFF counts as
    // unset too.
    if (rtf != kUnset) options.rtfFormatOption = static_cast<int>(rtf);
}

int LocalZoneBias(uint64_t when)
{
    const FILETIME utc{static_cast<uint32_t>(when), static_cast<uint32_t>(when >> 32)};
    FILETIME local{};
    if (!platform::FileTimeToLocalFileTime(utc, local)) return 0;
    const int64_t localTicks = static_cast<int64_t>(
        static_cast<uint64_t>(local.dwHighDateTime) << 32 | local.dwLowDateTime);
    // FILETIME ticks are 100 ns, so 600000000 ticks make a minute. A zone one hour ahead of UTC
    // gives when - local = -36000000000 ticks, which is -60.
    return static_cast<int>((static_cast<int64_t>(when) - localTicks) / 600000000);
}

void ReadProfileSettings(IMAPIProp* section, uint64_t when, MapiToMimeOptions& options)
{
    constexpr ULONG kNoSenderField = 0x66B5000B;
    constexpr ULONG kRtfAsHtml = 0x66A9000B;
    constexpr ULONG kServerName = 0x6608001E;
    if (section) {
        if (const auto value = ReadBool(section, kNoSenderField)) options.noSenderField = *value;
        if (const auto value = ReadBool(section, kRtfAsHtml)) options.rtfAsHtml = *value;
        if (const auto value = ReadText(section, kServerName); value && !value->empty())
            options.serverName = *value;
    }
    // The bias is set even when section is null.
    options.zoneBiasMinutes = LocalZoneBias(when);
}

}  // namespace tsrx::mmconv
