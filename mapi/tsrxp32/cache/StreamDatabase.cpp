/*
 * Stores variable-length streams as chains of fixed-size blocks in one file. Block 0 holds a file
 * header with the block size, the free list's head and tail, and the root stream reference. Each
 * stream's first block starts with a stream header holding its next link, type, header length,
 * byte length, last block and a check value that its references must match; continuation blocks
 * carry a shorter block header with the link. Public methods take the database guard and call
 * Prepare, then go through ReadCheckedHeader, Locate, ReadCore and WriteCore, which move bytes
 * through ReadSlicesAt and WriteSlicesAt under io_. position_ caches the last cursor so that
 * sequential access need not walk the chain again. Barrier orders writes so that an interruption
 * leaks blocks rather than giving one block two owners.
 */
#include "mapi/tsrxp32/cache/StreamDatabase.h"

#include <algorithm>
#include <cstring>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiCodes.h"
#include "platform/FileSlices.h"
#include "platform/Thread.h"

namespace tsrx {

namespace {

// Any read or write taking at least this many milliseconds is logged.
constexpr uint32_t kSlowIoMilliseconds = 2001;
// Speculative run length of a read: blocks appended one after the other lie
// one after the other in the file, so a run usually moves in one call.
constexpr uint32_t kReadRunBlocks = 256;
// Stream-to-stream copies move through a buffer of this size.
constexpr uint32_t kCopyChunk = 64 * 1024;

// Zero bytes for the parts of blocks that a write extends without data.
const uint8_t kZeros[kMaxBlockSize] = {};

// Little-endian field access, whatever the host byte order; for example, bytes 34 12 read as
// 0x1234.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v)
{
    Put32(p, static_cast<uint32_t>(v));
    Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Masked strips flag bits such as kAppendedBlockBit, and SameBlock compares block numbers while
// ignoring them.
constexpr uint32_t Masked(uint32_t block) { return block & kBlockNumberMask; }
constexpr bool SameBlock(uint32_t a, uint32_t b) { return Masked(a) == Masked(b); }

// File header layout: magic at 0, version at 4, block size at 8, free head at 12, free tail at 16,
// and the root's low part at 32 with its block at 36.
void DecodeFileHeader(const uint8_t* raw, FileHeader& header)
{
    header.magic = Get32(raw);
    header.version = Get32(raw + 4);
    header.blockSize = Get32(raw + 8);
    header.freeHead = Get32(raw + 12);
    header.freeTail = Get32(raw + 16);
    header.root = MakeStreamRef(Get32(raw + 36), Get32(raw + 32));
}

// Callers have already checked that the file holds a full file header, so a zero free head or root
// passes. A head or root at or beyond the file end fails. Bounding the block size keeps every
// per-block zero run within kZeros.
bool ValidFileHeader(const FileHeader& header, uint64_t fileSize)
{
    if (header.magic != kStreamDatabaseMagic || header.version != kStreamDatabaseVersion)
        return false;
    if (header.blockSize < kMinBlockSize || header.blockSize > kMaxBlockSize) return false;
    return uint64_t(Masked(header.freeHead)) * header.blockSize < fileSize &&
           uint64_t(Masked(StreamRefBlock(header.root))) * header.blockSize < fileSize;
}

HRESULT NotOpen() { return TSRX_FAIL(E_DB_NOT_OPEN, "the cache file is not open"); }
HRESULT Corrupt(const std::string& what)
{
    return TSRX_FAIL(E_DB_CORRUPT, "damaged cache file: " + what);
}
// A reference whose block no longer carries its check value is reported as not found rather than
// as damage.
HRESULT Stale() { return TSRX_FAIL(MAPI_E_NOT_FOUND, "the stream no longer exists"); }

template <typename Slice> size_t SliceBytes(const Slice* slices, size_t count)
{
    size_t size = 0;
    for (size_t i = 0; i < count; ++i)
        size += slices[i].size;
    return size;
}

}  // namespace

// StreamHeader ----------------------------------------------------------------

uint32_t StreamHeader::Next() const { return Get32(raw); }
// Stream header layout: next link at 0, type at 4, header length at 6, byte length at 8, last
// block at 12, check at 16, time at 24, owner at 32.
uint16_t StreamHeader::Type() const { return Get16(raw + 4); }
uint16_t StreamHeader::HeaderLength() const { return Get16(raw + 6); }
uint32_t StreamHeader::Length() const { return Get32(raw + 8); }
uint32_t StreamHeader::LastBlock() const { return Get32(raw + 12); }
uint16_t StreamHeader::Check() const { return Get16(raw + 16); }
FILETIME StreamHeader::Time() const { return platform::UInt64ToFileTime(Get64(raw + 24)); }
StreamRef StreamHeader::Owner() const { return Get64(raw + 32); }
void StreamHeader::SetNext(uint32_t block) { Put32(raw, block); }
void StreamHeader::SetType(uint16_t type) { Put16(raw + 4, type); }
void StreamHeader::SetHeaderLength(uint16_t length) { Put16(raw + 6, length); }
void StreamHeader::SetLength(uint32_t length) { Put32(raw + 8, length); }
void StreamHeader::SetLastBlock(uint32_t block) { Put32(raw + 12, block); }
void StreamHeader::SetCheck(uint16_t check) { Put16(raw + 16, check); }
// SetLow writes four bytes at the check's offset, so it sets the check and the two bytes after it
// together.
void StreamHeader::SetLow(uint32_t low) { Put32(raw + 16, low); }
void StreamHeader::SetTime(FILETIME time) { Put64(raw + 24, platform::FileTimeToUInt64(time)); }
void StreamHeader::SetOwner(StreamRef owner) { Put64(raw + 32, owner); }

// What a write puts where: zeros in [start, dataStart), the caller's bytes (or
// zeros) in [dataStart, end).
struct CStreamDatabase::WriteRange {
    uint32_t start;
    uint32_t dataStart;
    uint64_t end;
    const uint8_t* data;

