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

// Builds each message from mime2mapi's JSON and renders it with the client's options. The MIME is
// appended even on failure, but PrintFromInspectorJson then fails before printing anything.
int MapiToMime(const std::string& path)
{
    return PrintFromInspectorJson(path, "mime2mapi", [](IMessage* message, std::string& out) {
        std::string mime;
        const HRESULT hr = mmconv::MapiToMime(message, mime, ClientMapiToMimeOptions());
        out += mime;
        return hr;
    });
}

}  // namespace

// Options come from the current user's registry, read for the running client version.
mmconv::MapiToMimeOptions ClientMapiToMimeOptions()
{
    mmconv::MapiToMimeOptions options;
    mmconv::ReadMailClientSettings(platform::CRegistry(platform::RegRoot::CurrentUser),
                                   GetClientVersion(), options);
    return options;
}

// args[1] is present, since mapi2mime's bounds in kVerbs admit exactly two arguments.
int ConvertMapiToMime(const Command&, const Args& args) { return MapiToMime(args[1]); }

}  // namespace tsrx::tool
