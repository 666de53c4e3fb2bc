#pragma once
// The cache file: any number of variable-length byte streams, each a chain of
// fixed-size blocks found by a 64-bit reference that the owner keeps.
//
// Every change that takes more than one file write is ordered so that a
// process killed between any two writes leaves a file that opens and reads;
// at worst some blocks belong to nothing (leaked). The rules that make this so:
// - a block is fully written before anything links to it;
// - a stream's recorded last block ends its chain: links beyond it are
//   leftovers of an interrupted change and are never followed;
// - a chain is cut off a stream before it joins the free list, and its end is
//   terminated before it is linked in;
// - a free-list tail that is no longer the list's end is found again before
//   the list is relied on.
#include <cstdint>
#include <string>
#include <vector>

#include "core/HResult.h"
#include "platform/FileTime.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"
#include "platform/Sync.h"

namespace tsrx {

// High half: the stream's first block number as stored in the file (bit 31 set
// for blocks that were appended); low half: tick count when it was allocated.
using StreamRef = uint64_t;

constexpr uint32_t StreamRefBlock(StreamRef ref) { return static_cast<uint32_t>(ref >> 32); }
constexpr uint32_t StreamRefLow(StreamRef ref) { return static_cast<uint32_t>(ref); }
constexpr uint16_t StreamRefCheck(StreamRef ref) { return static_cast<uint16_t>(ref); }
constexpr StreamRef MakeStreamRef(uint32_t block, uint32_t low)
{
    return StreamRef(block) << 32 | low;
}

constexpr uint32_t kStreamDatabaseMagic = 0x51564D53;  // "SMVQ"
constexpr uint32_t kStreamDatabaseVersion = 0x00010010;
constexpr uint32_t kDefaultBlockSize = 4096;
constexpr uint32_t kAppendedBlockBit = 0x80000000;
constexpr uint32_t kBlockNumberMask = 0x7FFFFFFF;
constexpr uint32_t kFileHeaderSize = 40;
constexpr uint32_t kBlockHeaderSize = 8;
constexpr uint32_t kStreamHeaderSize = 40;
constexpr uint32_t kAppendOffset = 0xFFFFFFFF;
constexpr uint16_t kFreedCheckValue = 0xFFFF;
// Block sizes a file may declare; the system writes only kDefaultBlockSize.
constexpr uint32_t kMinBlockSize = 64;
constexpr uint32_t kMaxBlockSize = 1u << 20;

// Result codes of the cache beyond the generic ones.
constexpr HRESULT E_DB_NOT_OPEN = E_HANDLE;  // 0x80070006
constexpr HRESULT E_DB_ALREADY_OPEN = MakeHResult(0x800704DF);
constexpr HRESULT E_DB_CORRUPT = MakeHResult(0x8007054E);
constexpr HRESULT E_DB_END_OF_DATA = MakeHResult(0x80070026);

struct FileHeader {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t blockSize = 0;
    uint32_t freeHead = 0;
    uint32_t freeTail = 0;
    StreamRef root = 0;
};

// The fields of a block header and, for a stream's first block, the stream
// header; the raw bytes keep what the owner put in its own fields.
struct StreamHeader {
    uint8_t raw[kStreamHeaderSize] = {};
    uint32_t Next() const;
    uint16_t Type() const;
    uint16_t HeaderLength() const;
    uint32_t Length() const;
    uint32_t LastBlock() const;
    uint16_t Check() const;
    FILETIME Time() const;
    StreamRef Owner() const;
    void SetNext(uint32_t block);
    void SetType(uint16_t type);
    void SetHeaderLength(uint16_t length);
    void SetLength(uint32_t length);
    void SetLastBlock(uint32_t block);
    void SetCheck(uint16_t check);
    void SetLow(uint32_t low);  // the whole low half, in headers the owner supplied
    void SetTime(FILETIME time);
    void SetOwner(StreamRef owner);
};

class CStreamDatabase {
public:
    enum Disposition : uint32_t {
        kCreateNew = 1,
        kCreateAlways = 2,
        kOpenExisting = 3,
        kOpenAlways = 4,
        kTruncateExisting = 5,
    };