    // Clips [from, to) to the write and appends the matching slices. Example: with start 100,
    // dataStart 150 and end 200, the range [128, 256) gives 22 zero bytes, then 50 bytes from
    // data. Callers pass at most one block's data room, so a zero slice never runs past kZeros.
    template <class Slices> void Add(uint64_t from, uint64_t to, Slices& slices) const
    {
        from = std::max<uint64_t>(from, start);
        to = std::min(to, end);
        if (from >= to) return;
        if (from < dataStart) {
            uint64_t zeroEnd = std::min<uint64_t>(to, dataStart);
            slices.push_back({kZeros, static_cast<size_t>(zeroEnd - from)});
            from = zeroEnd;
        }
        if (from < to) {
            // Null data writes zeros, which extends a stream without content.
            const uint8_t* bytes = data ? data + (from - dataStart) : kZeros;
            slices.push_back({bytes, static_cast<size_t>(to - from)});
        }
    }
};

// Open and close ------------------------------------------------------------

CStreamDatabase::~CStreamDatabase() { Done(); }

// Returns S_OK when a valid existing file was opened and S_FALSE when a new empty database was
// written. With kOpenAlways an invalid file is rebuilt, and with kOpenExisting it is closed and
// reported. All other dispositions always rebuild.
HRESULT CStreamDatabase::Init(const std::string& path, uint32_t disposition)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    if (TSRX_FAILED(guard.Result())) return guard.Result();
    if (IsOpen()) return TSRX_FAIL(E_DB_ALREADY_OPEN, "the cache file is already open");
    // Cleared so that Prepare reads the size of the newly opened file.
    fileSize_ = 0;
    fileBlocks_ = 0;
    HRESULT hr = OpenFile(path, disposition);
    if (TSRX_FAILED(hr)) return hr;
    if (disposition == kOpenExisting || disposition == kOpenAlways) {
        uint8_t raw[kFileHeaderSize];
        uint64_t size = 0;
        FileHeader header;
        bool valid = SUCCEEDED(file_.Size(size)) && size >= kFileHeaderSize &&
                     SUCCEEDED(ReadAt(0, raw, sizeof raw));
        if (valid) {
            DecodeFileHeader(raw, header);
            valid = ValidFileHeader(header, size);
        }
        if (valid) {
            blockSize_ = header.blockSize;
            // A cursor cached for an earlier file must not survive.
            position_ = Position();
            return S_OK;
        }
        if (disposition == kOpenExisting) {
            file_.Close();
            return Corrupt(path + " is not a cache file");
        }
    }
    hr = InitializeFile();
    if (TSRX_FAILED(hr)) {
        file_.Close();
        return hr;
    }
    return S_FALSE;
}

HRESULT CStreamDatabase::OpenFile(const std::string& path, uint32_t disposition)
{
    using Open = platform::CFile::Open;
    Open how;
    switch (disposition) {
    case kCreateNew: how = Open::CreateNew; break;
    case kCreateAlways: how = Open::CreateAlways; break;
    case kOpenExisting:
    // kTruncateExisting opens the file like kOpenExisting; Init then rewrites its contents.
    case kTruncateExisting: how = Open::Existing; break;
    case kOpenAlways: how = Open::OpenOrCreate; break;
    default:
        return TSRX_FAIL(E_INVALIDARG,
                         "unknown creation disposition " + std::to_string(disposition));
    }
    return file_.OpenFile(path, how, true);
}

// Writes a header with an empty free list and no root. It then sets the file length to one block,
// so block 0 holds only the header and the first appended block is block 1. Finally it refreshes
// the size and flushes.
HRESULT CStreamDatabase::InitializeFile()
{
    uint8_t raw[kFileHeaderSize] = {};
    Put32(raw, kStreamDatabaseMagic);
    Put32(raw + 4, kStreamDatabaseVersion);
    Put32(raw + 8, kDefaultBlockSize);
    blockSize_ = kDefaultBlockSize;
    position_ = Position();
    // An empty file is left untruncated: cutting a file to nothing makes
    // some file systems flush it whole when it is closed.
    uint64_t size = 0;
    HRESULT hr = file_.Size(size);
    if (SUCCEEDED(hr) && size != 0) hr = file_.Truncate(0);
    // The cached size is dropped because the file was cut; RefreshSize reads it again after the
    // writes.
    fileSize_ = 0;
    fileBlocks_ = 0;
    if (SUCCEEDED(hr)) hr = WriteAt(0, raw, sizeof raw);
    if (SUCCEEDED(hr)) hr = file_.Truncate(kDefaultBlockSize);
    if (SUCCEEDED(hr)) hr = RefreshSize();
    if (SUCCEEDED(hr)) hr = Barrier();
    return hr;
}

void CStreamDatabase::Done()
{
    // Taking io_ keeps the close from running while a read or write is in progress.
    platform::CSyncGuard<platform::CCriticalSection> hold(io_);
    file_.Close();
    position_ = Position();
    fileSize_ = 0;
    fileBlocks_ = 0;
}

bool CStreamDatabase::CheckDB(const std::string& path)
{
    // Uses its own handle and never touches this object's open file.
    platform::CFile file;
    if (TSRX_FAILED(file.OpenFile(path, platform::CFile::Open::Existing, false))) return false;
    uint64_t size = 0;
    uint8_t raw[kFileHeaderSize];
    if (TSRX_FAILED(file.Size(size)) || size < kFileHeaderSize ||
        TSRX_FAILED(file.ReadAt(0, raw, sizeof raw)))
        return false;
    FileHeader header;
    DecodeFileHeader(raw, header);
    return ValidFileHeader(header, size);
}

// File access -----------------------------------------------------------------

HRESULT CStreamDatabase::Prepare()
{
    // A zero fileSize_ marks the size as unknown, so it is read on first use.
    if (!IsOpen()) return NotOpen();
    return fileSize_ ? S_OK : RefreshSize();
}

// The size is known from this process's own writes; another owner of the
// file may have grown it since, which a block beyond the known end, an
// append or a long walk finds out.
HRESULT CStreamDatabase::RefreshSize()
{
    uint64_t size = 0;
    HRESULT hr = file_.Size(size);
    if (TSRX_FAILED(hr)) return hr;
    // Cleared before Grew, because Grew only ever raises the size; this way a smaller file is
    // taken as well.
    fileSize_ = 0;
    fileBlocks_ = 0;
    Grew(size);
    return S_OK;
}

// A walk longer than the file's block count must revisit a block. Example: with 10 known blocks,
// step 11 refreshes the size, and if the file still has 10 blocks the walk counts as a cycle.
bool CStreamDatabase::TooManySteps(uint32_t steps)
{
    if (steps <= fileBlocks_) return false;
    return TSRX_FAILED(RefreshSize()) || steps > fileBlocks_;
}

// Rounds up, so a partly written last block counts: 5000 bytes with 4096-byte blocks make 2
// blocks. The count is capped at the block-number mask plus one.
void CStreamDatabase::Grew(uint64_t end)
{
    if (end <= fileSize_) return;
    fileSize_ = end;
    uint64_t blocks = (fileSize_ + blockSize_ - 1) / blockSize_;
    fileBlocks_ = static_cast<uint32_t>(std::min<uint64_t>(blocks, uint64_t(kBlockNumberMask) + 1));
}

HRESULT CStreamDatabase::ReadAt(uint64_t offset, void* buffer, size_t size)
{
    platform::FileSlice slice{buffer, size};
    return ReadSlicesAt(offset, &slice, 1);
}

HRESULT CStreamDatabase::WriteAt(uint64_t offset, const void* buffer, size_t size)
{
    platform::ConstFileSlice slice{buffer, size};
    return WriteSlicesAt(offset, &slice, 1);
}

HRESULT CStreamDatabase::ReadSlicesAt(uint64_t offset, const platform::FileSlice* slices,
                                      size_t count)
{
    platform::CSyncGuard<platform::CCriticalSection> hold(io_);
    uint32_t start = platform::GetTickCount();
    HRESULT hr = file_.ReadSlicesAt(offset, slices, count);
    uint32_t took = platform::GetTickCount() - start;
    if (took >= kSlowIoMilliseconds) {
        // Logs the bytes asked for and, on success, the same figure as the bytes read.
        int size = static_cast<int>(SliceBytes(slices, count));
        TSRX_LOG(LOG_CACHE, "!!!!!!!!!!! ReadFileAt %d(%d) bytes @%lld took %d ms.\n", size,
                 SUCCEEDED(hr) ? size : 0, static_cast<long long>(offset), static_cast<int>(took));
    }
    return hr;
}

HRESULT CStreamDatabase::WriteSlicesAt(uint64_t offset, const platform::ConstFileSlice* slices,
                                       size_t count)
{
    size_t size = SliceBytes(slices, count);
    platform::CSyncGuard<platform::CCriticalSection> hold(io_);
    uint32_t start = platform::GetTickCount();
    WillWrite();
    HRESULT hr = file_.WriteSlicesAt(offset, slices, count);
    uint32_t took = platform::GetTickCount() - start;
    if (took >= kSlowIoMilliseconds)
        TSRX_LOG(LOG_CACHE, "!!!!!!!!!!! WriteFileAt %d bytes @%lld took %d ms.\n",
                 static_cast<int>(size), static_cast<long long>(offset), static_cast<int>(took));
    // Only successful writes raise the known size, which is how writing an appended block claims
    // its place.
    if (SUCCEEDED(hr)) Grew(offset + size);
    return hr;
}

HRESULT CStreamDatabase::Barrier()
{
    // Without durability, the ordering points between writes are skipped.
    if (!durable_) return S_OK;
    platform::CSyncGuard<platform::CCriticalSection> hold(io_);
    return file_.Flush();
}

uint64_t CStreamDatabase::BlockOffset(uint32_t block) const
{
    return uint64_t(Masked(block)) * blockSize_;
}

// Block 0 is the file header and never a data block. A block beyond the known end triggers one
// size refresh, in case another owner grew the file.
bool CStreamDatabase::InFile(uint32_t block)
{
    if (Masked(block) == 0) return false;
    if (Masked(block) < fileBlocks_) return true;
    return SUCCEEDED(RefreshSize()) && Masked(block) < fileBlocks_;
}

HRESULT CStreamDatabase::ReadHeader(FileHeader& header)
{
    uint8_t raw[kFileHeaderSize];
    HRESULT hr = ReadAt(0, raw, sizeof raw);
    if (TSRX_FAILED(hr)) return hr;
    DecodeFileHeader(raw, header);
    return S_OK;
}

// Rewrites the head and tail fields together at their file-header offset 12.
HRESULT CStreamDatabase::WriteFreeListHeader(uint32_t head, uint32_t tail)
{
    uint8_t raw[8];
    Put32(raw, head);
    Put32(raw + 4, tail);
    return WriteAt(12, raw, sizeof raw);
}

// Reads the first size bytes of a block; what lies beyond the end of the file
// (in a partly written last block) reads as zeros.
HRESULT CStreamDatabase::ReadHead(uint32_t block, StreamHeader& header, uint32_t size)
{
    // Zeroed first, so that fields past a short read come out as zero.
    std::memset(header.raw, 0, sizeof header.raw);
    if (!InFile(block))
        return Corrupt("block " + std::to_string(Masked(block)) + " lies outside the file");
    uint64_t offset = BlockOffset(block);
    // InFile has already held, so the offset lies before fileSize_ and the subtraction does not
    // wrap. The size is refreshed once when the known end would cut the read short.
    if (fileSize_ - offset < size) RefreshSize();
    uint64_t available = fileSize_ - offset;
    // The read never exceeds the stream header size or the bytes present. If fewer bytes remain
    // than a block header needs, the read fails instead.
    size = static_cast<uint32_t>(
        std::min<uint64_t>(size, std::min<uint64_t>(available, kStreamHeaderSize)));
    if (size < kBlockHeaderSize)
        return TSRX_FAIL(E_DB_END_OF_DATA, "block header beyond the end of the file");
    return ReadAt(offset, header.raw, size);
}

HRESULT CStreamDatabase::ReadNext(uint32_t block, uint32_t& next)
{
    StreamHeader head;
    HRESULT hr = ReadHead(block, head, kBlockHeaderSize);
    // next is set even on failure, from the zeroed header.
    next = head.Next();
    return hr;
}

HRESULT CStreamDatabase::WriteNext(uint32_t block, uint32_t next)
{
    if (!InFile(block))
        return Corrupt("block " + std::to_string(Masked(block)) + " lies outside the file");
    uint8_t raw[4];
    Put32(raw, next);
    return WriteAt(BlockOffset(block), raw, sizeof raw);
}

// Validates a reference before use. The block must exist, its check must equal the reference's,
// the type must be non-zero, the header length must lie between the stream header size and the
// block size, and the last block must be in the file. A freed or reused block fails the check test
// and reads as stale.
HRESULT CStreamDatabase::ReadCheckedHeader(StreamRef ref, StreamHeader& header)
{
    uint32_t block = StreamRefBlock(ref);
    if (!InFile(block)) return Stale();
    HRESULT hr = ReadHead(block, header, kStreamHeaderSize);
    if (TSRX_FAILED(hr)) return hr;
    if (header.Check() != StreamRefCheck(ref)) return Stale();
    if (header.Type() == 0) return Corrupt("stream header of type 0");
    if (header.HeaderLength() < kStreamHeaderSize || header.HeaderLength() > blockSize_)
        return Corrupt("stream header length " + std::to_string(header.HeaderLength()));
    if (!InFile(header.LastBlock())) return Corrupt("last block outside the file");
    return S_OK;
}

// Free list -------------------------------------------------------------------

HRESULT CStreamDatabase::FindFreeTail(uint32_t from, uint32_t& tail)
{
    // Follows next links from from until one is zero. It is used whenever the recorded tail cannot
    // be trusted.
    tail = from;
    for (uint32_t steps = 0;; ++steps) {
        if (TooManySteps(steps)) return Corrupt("the free list has a cycle");
        uint32_t next = 0;
        HRESULT hr = ReadNext(tail, next);
        if (TSRX_FAILED(hr)) return hr;
        if (next == 0) return S_OK;
        tail = next;
    }
}

// Takes up to count blocks from the free list head, then numbers the rest past the file end with
// kAppendedBlockBit set. Appended blocks are not written here; the caller's write claims them. The
// list header is rewritten before the caller uses any block, so an interruption leaks the blocks
// instead of leaving them both free and in use.
HRESULT CStreamDatabase::AllocateBlocks(uint32_t count, std::vector<uint32_t>& blocks)
{
    blocks.clear();
    blocks.reserve(count);
    FileHeader header;
    HRESULT hr = ReadHeader(header);
    if (TSRX_FAILED(hr)) return hr;
    uint32_t head = header.freeHead;
    bool tailTaken = false;
    while (blocks.size() < count && head != 0) {
        uint32_t next = 0;
        if (TSRX_FAILED(hr = ReadNext(head, next))) return hr;
        // Taking the recorded tail means the list header must name a new tail.
        if (SameBlock(head, header.freeTail)) tailTaken = true;
        blocks.push_back(head);
        head = next;
    }
    if (!blocks.empty()) {
        // A block taken twice means the list loops. Masked copies are sorted so that flag bits
        // cannot hide a repeat.
        std::vector<uint32_t> sorted(blocks);
        for (uint32_t& block : sorted)
            block = Masked(block);
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return Corrupt("the free list has a cycle");
        // A tail that was not the list's end (a change interrupted between its
        // two writes) must not survive its block leaving the list.
        uint32_t tail = header.freeTail;
        // An emptied list gets a zero tail; otherwise the tail is found again by walking only when
        // its block was taken.
        if (head == 0)
            tail = 0;
        else if (tailTaken && TSRX_FAILED(hr = FindFreeTail(head, tail)))
            return hr;
        if (TSRX_FAILED(hr = WriteFreeListHeader(head, tail))) return hr;
    }
    uint64_t appended = count - blocks.size();
    if (appended > 0) {
        if (TSRX_FAILED(hr = RefreshSize())) return hr;
        // Rounded up so that a partly written last block is not handed out again: a 12288-byte
        // file with 4096-byte blocks makes block 3 the first appended block.
        uint64_t first = (fileSize_ + blockSize_ - 1) / blockSize_;
        // Every appended number must stay within kBlockNumberMask.
        if (first + appended > kBlockNumberMask)
            return TSRX_FAIL(HRESULT_FROM_WIN32(ERROR_DISK_FULL), "the cache file is full");
        for (uint64_t i = 0; i < appended; ++i)
            blocks.push_back(static_cast<uint32_t>(first + i) | kAppendedBlockBit);
    }
    return S_OK;
}

// Links the chain from first to last onto the free list's tail, or makes it the whole list when
// the list is empty.
HRESULT CStreamDatabase::FreeChain(uint32_t first, uint32_t last)
{
    // The chain's end is terminated before the chain becomes reachable from
    // the list; links left beyond a stream's last block are cut off here.
    uint32_t lastNext = 0;
    HRESULT hr = ReadNext(last, lastNext);
    if (TSRX_FAILED(hr)) return hr;
    if (lastNext != 0) {
        if (TSRX_FAILED(hr = WriteNext(last, 0)) || TSRX_FAILED(hr = Barrier())) return hr;
    }
    FileHeader header;
    if (TSRX_FAILED(hr = ReadHeader(header))) return hr;
    if (header.freeHead == 0) return WriteFreeListHeader(first, last);

    uint32_t tail = header.freeTail;
    // 1 marks the tail as unconfirmed. The recorded tail is trusted only when it is in the file
    // and its next link reads as zero; otherwise the real tail is found by walking from the head.
    uint32_t tailNext = 1;
    if (InFile(tail) && TSRX_FAILED(ReadNext(tail, tailNext))) tailNext = 1;
    if (!InFile(tail) || tailNext != 0) {
        if (TSRX_FAILED(hr = FindFreeTail(header.freeHead, tail))) return hr;
    }
    // Linking a chain onto a tail that is one of its own ends would make the list loop.
    if (SameBlock(tail, first) || SameBlock(tail, last)) return Corrupt("blocks freed twice");
    // Linked first, recorded second: until the tail is written the list is
    // whole and its recorded tail merely stale, which the next change mends.
    if (TSRX_FAILED(hr = WriteNext(tail, first)) || TSRX_FAILED(hr = Barrier())) return hr;
    return WriteFreeListHeader(header.freeHead, last);
}

// A fresh request, or an appended block, gets a zeroed block header, so the block reads as a
// continuation with no successor. The reference takes the tick count as its low part.
HRESULT CStreamDatabase::GetFreeBlock(StreamRef* block, bool fresh)
{
    if (!block) return TSRX_FAIL(E_INVALIDARG, "no place for the block");
    *block = 0;
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    std::vector<uint32_t> blocks;
    if (TSRX_FAILED(hr = AllocateBlocks(1, blocks))) return hr;
    uint32_t number = blocks[0];
    // Writing an appended block's header also claims it, by growing the file.
    if (fresh || BlockOffset(number) >= fileSize_) {
        uint8_t raw[kStreamHeaderSize] = {};
        Put16(raw + 6, kBlockHeaderSize);
        if (TSRX_FAILED(hr = WriteAt(BlockOffset(number), raw, sizeof raw))) return hr;
    }
    *block = MakeStreamRef(number, platform::GetTickCount());
    // The cached cursor is dropped whenever a block changes hands.
    position_ = Position();
    return S_OK;
}

// Pushes one block onto the free list head. The block is written with the old head as its link
// before the list header names it, and it also becomes the tail if the list was empty. Only the
// current head is checked for a double free.
HRESULT CStreamDatabase::SetFreeBlock(uint32_t block)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    if (!InFile(block))
        return TSRX_FAIL(E_INVALIDARG,
                         "block " + std::to_string(Masked(block)) + " is not in the file");
    FileHeader header;
    if (TSRX_FAILED(hr = ReadHeader(header))) return hr;
    if (SameBlock(block, header.freeHead)) return Corrupt("block freed twice");
    uint8_t raw[kStreamHeaderSize] = {};
    Put32(raw, header.freeHead);
    Put16(raw + 6, kBlockHeaderSize);
    if (TSRX_FAILED(hr = WriteAt(BlockOffset(block), raw, sizeof raw)) ||
        TSRX_FAILED(hr = Barrier()))
        return hr;
    position_ = Position();
    return WriteFreeListHeader(block, header.freeHead == 0 ? block : header.freeTail);
}

