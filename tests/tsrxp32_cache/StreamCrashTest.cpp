// A writer process creates, grows, truncates and frees streams at random and
// is killed at a random moment, again and again on the same file. After each
// kill the file must open, hold no cross-linked block and no damaged free
// list, and every stream must read back as the last finished change left it
// (the change in flight may have happened or not, byte by byte only where it
// wrote).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "CacheTestSupport.h"
#include "core/ErrorText.h"
#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "platform/ChildProcess.h"
#include "platform/Thread.h"
#include "support/RunProgram.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// Number of 8-byte slots in the reference list, where each slot holds one StreamRef and zero means
// empty.
constexpr uint32_t kSlots = 12;
// Each round starts one writer process, ends it, then checks the file against the model.
constexpr int kKills = 200;

enum class Op : uint32_t { Create = 1, Write, Grow, Free };

// One line of the writer's journal, written whole before and after a change.
struct Record {
    // The record's index in the journal; it is stored at file offset sequence * sizeof(Record).
    uint32_t sequence;
    uint32_t done;  // 0: the change starts, 1: it finished
    Op op;
    uint32_t slot;
    uint32_t offset;  // kAppendOffset appends
    // Bytes created or written; for Grow it is the new size.
    uint32_t count;
    uint32_t seed;
    // Nonzero makes the write end the stream right after the written range.
    uint32_t truncate;
    // A Create's start record carries 0, because the slot was empty; its finished record carries
    // the new reference.
    StreamRef ref;
};

// The model of one slot: the reference the writer recorded and the exact bytes the stream must
// hold.
struct Stream {
    StreamRef ref = 0;
    std::vector<uint8_t> bytes;
};
using Model = std::map<uint32_t, Stream>;  // by slot

// Reads a slot as 8 little-endian bytes; a list too short for the slot (slot 3 needs 32 bytes)
// reads as empty.
StreamRef SlotValue(const std::vector<uint8_t>& list, uint32_t slot)
{
    StreamRef ref = 0;
    if ((slot + 1) * 8 > list.size()) return 0;
    for (int i = 7; i >= 0; --i)
        ref = ref << 8 | list[slot * 8 + i];
    return ref;
}

// The inverse of SlotValue: a reference as 8 little-endian bytes.
std::vector<uint8_t> RefBytes(StreamRef ref)
{
    std::vector<uint8_t> raw(8);
    for (int i = 0; i < 8; ++i)
        raw[i] = static_cast<uint8_t>(ref >> (8 * i));
    return raw;
}

// The model after a change.
void Apply(Model& model, const Record& r)
{
    switch (r.op) {
    case Op::Create: model[r.slot] = Stream{r.ref, Pattern(r.seed, 0, r.count)}; break;
    case Op::Write: {
        std::vector<uint8_t>& bytes = model[r.slot].bytes;
        // An append lands at the model's current length, just as the writer uses the header's
        // length.
        uint32_t offset =
            r.offset == kAppendOffset ? static_cast<uint32_t>(bytes.size()) : r.offset;
        // A write past the end zero-fills the gap, so length 100 with offset 150 and count 10
        // gives size 160 with bytes 100..149 zero.
        if (bytes.size() < offset + r.count) bytes.resize(offset + r.count, 0);
        // Pattern depends only on the seed and the absolute position, so this matches what the
        // writer wrote at those positions.
        auto data = Pattern(r.seed, offset, r.count);
        std::copy(data.begin(), data.end(), bytes.begin() + offset);
        // Without truncate, a write inside the stream keeps its length.
        if (r.truncate) bytes.resize(offset + r.count);
        break;
    }
    case Op::Grow:
        // Grow never shrinks the stream, and the added bytes are zero.
        model[r.slot].bytes.resize(std::max<size_t>(model[r.slot].bytes.size(), r.count), 0);
        break;
    case Op::Free: model.erase(r.slot); break;
    }
}

