// tsrx offline, tsrx online: whether a profile's store works from its
// cache alone or with the server; the choice stays in the profile.
#include <cstdio>
#include <string>

#include "mapi/Log.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/OfflineReplay.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/ProfileLogon.h"

namespace tsrx::tool {

namespace {

// Switches a profile's store between working from the cache alone and working with the server.
// Both commands share Run, which accepts exactly one profile name, logs on, passes the store and
// the chosen mode to SetStoreOffline and prints the resulting state. Help, parsing and failures
// behave the same for both; they differ only in the Command used for usage text and in the flag.
int RunOffline(const Args& args);
int RunOnline(const Args& args);

const Command kOffline{
    "offline", "work from the cache, without the server",
    "Usage: tsrx offline PROFILE\n\n"
    "The profile's store stops using the server: later commands read and change\n"
    "the cache only. Changes to messages are kept and sent to the server, in\n"
    "order, by the first synchronisation after `tsrx online`.\n",
    RunOffline};
const Command kOnline{"online", "work with the server again",
                      "Usage: tsrx online PROFILE\n\n"
                      "The profile's store uses the server again and connects to it now; changes\n"
                      "made offline are sent by each folder's next synchronisation.\n",
                      RunOnline};
const CommandRegistrar kOfflineRegistrar(kOffline);
const CommandRegistrar kOnlineRegistrar(kOnline);

int Run(const Command& command, const Args& args, bool offline)
{
    if (WantsHelp(args)) {
        std::fputs(command.usage, stdout);
        return kExitOk;
    }
    // Requires a single non-empty argument that does not start with '-', so a misplaced option is
    // never taken as a profile name.
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-')
        return UsageError(command, "give a profile");
    std::unique_ptr<host::CMapiSession> session;
    host::ComPtr<IMsgStore> store;
    // A logon failure returns its own exit code unchanged.
    if (int code = LogonProfile(args[0], session, store)) return code;
    // The tool links the store: it changes the store's mode directly.
    HRESULT hr = SetStoreOffline(*static_cast<CMsgStore*>(store.Get()), offline);
    if (TSRX_FAILED(hr)) return Failure(ErrorText());
    // This is printed only after SetStoreOffline succeeded.
    std::printf("%s is %s\n", args[0].c_str(), offline ? "offline" : "online");
    return kExitOk;
}

int RunOffline(const Args& args) { return Run(kOffline, args, true); }
int RunOnline(const Args& args) { return Run(kOnline, args, false); }

}  // namespace

}  // namespace tsrx::tool
