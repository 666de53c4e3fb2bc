/*
 * Gives the layers above POSIX file access with Windows-style HRESULTs: each failing system call
 * here reports through ErrnoResult, which maps errno to a Win32 code and adds the system's
 * message. Free functions cover whole files, atomic replacement, folders and paths; CFile owns one
 * descriptor for positional reads and writes and closes it when destroyed or moved over; CFileLock
 * holds an flock lock on a descriptor of its own.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/ErrorText.h"
#include "platform/Thread.h"

namespace tsrx::platform {

HRESULT ErrnoResult(const std::string& what)
{
    // errno is saved first because building the message can allocate and change it.
    int err = errno;
    uint32_t win32 = ERROR_INVALID_PARAMETER;
    switch (err) {
    case ENOENT: win32 = ERROR_FILE_NOT_FOUND; break;
    case ENOTDIR: win32 = ERROR_PATH_NOT_FOUND; break;
    case EACCES:
    case EPERM:
    case EROFS: win32 = ERROR_ACCESS_DENIED; break;
    case EEXIST: win32 = ERROR_FILE_EXISTS; break;
    case ENOSPC:
    case EDQUOT: win32 = ERROR_DISK_FULL; break;
    // Out of memory maps to E_OUTOFMEMORY directly; any errno not listed becomes
    // ERROR_INVALID_PARAMETER.
    case ENOMEM: return Fail(E_OUTOFMEMORY, what + ": " + std::strerror(err));
    case EIO: win32 = ERROR_WRITE_FAULT; break;
    default: break;
    }
    return Fail(HRESULT_FROM_WIN32(win32), what + ": " + std::strerror(err));
}

namespace {

HRESULT WriteAll(int fd, const char* data, size_t size, const std::string& path)
{
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped and
        // retries when interrupted.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoResult("cannot write " + path);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return S_OK;
}

}  // namespace

HRESULT ReadWholeFile(const std::string& path, std::string& data)
{
    CFile file;
    HRESULT hr = file.OpenFile(path, CFile::Open::Existing, false);
    if (FAILED(hr)) return hr;
    uint64_t size = 0;
    if (FAILED(hr = file.Size(size))) return hr;
    data.assign(size, '\0');
    // An empty file skips the read; if the file shrinks after Size, ReadAt reports
    // ERROR_HANDLE_EOF.
    return size ? file.ReadAt(0, data.data(), size) : S_OK;
}

HRESULT WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode)
{
    // The process and thread ids keep concurrent writers from sharing a temporary file, and
    // keeping it beside path keeps the rename within one file system.
    std::string temp = path + ".tmp." + std::to_string(GetCurrentProcessId()) + "." +
                       std::to_string(GetCurrentThreadId());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return ErrnoResult("cannot create " + temp);
    HRESULT hr = WriteAll(fd, data.data(), data.size(), temp);
    // The data is flushed before the rename so the name never points at content not yet on disk;
    // on any failure the temporary file is removed.
    if (SUCCEEDED(hr) && ::fsync(fd) != 0) hr = ErrnoResult("cannot flush " + temp);
    ::close(fd);
    if (SUCCEEDED(hr) && ::rename(temp.c_str(), path.c_str()) != 0)
        hr = ErrnoResult("cannot replace " + path);
    if (FAILED(hr)) {
        ::unlink(temp.c_str());
        return hr;
    }
    // The rename itself is durable only once the folder is flushed.
    int dir = ::open(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Opening or flushing the folder is best effort and does not change the result.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return S_OK;
}

HRESULT EnsureDirectory(const std::string& path, unsigned mode)
{
    if (path.empty()) return S_OK;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return S_OK;
        return Fail(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), path + " is not a folder");
    }
    std::string parent = ParentFolder(path);
    // Example: for a/b the folder a is made first, and ParentFolder(a) is the existing . folder;
    // for / the parent equals the path, which ends the recursion.
    if (!parent.empty() && parent != path) {
        HRESULT hr = EnsureDirectory(parent, mode);
        if (FAILED(hr)) return hr;
    }
    // EEXIST is accepted because another process may create the folder between the stat and the
    // mkdir.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return ErrnoResult("cannot create folder " + path);
    return S_OK;
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

HRESULT RemoveFile(const std::string& path)
{
    // A file already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoResult("cannot remove " + path);
    return S_OK;
}

HRESULT RenameFile(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return ErrnoResult("cannot rename " + from + " to " + to);
    return S_OK;
}

HRESULT FileMode(const std::string& path, unsigned& mode)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ErrnoResult("cannot examine " + path);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    mode = st.st_mode & 07777;
    return S_OK;
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty()) return name;
    // Example: (a, b) and (a/, b) both give a/b; an empty folder gives b alone.
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string ParentFolder(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    // Examples: name gives ., /a gives /, a/b/c gives a/b.
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

CFile::~CFile() { Close(); }

CFile::CFile(CFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_))
{
    // The moved-from object no longer owns the descriptor, so its destructor closes nothing.
    other.fd_ = -1;
}

CFile& CFile::operator=(CFile&& other) noexcept
{
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

HRESULT CFile::OpenFile(const std::string& path, Open how, bool writable, unsigned mode)
{
    // Closing first means a failed open leaves the object closed.
    Close();
    int flags = O_CLOEXEC | (writable ? O_RDWR : O_RDONLY);
    switch (how) {
    case Open::Existing: break;
    case Open::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case Open::OpenOrCreate: flags |= O_CREAT; break;
    case Open::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    }
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return ErrnoResult("cannot open " + path);
    fd_ = fd;
    path_ = path;
    return S_OK;
}

void CFile::Close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

HRESULT CFile::ReadAt(uint64_t offset, void* buffer, size_t size) const
{
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        // pread leaves the shared file position alone, which is why reading can be const.
        ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoResult("cannot read " + path_);
        }
        if (n == 0) return Fail(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), "unexpected end of " + path_);
        out += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return S_OK;
}

HRESULT CFile::WriteAt(uint64_t offset, const void* buffer, size_t size)
{
    const auto* in = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, in, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoResult("cannot write " + path_);
        }
        in += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return S_OK;
}

HRESULT CFile::Size(uint64_t& size) const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return ErrnoResult("cannot examine " + path_);
    size = static_cast<uint64_t>(st.st_size);
    return S_OK;
}

HRESULT CFile::Truncate(uint64_t size)
{
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
        return ErrnoResult("cannot resize " + path_);
    return S_OK;
}

HRESULT CFile::Flush()
{
    // fdatasync flushes the data and the metadata needed to read it back, not every timestamp.
    if (::fdatasync(fd_) != 0) return ErrnoResult("cannot flush " + path_);
    return S_OK;
}

CFileLock::~CFileLock() { Unlock(); }

HRESULT CFileLock::Lock(const std::string& path)
{
    Unlock();
    // Each Lock opens its own descriptor and flock locks belong to the open file, so two
    // CFileLocks in one process exclude each other; flock blocks until the lock is free.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoResult("cannot open lock file " + path);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        HRESULT hr = ErrnoResult("cannot lock " + path);
        ::close(fd);
        return hr;
    }
    fd_ = fd;
    return S_OK;
}

void CFileLock::Unlock()
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    fd_ = -1;
}

}  // namespace tsrx::platform
