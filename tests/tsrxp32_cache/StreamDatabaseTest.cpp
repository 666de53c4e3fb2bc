// The cache file: its layout byte for byte, every operation, every failure.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "CacheTestSupport.h"
#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiCodes.h"
#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "platform/Registry.h"
#include "platform/Thread.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

constexpr uint32_t kBs = kDefaultBlockSize;
// With the default 4096-byte block and a 40-byte stream header, a stream's first block carries
// 4096 - 40 data bytes.
constexpr uint32_t kFirstCapacity = kBs - kStreamHeaderSize;  // 4056
// Continuation blocks have an 8-byte header (see the checks at offset 2 * 4096 below), so each
// carries 4096 - 8 data bytes.
constexpr uint32_t kCapacity = kBs - kBlockHeaderSize;        // 4088
// The result expected whenever a file header, stream header or chain fails validation: from
// CheckDB-style refusals on Init and from reads and writes over damaged headers.
const HRESULT kCorrupt = MakeHResult(0x8007054E);

// Each fixture test gets a fresh one-block database in its own temporary directory; the helpers
// read headers straight from the open database, so they see its current state.
class StreamDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.File("account.dat");
        // S_FALSE here means a new, empty file was initialised; the disposition table below shows
        // S_OK only when an existing file's contents are kept.
        ASSERT_EQ(db.Init(path, CStreamDatabase::kCreateNew), S_FALSE);
    }
    // Creates a top-level stream (owner 0). It uses EXPECT rather than ASSERT because gtest's
    // ASSERT macros cannot return from a function that returns a value, so a failed create yields
    // reference 0.
    StreamRef NewStream(uint16_t type = 7)
    {
        StreamRef ref = 0;
        EXPECT_EQ(db.CreateStream(type, 0, &ref), S_OK);
        return ref;
    }
    void Write(StreamRef ref, uint32_t offset, const std::vector<uint8_t>& data,
               bool truncate = false)
    {
        // An ASSERT inside a helper only leaves the helper, so the calling test carries on after a
        // failed write; ErrorText adds the database's own message to the failure.
        ASSERT_EQ(db.WriteStream(ref, offset, data.data(), static_cast<uint32_t>(data.size()),
                                 truncate, nullptr),
                  S_OK)
            << ErrorText();
    }
    // Block numbers of the free list, in order.
    std::vector<uint32_t> FreeList()
    {
        FileHeader header;
        EXPECT_EQ(db.ReadFileHeader(header), S_OK);
        std::vector<uint32_t> list;
        // Follows next fields from the file header's free head until a zero link; the cap of 1000
        // ends the walk if the links form a cycle.
        for (uint32_t block = header.freeHead; block != 0 && list.size() < 1000;) {
            // Stored block numbers carry bit 31 (e.g. 0x80000001), so it is masked off to compare
            // with plain numbers.
            list.push_back(block & kBlockNumberMask);
            StreamHeader head;
            EXPECT_EQ(db.ReadBlockHeader(block, head), S_OK);
            block = head.Next();
        }
        return list;
    }
    std::vector<uint32_t> Chain(StreamRef ref)
    {
        // The chain starts at the stream's own head block; the head's Next is the first
        // continuation, or 0 for a one-block stream.
        StreamHeader header = HeaderOf(db, ref);
        std::vector<uint32_t> chain{StreamRefBlock(ref) & kBlockNumberMask};
        for (uint32_t block = header.Next(); block != 0 && chain.size() < 1000;) {
            chain.push_back(block & kBlockNumberMask);
            // The walk stops at the block the head names as last, so the result does not depend on
            // what the last block's next field holds.
            if ((block & kBlockNumberMask) == (header.LastBlock() & kBlockNumberMask)) break;
            StreamHeader head;
            EXPECT_EQ(db.ReadBlockHeader(block, head), S_OK);
            block = head.Next();
        }
        return chain;
    }

    // Every fixture test must finish with the test database's unlockedWrites count at zero.
    void TearDown() override { EXPECT_EQ(db.unlockedWrites, 0); }

    // Members are destroyed in reverse order, so db goes before dir and the database is gone
    // before its temporary directory is removed.
    ScopedTempDir dir;
    std::string path;
    CTestDatabase db;
};

TEST_F(StreamDatabaseTest, NewFileIsOneBlockWithEmptyHeader)
{
    // A new file is exactly one block: magic, version and block size in the first 12 bytes, then
    // zeros, so the free list head and tail and the root are all 0.
    std::string bytes = FileBytes(path);
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_EQ(bytes.substr(0, 4), "SMVQ");
    // The same four magic bytes read as a little-endian 32-bit word.
    EXPECT_EQ(Le32(bytes, 0), 0x51564D53u);
    EXPECT_EQ(Le32(bytes, 4), 0x00010010u);
    EXPECT_EQ(Le32(bytes, 8), 4096u);
    EXPECT_EQ(bytes.substr(12), std::string(4096 - 12, '\0'));
    // Preset to 1 so the check below proves GetRootBlock writes 0 when no root is set, along with
    // returning S_FALSE.
    StreamRef root = 1;
    EXPECT_EQ(db.GetRootBlock(&root), S_FALSE);
    EXPECT_EQ(root, 0u);
    EXPECT_TRUE(CStreamDatabase::CheckDB(path));
    // Init has taken locks, and the zero depth shows every one it took was released.
    EXPECT_GT(db.locks, 0);
    EXPECT_EQ(db.depth, 0);
}

