/*
 * Finds the program's folders from environment variables, falling back to home-relative or fixed
 * defaults, and strips trailing slashes from what the environment gives.
 */
#include "platform/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tsrx::platform {

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    // An empty variable counts as unset.
    return value && *value ? std::string(value) : std::string();
}

std::string WithoutTrailingSlash(std::string path)
{
    // size > 1 keeps a lone / as the root.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::string HomeFolder()
{
    std::string home = Env("HOME");
    if (!home.empty()) return WithoutTrailingSlash(home);
    // The password database path is returned as stored, with no slashes stripped.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string TempFolder()
{
    std::string temp = Env("TMPDIR");
    return temp.empty() ? "/tmp" : WithoutTrailingSlash(temp);
}

std::string AppDataFolder()
{
    std::string base = Env("XDG_DATA_HOME");
    if (base.empty()) base = HomeFolder() + "/.local/share";
    // Either base gets tsrxp appended below it.
    return WithoutTrailingSlash(base) + "/tsrxp";
}

std::string UserConfigFolder()
{
    std::string base = Env("XDG_CONFIG_HOME");
    if (base.empty()) base = HomeFolder() + "/.config";
    return WithoutTrailingSlash(base) + "/tsrxp";
}

std::string SystemConfigFolder()
{
    std::string folder = Env("TSRXP_SYSTEM_CONFIG");
    return folder.empty() ? "/etc/tsrxp" : WithoutTrailingSlash(folder);
}

}  // namespace tsrx::platform