HRESULT CStreamDatabase::FreeBlocks(uint32_t first, uint32_t last)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    if (!InFile(first) || !InFile(last)) return TSRX_FAIL(E_INVALIDARG, "blocks outside the file");
    // Freeing blocks may break the cached chain, so the cursor is dropped.
    position_ = Position();
    return FreeChain(first, last);
}

// Root ------------------------------------------------------------------------

HRESULT CStreamDatabase::GetRootBlock(StreamRef* root)
{
    if (!root) return TSRX_FAIL(E_INVALIDARG, "no place for the root reference");
    *root = 0;
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    FileHeader header;
    if (TSRX_FAILED(hr = ReadHeader(header))) return hr;
    // S_FALSE with *root left at 0 means the database has no root yet.
    if (StreamRefBlock(header.root) == 0) return S_FALSE;
    *root = header.root;
    return S_OK;
}

HRESULT CStreamDatabase::SetRootBlock(StreamRef root)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    // A root outside the file would make the file fail its header test.
    if (StreamRefBlock(root) != 0 && !InFile(StreamRefBlock(root)))
        return TSRX_FAIL(E_INVALIDARG, "the root lies outside the file");
    // Same layout that DecodeFileHeader reads: low part at 32, block at 36. A zero block clears
    // the root.
    uint8_t raw[8];
    Put32(raw, StreamRefLow(root));
    Put32(raw + 4, StreamRefBlock(root));
    return WriteAt(32, raw, sizeof raw);
}

