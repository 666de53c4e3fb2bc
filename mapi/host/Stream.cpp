/*
 * Implements COM IStream over two backings: a byte buffer held through a shared_ptr, and a
 * platform file. CStreamBase holds the position and the methods that need only a size (Seek, Stat,
 * CopyTo), and reaches the derived stream's Size through a static downcast; each derived class
 * supplies Read, Write, SetSize and Commit. A memory stream copies shared content before its first
 * change, and hands the whole content to a commit callback on Commit, or at destruction if it was
 * written since. File streams come from OpenStreamOnFile, which can choose a random unique name
 * and remove the file when the stream is destroyed. ReadAll, ReadFull and WriteAll loop, because
 * one Read or Write may move fewer bytes than asked.
 */
#include "mapi/host/Stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "platform/FileTime.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Guid.h"

namespace tsrx::host {

namespace {

// What both streams share: the position, Seek, CopyTo and the COM rest.
template <typename Derived> class CStreamBase : public CUnknown<Derived, IStream> {
public:
    // One object answers for both IStream and the ISequentialStream it extends.
    static bool IsInterface(REFIID iid)
    {
        return iid == IID_IStream || iid == IID_ISequentialStream;
    }

    // The size is asked for before the origin is checked, so a failing Size fails every seek,
    // STREAM_SEEK_SET included. Seeking past the end is allowed. A read there gives zero bytes,
    // and a memory write there fills the gap with zeros. Example: position 10, STREAM_SEEK_CUR,
    // move -4 gives 6.
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER* newPosition) override
    {
        uint64_t size = 0;
        HRESULT hr = Self().Size(size);
        if (TSRX_FAILED(hr)) return hr;
        int64_t base = origin == STREAM_SEEK_SET   ? 0
                       : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                       : origin == STREAM_SEEK_END ? static_cast<int64_t>(size)
                                                   : -1;
        // An unknown origin maps to base -1, and no STREAM_SEEK_* branch yields a negative base
        // for the sizes this stream can hold.
        if (base < 0) return TSRX_FAIL(STG_E_INVALIDFUNCTION, "unknown seek origin");
        int64_t target = base + move.QuadPart;
        // A negative move must lower the target, and the target may not fall below zero. Example:
        // base 3 with move -5 gives -2 and fails with STG_E_SEEKERROR.
        if ((move.QuadPart < 0 && target > base) || target < 0)
            return TSRX_FAIL(STG_E_SEEKERROR, "seek before the start");
        position_ = static_cast<uint64_t>(target);
        if (newPosition) newPosition->QuadPart = position_;
        return S_OK;
    }
    // Moves up to cb bytes through a 64 KiB buffer, using the derived Read and the target's Write.
    // It stops at a zero-byte read (end of stream), a failed read or a failed write. The two
    // counts can differ when the target accepts fewer bytes than it is given. Running out of
    // source before cb bytes still returns S_OK.
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                     ULARGE_INTEGER* pcbWritten) override
    {
        if (!target) return STG_E_INVALIDPOINTER;
        uint64_t left = cb.QuadPart, read = 0, written = 0;
        std::vector<char> chunk(65536);
        HRESULT hr = S_OK;
        while (left > 0) {
            ULONG got = 0, put = 0;
            // Capping each request at the chunk size keeps the ULONG cast exact. Example: left
            // 100000 reads 65536, then 34464.
            hr = Read(chunk.data(), static_cast<ULONG>(std::min<uint64_t>(left, chunk.size())),
                      &got);
            if (TSRX_FAILED(hr) || got == 0) break;
            read += got;
            left -= got;
            hr = target->Write(chunk.data(), got, &put);
            written += put;
            if (TSRX_FAILED(hr)) break;
        }
        if (pcbRead) pcbRead->QuadPart = read;
        if (pcbWritten) pcbWritten->QuadPart = written;
        return TSRX_FAILED(hr) ? hr : S_OK;
    }
    // Revert reports success without undoing anything. Region locks are refused with
    // STG_E_INVALIDFUNCTION.
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override
    {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override
    {
        return STG_E_INVALIDFUNCTION;
    }
    // The whole STATSTG is zeroed first, so pwcsName stays null whatever flag is passed. All three
    // times report the current system time, and grfMode always reads read-write.
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        uint64_t size = 0;
        HRESULT hr = Self().Size(size);
        if (TSRX_FAILED(hr)) return hr;
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = size;
        stat->grfMode = STGM_READWRITE;
        stat->mtime = stat->ctime = stat->atime = platform::GetSystemTimeAsFileTime();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream** stream) override
    {
        // The out pointer is nulled before the failure, so a caller never sees a stale value.
        if (stream) *stream = nullptr;
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "streams cannot be cloned");
    }
    // Read and Write by the derived stream.
    using IStream::Read;

