#pragma once
// Where the stand-ins keep their files. Every folder ends without a slash.
#include <string>

namespace tsrx::platform {

// $TMPDIR, else /tmp: the home of the diagnostics log and crash dump.
std::string TempFolder();
// $XDG_DATA_HOME/tsrxp, else ~/.local/share/tsrxp: cache and address files.
std::string AppDataFolder();
// $XDG_CONFIG_HOME/tsrxp, else ~/.config/tsrxp: per-user settings.
std::string UserConfigFolder();
// $TSRXP_SYSTEM_CONFIG, else /etc/tsrxp: machine-wide settings.
std::string SystemConfigFolder();
// The user's home folder ($HOME, else the password database).
std::string HomeFolder();

}  // namespace tsrx::platform