// Streams ---------------------------------------------------------------------

HRESULT CStreamDatabase::CreateStream(uint16_t type, StreamRef owner, StreamRef* ref)
{
    if (!ref) return TSRX_FAIL(E_POINTER, "no place for the stream reference");
    *ref = 0;
    if (type == 0) return TSRX_FAIL(E_INVALIDARG, "stream type 0");
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    std::vector<uint32_t> blocks;
    if (TSRX_FAILED(hr = AllocateBlocks(1, blocks))) return hr;
    // The new reference's check is stored in the header, so later uses of a reference can be told
    // from a stale one.
    StreamRef created = MakeStreamRef(blocks[0], platform::GetTickCount());
    StreamHeader header;
    header.SetType(type);
    header.SetHeaderLength(kStreamHeaderSize);
    header.SetLastBlock(blocks[0]);
    header.SetCheck(StreamRefCheck(created));
    header.SetTime(platform::GetSystemTimeAsFileTime());
    // A zero owner makes the stream its own owner.
    header.SetOwner(owner ? owner : created);
    // Writing the whole header also claims an appended block by growing the file.
    if (TSRX_FAILED(hr = WriteAt(BlockOffset(blocks[0]), header.raw, sizeof header.raw))) return hr;
    *ref = created;
    return S_OK;
}

