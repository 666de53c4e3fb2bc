/*
 * Lists the regular files of a folder with std::filesystem and sorts the names byte by byte.
 */
#include "platform/FolderList.h"

#include <algorithm>
#include <filesystem>

#include "core/ErrorText.h"

namespace tsrx::platform {

HRESULT ListFiles(const std::string& folder, std::vector<std::string>& names)
{
    names.clear();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // Only a missing folder is an empty success; any other opening error reports
    // ERROR_ACCESS_DENIED.
    if (ec == std::errc::no_such_file_or_directory) return S_OK;
    if (ec)
        return Fail(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                    "cannot list " + folder + ": " + ec.message());
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An error while iterating ends the listing early, but the names gathered so far still
        // come back sorted as success.
        if (ec) break;
        if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return S_OK;
}

}  // namespace tsrx::platform