TEST_F(StreamDatabaseTest, CreateStreamWritesItsHeaderAtAnAppendedBlock)
{
    // Block 0 is the file header, so the first stream lands at block 1; stored block numbers have
    // bit 31 set.
    StreamRef ref = NewStream(0x1234);
    EXPECT_EQ(StreamRefBlock(ref), 0x80000001u);
    StreamRef child = 0;
    ASSERT_EQ(db.CreateStream(9, ref, &child), S_OK);
    EXPECT_EQ(StreamRefBlock(child), 0x80000002u);
    db.Done();

    std::string bytes = FileBytes(path);
    // After Done the file ends at the child's 40-byte header: the last block is written only up to
    // its last byte in use, not padded to 4096.
    EXPECT_EQ(bytes.size(), 2u * 4096 + 40);
    size_t at = 4096;
    EXPECT_EQ(Le32(bytes, at), 0u);                // next
    EXPECT_EQ(Le16(bytes, at + 4), 0x1234u);       // type
    EXPECT_EQ(Le16(bytes, at + 6), 40u);           // header length
    EXPECT_EQ(Le32(bytes, at + 8), 0u);            // length
    EXPECT_EQ(Le32(bytes, at + 12), 0x80000001u);  // last block
    EXPECT_EQ(Le16(bytes, at + 16), StreamRefCheck(ref));
    EXPECT_EQ(bytes.substr(at + 18, 6), std::string(6, '\0'));
    // The creation time is a FILETIME stored as two little-endian words, low at 24 and high at 28.
    uint64_t created = uint64_t(Le32(bytes, at + 28)) << 32 | Le32(bytes, at + 24);
    uint64_t now = platform::FileTimeToUInt64(platform::GetSystemTimeAsFileTime());
    EXPECT_LE(created, now);
    // 600000000 ticks of 100 ns is 60 seconds.
    EXPECT_GT(created + 600000000ull, now);                                       // within a minute
    EXPECT_EQ(uint64_t(Le32(bytes, at + 36)) << 32 | Le32(bytes, at + 32), ref);  // own owner
    // The child's owner field, at offset 32 of block 2, holds its parent's full 64-bit reference.
    EXPECT_EQ(uint64_t(Le32(bytes, 2 * 4096 + 36)) << 32 | Le32(bytes, 2 * 4096 + 32), ref);
}

TEST_F(StreamDatabaseTest, Byte4057OpensASecondBlockWithAnEightByteHeader)
{
    StreamRef ref = NewStream();
    // Exactly 4056 bytes fill block 1 without opening another: the file stays at two whole blocks.
    Write(ref, 0, Pattern(1, 0, kFirstCapacity));
    StreamHeader header = HeaderOf(db, ref);
    EXPECT_EQ(header.Length(), kFirstCapacity);
    EXPECT_EQ(header.LastBlock(), StreamRefBlock(ref));
    EXPECT_EQ(header.Next(), 0u);
    EXPECT_EQ(FileSize(path), 2u * 4096);

    // One more byte appends block 2, which is written only up to 8 header bytes plus 1 data byte,
    // hence 2 * 4096 + 9.
    Write(ref, kAppendOffset, {0xAB});
    header = HeaderOf(db, ref);
    EXPECT_EQ(header.Length(), kFirstCapacity + 1);
    EXPECT_EQ(header.Next(), 0x80000002u);
    EXPECT_EQ(header.LastBlock(), 0x80000002u);
    std::string bytes = FileBytes(path);
    ASSERT_EQ(bytes.size(), 2u * 4096 + 9);
    EXPECT_EQ(Le32(bytes, 2 * 4096), 0u);
    // Continuation blocks have type 0 and an 8-byte header length.
    EXPECT_EQ(Le16(bytes, 2 * 4096 + 4), 0u);
    EXPECT_EQ(Le16(bytes, 2 * 4096 + 6), 8u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[2 * 4096 + 8]), 0xAB);
    EXPECT_EQ(ReadAll(db, ref), [] {
        auto v = Pattern(1, 0, kFirstCapacity);
        v.push_back(0xAB);
        return v;
    }());
}

// Writes of every kind against a model of the stream's bytes.
TEST_F(StreamDatabaseTest, WritesAndReadsMatchAModel)
{
    // One scripted operation: either a WriteStream with the given offset, count and truncate flag,
    // or, when size is non-zero, a SetStreamSize.
    struct Step {
        uint32_t offset;  // kAppendOffset appends
        uint32_t count;
        bool truncate;
        uint32_t size;  // non-zero: SetStreamSize instead
    };
    const Step steps[] = {
        {0, 100, false, 0},
        {kAppendOffset, 10000, false, 0},          // across three blocks
        {50, 8000, false, 0},                      // overwrite across a block edge
        {kAppendOffset, kCapacity * 3, false, 0},  // ends exactly on a block edge
        {kAppendOffset, 1, false, 0},
        {5000, 10, true, 0},  // truncate inside the second block
        {kAppendOffset, 20000, false, 0},
        {kFirstCapacity, 0, true, 0},          // truncate at the first block's end
        {kFirstCapacity + 100, 50, false, 0},  // beyond the end: the gap is zeros
        {0, 0, false, 30000},                  // grow with zeros
        {0, 0, false, 100},                    // smaller: nothing happens
        {12345, 3, false, 0},
        {0, 0, true, 0},  // truncate to nothing
        {kAppendOffset, 70000, false, 0},
    };
    StreamRef ref = NewStream();
    std::vector<uint8_t> model;
    // Each write uses a fresh seed, so bytes surviving from an earlier write at the same offset
    // would not match the model.
    uint32_t seed = 10;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "step at " << step.offset << " count " << step.count);
        if (step.size) {
            ASSERT_EQ(db.SetStreamSize(ref, step.size), S_OK);
            // The model grows only: SetStreamSize to a smaller size leaves the stream as it is, as
            // the 100-byte step checks.
            if (step.size > model.size()) model.resize(step.size, 0);
        } else {
            uint32_t offset =
                step.offset == kAppendOffset ? static_cast<uint32_t>(model.size()) : step.offset;
            auto data = Pattern(++seed, offset, step.count);
            FILETIME modified{};
            ASSERT_EQ(
                db.WriteStream(ref, step.offset, data.data(), step.count, step.truncate, &modified),
                S_OK)
                << ErrorText();
            // The time reported through the out parameter is the one stored in the stream header.
            EXPECT_EQ(platform::FileTimeToUInt64(modified),
                      platform::FileTimeToUInt64(HeaderOf(db, ref).Time()));
            // A write starting past the end leaves a zero-filled gap, e.g. offset 4156 on a
            // 4056-byte stream adds 100 zeros before the data.
            if (model.size() < offset) model.resize(offset, 0);
            if (model.size() < offset + data.size()) model.resize(offset + data.size());
            std::copy(data.begin(), data.end(), model.begin() + offset);
            // Truncate cuts the stream at the end of this write: step {5000, 10, true} leaves
            // exactly 5010 bytes, and a count of 0 cuts at the offset itself.
            if (step.truncate) model.resize(offset + step.count);
        }
        ASSERT_EQ(ReadAll(db, ref), model);
        // Reads that start inside, cross blocks and stop early.
        for (uint32_t at :
             {0u, 1u, kFirstCapacity - 1, kFirstCapacity, kFirstCapacity + kCapacity + 7}) {
            // A start exactly at the end is kept and reads 0 bytes; only starts beyond the end are
            // skipped.
            if (at > model.size()) continue;
            uint32_t want = std::min<uint32_t>(9000, static_cast<uint32_t>(model.size()) - at);
            std::vector<uint8_t> part(want);
            uint32_t read = 0;
            ASSERT_EQ(db.ReadStream(ref, at, part.data(), want, &read), S_OK);
            EXPECT_EQ(read, want);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), model.begin() + at));
        }
        // The chain is as long as the length needs, no longer.
        size_t blocks = model.size() <= kFirstCapacity
                            ? 1
                            : 1 + (model.size() - kFirstCapacity + kCapacity - 1) / kCapacity;
        EXPECT_EQ(Chain(ref).size(), blocks);
    }
    StreamCheckReport report;
    // Setting the root makes the stream reachable for the checker, which then finds every block
    // either in the stream's chain or on the free list.
    ASSERT_EQ(db.SetRootBlock(ref), S_OK);
    ASSERT_EQ(CheckStreamDatabase(db, WalkReferenceLists, report), S_OK);
    EXPECT_FALSE(report.Damaged());
    EXPECT_TRUE(report.leaked.empty());
}

