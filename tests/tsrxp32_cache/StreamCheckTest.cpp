// The checker, its repair, `tsrx cache`, and the states an interrupted change
// can leave behind.
#include <gtest/gtest.h>

#include "CacheTestSupport.h"
#include "core/ErrorText.h"
#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "support/RunProgram.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

const char* kTool = "tools/tsrx/tsrx";

class StreamCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.File("account.dat");
        ASSERT_EQ(db.Init(path, CStreamDatabase::kCreateNew), S_FALSE);
        ASSERT_EQ(db.CreateStream(kReferenceListStreamType, 0, &list), S_OK);
        ASSERT_EQ(db.SetRootBlock(list), S_OK);
    }
    StreamRef AddStream(uint32_t size, uint32_t seed)
    {
        StreamRef ref = 0;
        EXPECT_EQ(db.CreateStream(5, 0, &ref), S_OK);
        auto data = Pattern(seed, 0, size);
        EXPECT_EQ(db.WriteStream(ref, 0, data.data(), size, false, nullptr), S_OK);
        uint8_t raw[8];
        for (int i = 0; i < 8; ++i)
            raw[i] = static_cast<uint8_t>(ref >> (8 * i));
        EXPECT_EQ(db.WriteStream(list, kAppendOffset, raw, 8, false, nullptr), S_OK);
        return ref;
    }
    StreamCheckReport Check()
    {
        StreamCheckReport report;
        EXPECT_EQ(CheckStreamDatabase(db, WalkReferenceLists, report), S_OK);
        return report;
    }
    uint32_t Last(StreamRef ref) { return HeaderOf(db, ref).LastBlock(); }

    IsolatedHome home;
    ScopedTempDir dir;
    std::string path;
    CTestDatabase db;
    StreamRef list = 0;
};

TEST_F(StreamCheckTest, CleanFileHasNoLeaksAndNoDamage)
{
    AddStream(20000, 2);
    StreamRef unlisted = 0;
    ASSERT_EQ(db.CreateStream(5, 0, &unlisted), S_OK);
    ASSERT_EQ(db.SetStreamSize(unlisted, 10000), S_OK);
    ASSERT_EQ(db.FreeStream(unlisted), S_OK);
    StreamCheckReport report = Check();
    EXPECT_FALSE(report.Damaged()) << report.problems[0];
    EXPECT_EQ(report.liveStreams, 2u);  // the list and its one stream
    EXPECT_EQ(report.liveBlocks, 1u + 5u);
    EXPECT_EQ(report.freeBlocks, 3u);
    EXPECT_TRUE(report.leaked.empty());
    EXPECT_EQ(report.blocks, 1u + 6u + 3u);
}

TEST_F(StreamCheckTest, FindsLeaksCrossLinksAndFreeListDamage)
{
    StreamRef a = AddStream(3000, 1);
    StreamRef b = AddStream(9000, 2);
    StreamRef c = AddStream(5000, 3);
    ASSERT_EQ(db.FreeStream(c), S_OK);  // the list still records it: the owner's damage
    StreamRef leak = 0;
    ASSERT_EQ(db.GetFreeBlock(&leak, true), S_OK);

    StreamCheckReport report = Check();
    ASSERT_EQ(report.leaked.size(), 1u);
    EXPECT_EQ(report.leaked[0], StreamRefBlock(leak) & kBlockNumberMask);
    EXPECT_TRUE(report.Damaged());
    EXPECT_TRUE(report.crossLinked.empty());
    EXPECT_FALSE(report.freeListDamaged);

    // a's header claims b's second block as its own second block.
    uint32_t shared = HeaderOf(db, b).Next();
    StreamHeader ha = HeaderOf(db, a);
    ha.SetNext(shared);
    ha.SetLastBlock(shared);
    ha.SetLength(3100 + 4088 - 4056 + 4056);
    db.Done();
    PatchFile(path, uint64_t(StreamRefBlock(a) & kBlockNumberMask) * 4096,
              std::string(reinterpret_cast<char*>(ha.raw), 16));
    ASSERT_EQ(db.Init(path, CStreamDatabase::kOpenExisting), S_OK);
    report = Check();
    ASSERT_EQ(report.crossLinked.size(), 1u);
    EXPECT_EQ(report.crossLinked[0], shared & kBlockNumberMask);

    // A cycle in the free list.
    FileHeader header;
    ASSERT_EQ(db.ReadFileHeader(header), S_OK);
    ASSERT_NE(header.freeHead, 0u);
    ASSERT_EQ(db.WriteBlockNext(header.freeTail, header.freeHead), S_OK);
    report = Check();
    EXPECT_TRUE(report.freeListDamaged);
    EXPECT_TRUE(report.Damaged());
}

TEST_F(StreamCheckTest, RepairReclaimsLeaksAndKeepsStreams)
{
    StreamRef a = AddStream(10000, 1);
    StreamRef b = AddStream(30000, 2);
    for (int i = 0; i < 3; ++i) {
        StreamRef leak = 0;
        ASSERT_EQ(db.GetFreeBlock(&leak, true), S_OK);
    }
    // A leftover link beyond b's last block, as an interrupted append leaves.
    StreamRef extra = 0;
    ASSERT_EQ(db.GetFreeBlock(&extra, true), S_OK);
    ASSERT_EQ(db.WriteBlockNext(Last(b), StreamRefBlock(extra)), S_OK);
    StreamCheckReport report = Check();
    EXPECT_FALSE(report.Damaged());
    EXPECT_EQ(report.leaked.size(), 4u);
    ASSERT_EQ(RepairFreeList(db, report), S_OK);
    report = Check();
    EXPECT_FALSE(report.Damaged());
    EXPECT_TRUE(report.leaked.empty());
    EXPECT_EQ(report.freeBlocks, 4u);
    EXPECT_EQ(ReadAll(db, a), Pattern(1, 0, 10000));
    EXPECT_EQ(ReadAll(db, b), Pattern(2, 0, 30000));
    // Reusing the reclaimed blocks, and freeing b, keeps everything apart.
    AddStream(20000, 3);
    ASSERT_EQ(db.FreeStream(b), S_OK);
    AddStream(40000, 4);
    report = Check();
    EXPECT_TRUE(report.crossLinked.empty());
    EXPECT_FALSE(report.freeListDamaged);
    EXPECT_EQ(ReadAll(db, a), Pattern(1, 0, 10000));
}

