// tsrx convert mapi2mime: a message built from the inspector's JSON, written
// as MIME.
#include <cstdio>
#include <string>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/Version.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/MailClientSettings.h"
#include "mapi/mmconv/MapiToMime.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "tools/tsrx/ConvertMail.h"
#include "tools/tsrx/Json.h"
#include "tools/tsrx/MessageFromJson.h"

namespace tsrx::tool {

namespace {

int MapiToMime(const std::string& path)
{
    std::string text;
    if (TSRX_FAILED(platform::ReadWholeFile(path, text))) return Failure("cannot read " + path);
    Json root;
    if (!ReadJson(text, root) || root.kind != Json::Object)
        return Failure(path + ": not the JSON that 'convert mime2mapi --json' prints");
    std::string mime;
    size_t lost = 0;
    const HRESULT hr = MessagesFromInspectorJson(
        text,
        [&](IMessage* message) {
            return mmconv::MapiToMime(message, mime, ClientMapiToMimeOptions());
        },
        lost);
    if (TSRX_FAILED(hr)) return Failure("conversion failed: " + ErrorText());
    std::fwrite(mime.data(), 1, mime.size(), stdout);
    if (lost)
        std::fprintf(stderr, "tsrx: %zu values were not in the JSON whole and are left out\n",
                     lost);
    return kExitOk;
}

}  // namespace

mmconv::MapiToMimeOptions ClientMapiToMimeOptions()
{
    mmconv::MapiToMimeOptions options;
    mmconv::ReadMailClientSettings(platform::CRegistry(platform::RegRoot::CurrentUser),
                                   GetClientVersion(), options);
    return options;
}

int ConvertMapiToMime(const Command&, const Args& args) { return MapiToMime(args[1]); }

}  // namespace tsrx::tool