// With flushes at every ordering point the results are the same.
TEST_F(StreamDatabaseTest, DurableModeFlushesAndKeepsResults)
{
    // Durable mode flushes at its ordering points; everything after it must give the same results
    // as the plain mode.
    db.SetDurable(true);
    StreamRef a = NewStream(), b = NewStream();
    Write(a, 0, Pattern(20, 0, 20000));
    Write(b, 0, Pattern(21, 0, 9000));
    Write(a, 100, Pattern(22, 100, 10), true);
    ASSERT_EQ(db.FreeStream(b), S_OK);
    ASSERT_EQ(db.SetStreamSize(a, 12000), S_OK);
    std::vector<uint8_t> expected = Pattern(20, 0, 100);
    auto tail = Pattern(22, 100, 10);
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.resize(12000, 0);
    EXPECT_EQ(ReadAll(db, a), expected);
    // b's 9000 bytes use 3 blocks; a's 20000 use 5, truncating to 110 frees 4, and growing to
    // 12000 needs 3, so 2 come back off the list.
    EXPECT_EQ(FreeList().size(), 3u + 4u - 2u);  // b: three; a: four cut, two taken again
}

TEST_F(StreamDatabaseTest, TruncatingTenBytesFreesAllButTheFirstBlock)
{
    StreamRef ref = NewStream();
    Write(ref, 0, Pattern(3, 0, 10000));
    std::vector<uint32_t> chain = Chain(ref);
    ASSERT_EQ(chain.size(), 3u);
    // 10 bytes fit the head block, so both continuation blocks are freed and the head's Next goes
    // back to 0.
    Write(ref, 0, Pattern(4, 0, 10), true);
    StreamHeader header = HeaderOf(db, ref);
    EXPECT_EQ(header.Length(), 10u);
    EXPECT_EQ(header.Next(), 0u);
    EXPECT_EQ(header.LastBlock() & kBlockNumberMask, chain[0]);
    // Freed blocks join the list in chain order, and the file header's free tail names the last
    // one.
    EXPECT_EQ(FreeList(), (std::vector<uint32_t>{chain[1], chain[2]}));
    FileHeader file;
    ASSERT_EQ(db.ReadFileHeader(file), S_OK);
    EXPECT_EQ(file.freeTail & kBlockNumberMask, chain[2]);
    EXPECT_EQ(ReadAll(db, ref), Pattern(4, 0, 10));
}

TEST_F(StreamDatabaseTest, FreedBlocksAreReusedInOrder)
{
    // keep holds block 1, so ref's chain is blocks 2 to 4, and the reuse below must leave keep
    // untouched.
    StreamRef keep = NewStream();
    StreamRef ref = NewStream();
    Write(ref, 0, Pattern(5, 0, 10000));
    std::vector<uint32_t> chain = Chain(ref);
    ASSERT_EQ(chain.size(), 3u);
    ASSERT_EQ(db.FreeStream(ref), S_OK);
    // Freeing a stream puts all of its blocks, head included, on the list in chain order.
    EXPECT_EQ(FreeList(), chain);

    StreamRef reused = NewStream();
    // A new stream takes the head of the free list before any block is appended.
    EXPECT_EQ(StreamRefBlock(reused) & kBlockNumberMask, chain[0]);
    StreamRef second = 0, third = 0, fourth = 0;
    ASSERT_EQ(db.GetFreeBlock(&second, false), S_OK);
    ASSERT_EQ(db.GetFreeBlock(&third, true), S_OK);
    EXPECT_EQ(StreamRefBlock(second) & kBlockNumberMask, chain[1]);
    EXPECT_EQ(StreamRefBlock(third) & kBlockNumberMask, chain[2]);
    EXPECT_TRUE(FreeList().empty());
    ASSERT_EQ(db.GetFreeBlock(&fourth, false), S_OK);
    // An empty free list makes GetFreeBlock append: block 5, written only up to its 40-byte header
    // as the file size shows.
    EXPECT_EQ(StreamRefBlock(fourth), 0x80000005u);  // the list is empty: appended
    EXPECT_EQ(FileSize(path), 5u * 4096 + 40);
    EXPECT_EQ(ReadAll(db, keep).size(), 0u);

    // With a list already there, a freed chain goes to its end.
    ASSERT_EQ(db.SetFreeBlock(StreamRefBlock(second)), S_OK);
    // a's creation takes the single block just returned, so the list is empty again until b is
    // freed; b's chain starts it and a's goes after it.
    StreamRef a = NewStream(), b = NewStream();
    Write(a, 0, Pattern(6, 0, 5000));
    Write(b, 0, Pattern(7, 0, 5000));
    std::vector<uint32_t> chainA = Chain(a), chainB = Chain(b);
    ASSERT_EQ(db.FreeStream(b), S_OK);
    ASSERT_EQ(db.FreeStream(a), S_OK);
    std::vector<uint32_t> expected = chainB;
    expected.insert(expected.end(), chainA.begin(), chainA.end());
    EXPECT_EQ(FreeList(), expected);
}