// Copies the caller's header, at its own length, into a new block. The type, owner and any bytes
// beyond the standard header are kept; next, length, last block, check and time are replaced with
// the database's values.
HRESULT CStreamDatabase::CreateStream(const void* ownerHeader, StreamRef* ref)
{
    if (!ref) return TSRX_FAIL(E_POINTER, "no place for the stream reference");
    *ref = 0;
    if (!ownerHeader) return TSRX_FAIL(E_POINTER, "no stream header");
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    const auto* bytes = static_cast<const uint8_t*>(ownerHeader);
    // The caller's header length is the 16-bit field at offset 6, as in StreamHeader.
    uint32_t length = Get16(bytes + 6);
    if (length > blockSize_ || length < kStreamHeaderSize)
        return TSRX_FAIL(E_INVALIDARG, "stream header length " + std::to_string(length));
    if (Get16(bytes + 4) == 0) return TSRX_FAIL(E_INVALIDARG, "stream type 0");
    std::vector<uint32_t> blocks;
    if (TSRX_FAILED(hr = AllocateBlocks(1, blocks))) return hr;
    StreamRef created = MakeStreamRef(blocks[0], platform::GetTickCount());
    std::vector<uint8_t> raw(bytes, bytes + length);
    StreamHeader header;
    std::memcpy(header.raw, raw.data(), kStreamHeaderSize);
    header.SetNext(0);
    header.SetLength(0);
    header.SetLastBlock(blocks[0]);
    // Sets the check from the new reference, together with the two bytes that follow it.
    header.SetLow(StreamRefLow(created));
    header.SetTime(platform::GetSystemTimeAsFileTime());
    std::memcpy(raw.data(), header.raw, kStreamHeaderSize);
    if (TSRX_FAILED(hr = WriteAt(BlockOffset(blocks[0]), raw.data(), raw.size()))) return hr;
    *ref = created;
    return S_OK;
}

HRESULT CStreamDatabase::ReadStreamHeader(StreamRef ref, void* buffer, uint32_t length)
{
    if (!buffer && length) return TSRX_FAIL(E_POINTER, "no buffer for the stream header");
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    if (length > blockSize_) return TSRX_FAIL(E_INVALIDARG, "header length above the block size");
    StreamHeader header;
    if (TSRX_FAILED(hr = ReadCheckedHeader(ref, header))) return hr;
    // Up to the standard size, the bytes come from the header just checked. Longer requests read
    // the caller's extended header straight from the block.
    if (length <= kStreamHeaderSize) {
        std::memcpy(buffer, header.raw, length);
        return S_OK;
    }
    return ReadAt(BlockOffset(StreamRefBlock(ref)), buffer, length);
}

HRESULT CStreamDatabase::WriteStreamHeader(StreamRef ref, const void* ownerHeader, uint32_t length)
{
    if (!ownerHeader) return TSRX_FAIL(E_POINTER, "no stream header");
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    StreamHeader stored;
    if (TSRX_FAILED(hr = ReadCheckedHeader(ref, stored))) return hr;
    const auto* bytes = static_cast<const uint8_t*>(ownerHeader);
    // 18 bytes reach the end of the check field, so every database field is present to compare.
    if (length < 18 || length > stored.HeaderLength())
        return TSRX_FAIL(E_INVALIDARG, "header length " + std::to_string(length));
    // The database's own fields stay as they are.
    if (Get32(bytes) != stored.Next() || Get16(bytes + 6) != stored.HeaderLength() ||
        Get32(bytes + 8) != stored.Length() || Get32(bytes + 12) != stored.LastBlock() ||
        Get16(bytes + 16) != stored.Check() || Get16(bytes + 4) == 0)
        return TSRX_FAIL(E_INVALIDARG, "the header changes fields that belong to the database");
    position_ = Position();
    return WriteAt(BlockOffset(StreamRefBlock(ref)), bytes, length);
}

// Reads raw block bytes, header included. A zero length means the whole block, and bytes past the
// file end read as zeros. A block of type 0, such as a continuation or free block, skips the check
// test.
HRESULT CStreamDatabase::ReadBlock(StreamRef ref, void* buffer, uint32_t length)
{
    if (!buffer) return TSRX_FAIL(E_POINTER, "no buffer for the block");
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    if (length == 0) length = blockSize_;
    if (length > blockSize_) return TSRX_FAIL(E_INVALIDARG, "length above the block size");
    uint32_t block = StreamRefBlock(ref);
    if (!InFile(block)) return Stale();
    StreamHeader head;
    if (TSRX_FAILED(hr = ReadHead(block, head, kStreamHeaderSize))) return hr;
    if (head.HeaderLength() > blockSize_)
        return Corrupt("block header length above the block size");
    if (head.Type() != 0 && head.Check() != StreamRefCheck(ref)) return Stale();
    if (TSRX_FAILED(hr = RefreshSize())) return hr;
    uint64_t offset = BlockOffset(block);
    // InFile held, so the offset lies before fileSize_ and present cannot wrap.
    uint32_t present = static_cast<uint32_t>(std::min<uint64_t>(length, fileSize_ - offset));
    std::memset(static_cast<uint8_t*>(buffer) + present, 0, length - present);
    return ReadAt(offset, buffer, present);
}

HRESULT CStreamDatabase::FreeStream(StreamRef ref)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    StreamHeader header;
    if (TSRX_FAILED(hr = ReadCheckedHeader(ref, header))) return hr;
    position_ = Position();
    // Stale first: from here on the stream's blocks belong to no reference,
    // so an interruption leaks them instead of sharing them.
    header.SetCheck(kFreedCheckValue);
    uint32_t first = StreamRefBlock(ref);
    // Only the first 32 bytes are written, so the stored owner is left unchanged.
    if (TSRX_FAILED(hr = WriteAt(BlockOffset(first), header.raw, 32)) ||
        TSRX_FAILED(hr = Barrier()))
        return hr;
    return FreeChain(first, header.LastBlock());
}

// Chains ----------------------------------------------------------------------

HRESULT CStreamDatabase::Verify(const StreamHeader& header, Cursor& cursor)
{
    // Reads the cursor block's header once, on demand, and takes next from it. At the stream's
    // last block next is 0 whatever link the block holds, so leftovers beyond the last block are
    // never followed.
    if (cursor.verified) return S_OK;
    StreamHeader head;
    HRESULT hr = ReadHead(cursor.block, head, kBlockHeaderSize);
    if (TSRX_FAILED(hr)) return hr;
    if (head.HeaderLength() != kBlockHeaderSize) return Corrupt("continuation block header");
    cursor.next = SameBlock(cursor.block, header.LastBlock()) ? 0 : head.Next();
    cursor.verified = true;
    return S_OK;
}

// Moves to the next block after checking its header. start advances by the previous block's room;
// for example, after a first block of room 100 the second block starts at 100.
HRESULT CStreamDatabase::Advance(const StreamHeader& header, Cursor& cursor)
{
    if (cursor.next == 0) return Corrupt("the chain ends before its last block");
    if (!InFile(cursor.next)) return Corrupt("the chain leaves the file");
    StreamHeader head;
    HRESULT hr = ReadHead(cursor.next, head, kBlockHeaderSize);
    if (TSRX_FAILED(hr)) return hr;
    if (head.HeaderLength() != kBlockHeaderSize) return Corrupt("continuation block header");
    cursor.start += cursor.capacity;
    cursor.block = cursor.next;
    cursor.capacity = blockSize_ - kBlockHeaderSize;
    cursor.headerLength = kBlockHeaderSize;
    cursor.next = SameBlock(cursor.block, header.LastBlock()) ? 0 : head.Next();
    return S_OK;
}

