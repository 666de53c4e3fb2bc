#pragma once
// Files and folders, as the layers above may use them: whole-file reads,
// atomic replacement, random-access files and advisory file locks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/HResult.h"

namespace tsrx::platform {

struct FileSlice;       // platform/FileSlices.h
struct ConstFileSlice;  // platform/FileSlices.h

HRESULT ReadWholeFile(const std::string& path, std::string& data);
// Writes to a temporary file beside path, flushes it to disk and renames it
// over path, so a reader sees either the old or the new content.
HRESULT WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0600);
HRESULT EnsureDirectory(const std::string& path, unsigned mode = 0700);
bool FileExists(const std::string& path);
HRESULT RemoveFile(const std::string& path);
// Moves a file to a new name, replacing what has that name.
HRESULT RenameFile(const std::string& from, const std::string& to);
// Mode bits of an existing file (S_IRWXU and friends), for permission checks.
HRESULT FileMode(const std::string& path, unsigned& mode);
std::string JoinPath(const std::string& folder, const std::string& name);
std::string ParentFolder(const std::string& path);

// The HRESULT for the current errno, with a text naming what failed.
HRESULT ErrnoResult(const std::string& what);

class CFile {
public:
    enum class Open { Existing, CreateNew, OpenOrCreate, CreateAlways };

    CFile() = default;
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    CFile(CFile&& other) noexcept;
    CFile& operator=(CFile&& other) noexcept;

    HRESULT OpenFile(const std::string& path, Open how, bool writable, unsigned mode = 0600);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }

    // Reads exactly size bytes at offset; a short file is ERROR_HANDLE_EOF.
    HRESULT ReadAt(uint64_t offset, void* buffer, size_t size) const;
    HRESULT WriteAt(uint64_t offset, const void* buffer, size_t size);
    HRESULT Size(uint64_t& size) const;
    HRESULT Truncate(uint64_t size);
    HRESULT Flush();
    // Scatter and gather forms of ReadAt and WriteAt (platform/FileSlices.cpp).
    HRESULT ReadSlicesAt(uint64_t offset, const FileSlice* slices, size_t count) const;
    HRESULT WriteSlicesAt(uint64_t offset, const ConstFileSlice* slices, size_t count);

private:
    int fd_ = -1;
    std::string path_;
};

// An exclusive advisory lock on a lock file, held across processes. Within
// one process each CFileLock is a separate holder.
class CFileLock {
public:
    CFileLock() = default;
    ~CFileLock();
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    HRESULT Lock(const std::string& path);
    void Unlock();
    bool IsLocked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace tsrx::platform