// The writer: runs until it is killed. Exit codes other than by a kill are
// failures.
int Writer(const std::string& path, const std::string& journalPath, StreamRef list, uint32_t seed,
           int64_t writes)
{
    CTestDatabase db;
    // -1 never stops; n stops the process with kStoppedBeforeWrite just before write n + 1.
    db.writesLeft = writes;
    // Each failing step returns its own code from 3 to 13, and the parent accepts only a kill or
    // kStoppedBeforeWrite, so any of them fails the test.
    if (db.Init(path, CStreamDatabase::kOpenExisting) != S_OK) return 3;
    platform::CFile journal;
    if (FAILED(journal.OpenFile(journalPath, platform::CFile::Open::CreateAlways, true))) return 4;
    std::mt19937 random(seed);
    // The writer's copy of the reference list, updated after each change so that ops are chosen
    // without rereading the file.
    std::vector<uint8_t> slots = ReadAll(db, list);
    uint32_t sequence = 0;
    // Each change is logged twice, with done 0 before it touches the file and done 1 after, so an
    // interrupted change leaves a last record with done 0.
    auto log = [&](Record r, uint32_t done) {
        r.sequence = sequence;
        r.done = done;
        return SUCCEEDED(journal.WriteAt(uint64_t(sequence++) * sizeof r, &r, sizeof r));
    };
    // Exit code 0 also counts as a failure, because the writer must end by a kill or a self-stop.
    for (uint32_t step = 0; step < 1000000; ++step) {
        uint32_t slot = random() % kSlots;
        StreamRef ref = SlotValue(slots, slot);
        Record r{};
        r.slot = slot;
        r.seed = random();
        r.ref = ref;
        HRESULT hr = S_OK;
        // An empty slot always gets a Create; a filled slot gets Write 5 times in 10, Grow 2 in 10
        // and Free 3 in 10.
        if (ref == 0) {
            r.op = Op::Create;
            r.count = random() % 4 == 0 ? random() % 60000 : random() % 9000;
            if (!log(r, 0)) return 5;
            if (FAILED(hr = db.CreateStream(6, list, &ref))) return 6;
            auto data = Pattern(r.seed, 0, r.count);
            if (FAILED(hr = db.WriteStream(ref, 0, data.data(), r.count, false, nullptr))) return 7;
            // The slot is written only after the stream's data is complete, so a nonzero slot
            // always points at a whole stream.
            auto raw = RefBytes(ref);
            if (FAILED(hr = db.WriteStream(list, slot * 8, raw.data(), 8, false, nullptr)))
                return 8;
            r.ref = ref;
        } else {
            StreamHeader header;
            if (FAILED(db.ReadStreamHeader(ref, header.raw, kStreamHeaderSize))) return 9;
            uint32_t length = header.Length();
            uint32_t pick = random() % 10;
            if (pick < 5) {
                r.op = Op::Write;
                // The offset is an append one time in three; otherwise it falls up to 99 bytes
                // past the end, leaving a zero gap.
                r.offset = random() % 3 == 0 ? kAppendOffset : random() % (length + 100);
                r.count = random() % 3 == 0 ? random() % 40000 : random() % 5000;
                r.truncate = random() % 2;
                if (!log(r, 0)) return 5;
                uint32_t offset = r.offset == kAppendOffset ? length : r.offset;
                // Generated from the resolved offset, so the bytes equal what Apply puts at those
                // positions.
                auto data = Pattern(r.seed, offset, r.count);
                if (FAILED(
                        db.WriteStream(ref, r.offset, data.data(), r.count, r.truncate, nullptr)))
                    return 10;
            } else if (pick < 7) {
                r.op = Op::Grow;
                // The new size is at least the current length and at most 19999 bytes more.
                r.count = length + random() % 20000;
                if (!log(r, 0)) return 5;
                if (FAILED(db.SetStreamSize(ref, r.count))) return 11;
            } else {
                r.op = Op::Free;
                if (!log(r, 0)) return 5;
                auto zero = RefBytes(0);
                // The slot is cleared before the stream is freed, so after a kill the slot is
                // either zero or still names an intact stream.
                if (FAILED(db.WriteStream(list, slot * 8, zero.data(), 8, false, nullptr)))
                    return 12;
                if (FAILED(db.FreeStream(ref))) return 13;
                ref = 0;
            }
        }
        // The local copy takes the slot's new value before the done record is written.
        if (slots.size() < (slot + 1) * 8) slots.resize((slot + 1) * 8, 0);
        auto raw = RefBytes(ref);
        std::copy(raw.begin(), raw.end(), slots.begin() + slot * 8);
        if (!log(r, 1)) return 5;
    }
    return 0;
}

