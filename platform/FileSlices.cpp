/*
 * Moves data between a file and a list of memory pieces at one offset with preadv and pwritev.
 * TransferSlices copies the pieces into an iovec array, passes at most IOV_MAX of them per call,
 * and after each partial transfer lets Consume trim what moved, until nothing is left. CFile's two
 * slice methods supply the system call and turn the three-way result into an HRESULT.
 */
#include "platform/FileSlices.h"

#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/ErrorText.h"

namespace tsrx::platform {

namespace {

// Drops the first done bytes from the slice list (after a partial transfer).
void Consume(std::vector<iovec>& slices, size_t& first, size_t done)
{
    // Example: lengths {4, 6} and done 7 empty the first piece and leave the second starting 3
    // bytes in with 3 left, with first pointing at it.
    while (done > 0 && first < slices.size()) {
        size_t take = std::min(done, slices[first].iov_len);
        slices[first].iov_base = static_cast<char*>(slices[first].iov_base) + take;
        slices[first].iov_len -= take;
        done -= take;
        if (slices[first].iov_len == 0) ++first;
    }
    // Empty pieces are skipped so a transfer never starts on one; the call with done 0 before the
    // loop drops leading empty pieces.
    while (first < slices.size() && slices[first].iov_len == 0)
        ++first;
}

// 0: all moved; -1: errno tells; 1: the file ended or took nothing.
template <class Slice, class Transfer>
int TransferSlices(uint64_t offset, const Slice* in, size_t count, Transfer transfer)
{
    std::vector<iovec> slices(count);
    // iovec has a non-const base, so the pieces of a write lose const here; pwritev only reads
    // them.
    for (size_t i = 0; i < count; ++i)
        slices[i] = iovec{const_cast<void*>(static_cast<const void*>(in[i].data)), in[i].size};
    size_t first = 0;
    Consume(slices, first, 0);
    while (first < slices.size()) {
        // The system rejects vectors longer than IOV_MAX, so the rest go in later rounds.
        int n = static_cast<int>(std::min<size_t>(slices.size() - first, IOV_MAX));
        ssize_t done = transfer(&slices[first], n, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Zero bytes is the end of the file for a read or no progress for a write; looping on it
        // would never end.
        if (done == 0) return 1;
        offset += static_cast<uint64_t>(done);
        Consume(slices, first, static_cast<size_t>(done));
    }
    return 0;
}

}  // namespace

HRESULT CFile::ReadSlicesAt(uint64_t offset, const FileSlice* slices, size_t count) const
{
    int hr = TransferSlices(offset, slices, count,
                            [this](iovec* v, int n, off_t at) { return ::preadv(fd_, v, n, at); });
    if (hr < 0) return ErrnoResult("cannot read " + path_);
    if (hr > 0) return Fail(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), "unexpected end of " + path_);
    return S_OK;
}

HRESULT CFile::WriteSlicesAt(uint64_t offset, const ConstFileSlice* slices, size_t count)
{
    int hr = TransferSlices(offset, slices, count,
                            [this](iovec* v, int n, off_t at) { return ::pwritev(fd_, v, n, at); });
    if (hr < 0) return ErrnoResult("cannot write " + path_);
    if (hr > 0) return Fail(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), "nothing written to " + path_);
    return S_OK;
}

}  // namespace tsrx::platform