// The block that holds position, or the last block when the chain ends first.
HRESULT CStreamDatabase::Locate(StreamRef ref, const StreamHeader& header, uint32_t position,
                                Cursor& cursor)
{
    uint32_t first = StreamRefBlock(ref);
    uint32_t last = header.LastBlock();
    // The first block's room is the block size less the stream's own header length; without more
    // blocks, next stays 0.
    cursor = Cursor{first, 0, blockSize_ - header.HeaderLength(), header.HeaderLength(),
                    SameBlock(first, last) ? 0 : header.Next()};
    uint32_t firstCapacity = cursor.capacity;
    uint32_t capacity = blockSize_ - kBlockHeaderSize;
    uint32_t length = header.Length();

    if (!SameBlock(first, last) && length > firstCapacity) {
        // The last block holds byte length - 1: jump there instead of walking.
        uint32_t lastStart = (length - firstCapacity - 1) / capacity * capacity + firstCapacity;
        // Example: first room 100, room 200, length 550 gives (550 - 100 - 1) / 200 = 2, so the
        // last block starts at 500; position 520 jumps straight there.
        if (position >= lastStart) {
            cursor = Cursor{last, lastStart, capacity, kBlockHeaderSize, 0, false};
            return S_OK;
        }
    }
    // The cached cursor is reused only for the same reference, an unchanged header and a start at
    // or before position; otherwise the walk starts at the first block.
    if (position_.ref == ref &&
        std::memcmp(position_.head, header.raw, sizeof position_.head) == 0 &&
        position_.cursor.start <= position) {
        cursor = position_.cursor;
        // Where the last access ended on a block's end, the next block's
        // header is read with its data.
        if (position >= uint64_t(cursor.start) + cursor.capacity && cursor.next != 0)
            cursor = Cursor{
                cursor.next, cursor.start + cursor.capacity, capacity, kBlockHeaderSize, 0, false};
    }
    // Walks forward until the block holds position. When the chain ends first, the cursor stays on
    // its last block for the caller to extend.
    for (uint32_t steps = 0; position >= uint64_t(cursor.start) + cursor.capacity; ++steps) {
        HRESULT hr = Verify(header, cursor);
        if (TSRX_FAILED(hr)) return hr;
        if (cursor.next == 0) break;
        if (TooManySteps(steps)) return Corrupt("the chain has a cycle");
        if (TSRX_FAILED(hr = Advance(header, cursor))) return hr;
    }
    if (!SameBlock(cursor.block, last) && position >= uint64_t(cursor.start) + cursor.capacity)
        return Corrupt("the chain ends before its last block");
    return S_OK;
}

// Keeps a copy of the header bytes so that Locate can tell whether the stream changed since.
void CStreamDatabase::Remember(StreamRef ref, const StreamHeader& header, const Cursor& cursor)
{
    position_.ref = ref;
    std::memcpy(position_.head, header.raw, sizeof position_.head);
    position_.cursor = cursor;
}

// lead: the bytes that go to the end of the chain's last block (at leadAt);
// they travel with the new blocks when those follow it in the file.
HRESULT CStreamDatabase::WriteNewBlocks(const std::vector<uint32_t>& blocks, uint32_t position,
                                        const WriteRange& range,
                                        std::vector<platform::ConstFileSlice>& lead,
                                        uint64_t leadAt)
{
    uint32_t capacity = blockSize_ - kBlockHeaderSize;
    std::vector<uint8_t> heads(blocks.size() * kBlockHeaderSize, 0);
    std::vector<platform::ConstFileSlice> slices;
    uint64_t runAt = BlockOffset(blocks[0]);
    uint64_t leadEnd = leadAt;
    for (const platform::ConstFileSlice& slice : lead)
        leadEnd += slice.size;
    // When the lead ends where the first new block begins, it goes out in the same call. For
    // example, lead bytes ending at 12288 run straight into block 3 of 4096-byte blocks.
    if (!lead.empty() && leadEnd == runAt) {
        slices.swap(lead);
        runAt = leadAt;
    } else if (!lead.empty()) {
        HRESULT hr = WriteSlicesAt(leadAt, lead.data(), lead.size());
        if (TSRX_FAILED(hr)) return hr;
    }
    uint64_t blockStart = position;
    for (size_t i = 0; i < blocks.size(); ++i, blockStart += capacity) {
        uint8_t* head = &heads[i * kBlockHeaderSize];
        // Each header links to the next new block, and the last one ends the chain with 0.
        Put32(head, i + 1 < blocks.size() ? blocks[i + 1] : 0);
        Put16(head + 6, kBlockHeaderSize);
        slices.push_back({head, kBlockHeaderSize});
        range.Add(blockStart, blockStart + capacity, slices);
        // Consecutive block numbers form one run written in a single call; a gap writes the run
        // out and starts the next one. For example, blocks 5, 6 and 9 write 5–6 together and 9
        // alone.
        bool runEnds = i + 1 == blocks.size() || Masked(blocks[i + 1]) != Masked(blocks[i]) + 1;
        if (runEnds) {
            HRESULT hr = WriteSlicesAt(runAt, slices.data(), slices.size());
            if (TSRX_FAILED(hr)) return hr;
            slices.clear();
            if (i + 1 < blocks.size()) runAt = BlockOffset(blocks[i + 1]);
        }
    }
    return S_OK;
}