    // What a stream-to-stream copy reads from or writes to.
    class Source {
    public:
        virtual ~Source() = default;
        virtual HRESULT Read(void* buffer, uint32_t size, uint32_t* read) = 0;
    };
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual HRESULT Write(const void* buffer, uint32_t size, uint32_t* written) = 0;
    };

    CStreamDatabase() = default;
    virtual ~CStreamDatabase();
    CStreamDatabase(const CStreamDatabase&) = delete;
    CStreamDatabase& operator=(const CStreamDatabase&) = delete;

    // S_OK: an existing valid file was opened; S_FALSE: a new file was written.
    HRESULT Init(const std::string& path, uint32_t disposition);
    void Done();
    // True when the file exists and its header is valid; changes nothing.
    static bool CheckDB(const std::string& path);
    bool IsOpen() const { return file_.IsOpen(); }
    uint32_t BlockSize() const { return blockSize_; }

    // S_FALSE (and 0) when there is no root.
    HRESULT GetRootBlock(StreamRef* root);
    HRESULT SetRootBlock(StreamRef root);

    // owner 0: the stream is its own owner.
    HRESULT CreateStream(uint16_t type, StreamRef owner, StreamRef* ref);
    // header: the owner's header, its length at offset 6 (40 up to the block
    // size); next, length, last block, the reference's low half and the time
    // are filled in.
    HRESULT CreateStream(const void* header, StreamRef* ref);
    HRESULT ReadStreamHeader(StreamRef ref, void* buffer, uint32_t length);
    // Only the owner's fields may differ from the stored header.
    HRESULT WriteStreamHeader(StreamRef ref, const void* header, uint32_t length);
    // length 0: the whole block.
    HRESULT ReadBlock(StreamRef ref, void* buffer, uint32_t length);
    // Fewer bytes than asked: S_FALSE when read is given, else E_DB_END_OF_DATA.
    HRESULT ReadStream(StreamRef ref, uint32_t offset, void* buffer, uint32_t count,
                       uint32_t* read);
    HRESULT ReadStream(StreamRef ref, uint32_t offset, Sink& sink, uint32_t count, uint32_t* read);
    // offset kAppendOffset appends. data nullptr extends the stream with zeros.
    // truncate: the stream ends where this write ends.
    HRESULT WriteStream(StreamRef ref, uint32_t offset, const void* data, uint32_t count,
                        bool truncate, FILETIME* modified);
    // Stops early when the source delivers nothing.
    HRESULT WriteStream(StreamRef ref, uint32_t offset, Source& source, uint32_t count,
                        bool truncate, FILETIME* modified);
    // Grows the stream to size with zeros; a smaller size changes nothing.
    HRESULT SetStreamSize(StreamRef ref, uint32_t size);
    HRESULT FreeStream(StreamRef ref);

    // Free-list primitives. GetFreeBlock's reference carries the block number
    // and the tick count; fresh writes an empty block header at it.
    HRESULT GetFreeBlock(StreamRef* block, bool fresh);
    HRESULT SetFreeBlock(uint32_t block);
    // Appends the chain first..last (linked by its own next fields).
    HRESULT FreeBlocks(uint32_t first, uint32_t last);

    // For the checker: the header and the raw header of any block.
    HRESULT ReadFileHeader(FileHeader& header);
    HRESULT WriteFreeList(uint32_t head, uint32_t tail);
    HRESULT ReadBlockHeader(uint32_t block, StreamHeader& header);
    HRESULT WriteBlockNext(uint32_t block, uint32_t next);
    // Blocks the file holds, block 0 included (a partial last block counts).
    HRESULT BlockCount(uint32_t& count);

    // Flush the file at every ordering point, so that the order of writes
    // also holds on the disk after a power cut. Off by default: it costs a
    // disk flush per change.
    void SetDurable(bool durable) { durable_ = durable; }

protected:
    // The owner's lock over whole operations; re-entered by nested calls.
    virtual HRESULT Lock(int line, const char* file) = 0;
    virtual void Unlock() = 0;
    // Called right before every write to the file, inside its timing; an
    // owner may count writes, or stop the process there to see what an
    // interruption leaves.
    virtual void WillWrite() {}

private:
    friend class CDBGuard;
    struct Cursor {
        uint32_t block = 0;
        uint32_t start = 0;  // stream position of the block's first data byte
        uint32_t capacity = 0;
        uint32_t headerLength = 0;
        uint32_t next = 0;     // 0 when the block ends the chain
        bool verified = true;  // false: the block's header is not read yet
    };
    struct WriteRange;
    // Where the last read or write of a stream ended, reused while the
    // stream's header is unchanged, so that sequential access does not walk
    // the chain from its start each time.
    struct Position {
        StreamRef ref = 0;
        uint8_t head[32] = {};
        Cursor cursor;
    };

