/*
 * Finds C library text for Win32 error numbers by mapping each one to an errno and calling
 * strerror.
 */
#include "platform/SystemMessage.h"

#include <cerrno>
#include <cstring>

#include "core/HResult.h"

namespace tsrx::platform {

namespace {

int ErrnoOf(uint32_t win32)
{
    switch (win32) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case 8:                  // ERROR_NOT_ENOUGH_MEMORY
    case 14: return ENOMEM;  // ERROR_OUTOFMEMORY
    case ERROR_INVALID_DATA:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT: return EIO;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_TIMEOUT: return ETIMEDOUT;
    case 32: return EBUSY;  // ERROR_SHARING_VIOLATION
    // Numbers with no errno counterpart give 0, which SystemMessageText reports as having no text.
    default: return 0;
    }
}

}  // namespace

bool SystemMessageText(uint32_t code, std::string& text)
{
    uint32_t win32 = code;
    // HRESULTs of facility 7 keep their low 16 bits, so 0x80070020 becomes 32 and maps to EBUSY.
    // Any other value above 0xFFFF, such as 0x80004005, has no text.
    if ((code & 0xFFFF0000u) == 0x80070000u)
        win32 = code & 0xFFFF;
    else if (code > 0xFFFF)
        return false;
    int err = ErrnoOf(win32);
    if (!err) return false;
    text = std::strerror(err);
    return true;
}

}  // namespace tsrx::platform