TEST_F(StreamDatabaseTest, FreedStreamReferenceStaysStale)
{
    StreamRef ref = NewStream();
    Write(ref, 0, Pattern(8, 0, 6000));
    ASSERT_EQ(db.FreeStream(ref), S_OK);
    StreamHeader raw;
    ASSERT_EQ(db.ReadBlockHeader(StreamRefBlock(ref), raw), S_OK);
    // Freeing stamps the head block's check field with kFreedCheckValue, so the reference's own
    // check no longer matches.
    EXPECT_EQ(raw.Check(), kFreedCheckValue);

    std::vector<uint8_t> buffer(10);
    uint32_t read = 0;
    EXPECT_EQ(db.ReadStream(ref, 0, buffer.data(), 10, &read), MAPI_E_NOT_FOUND);
    // A failed call leaves a message for ErrorText.
    EXPECT_FALSE(ErrorText().empty());
    EXPECT_EQ(db.FreeStream(ref), MAPI_E_NOT_FOUND);
    // Its blocks go to new streams; the old reference still finds nothing.
    platform::Sleep(2);
    StreamRef again = NewStream();
    ASSERT_EQ(StreamRefBlock(again), StreamRefBlock(ref));
    ASSERT_NE(StreamRefCheck(again), StreamRefCheck(ref));
    StreamRef other = NewStream();
    Write(other, 0, Pattern(9, 0, 9000));
    // Every call taking a reference compares its check with the head block's, so the stale
    // reference is refused even once the block is a live stream again.
    EXPECT_EQ(db.ReadStream(ref, 0, buffer.data(), 10, &read), MAPI_E_NOT_FOUND);
    EXPECT_EQ(db.WriteStream(ref, 0, buffer.data(), 10, false, nullptr), MAPI_E_NOT_FOUND);
    EXPECT_EQ(db.ReadStreamHeader(ref, raw.raw, 40), MAPI_E_NOT_FOUND);
    EXPECT_EQ(db.WriteStreamHeader(ref, raw.raw, 40), MAPI_E_NOT_FOUND);
    EXPECT_EQ(db.ReadBlock(ref, buffer.data(), 8), MAPI_E_NOT_FOUND);
    EXPECT_EQ(db.SetStreamSize(ref, 100000), MAPI_E_NOT_FOUND);
    EXPECT_EQ(ReadAll(db, other), Pattern(9, 0, 9000));
}

TEST_F(StreamDatabaseTest, OwnerHeaderStreams)
{
    // An owner-supplied header of 64 bytes: the database keeps its own 40, and bytes 40 to 63
    // belong to the owner.
    std::vector<uint8_t> header(64, 0);
    header[4] = 0x22;  // type
    header[6] = 64;    // header length
    for (int i = 40; i < 64; ++i)
        header[i] = static_cast<uint8_t>(i);
    header[8] = 0x55;  // length: filled in by the database
    StreamRef ref = 0;
    ASSERT_EQ(db.CreateStream(header.data(), &ref), S_OK);
    std::vector<uint8_t> stored(64);
    ASSERT_EQ(db.ReadStreamHeader(ref, stored.data(), 64), S_OK);
    // The database writes the reference's low word at offset 16 and replaces the caller's length
    // at 8 with 0.
    EXPECT_EQ(Le32(std::string(stored.begin(), stored.end()), 16), StreamRefLow(ref));
    EXPECT_EQ(stored[8], 0);
    EXPECT_TRUE(std::equal(stored.begin() + 40, stored.end(), header.begin() + 40));

    // The first block holds 4096 - 64 bytes.
    Write(ref, 0, Pattern(11, 0, 4032));
    EXPECT_EQ(Chain(ref).size(), 1u);
    Write(ref, kAppendOffset, Pattern(11, 4032, 1));
    EXPECT_EQ(Chain(ref).size(), 2u);
    EXPECT_EQ(ReadAll(db, ref), Pattern(11, 0, 4033));

    // The owner may change its own fields only.
    ASSERT_EQ(db.ReadStreamHeader(ref, stored.data(), 64), S_OK);
    // Bytes from 40 on and the type at offset 4 are the owner's to change.
    stored[50] = 0xEE;
    stored[4] = 0x23;
    ASSERT_EQ(db.WriteStreamHeader(ref, stored.data(), 64), S_OK);
    std::vector<uint8_t> again(64);
    ASSERT_EQ(db.ReadStreamHeader(ref, again.data(), 64), S_OK);
    EXPECT_EQ(again, stored);
    // Next (0), header length (6), length (8), last block (12) and check (16) belong to the
    // database: changing any one of them is refused.
    for (size_t field : {0u, 6u, 8u, 12u, 16u}) {
        std::vector<uint8_t> changed = stored;
        changed[field] ^= 1;
        EXPECT_EQ(db.WriteStreamHeader(ref, changed.data(), 64), E_INVALIDARG) << field;
    }
    // The size passed must equal the stored header length.
    EXPECT_EQ(db.WriteStreamHeader(ref, stored.data(), 65), E_INVALIDARG);
    EXPECT_EQ(ReadAll(db, ref), Pattern(11, 0, 4033));

    header[6] = 0;
    // Bytes 0x00 0x11 read as 0x1100 = 4352, above the 4096-byte block.
    header[7] = 0x11;  // 4352: above the block size
    EXPECT_EQ(db.CreateStream(header.data(), &ref), E_INVALIDARG);
    header[6] = 20;
    header[7] = 0;  // below the database's own 40 bytes
    EXPECT_EQ(db.CreateStream(header.data(), &ref), E_INVALIDARG);
}