std::vector<Record> ReadJournal(const std::string& path)
{
    std::string data;
    if (platform::FileExists(path)) {
        EXPECT_EQ(platform::ReadWholeFile(path, data), S_OK);
    }
    EXPECT_EQ(platform::RemoveFile(path), S_OK);
    // Integer division drops a trailing record that was only partly written.
    std::vector<Record> records(data.size() / sizeof(Record));
    if (!records.empty()) std::memcpy(records.data(), data.data(), records.size() * sizeof(Record));
    return records;
}

// The stream in the file may show the change in flight or not; only bytes
// that the change wrote may be a mix of both.
void ExpectOldOrNew(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& before,
                    const std::vector<uint8_t>& after, uint64_t from, uint64_t to)
{
    // The length decides which full version the bytes outside the written range must match.
    ASSERT_TRUE(actual.size() == before.size() || actual.size() == after.size())
        << "length " << actual.size() << ", expected " << before.size() << " or " << after.size();
    const std::vector<uint8_t>& whole = actual.size() == after.size() ? after : before;
    for (size_t i = 0; i < actual.size(); ++i) {
        // Bytes inside [from, to) may come from either version, since the change may have landed
        // partly.
        bool written = i >= from && i < to;
        bool matches =
            actual[i] == whole[i] || (written && ((i < before.size() && actual[i] == before[i]) ||
                                                  (i < after.size() && actual[i] == after[i])));
        ASSERT_TRUE(matches) << "byte " << i << " of " << actual.size();
    }
}