protected:
    // Protected and non-virtual: the base is destroyed only as part of a derived stream.
    ~CStreamBase() = default;
    // A static downcast lets the base call the derived Size, which is not virtual.
    Derived& Self() { return *static_cast<Derived*>(this); }
    // Can lie beyond the current size after a Seek.
    uint64_t position_ = 0;
};

// Content lives in a CBytes that may be shared with its creator or with whoever received the last
// commit.
class CMemoryStream final : public CStreamBase<CMemoryStream> {
public:
    CMemoryStream(std::shared_ptr<CBytes> data, StreamCommit commit)
        : data_(std::move(data)), commit_(std::move(commit))
    {
    }

    // Position is never moved past what was read. Example: size 10, position 8, cb 5 copies 2
    // bytes and leaves position at 10.
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        const size_t size = data_->Size();
        size_t n = position_ >= size ? 0 : std::min<size_t>(cb, size - position_);
        if (n) std::memcpy(pv, data_->Data() + position_, n);
        position_ += n;
        if (pcbRead) *pcbRead = static_cast<ULONG>(n);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        // Position plus cb is bounded at 2^40 bytes, before any copy or growth is made.
        if (position_ + cb > (uint64_t(1) << 40))
            return TSRX_FAIL(STG_E_MEDIUMFULL, "stream too large");
        // Own must run before any change, so that a shared buffer is never written in place.
        HRESULT hr = Own();
        if (TSRX_FAILED(hr)) return hr;
        const size_t size = data_->Size();
        // Example: size 4, position 10, cb 2. The buffer grows to 12, bytes 4 to 9 are zeroed, and
        // the data lands at 10 and 11.
        if (position_ + cb > size) {
            if (!data_->Resize(position_ + cb, false))
                return TSRX_FAIL(STG_E_MEDIUMFULL, "no memory for the stream");
            // A write past the end leaves zeros in the gap.
            if (position_ > size) std::memset(data_->Data() + size, 0, position_ - size);
        }
        if (cb) std::memcpy(data_->Data() + position_, pv, cb);
        position_ += cb;
        // Marks the content as changed since the last Commit, which the destructor checks.
        dirty_ = true;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }
    // Uses the same 2^40 bound as Write. The position is left where it is, so after shrinking
    // below it a read gives zero bytes.
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override
    {
        if (size.QuadPart > (uint64_t(1) << 40))
            return TSRX_FAIL(STG_E_MEDIUMFULL, "stream too large");
        HRESULT hr = Own();
        if (TSRX_FAILED(hr)) return hr;
        if (!data_->Resize(size.QuadPart))
            return TSRX_FAIL(STG_E_MEDIUMFULL, "no memory for the stream");
        dirty_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override
    {
        // The flag is cleared whether or not the callback succeeds, so the destructor will not
        // call it again for the same writes.
        dirty_ = false;
        return commit_ ? commit_(data_) : S_OK;
    }
    // Never fails. The base reaches this through Self, not through a virtual call.
    HRESULT Size(uint64_t& size) const
    {
        size = data_->Size();
        return S_OK;
    }

private:
    friend class CUnknown<CMemoryStream, IStream>;
    ~CMemoryStream()
    {
        // Writes made since the last Commit are still handed to the callback. Its result has
        // nowhere to go and is dropped.
        if (dirty_ && commit_) commit_(data_);
    }
    // Content shared with a property is copied before it changes, so the
    // property keeps what was committed.
    HRESULT Own()
    {
        // A count of one means no other holder can see a change. Otherwise only this stream's
        // pointer moves to the copy. A bad_alloc from the copy is reported as STG_E_MEDIUMFULL.
        if (data_.use_count() == 1) return S_OK;
        try {
            data_ = std::make_shared<CBytes>(*data_);
        } catch (const std::bad_alloc&) {
            return TSRX_FAIL(STG_E_MEDIUMFULL, "no memory for the stream");
        }
        return S_OK;
    }
    std::shared_ptr<CBytes> data_;
    StreamCommit commit_;
    bool dirty_ = false;
};

