/*
 * Builds the connector's version strings and reads the mail client's major.minor version.
 * GetClientVersion parses a text setting once, packs it into one 32-bit value and keeps it in an
 * atomic shared by every caller. ResetClientVersion clears that value, and the next call reads the
 * setting again.
 */
#include "mapi/Version.h"

#include <atomic>
#include <cstdio>

#include "mapi/Log.h"
#include "platform/Registry.h"

namespace tsrx {

namespace {

std::atomic<uint32_t> g_clientVersion{0};

uint32_t ParseClientVersion(const std::string& text)
{
    unsigned major = 0, minor = 0;
    int fields = std::sscanf(text.c_str(), "%u.%u", &major, &minor);
    // Zero doubles as "unparsed". "16.0" gives 16<<16|0 = 0x00100000, and a bare "16" keeps minor
    // at 0. "0.5", "abc", or a part above 0xFFFF all return 0.
    if (fields < 1 || major == 0 || major > 0xFFFF || minor > 0xFFFF) return 0;
    return major << 16 | minor;
}

}  // namespace

std::string ModuleVersionText(bool fourParts)
{
    char text[48];
    if (fourParts)
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", TSRX_VERSION_MAJOR, TSRX_VERSION_MINOR,
                      TSRX_VERSION_PATCH, 0);
    else
        std::snprintf(text, sizeof text, "%d.%d.%d", TSRX_VERSION_MAJOR, TSRX_VERSION_MINOR,
                      TSRX_VERSION_PATCH);
    return text;
}

const std::string& ConnectorVersionString()
{
    // The user-interface strings ship inside this module, so both halves
    // carry the same version; there is no system folder to be "(local)" in.
    static const std::string version =
        ModuleVersionText(false) + "/" + ModuleVersionText(false) + " SYNC ";
    return version;
}

uint32_t GetClientVersion()
{
    uint32_t cached = g_clientVersion.load();
    // A stored 0 never counts as cached, so each call rereads until a nonzero version has been
    // stored.
    if (cached) return cached;
    std::string text = "16.0";
    platform::CRegistry(platform::RegRoot::CurrentUser)
        .ReadText(kConnectorRegistryKey, "ClientVersion", text);
    uint32_t version = ParseClientVersion(text);
    if (!version) version = 16u << 16;
    g_clientVersion.store(version);
    return version;
}

void ResetClientVersion() { g_clientVersion.store(0); }

}  // namespace tsrx