    HRESULT Prepare();
    HRESULT RefreshSize();
    bool TooManySteps(uint32_t steps);
    void Grew(uint64_t end);
    HRESULT OpenFile(const std::string& path, uint32_t disposition);
    HRESULT InitializeFile();
    HRESULT ReadAt(uint64_t offset, void* buffer, size_t size);
    HRESULT WriteAt(uint64_t offset, const void* buffer, size_t size);
    HRESULT ReadSlicesAt(uint64_t offset, const platform::FileSlice* slices, size_t count);
    HRESULT WriteSlicesAt(uint64_t offset, const platform::ConstFileSlice* slices, size_t count);
    HRESULT Barrier();
    uint64_t BlockOffset(uint32_t block) const;
    bool InFile(uint32_t block);
    HRESULT ReadHeader(FileHeader& header);
    HRESULT WriteFreeListHeader(uint32_t head, uint32_t tail);
    HRESULT ReadHead(uint32_t block, StreamHeader& header, uint32_t size);
    HRESULT ReadNext(uint32_t block, uint32_t& next);
    HRESULT WriteNext(uint32_t block, uint32_t next);
    HRESULT ReadCheckedHeader(StreamRef ref, StreamHeader& header);
    HRESULT FindFreeTail(uint32_t from, uint32_t& tail);
    HRESULT AllocateBlocks(uint32_t count, std::vector<uint32_t>& blocks);
    HRESULT FreeChain(uint32_t first, uint32_t last);
    HRESULT Locate(StreamRef ref, const StreamHeader& header, uint32_t position, Cursor& cursor);
    HRESULT Verify(const StreamHeader& header, Cursor& cursor);
    HRESULT Advance(const StreamHeader& header, Cursor& cursor);
    void Remember(StreamRef ref, const StreamHeader& header, const Cursor& cursor);
    HRESULT WriteCore(StreamRef ref, uint32_t offset, const uint8_t* data, uint32_t count,
                      bool truncate, FILETIME* modified);
    HRESULT WriteNewBlocks(const std::vector<uint32_t>& blocks, uint32_t position,
                           const WriteRange& range, std::vector<platform::ConstFileSlice>& lead,
                           uint64_t leadAt);
    HRESULT ReadCore(StreamRef ref, uint32_t offset, uint8_t* buffer, uint32_t count,
                     uint32_t& done);

    platform::CFile file_;
    uint32_t blockSize_ = kDefaultBlockSize;
    bool durable_ = false;
    uint64_t fileSize_ = 0;    // at the start of the operation
    uint32_t fileBlocks_ = 0;  // blocks in fileSize_, a partial last one included
    Position position_;
    platform::CCriticalSection io_;
};

// Holds the owner's lock for one public operation.
class CDBGuard {
public:
    CDBGuard(CStreamDatabase& db, int line, const char* file) : db_(db)
    {
        result_ = db_.Lock(line, file);
    }
    ~CDBGuard()
    {
        if (SUCCEEDED(result_)) db_.Unlock();
    }
    CDBGuard(const CDBGuard&) = delete;
    CDBGuard& operator=(const CDBGuard&) = delete;
    HRESULT Result() const { return result_; }

private:
    CStreamDatabase& db_;
    HRESULT result_;
};

// The system-wide lock over every cache file of the user.
platform::CNamedMutex& GlobalStreamDatabaseMutex();

// A database whose operations hold the system-wide "tsrxp_sdb" mutex.
class CSharedStreamDatabase : public CStreamDatabase {
protected:
    HRESULT Lock(int line, const char* file) override;
    void Unlock() override;
};

}  // namespace tsrx