TEST_F(StreamDatabaseTest, ReadBlockIsRawAndChecksOnlyStreamHeads)
{
    StreamRef ref = NewStream();
    Write(ref, 0, Pattern(12, 0, 5000));
    std::vector<uint8_t> block(kBs);
    // Size 0 reads the whole block, header included, so byte 4 is the stream's type and data
    // starts at 40.
    ASSERT_EQ(db.ReadBlock(ref, block.data(), 0), S_OK);
    EXPECT_EQ(block[4], 7);
    EXPECT_TRUE(
        std::equal(block.begin() + 40, block.end(), Pattern(12, 0, kFirstCapacity).begin()));
    // The continuation block has type 0: any check value reads it; the part
    // beyond the end of the file reads as zeros.
    StreamHeader header = HeaderOf(db, ref);
    // The check value in the reference is only compared at a stream's head block.
    ASSERT_EQ(db.ReadBlock(MakeStreamRef(header.LastBlock(), 0xBEEF), block.data(), 0), S_OK);
    EXPECT_EQ(block[6], 8);
    EXPECT_EQ(block[8], PatternByte(12, kFirstCapacity));
    // The last block holds 8 + 944 bytes (5000 - 4056); the rest of the buffer lies beyond the
    // file's end and reads as zeros.
    EXPECT_EQ(block[kBs - 1], 0);
    EXPECT_EQ(db.ReadBlock(MakeStreamRef(StreamRefBlock(ref), 0xBEEF), block.data(), 0),
              MAPI_E_NOT_FOUND);
    // A size above the block size is refused.
    EXPECT_EQ(db.ReadBlock(ref, block.data(), kBs + 1), E_INVALIDARG);
    // Block 0 is the file header and block 99 lies beyond the file: neither is a stream block.
    EXPECT_EQ(db.ReadBlock(MakeStreamRef(0, 0), block.data(), 0), MAPI_E_NOT_FOUND);
    EXPECT_EQ(db.ReadBlock(MakeStreamRef(99, 0), block.data(), 0), MAPI_E_NOT_FOUND);
}

TEST_F(StreamDatabaseTest, ShortReadsAndPointerErrors)
{
    StreamRef ref = NewStream();
    Write(ref, 0, Pattern(13, 0, 100));
    std::vector<uint8_t> buffer(200);
    uint32_t read = 0;
    // A read running past the end returns S_FALSE with the count actually read: 50 of the 200
    // asked for.
    EXPECT_EQ(db.ReadStream(ref, 50, buffer.data(), 200, &read), S_FALSE);
    EXPECT_EQ(read, 50u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 50, Pattern(13, 50, 50).begin()));
    // Without a place to report the count, the same short read becomes an error.
    EXPECT_EQ(db.ReadStream(ref, 50, buffer.data(), 200, nullptr), MakeHResult(0x80070026));
    // Starting past the end fails, while a zero-byte read right at the end succeeds.
    EXPECT_EQ(db.ReadStream(ref, 101, buffer.data(), 1, &read), MakeHResult(0x80070026));
    EXPECT_EQ(db.ReadStream(ref, 100, buffer.data(), 0, &read), S_OK);
    EXPECT_EQ(db.ReadStream(ref, 0, nullptr, 10, &read), E_POINTER);
    StreamRef unused = 0;
    EXPECT_EQ(db.CreateStream(1, 0, nullptr), E_POINTER);
    EXPECT_EQ(db.CreateStream(nullptr, &unused), E_POINTER);
    EXPECT_EQ(db.ReadStreamHeader(ref, nullptr, 40), E_POINTER);
    // Null out parameters here give E_INVALIDARG, not the E_POINTER the stream calls return.
    EXPECT_EQ(db.GetRootBlock(nullptr), E_INVALIDARG);
    EXPECT_EQ(db.GetFreeBlock(nullptr, false), E_INVALIDARG);
    // Type 0 is refused for a new stream; continuation blocks carry that type.
    EXPECT_EQ(db.CreateStream(0, 0, &unused), E_INVALIDARG);
    // 0xFFFFFF00 + 0x200 does not fit in 32 bits, so the range is refused before anything is
    // written.
    EXPECT_EQ(db.WriteStream(ref, 0xFFFFFF00u, buffer.data(), 0x200, false, nullptr), E_INVALIDARG);
}

TEST_F(StreamDatabaseTest, RootReference)
{
    StreamRef ref = NewStream();
    ASSERT_EQ(db.SetRootBlock(ref), S_OK);
    StreamRef root = 0;
    EXPECT_EQ(db.GetRootBlock(&root), S_OK);
    EXPECT_EQ(root, ref);
    // A root must name a block inside the file.
    EXPECT_EQ(db.SetRootBlock(MakeStreamRef(500, 1)), E_INVALIDARG);  // outside the file
    db.Done();
    std::string bytes = FileBytes(path);
    // The root is stored in the file header as the reference's low word at 32 and its block at 36.
    EXPECT_EQ(Le32(bytes, 32), StreamRefLow(ref));
    EXPECT_EQ(Le32(bytes, 36), StreamRefBlock(ref));
    // Reopening the same object after Done brings the root back from the file.
    ASSERT_EQ(db.Init(path, CStreamDatabase::kOpenExisting), S_OK);
    EXPECT_EQ(db.GetRootBlock(&root), S_OK);
    EXPECT_EQ(root, ref);
}