TEST(StreamDatabaseCrash, KilledWriterLeavesAConsistentFile)
{
    ScopedTempDir dir;
    std::string path = dir.File("account.dat");
    std::string journal = dir.File("journal");
    StreamRef list = 0;
    {
        CTestDatabase db;
        ASSERT_EQ(db.Init(path, CStreamDatabase::kCreateNew), S_FALSE);
        ASSERT_EQ(db.CreateStream(kReferenceListStreamType, 0, &list), S_OK);
        // 96 zero bytes, so every slot starts empty.
        ASSERT_EQ(db.SetStreamSize(list, kSlots * 8), S_OK);
        ASSERT_EQ(db.SetRootBlock(list), S_OK);
    }
    Model model;
    // A fixed seed repeats each round's writer seed, stop point and sleep, though the child's
    // timing still varies.
    std::mt19937 random(20261212);
    uint64_t changes = 0, inFlight = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(testing::Message() << "kill " << kill);
        {
            platform::CChildProcess child;
            uint32_t seed = random();
            // Every other writer stops itself right before a chosen write, so
            // that every gap between two writes of a change gets its turn;
            // the others are killed after a while, wherever they are.
            int64_t writes = kill % 2 ? int64_t(random() % 3000) : -1;
            ASSERT_EQ(child.Start([&] { return Writer(path, journal, list, seed, writes); }), S_OK);
            if (writes < 0) {
                // Killed after 1 to 25 ms, wherever it is.
                platform::Sleep(1 + random() % 25);
                child.Kill();
            }
            int code = 0;
            ASSERT_EQ(child.Wait(code), S_OK);
            ASSERT_EQ(code, writes < 0 ? -1 : kStoppedBeforeWrite)
                << "the writer stopped by itself";
        }
        // Replay the journal: every finished change, then the one in flight.
        std::vector<Record> records = ReadJournal(journal);
        // Points at the last start record that has no finished record after it.
        const Record* open = nullptr;
        for (const Record& r : records) {
            if (r.done) {
                Apply(model, r);
                ++changes;
                open = nullptr;
            } else {
                open = &r;
            }
        }
        inFlight += open != nullptr;

        ASSERT_TRUE(CStreamDatabase::CheckDB(path));
        CTestDatabase db;
        ASSERT_EQ(db.Init(path, CStreamDatabase::kOpenExisting), S_OK);
        StreamCheckReport report;
        ASSERT_EQ(CheckStreamDatabase(db, WalkReferenceLists, report), S_OK);
        EXPECT_TRUE(report.crossLinked.empty());
        EXPECT_FALSE(report.freeListDamaged);
        ASSERT_FALSE(report.Damaged()) << report.problems[0];

        std::vector<uint8_t> slots = ReadAll(db, list);
        for (uint32_t slot = 0; slot < kSlots; ++slot) {
            SCOPED_TRACE(testing::Message() << "slot " << slot);
            StreamRef ref = SlotValue(slots, slot);
            bool inModel = model.count(slot) != 0;
            if (open && open->slot == slot) {
                Model after = model;
                Record finished = *open;
                if (open->op == Op::Create) {
                    // The reference is recorded only once the stream is whole.
                    if (ref != 0) {
                        finished.ref = ref;
                        Apply(model, finished);
                        EXPECT_EQ(ReadAll(db, ref), model[slot].bytes);
                    }
                    // A zero slot leaves the model without this slot, as before the create.
                    continue;
                }
                if (open->op == Op::Free) {
                    if (ref == 0)
                        model.erase(slot);
                    else
                        EXPECT_EQ(ReadAll(db, ref), model[slot].bytes);
                    continue;
                }
                // after gets the finished change, while model keeps the state before it.
                Apply(after, finished);
                std::vector<uint8_t>& before = model[slot].bytes;
                uint64_t from = open->offset == kAppendOffset ? before.size() : open->offset;
                // For a Grow the range runs from the old length to the new one, so 1000 grown to
                // 5000 gives 1000..5000.
                uint64_t to = open->op == Op::Grow ? after[slot].bytes.size() : from + open->count;
                if (open->op == Op::Grow) from = before.size();
                std::vector<uint8_t> actual = ReadAll(db, ref);
                ExpectOldOrNew(actual, before, after[slot].bytes,
                               std::min<uint64_t>(from, before.size()), to);
                // The model takes what the file really holds, so later rounds compare against
                // that.
                before = actual;
                continue;
            }
            // An untouched slot must be filled exactly when the model holds it.
            ASSERT_EQ(ref != 0, inModel);
            if (!inModel) continue;
            EXPECT_EQ(ref, model[slot].ref);
            HRESULT hr = S_OK;
            std::vector<uint8_t> actual = ReadAll(db, ref, &hr);
            EXPECT_EQ(hr, S_OK) << ErrorText();
            ASSERT_EQ(actual.size(), model[slot].bytes.size());
            ASSERT_TRUE(actual == model[slot].bytes);
        }
        // Now and then the command-line checker looks too.
        if (kill % 20 == 0) {
            ProgramResult check = RunProgram("tools/tsrx/tsrx", {"cache", "check", path});
            EXPECT_EQ(check.exitCode, 0) << check.output;
            EXPECT_NE(check.output.find("cross-linked blocks: 0"), std::string::npos)
                << check.output;
        }
        // Now and then reclaim what the kills leaked.
        if (kill % 50 == 49) {
            ASSERT_EQ(RepairFreeList(db, report), S_OK);
            ASSERT_EQ(CheckStreamDatabase(db, WalkReferenceLists, report), S_OK);
            EXPECT_TRUE(report.leaked.empty());
            EXPECT_FALSE(report.Damaged());
        }
    }
    RecordProperty("changes", std::to_string(changes));
    RecordProperty("interrupted", std::to_string(inFlight));
    // The kills must have landed inside changes, not only between them.
    EXPECT_GT(inFlight, kKills / 4u);
    EXPECT_GT(changes, uint64_t(kKills));
}

}  // namespace
