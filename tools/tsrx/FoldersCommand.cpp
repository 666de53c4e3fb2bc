// tsrx folders: the folder tree of a profile's store with counts and classes.
#include <cstdio>
#include <string>
#include <vector>

#include "mapi/Log.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/Json.h"
#include "tools/tsrx/ProfileLogon.h"

namespace tsrx::tool {

namespace {

// Declared ahead so kFolders can name it as its handler.
int RunFolders(const Args& args);

const Command kFolders{
    "folders", "show the folder tree of a profile's store",
    "Usage: tsrx folders PROFILE [--json]\n\n"
    "Logs the profile on, which brings the folder tree up to date with the server\n"
    "when it can be reached, and prints the folders below the top of the\n"
    "mailbox: one line each, indented by level, with the number of messages,\n"
    "the number of unread ones and the folder class when it has one.\n\n"
    "--json prints one JSON array instead, one object per folder in the same\n"
    "order with its name, path, depth, class, counts and server mailbox name.\n",
    RunFolders};
// Built from kFolders during static initialisation; no other code in this file refers to it.
const CommandRegistrar kRegistrar(kFolders);

int RunFolders(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kFolders.usage, stdout);
        return kExitOk;
    }
    std::vector<std::string> positional;
    bool json = false;
    // Any argument starting with '-' other than --json is rejected. The rest are positional, and
    // exactly one, the profile, is required.
    for (const std::string& a : args) {
        if (a == "--json")
            json = true;
        else if (!a.empty() && a[0] == '-')
            return UsageError(kFolders, "unknown option " + a);
        else
            positional.push_back(a);
    }
    if (positional.size() != 1) return UsageError(kFolders, "give one profile");

    std::unique_ptr<host::CMapiSession> session;
    host::ComPtr<IMsgStore> store;
    // A nonzero code from LogonProfile is returned as the command's exit status.
    if (int code = LogonProfile(positional[0], session, store)) return code;
    std::vector<ListedFolder> lines;
    HRESULT hr = ListFolders(store.Get(), lines);
    if (TSRX_FAILED(hr)) return Failure(ErrorText());

    // Each object goes on its own line and, except the first, is preceded by a comma. The closing
    // bracket follows on a line of its own, so an empty list prints an opening bracket followed by
    // a line with the closing one.
    if (json) {
        std::printf("[");
        for (size_t i = 0; i < lines.size(); ++i) {
            const ListedFolder& l = lines[i];
            std::printf("%s\n {\"name\":%s,\"path\":%s,\"depth\":%u,\"class\":%s,\"count\":%u,"
                        "\"unread\":%u,\"mailbox\":%s}",
                        i ? "," : "", JsonString(l.name).c_str(), JsonString(l.path).c_str(),
                        l.depth, JsonString(l.cls).c_str(), l.count, l.unread,
                        JsonString(l.mailbox).c_str());
        }
        std::printf("\n]\n");
        return kExitOk;
    }
    for (const ListedFolder& l : lines) {
        // Two spaces of indent per level, so a folder at depth 2 starts after four spaces.
        std::string text(2 * l.depth, ' ');
        text += l.name + "  " + std::to_string(l.count) + " messages, " + std::to_string(l.unread) +
                " unread";
        if (!l.cls.empty()) text += "  " + l.cls;
        // An empty server mailbox name marks the folder as local.
        if (l.mailbox.empty()) text += "  (local)";
        std::printf("%s\n", text.c_str());
    }
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