// Every read and write goes to the file at an explicit offset taken from position_. The file is
// asked for its size on each read.
class CFileStream final : public CStreamBase<CFileStream> {
public:
    CFileStream(platform::CFile file, bool deleteOnRelease)
        : file_(std::move(file)), delete_(deleteOnRelease)
    {
    }

    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        uint64_t size = 0;
        HRESULT hr = file_.Size(size);
        if (TSRX_FAILED(hr)) return hr;
        // Clamped to the file's size in the same way as the memory stream. Example: size 100,
        // position 98, cb 10 reads 2 bytes.
        size_t n =
            position_ >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(cb, size - position_));
        if (n) hr = file_.ReadAt(position_, pv, n);
        if (TSRX_FAILED(hr)) return hr;
        TSRX_LOG(LOG_CACHE, "stream read %zu at %llu", n,
                 static_cast<unsigned long long>(position_));
        position_ += n;
        if (pcbRead) *pcbRead = static_cast<ULONG>(n);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        // A zero-length write skips the file call but still succeeds.
        HRESULT hr = cb ? file_.WriteAt(position_, pv, cb) : S_OK;
        if (TSRX_FAILED(hr)) return hr;
        position_ += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override
    {
        // The position is left unchanged.
        return file_.Truncate(size.QuadPart);
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return file_.Flush(); }
    HRESULT Size(uint64_t& size) const { return file_.Size(size); }

private:
    friend class CUnknown<CFileStream, IStream>;
    ~CFileStream()
    {
        // The path is taken while the file is open. The file is then closed before it is removed.
        std::string path = file_.Path();
        file_.Close();
        if (delete_) platform::RemoveFile(path);
    }
    platform::CFile file_;
    bool delete_;
};

// Makes up to 16 attempts. Each name is the prefix, 16 hex digits from 8 random bytes, and ".tmp".
// CreateNew refuses a name that already exists. Only the two exists errors lead to another try;
// any other failure is returned at once.
HRESULT OpenUnique(const std::string& folder, const std::string& prefix, platform::CFile& file)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint8_t random[8];
        HRESULT hr = platform::RandomBytes(random, sizeof random);
        if (TSRX_FAILED(hr)) return hr;
        std::string name = prefix;
        static const char digits[] = "0123456789abcdef";
        for (uint8_t b : random) {
            name.push_back(digits[b >> 4]);
            name.push_back(digits[b & 0xF]);
        }
        name += ".tmp";
        hr =
            file.OpenFile(platform::JoinPath(folder, name), platform::CFile::Open::CreateNew, true);
        if (SUCCEEDED(hr)) return hr;
        if (hr != HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) &&
            hr != HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS))
            return hr;
    }
    return TSRX_FAIL(MAPI_E_CALL_FAILED, "no unique temporary file name");
}

}  // namespace

// A null out pointer is refused before anything is allocated. A bad_alloc while building the
// CBytes from initial becomes MAPI_E_NOT_ENOUGH_MEMORY.
HRESULT CreateMemoryStream(std::string initial, StreamCommit commit, LPSTREAM* stream)
{
    if (!stream) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::shared_ptr<CBytes> bytes;
    try {
        bytes = std::make_shared<CBytes>(initial);
    } catch (const std::bad_alloc&) {
        return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "no memory for the stream");
    }
    *stream = new CMemoryStream(std::move(bytes), std::move(commit));
    return S_OK;
}

HRESULT CreateSharedMemoryStream(SharedBytes initial, StreamCommit commit, LPSTREAM* stream)
{
    // A null initial is refused along with a null out pointer.
    if (!stream || !initial) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // Shared, never changed: the stream copies it before its first change.
    *stream =
        new CMemoryStream(std::const_pointer_cast<CBytes>(std::move(initial)), std::move(commit));
    return S_OK;
}