// Writes count bytes at offset, where kAppendOffset means the current length, and fills any gap
// beyond the old length with zeros. With truncate, end becomes the length and blocks beyond it are
// freed. The stream header is written last, so until then the stream keeps its old length and
// chain.
HRESULT CStreamDatabase::WriteCore(StreamRef ref, uint32_t offset, const uint8_t* data,
                                   uint32_t count, bool truncate, FILETIME* modified)
{
    StreamHeader header;
    HRESULT hr = ReadCheckedHeader(ref, header);
    if (TSRX_FAILED(hr)) return hr;
    // A header that fills its block would leave the first block no data room.
    if (header.HeaderLength() >= blockSize_) return Corrupt("the stream header fills its block");
    uint32_t length = header.Length();
    if (offset == kAppendOffset) offset = length;
    uint64_t end = uint64_t(offset) + count;
    if (end > 0xFFFFFFFFull) return TSRX_FAIL(E_INVALIDARG, "a stream holds at most 4 GB");
    // Bytes between the old end and offset become zeros.
    WriteRange range{std::min(offset, length), offset, end, data};
    uint32_t first = StreamRefBlock(ref);
    uint32_t oldLast = header.LastBlock();

    // Locate starts at the first byte that changes. Example: length 300, offset 500, count 10
    // gives range.start 300 and target 300. An empty write at 100 with length 300 seeks byte 99,
    // the block that will end the stream.
    uint32_t target =
        range.start < end ? range.start : (end > 0 ? static_cast<uint32_t>(end - 1) : 0);
    Cursor cursor;
    if (TSRX_FAILED(hr = Locate(ref, header, target, cursor)) ||
        TSRX_FAILED(hr = Verify(header, cursor)))
        return hr;
    std::vector<platform::ConstFileSlice> slices;
    uint64_t at = 0;
    for (uint32_t steps = 0;; ++steps) {
        if (TooManySteps(steps)) return Corrupt("the chain has a cycle");
        uint64_t blockEnd = uint64_t(cursor.start) + cursor.capacity;
        slices.clear();
        range.Add(cursor.start, blockEnd, slices);
        uint64_t from = std::max<uint64_t>(cursor.start, range.start);
        at = BlockOffset(cursor.block) + cursor.headerLength + (from - cursor.start);
        // At the old last block, bytes for a write that runs past it are held back. They become
        // the lead for WriteNewBlocks, which can send them in one call with the new blocks.
        bool growing = end > blockEnd && SameBlock(cursor.block, oldLast);
        if (!slices.empty() && !growing &&
            TSRX_FAILED(hr = WriteSlicesAt(at, slices.data(), slices.size())))
            return hr;
        if (end <= blockEnd || SameBlock(cursor.block, oldLast)) break;
        if (TSRX_FAILED(hr = Advance(header, cursor))) return hr;
    }

    uint64_t chainEnd = uint64_t(cursor.start) + cursor.capacity;
    bool cut = false;
    uint32_t cutFirst = 0;
    if (end > chainEnd) {
        // New blocks are written whole before anything links to them; the
        // link comes next and the header, which makes them part of the
        // stream, last. Until then they are leftovers beyond the last block.
        uint32_t capacity = blockSize_ - kBlockHeaderSize;
        // Rounded up: 500 bytes beyond the chain with a room of 200 need 3 blocks.
        uint64_t needed = (end - chainEnd + capacity - 1) / capacity;
        std::vector<uint32_t> blocks;
        if (TSRX_FAILED(hr = AllocateBlocks(static_cast<uint32_t>(needed), blocks))) return hr;
        if (TSRX_FAILED(
                hr = WriteNewBlocks(blocks, static_cast<uint32_t>(chainEnd), range, slices, at)) ||
            TSRX_FAILED(hr = Barrier()))
            return hr;
        // The first block's link lives in the stream header, so it is set there and written with
        // the header below.
        if (SameBlock(cursor.block, first)) {
            header.SetNext(blocks[0]);
        } else if (TSRX_FAILED(hr = WriteNext(cursor.block, blocks[0])) ||
                   TSRX_FAILED(hr = Barrier())) {
            return hr;
        }
        header.SetLastBlock(blocks.back());
    } else if (truncate && !SameBlock(cursor.block, oldLast)) {
        // The blocks after the cursor's block are given up; the cursor holds the block that ends
        // the stream.
        if (cursor.next == 0 || !InFile(cursor.next))
            return Corrupt("the chain ends before its last block");
        // The header gives up the blocks first; they join the free list only
        // once nothing in the stream leads to them.
        cut = true;
        cutFirst = cursor.next;
        header.SetLastBlock(cursor.block);
        if (SameBlock(cursor.block, first)) header.SetNext(0);
        cursor.next = 0;
    }
    FILETIME now = platform::GetSystemTimeAsFileTime();
    // Without truncate the length only grows; with it, end becomes the length even when smaller.
    header.SetLength(truncate ? static_cast<uint32_t>(end)
                              : std::max(length, static_cast<uint32_t>(end)));
    header.SetTime(now);
    // Writes the first 32 bytes: every field up to the time, with the stored owner left as it is.
    if (TSRX_FAILED(hr = WriteAt(BlockOffset(first), header.raw, 32))) return hr;
    // The cursor is cached only when no blocks were added, since only then does it match the chain
    // the header now records.
    if (end <= chainEnd)
        Remember(ref, header, cursor);
    else
        position_ = Position();
    if (modified) *modified = now;
    if (!cut) return S_OK;
    if (TSRX_FAILED(hr = Barrier())) return hr;
    // The first block's link was cleared in the header. Any other block needs its own link cut
    // before the rest is freed.
    if (!SameBlock(cursor.block, first)) {
        if (TSRX_FAILED(hr = WriteNext(cursor.block, 0)) || TSRX_FAILED(hr = Barrier())) return hr;
    }
    return FreeChain(cutFirst, oldLast);
}

// Reads up to count bytes from offset and sets done to the bytes delivered. The read stops at the
// stream's length, or where the chain ends short of it; an offset equal to the length reads
// nothing.
HRESULT CStreamDatabase::ReadCore(StreamRef ref, uint32_t offset, uint8_t* buffer, uint32_t count,
                                  uint32_t& done)
{
    done = 0;
    StreamHeader header;
    HRESULT hr = ReadCheckedHeader(ref, header);
    if (TSRX_FAILED(hr)) return hr;
    uint32_t length = header.Length();
    if (offset > length) return TSRX_FAIL(E_DB_END_OF_DATA, "offset beyond the end of the stream");
    uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(offset) + count, length));
    if (end == offset) return S_OK;
    Cursor cursor;
    if (TSRX_FAILED(hr = Locate(ref, header, offset, cursor))) return hr;

    uint32_t capacity = blockSize_ - kBlockHeaderSize;
    uint32_t last = header.LastBlock();
    uint32_t position = offset;
    std::vector<uint8_t> heads;
    std::vector<platform::FileSlice> slices;
    uint8_t firstHead[kBlockHeaderSize];
    // How many following blocks to read on the guess: it doubles while the
    // guesses hold and falls back to one when they fail, so a stream whose
    // blocks lie between other streams' does not pull in their bytes.
    uint32_t run = 1;
    for (uint32_t steps = 0; position < end; ++steps) {
        if (TooManySteps(steps)) return Corrupt("the chain has a cycle");
        // A block whose header is still unread is read from its start.
        bool headInRun = !cursor.verified && position == cursor.start;
        if (!headInRun && TSRX_FAILED(hr = Verify(header, cursor))) return hr;
        uint64_t blockEnd = uint64_t(cursor.start) + cursor.capacity;
        if (position >= blockEnd) break;  // the chain ends short of the length
        uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(end, blockEnd) - position);
        uint64_t at = BlockOffset(cursor.block) + cursor.headerLength + (position - cursor.start);
        slices.clear();
        if (headInRun) {
            at = BlockOffset(cursor.block);
            slices.push_back({firstHead, kBlockHeaderSize});
        }
        slices.push_back({buffer + (position - offset), take});
        // Then the blocks that follow in the file, on the guess that they
        // also follow in the chain.
        uint32_t guessed = 0;
        heads.assign(size_t(run) * kBlockHeaderSize, 0);
        uint64_t guessStart = blockEnd;
        // Before its header is read, a block is known to have a successor only if it is not the
        // stream's last block.
        bool hasNext = cursor.verified ? cursor.next != 0 : !SameBlock(cursor.block, last);
        while (guessStart < end && hasNext && guessed < run) {
            uint32_t block = Masked(cursor.block) + guessed + 1;
            uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(end - guessStart, capacity));
            uint64_t blockOffset = uint64_t(block) * blockSize_;
            // Guesses stop at the known end of the file, so they never read past it.
            if (block >= fileBlocks_ || blockOffset + kBlockHeaderSize + part > fileSize_) break;
            slices.push_back({&heads[guessed * kBlockHeaderSize], kBlockHeaderSize});
            slices.push_back({buffer + (guessStart - offset), part});
            guessStart += capacity;
            ++guessed;
        }
        if (TSRX_FAILED(hr = ReadSlicesAt(at, slices.data(), slices.size()))) return hr;
        if (headInRun) {
            if (Get16(firstHead + 6) != kBlockHeaderSize)
                return Corrupt("continuation block header");
            cursor.next = SameBlock(cursor.block, last) ? 0 : Get32(firstHead);
            cursor.verified = true;
        }
        position += take;
        // Keep the guessed blocks that really come next in the chain.
        uint32_t kept = 0;
        for (uint32_t i = 0; i < guessed && position < end; ++i, ++kept) {
            const uint8_t* head = &heads[i * kBlockHeaderSize];
            // A guess holds only when the chain's next block is the one right after in the file
            // and carries a block header. The first miss drops that guess and every later one.
            if (Masked(cursor.next) != Masked(cursor.block) + 1 ||
                Get16(head + 6) != kBlockHeaderSize)
                break;
            cursor.start += cursor.capacity;
            cursor.block = cursor.next;
            cursor.capacity = capacity;
            cursor.headerLength = kBlockHeaderSize;
            cursor.next = SameBlock(cursor.block, last) ? 0 : Get32(head);
            position =
                static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t(cursor.start) + capacity));
        }
        // Example: a run of 1 that is fully kept becomes 2, then 4, up to kReadRunBlocks; a
        // shorter or broken run drops back to 1.
        run = guessed == run && kept == guessed ? std::min(run * 2, kReadRunBlocks) : 1;
        if (position >= end) break;
        if (cursor.next == 0) break;  // the chain ends short of the length
        if (!InFile(cursor.next)) return Corrupt("the chain leaves the file");
        // The next block starts unverified, so its header is read with its data on the next pass.
        cursor = Cursor{cursor.next, cursor.start + cursor.capacity, capacity, kBlockHeaderSize, 0,
                        false};
    }
    done = position - offset;
    Remember(ref, header, cursor);
    return S_OK;
}