// A free-list tail left behind the list's end (a chain linked in, the tail
// not yet recorded) is found again before its block leaves the list.
TEST_F(StreamCheckTest, StaleTailIsMendedBeforeItsBlockIsReused)
{
    StreamRef a = AddStream(5000, 1);
    StreamRef b = AddStream(5000, 2);
    StreamRef c = AddStream(5000, 3);
    ASSERT_EQ(db.FreeStream(a), S_OK);
    FileHeader header;
    ASSERT_EQ(db.ReadFileHeader(header), S_OK);
    uint32_t oldTail = header.freeTail;
    ASSERT_EQ(db.FreeStream(b), S_OK);
    // Undo only the recorded tail, as if the process died between the writes.
    ASSERT_EQ(db.ReadFileHeader(header), S_OK);
    ASSERT_EQ(db.WriteFreeList(header.freeHead, oldTail), S_OK);
    StreamCheckReport report = Check();
    EXPECT_TRUE(report.staleTail);
    EXPECT_FALSE(report.freeListDamaged);

    // Take a's two blocks (the stale tail among them), then free c: c must
    // join the list's real end, not the reused block.
    StreamRef d = AddStream(5000, 4);
    ASSERT_EQ(db.FreeStream(c), S_OK);
    report = Check();
    EXPECT_TRUE(report.crossLinked.empty());
    EXPECT_FALSE(report.freeListDamaged);
    EXPECT_FALSE(report.staleTail);
    EXPECT_EQ(ReadAll(db, d), Pattern(4, 0, 5000));
    EXPECT_EQ(report.freeBlocks, 4u);
}

// Links beyond a stream's last block (an append that died before its header
// was written) are never followed and never freed with the stream.
TEST_F(StreamCheckTest, LinksBeyondTheLastBlockAreIgnored)
{
    StreamRef a = AddStream(5000, 1);
    StreamRef other = AddStream(5000, 2);
    // a's last block points into other's chain.
    ASSERT_EQ(db.WriteBlockNext(Last(a), HeaderOf(db, other).Next()), S_OK);
    EXPECT_EQ(ReadAll(db, a), Pattern(1, 0, 5000));
    ASSERT_EQ(db.WriteStream(a, 0, Pattern(1, 0, 5000).data(), 5000, false, nullptr), S_OK);
    EXPECT_EQ(ReadAll(db, other), Pattern(2, 0, 5000));
    ASSERT_EQ(db.WriteBlockNext(Last(a), HeaderOf(db, other).Next()), S_OK);
    ASSERT_EQ(db.FreeStream(a), S_OK);
    StreamCheckReport report = Check();
    EXPECT_TRUE(report.crossLinked.empty());
    EXPECT_FALSE(report.freeListDamaged);
    EXPECT_EQ(report.freeBlocks, 2u);
    StreamRef reuse = AddStream(20000, 5);
    EXPECT_EQ(ReadAll(db, other), Pattern(2, 0, 5000));
    EXPECT_EQ(ReadAll(db, reuse), Pattern(5, 0, 20000));
}

TEST_F(StreamCheckTest, CommandLine)
{
    AddStream(10000, 1);
    StreamRef leak = 0;
    ASSERT_EQ(db.GetFreeBlock(&leak, true), S_OK);
    db.Done();

    ProgramResult info = RunProgram(kTool, {"cache", "info", path});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("magic: 0x51564D53"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("block size: 4096"), std::string::npos);
    EXPECT_NE(info.output.find("blocks: 6"), std::string::npos);
    EXPECT_NE(info.output.find("free-list length: 0"), std::string::npos);

    ProgramResult check = RunProgram(kTool, {"cache", "check", path});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_NE(check.output.find("leaked blocks: 1 (5)"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("cross-linked blocks: 0"), std::string::npos);

    ProgramResult repair = RunProgram(kTool, {"cache", "check", "--repair", path});
    EXPECT_EQ(repair.exitCode, 0) << repair.output;
    EXPECT_NE(repair.output.find("leaked blocks: 0"), std::string::npos) << repair.output;
    info = RunProgram(kTool, {"cache", "info", path});
    EXPECT_NE(info.output.find("free-list length: 1"), std::string::npos) << info.output;

    // Damage: a free-list cycle.
    PatchFile(path, 5 * 4096, Le32Bytes(5));
    check = RunProgram(kTool, {"cache", "check", path});
    EXPECT_EQ(check.exitCode, 1) << check.output;
    EXPECT_NE(check.output.find("cycle"), std::string::npos) << check.output;

    PatchFile(path, 0, "XXXX");
    check = RunProgram(kTool, {"cache", "check", path});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_NE(check.output.find("not a cache file"), std::string::npos) << check.output;
    EXPECT_EQ(RunProgram(kTool, {"cache", "check"}).exitCode, 2);
    EXPECT_EQ(RunProgram(kTool, {"cache", "frobnicate", path}).exitCode, 2);
    EXPECT_EQ(RunProgram(kTool, {"cache", "info", dir.File("missing.dat")}).exitCode, 1);
}

}  // namespace