TEST_F(StreamDatabaseTest, StreamSourcesAndSinks)
{
    // Hands out at most 3001 bytes per call and 0 once its data is used up.
    struct Source : CStreamDatabase::Source {
        std::vector<uint8_t> data;
        size_t at = 0;
        HRESULT Read(void* buffer, uint32_t size, uint32_t* read) override
        {
            // Delivers in odd pieces, as a network stream might.
            uint32_t n = static_cast<uint32_t>(std::min<size_t>({size, data.size() - at, 3001}));
            std::memcpy(buffer, data.data() + at, n);
            at += n;
            *read = n;
            return S_OK;
        }
    } source;
    // Accepts bytes only up to limit in total, then reports short writes.
    struct Sink : CStreamDatabase::Sink {
        std::vector<uint8_t> data;
        uint32_t limit = 0xFFFFFFFF;
        HRESULT Write(const void* buffer, uint32_t size, uint32_t* written) override
        {
            uint32_t n = std::min<uint32_t>(size, limit - static_cast<uint32_t>(data.size()));
            data.insert(data.end(), static_cast<const uint8_t*>(buffer),
                        static_cast<const uint8_t*>(buffer) + n);
            *written = n;
            return S_OK;
        }
    } sink;
    source.data = Pattern(14, 0, 200000);
    StreamRef ref = NewStream();
    Write(ref, 0, Pattern(1, 0, 300000));
    // The source runs dry before the count: the write stops there and the
    // truncate flag cuts the rest.
    ASSERT_EQ(db.WriteStream(ref, 0, source, 250000, true, nullptr), S_OK);
    EXPECT_EQ(HeaderOf(db, ref).Length(), 200000u);
    uint32_t read = 0;
    ASSERT_EQ(db.ReadStream(ref, 0, sink, 250000, &read), S_OK);
    EXPECT_EQ(read, 200000u);
    EXPECT_EQ(sink.data, source.data);
    sink.data.clear();
    sink.limit = 1000;
    // Once the sink takes fewer bytes than offered, the read fails with the same code as a short
    // read without a count.
    EXPECT_EQ(db.ReadStream(ref, 0, sink, 5000, &read), MakeHResult(0x80070026));
}

// Every operation but Init, Done and the file check fails on a closed database.
TEST(StreamDatabaseClosed, EveryOperationFailsWithInvalidHandle)
{
    // Never initialised, so every call must find no open file.
    CTestDatabase db;
    StreamRef ref = MakeStreamRef(1, 1);
    uint8_t buffer[64] = {};
    uint32_t read = 0;
    FileHeader file;
    StreamHeader head;
    uint32_t count = 0;
    const std::vector<std::function<HRESULT()>> calls = {
        [&] { return db.GetRootBlock(&ref); },
        [&] { return db.SetRootBlock(ref); },
        [&] { return db.CreateStream(1, 0, &ref); },
        [&] { return db.CreateStream(buffer, &ref); },
        [&] { return db.ReadStreamHeader(ref, buffer, 40); },
        [&] { return db.WriteStreamHeader(ref, buffer, 40); },
        [&] { return db.ReadBlock(ref, buffer, 8); },
        [&] { return db.ReadStream(ref, 0, buffer, 8, &read); },
        [&] { return db.WriteStream(ref, 0, buffer, 8, false, nullptr); },
        [&] { return db.SetStreamSize(ref, 10); },
        [&] { return db.FreeStream(ref); },
        [&] { return db.GetFreeBlock(&ref, true); },
        [&] { return db.SetFreeBlock(1); },
        [&] { return db.FreeBlocks(1, 1); },
        [&] { return db.ReadFileHeader(file); },
        [&] { return db.ReadBlockHeader(1, head); },
        [&] { return db.BlockCount(count); },
    };
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i](), MakeHResult(0x80070006)) << i;
}

// One row of the disposition table: what is on disk before Init, the result Init must give, and
// whether the stream written beforehand survives.
struct DispositionCase {
    uint32_t disposition;
    enum { Absent, Valid, BadMagic } file;
    HRESULT result;
    bool keepsData;  // the stream written before is still there
};

class DispositionTest : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(DispositionTest, OpensOrInitialises)
{
    const DispositionCase& c = GetParam();
    ScopedTempDir dir;
    std::string path = dir.File("a.dat");
    StreamRef ref = 0;
    // A valid file is built with a five-byte root stream; the BadMagic case then overwrites its
    // magic.
    if (c.file != DispositionCase::Absent) {
        CTestDatabase setup;
        ASSERT_EQ(setup.Init(path, CStreamDatabase::kCreateNew), S_FALSE);
        ASSERT_EQ(setup.CreateStream(3, 0, &ref), S_OK);
        ASSERT_EQ(setup.WriteStream(ref, 0, "hello", 5, false, nullptr), S_OK);
        ASSERT_EQ(setup.SetRootBlock(ref), S_OK);
        setup.Done();
        if (c.file == DispositionCase::BadMagic) PatchFile(path, 0, "QVMS");
    }
    // Snapshot of the bytes, so a failed Init can be shown to leave the file unchanged.
    std::string before = c.file == DispositionCase::Absent ? "" : FileBytes(path);
    CTestDatabase db;
    EXPECT_EQ(db.Init(path, c.disposition), c.result) << ErrorText();
    if (FAILED(c.result)) {
        EXPECT_FALSE(db.IsOpen());
        if (c.file != DispositionCase::Absent) {
            EXPECT_EQ(FileBytes(path), before);
        }
        return;
    }
    EXPECT_TRUE(db.IsOpen());
    StreamRef root = 0;
    if (c.keepsData) {
        EXPECT_EQ(db.GetRootBlock(&root), S_OK);
        std::vector<uint8_t> data = ReadAll(db, root);
        EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
    } else {
        EXPECT_EQ(db.GetRootBlock(&root), S_FALSE);
        // A reinitialised file is back to its single header block.
        EXPECT_EQ(FileSize(path), 4096u);
    }
    // Init on an object that is already open is refused.
    EXPECT_EQ(db.Init(path, c.disposition), MakeHResult(0x800704DF));
}