// A short read returns S_FALSE when the caller asked for the count, and an error otherwise.
HRESULT CStreamDatabase::ReadStream(StreamRef ref, uint32_t offset, void* buffer, uint32_t count,
                                    uint32_t* read)
{
    if (read) *read = 0;
    if (!buffer && count) return TSRX_FAIL(E_POINTER, "no buffer to read into");
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    uint32_t done = 0;
    if (TSRX_FAILED(hr = ReadCore(ref, offset, static_cast<uint8_t*>(buffer), count, done)))
        return hr;
    if (read) *read = done;
    if (done == count) return S_OK;
    if (read) return S_FALSE;
    return TSRX_FAIL(E_DB_END_OF_DATA, "read beyond the end of the stream");
}

// Moves the range into sink through a buffer of at most kCopyChunk bytes. It stops when the stream
// ends and fails when the sink takes fewer bytes than given; *read counts the bytes the sink
// accepted.
HRESULT CStreamDatabase::ReadStream(StreamRef ref, uint32_t offset, Sink& sink, uint32_t count,
                                    uint32_t* read)
{
    if (read) *read = 0;
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    std::vector<uint8_t> buffer(std::min(count, kCopyChunk));
    uint32_t total = 0;
    while (total < count) {
        uint32_t want = std::min(count - total, kCopyChunk);
        uint32_t done = 0;
        if (TSRX_FAILED(hr = ReadCore(ref, offset + total, buffer.data(), want, done))) return hr;
        if (done == 0) break;
        uint32_t written = 0;
        if (TSRX_FAILED(hr = sink.Write(buffer.data(), done, &written))) return hr;
        total += written;
        if (read) *read = total;
        if (written != done) return TSRX_FAIL(E_DB_END_OF_DATA, "the destination took fewer bytes");
        if (done < want) break;
    }
    return S_OK;
}

HRESULT CStreamDatabase::WriteStream(StreamRef ref, uint32_t offset, const void* data,
                                     uint32_t count, bool truncate, FILETIME* modified)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    return WriteCore(ref, offset, static_cast<const uint8_t*>(data), count, truncate, modified);
}

HRESULT CStreamDatabase::WriteStream(StreamRef ref, uint32_t offset, Source& source, uint32_t count,
                                     bool truncate, FILETIME* modified)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    // The append offset is fixed once, so every chunk lands after the length the stream had at the
    // start.
    if (offset == kAppendOffset) {
        StreamHeader header;
        if (TSRX_FAILED(hr = ReadCheckedHeader(ref, header))) return hr;
        offset = header.Length();
    }
    std::vector<uint8_t> buffer(std::min(count, kCopyChunk));
    uint32_t total = 0;
    bool wrote = false;
    while (total < count) {
        uint32_t got = 0;
        uint32_t want = std::min(count - total, kCopyChunk);
        if (TSRX_FAILED(hr = source.Read(buffer.data(), want, &got))) return hr;
        if (got == 0) break;
        // A source that reports more than it was asked for is clipped to the buffer.
        got = std::min(got, want);
        if (TSRX_FAILED(hr = WriteCore(ref, offset + total, buffer.data(), got, false, modified)))
            return hr;
        total += got;
        wrote = true;
    }
    // The closing empty write applies truncate at the final end. When the source gave nothing, it
    // still zero-fills up to offset and updates the time.
    if (truncate || !wrote) return WriteCore(ref, offset + total, nullptr, 0, truncate, modified);
    return S_OK;
}

// Only grows a stream, filling the new part with zeros; a size at or below the length is accepted
// and changes nothing.
HRESULT CStreamDatabase::SetStreamSize(StreamRef ref, uint32_t size)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    StreamHeader header;
    if (TSRX_FAILED(hr = ReadCheckedHeader(ref, header))) return hr;
    if (size <= header.Length()) return S_OK;
    // A failed write leaves the header, and so the old length, untouched.
    return WriteCore(ref, header.Length(), nullptr, size - header.Length(), false, nullptr);
}

// For the checker -------------------------------------------------------------

HRESULT CStreamDatabase::ReadFileHeader(FileHeader& header)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    return ReadHeader(header);
}

HRESULT CStreamDatabase::WriteFreeList(uint32_t head, uint32_t tail)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    // Head and tail must both be zero, or both name blocks in the file.
    if ((head != 0 && !InFile(head)) || (tail != 0 && !InFile(tail)) ||
        ((head == 0) != (tail == 0)))
        return TSRX_FAIL(E_INVALIDARG, "free list outside the file");
    position_ = Position();
    return WriteFreeListHeader(head, tail);
}

HRESULT CStreamDatabase::ReadBlockHeader(uint32_t block, StreamHeader& header)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    return ReadHead(block, header, kStreamHeaderSize);
}

HRESULT CStreamDatabase::WriteBlockNext(uint32_t block, uint32_t next)
{
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare())) return hr;
    // The link may change a cached chain, so the cursor is dropped.
    position_ = Position();
    return WriteNext(block, next);
}

HRESULT CStreamDatabase::BlockCount(uint32_t& count)
{
    count = 0;
    CDBGuard guard(*this, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    // The size is refreshed so that the count includes blocks another owner appended.
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = Prepare()) || TSRX_FAILED(hr = RefreshSize()))
        return hr;
    count = fileBlocks_;
    return S_OK;
}

// The system-wide lock ----------------------------------------------------------

platform::CNamedMutex& GlobalStreamDatabaseMutex()
{
    // A function-local static builds the mutex on first use. Any holder of the same name shares
    // the one lock.
    static platform::CNamedMutex mutex("tsrxp_sdb");
    return mutex;
}

// The guard's arguments are ignored; every lock goes to the one named mutex.
HRESULT CSharedStreamDatabase::Lock(int, const char*) { return GlobalStreamDatabaseMutex().Lock(); }

void CSharedStreamDatabase::Unlock() { GlobalStreamDatabaseMutex().Unlock(); }

}  // namespace tsrx
