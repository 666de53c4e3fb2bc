#pragma once
// Streams: one in memory, one on a temporary file that is deleted when the
// stream is released.
#include <functional>
#include <string>

#include "mapi/host/Bytes.h"
#include "mapi/host/ComBase.h"

constexpr ULONG SOF_UNIQUEFILENAME = 0x80000000;
constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;

// MAPI's OpenStreamOnFile. With SOF_UNIQUEFILENAME, lpszFileName names the
// folder (null: the temporary folder) and lpszPrefix begins a new unique
// file name; STGM_DELETEONRELEASE removes the file with the last release.
HRESULT OpenStreamOnFile(LPALLOCATEBUFFER lpAllocateBuffer, LPFREEBUFFER lpFreeBuffer,
                         ULONG ulFlags, LPCSTR lpszFileName, LPCSTR lpszPrefix,
                         LPSTREAM* lppStream);

namespace tsrx::host {

// Called by Commit (and by the last Release after a write) with the whole
// content, so a property stream writes itself back. The content may be
// kept: the stream copies it before changing it again.
using StreamCommit = std::function<HRESULT(const SharedBytes& content)>;

HRESULT CreateMemoryStream(std::string initial, StreamCommit commit, LPSTREAM* stream);
// A stream whose content starts as bytes it shares, without a copy.
HRESULT CreateSharedMemoryStream(SharedBytes initial, StreamCommit commit, LPSTREAM* stream);
// A read-write stream on a new temporary file, deleted on release.
HRESULT CreateTempFileStream(LPSTREAM* stream);
// Reads the whole of a stream from its current position.
HRESULT ReadAll(IStream* stream, std::string& out);
// Fills buffer until it is full or the stream ends (a read may give less
// than asked); got is what arrived, a failure's included.
HRESULT ReadFull(IStream* stream, void* buffer, size_t size, size_t& got);
HRESULT WriteAll(IStream* stream, const void* data, size_t size);

}  // namespace tsrx::host