// Builds names such as Disposition3BadMagic; gtest needs parameter names to be unique and made of
// letters, digits and underscores.
std::string DispositionName(const ::testing::TestParamInfo<DispositionCase>& param)
{
    static const char* const kFiles[] = {"Absent", "Valid", "BadMagic"};
    return "Disposition" + std::to_string(param.param.disposition) + kFiles[param.param.file];
}

const HRESULT kNotFound = MakeHResult(0x80070002);
const HRESULT kExists = MakeHResult(0x80070050);

// Read by rows: 1 creates only when no file exists; 2 always starts afresh; 3 opens only a valid
// file; 4 keeps a valid file and starts afresh otherwise; 5 starts afresh only over an existing
// file; 9 is not a disposition.
INSTANTIATE_TEST_SUITE_P(
    All, DispositionTest,
    ::testing::Values(DispositionCase{1, DispositionCase::Absent, S_FALSE, false},
                      DispositionCase{1, DispositionCase::Valid, kExists, false},
                      DispositionCase{2, DispositionCase::Absent, S_FALSE, false},
                      DispositionCase{2, DispositionCase::Valid, S_FALSE, false},
                      DispositionCase{3, DispositionCase::Absent, kNotFound, false},
                      DispositionCase{3, DispositionCase::Valid, S_OK, true},
                      DispositionCase{3, DispositionCase::BadMagic, kCorrupt, false},
                      DispositionCase{4, DispositionCase::Absent, S_FALSE, false},
                      DispositionCase{4, DispositionCase::Valid, S_OK, true},
                      DispositionCase{4, DispositionCase::BadMagic, S_FALSE, false},
                      DispositionCase{5, DispositionCase::Absent, kNotFound, false},
                      DispositionCase{5, DispositionCase::Valid, S_FALSE, false},
                      DispositionCase{9, DispositionCase::Valid, E_INVALIDARG, false}),
    DispositionName);

// Headers that fail the validity test: opening them with disposition 3 fails.
TEST(StreamDatabaseHeader, InvalidHeadersAreRefused)
{
    // Each case starts from a fresh valid file, then patches bytes at an offset.
    struct Damage {
        const char* what;
        uint64_t at;
        std::string bytes;
    };
    const Damage cases[] = {
        {"version", 4, Le32Bytes(0x00010011)},
        {"block size 0", 8, Le32Bytes(0)},
        {"block size huge", 8, Le32Bytes(0x40000000)},
        {"free head outside", 12, Le32Bytes(2)},
        {"free head outside, bit 31", 12, Le32Bytes(0x80000005)},
        {"root outside", 36, Le32Bytes(0x80000009)},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.what);
        ScopedTempDir dir;
        std::string path = dir.File("a.dat");
        {
            // The braces end setup's lifetime before the file is checked and patched.
            CTestDatabase setup;
            ASSERT_EQ(setup.Init(path, CStreamDatabase::kCreateNew), S_FALSE);
        }
        EXPECT_TRUE(CStreamDatabase::CheckDB(path));
        PatchFile(path, damage.at, damage.bytes);
        EXPECT_FALSE(CStreamDatabase::CheckDB(path));
        CTestDatabase db;
        EXPECT_EQ(db.Init(path, CStreamDatabase::kOpenExisting), kCorrupt);
    }
    ScopedTempDir dir;
    EXPECT_FALSE(CStreamDatabase::CheckDB(dir.File("missing.dat")));
    // A file holding only the magic is too short to be a database.
    ASSERT_EQ(platform::WriteFileAtomic(dir.File("short.dat"), "SMVQ"), S_OK);
    EXPECT_FALSE(CStreamDatabase::CheckDB(dir.File("short.dat")));
    CTestDatabase db;
    EXPECT_EQ(db.Init(dir.File("short.dat"), CStreamDatabase::kOpenExisting), kCorrupt);
    // Only the high word is compared, so any failure code with that high word passes.
    EXPECT_EQ(db.Init(dir.File("no/such/folder.dat"), CStreamDatabase::kCreateNew) & 0xFFFF0000u,
              0x80070000u);
}

// Damaged stream and block headers are refused, not followed.
TEST_F(StreamDatabaseTest, DamagedStreamHeadersAreRefused)
{
    StreamRef ref = NewStream();
    Write(ref, 0, Pattern(15, 0, 9000));
    std::vector<uint32_t> chain = Chain(ref);
    // Done closes the file so the cases below can rewrite it; ref and chain stay usable because
    // each case reopens the same layout.
    db.Done();
    struct Damage {
        const char* what;
        uint64_t at;
        std::string bytes;
        HRESULT read;
        HRESULT write;
    };
    uint64_t head = uint64_t(chain[0]) * kBs;
    uint64_t second = uint64_t(chain[1]) * kBs;
    const HRESULT kShort = MakeHResult(0x80070026);
    const Damage cases[] = {
        {"header length above the block size", head + 6, std::string("\x01\x20", 2), kCorrupt,
         kCorrupt},
        {"type 0", head + 4, std::string("\0\0", 2), kCorrupt, kCorrupt},
        {"continuation header length", second + 6, std::string("\x28\0", 2), kCorrupt, kCorrupt},
        {"chain cut short", second, Le32Bytes(0), kShort, kCorrupt},
        {"chain leaves the file", second, Le32Bytes(0x7000), kCorrupt, kCorrupt},
    };
    std::string original = FileBytes(path);
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.what);
        // Each case starts again from the undamaged bytes.
        ASSERT_EQ(platform::WriteFileAtomic(path, original), S_OK);
        PatchFile(path, damage.at, damage.bytes);
        std::string patched = FileBytes(path);
        CTestDatabase damaged;
        ASSERT_EQ(damaged.Init(path, CStreamDatabase::kOpenExisting), S_OK);
        std::vector<uint8_t> buffer(9000);
        EXPECT_EQ(damaged.ReadStream(ref, 0, buffer.data(), 9000, nullptr), damage.read);
        EXPECT_EQ(damaged.WriteStream(ref, 5000, buffer.data(), 5000, false, nullptr),
                  damage.write);
        // Nothing beyond the bytes the write was given: no block, no length.
        std::string after = FileBytes(path);
        // A refused write must neither grow the file nor change the head block's header.
        ASSERT_EQ(after.size(), patched.size());
        EXPECT_TRUE(after.substr(head, 40) == patched.substr(head, 40));
    }
}