HRESULT CreateTempFileStream(LPSTREAM* stream)
{
    // Opens a read-write file with a unique name in the temporary folder, prefixed "tsrx", that is
    // removed when the stream is destroyed.
    return OpenStreamOnFile(nullptr, nullptr,
                            SOF_UNIQUEFILENAME | STGM_DELETEONRELEASE | STGM_READWRITE, nullptr,
                            "tsrx", stream);
}

HRESULT ReadAll(IStream* stream, std::string& out)
{
    if (!stream) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // The output is cleared first, so bytes read before a failure are all that remain in it.
    out.clear();
    // The size the stream states is room made once; only up to a bound,
    // as a stream may state more than it holds.
    STATSTG stat{};
    // A failed Stat only skips the reservation, and the read loop still runs. The cap is 64 MiB.
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)))
        out.reserve(static_cast<size_t>(std::min<uint64_t>(stat.cbSize.QuadPart, 64u << 20)));
    char chunk[16384];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(chunk, sizeof chunk, &got);
        if (TSRX_FAILED(hr)) return hr;
        if (got == 0) return S_OK;
        out.append(chunk, got);
    }
}

HRESULT ReadFull(IStream* stream, void* buffer, size_t size, size_t& got)
{
    got = 0;
    if (!stream) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    while (got < size) {
        ULONG read = 0;
        // Each request is capped at 2^30 bytes so that the ULONG cast is exact. A zero-byte read
        // ends the loop early with S_OK and a short got.
        const ULONG want = static_cast<ULONG>(std::min<size_t>(size - got, 1u << 30));
        HRESULT hr = stream->Read(static_cast<char*>(buffer) + got, want, &read);
        if (TSRX_FAILED(hr)) return hr;
        if (read == 0) break;
        got += read;
    }
    return S_OK;
}

HRESULT WriteAll(IStream* stream, const void* data, size_t size)
{
    if (!stream) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    const char* p = static_cast<const char*>(data);
    while (size) {
        ULONG part = static_cast<ULONG>(std::min<size_t>(size, 1u << 30)), put = 0;
        HRESULT hr = stream->Write(p, part, &put);
        if (TSRX_FAILED(hr)) return hr;
        // A write that succeeds but takes no bytes would loop forever, so it is turned into
        // STG_E_MEDIUMFULL.
        if (put == 0) return TSRX_FAIL(STG_E_MEDIUMFULL, "stream accepts no more bytes");
        p += put;
        size -= put;
    }
    return S_OK;
}

}  // namespace tsrx::host

// The allocation routines are not used.
HRESULT OpenStreamOnFile(LPALLOCATEBUFFER, LPFREEBUFFER, ULONG ulFlags, LPCSTR lpszFileName,
                         LPCSTR lpszPrefix, LPSTREAM* lppStream)
{
    using namespace tsrx::host;
    using tsrx::platform::CFile;
    if (!lppStream) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppStream = nullptr;
    CFile file;
    HRESULT hr;
    bool writable = (ulFlags & (STGM_WRITE | STGM_READWRITE)) != 0;
    if (ulFlags & SOF_UNIQUEFILENAME) {
        // With a unique name, lpszFileName is the folder, and a null or empty string selects the
        // temporary folder.
        std::string folder =
            lpszFileName && *lpszFileName ? lpszFileName : tsrx::platform::TempFolder();
        hr = OpenUnique(folder, lpszPrefix ? lpszPrefix : "", file);
    } else {
        if (!lpszFileName) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no file name");
        // STGM_CREATE creates or replaces the file and forces write access. Without it, the file
        // must already exist.
        hr = file.OpenFile(lpszFileName,
                           (ulFlags & STGM_CREATE) ? CFile::Open::CreateAlways
                                                   : CFile::Open::Existing,
                           writable || (ulFlags & STGM_CREATE));
    }
    if (TSRX_FAILED(hr)) return hr;
    *lppStream = new CFileStream(std::move(file), (ulFlags & STGM_DELETEONRELEASE) != 0);
    return S_OK;
}