// Two owners of the same file (as two processes would be) see each other's
// changes; a reader's remembered position does not outlive a change.
TEST(StreamDatabaseShared, TwoOwnersOfOneFile)
{
    ScopedTempDir dir;
    IsolatedHome home;
    std::string path = dir.File("a.dat");
    // Two separate objects on one file, each with its own view.
    CSharedStreamDatabase one, two;
    ASSERT_EQ(one.Init(path, CStreamDatabase::kCreateNew), S_FALSE);
    ASSERT_EQ(two.Init(path, CStreamDatabase::kOpenExisting), S_OK);
    StreamRef a = 0, b = 0;
    ASSERT_EQ(one.CreateStream(1, 0, &a), S_OK);
    ASSERT_EQ(two.CreateStream(1, 0, &b), S_OK);
    // The second owner allocates after the first, so it must see the first's block and not hand it
    // out again.
    EXPECT_NE(StreamRefBlock(a), StreamRefBlock(b));
    // Writers alternate between owners, and each stream ends at 20 × 5000 = 100000 bytes.
    for (uint32_t i = 0; i < 20; ++i) {
        auto data = Pattern(i, i * 5000, 5000);
        ASSERT_EQ(
            (i % 2 ? one : two).WriteStream(a, kAppendOffset, data.data(), 5000, false, nullptr),
            S_OK);
        ASSERT_EQ(
            (i % 2 ? two : one).WriteStream(b, kAppendOffset, data.data(), 5000, false, nullptr),
            S_OK);
    }
    std::vector<uint8_t> part(4000);
    // These reads near 50000 leave the first owner with a position in stream a's chain.
    ASSERT_EQ(one.ReadStream(a, 50000, part.data(), 4000, nullptr), S_OK);
    ASSERT_EQ(one.ReadStream(a, 54000, part.data(), 4000, nullptr), S_OK);
    // Another owner cuts the stream and grows it again over other blocks.
    ASSERT_EQ(two.WriteStream(a, 0, "x", 1, true, nullptr), S_OK);
    ASSERT_EQ(two.WriteStream(b, 0, "y", 1, true, nullptr), S_OK);
    auto fresh = Pattern(99, 0, 100000);
    ASSERT_EQ(two.WriteStream(b, kAppendOffset, fresh.data(), 100000, false, nullptr), S_OK);
    ASSERT_EQ(two.WriteStream(a, kAppendOffset, fresh.data(), 100000, false, nullptr), S_OK);
    ASSERT_EQ(one.ReadStream(a, 58000, part.data(), 4000, nullptr), S_OK);
    // Stream a is now "x" followed by fresh, so offset 58000 in a is offset 57999 in fresh.
    EXPECT_TRUE(std::equal(part.begin(), part.end(), fresh.begin() + 57999));
}

TEST(StreamDatabaseShared, ThreadsShareOneDatabase)
{
    ScopedTempDir dir;
    IsolatedHome home;
    CSharedStreamDatabase db;
    ASSERT_EQ(db.Init(dir.File("a.dat"), CStreamDatabase::kCreateNew), S_FALSE);
    constexpr int kThreads = 3;
    StreamRef refs[kThreads] = {};
    for (StreamRef& ref : refs)
        ASSERT_EQ(db.CreateStream(2, 0, &ref), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends 60 × 3000 = 180000 bytes to its own stream, all through the one
            // object at the same time.
            for (uint32_t i = 0; i < 60; ++i) {
                auto data = Pattern(t, i * 3000, 3000);
                EXPECT_EQ(db.WriteStream(refs[t], kAppendOffset, data.data(), 3000, false, nullptr),
                          S_OK);
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(ReadAll(db, refs[t]), Pattern(t, 0, 180000));
}

// A file write of 2001 ms or more leaves a line in the diagnostics log.
TEST(StreamDatabaseTrace, SlowWriteIsTraced)
{
    IsolatedHome home;
    platform::CRegistry registry(platform::RegRoot::CurrentUser);
    // Turns on cache logging for the current user so the slow write is logged.
    ASSERT_EQ(
        registry.SetValue(kConnectorRegistryKey, "Logging", platform::RegValue::Dword(LOG_CACHE)),
        S_OK);
    ReloadLogSettings();
    CTestDatabase db;
    ASSERT_EQ(db.Init(home.File("a.dat"), CStreamDatabase::kCreateNew), S_FALSE);
    StreamRef ref = 0;
    ASSERT_EQ(db.CreateStream(1, 0, &ref), S_OK);
    ASSERT_EQ(db.WriteStream(ref, 0, "abc", 3, false, nullptr), S_OK);
    std::string quick = platform::FileExists(LogFilePath()) ? FileBytes(LogFilePath()) : "";
    // Makes the next file write appear to take at least 2001 ms.
    db.slowWrites = 1;
    ASSERT_EQ(db.WriteStream(ref, 0, "abc", 3, false, nullptr), S_OK);
    std::string log = FileBytes(LogFilePath());
    // The first, quick write left no WriteFileAt line in the log.
    EXPECT_EQ(quick.find("WriteFileAt"), std::string::npos);
    // Offset 4136 is block 1 (4096) plus its 40-byte header, where the 3 data bytes go; the time
    // must lie between 2000 and 2999 ms.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("!!!!!!!!!!! WriteFileAt 3 bytes @4136 took 2[0-9]{3} ms\\.")))
        << log;
    // Logging is switched off and the log file closed again, so nothing carries over to later
    // tests.
    ASSERT_EQ(registry.SetValue(kConnectorRegistryKey, "Logging", platform::RegValue::Dword(0)),
              S_OK);
    ReloadLogSettings();
    CloseLog();
}

}  // namespace
