/*
 * Checks a stream database for consistency and rebuilds its free list from the result.
 * CheckStreamDatabase resets the report and reads the file header and block count under the
 * database guard. It then drives a Checker in a fixed order: Start sizes the per-block marks,
 * WalkFreeList marks free blocks, WalkStreams marks each reachable stream's chain as live, and
 * CollectLeaks turns the marks into the leaked list and the live bitmap. The marks are the shared
 * state, so a block marked by an earlier pass counts as cross-linked in a later one.
 * RepairFreeList then rewrites the free list from report.live.
 */
#include "mapi/tsrxp32/StreamDatabaseCheck.h"

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <set>

#include "core/ErrorText.h"
#include "mapi/Log.h"

namespace tsrx {

namespace {

// Per-block state in marks_. A block starts as kUnused, and kLive overwrites kFree when a stream
// chain runs into a free block.
enum Mark : uint8_t { kUnused = 0, kFree = 1, kLive = 2 };

// Strips the bits above the block number, so flagged and plain numbers compare and index alike.
constexpr uint32_t Masked(uint32_t block) { return block & kBlockNumberMask; }

// Formats stream references for problem texts in upper-case hex; for example, 255 becomes "0xFF".
std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

// Findings go straight into the report, so marks_ is the only result the checker keeps of its own.
class Checker {
public:
    Checker(CStreamDatabase& db, StreamCheckReport& report) : db_(db), report_(report) {}

    // Follows next links from the recorded head, counting and marking each block free. It stops at
    // the first out-of-range block, repeated block or unreadable header, and flags the list as
    // damaged. Block 0 counts as out of range.
    void WalkFreeList()
    {
        uint32_t block = report_.header.freeHead;
        uint32_t last = 0;
        while (block != 0) {
            if (Masked(block) == 0 || Masked(block) >= report_.blocks) {
                Damage("free list leads outside the file (block " + std::to_string(Masked(block)) +
                       ")");
                report_.freeListDamaged = true;
                return;
            }
            // A block already marked free means the walk came back to it; without this test a
            // looping list would never end.
            if (marks_[Masked(block)] == kFree) {
                Damage("free list has a cycle at block " + std::to_string(Masked(block)));
                report_.freeListDamaged = true;
                return;
            }
            marks_[Masked(block)] = kFree;
            ++report_.freeBlocks;
            last = block;
            StreamHeader head;
            if (TSRX_FAILED(db_.ReadBlockHeader(block, head))) {
                Damage("free block " + std::to_string(Masked(block)) +
                       " cannot be read: " + ErrorText());
                report_.freeListDamaged = true;
                return;
            }
            block = head.Next();
        }
        // Reached only when the list ends cleanly. For example, head 5 → 9 → 0 with a recorded
        // tail of 7 sets staleTail, because the walk ended at 9.
        if (Masked(last) != Masked(report_.header.freeTail)) report_.staleTail = true;
    }

    // Breadth-first from the root. seen holds whole references, so each reference is visited once.
    // A stream whose header cannot be read is reported, and its children are not visited.
    void WalkStreams(const StreamWalker& walker)
    {
        // A root whose block is 0 means the database holds no streams.
        if (StreamRefBlock(report_.header.root) == 0) return;
        std::deque<StreamRef> pending{report_.header.root};
        std::set<StreamRef> seen;
        while (!pending.empty()) {
            StreamRef ref = pending.front();
            pending.pop_front();
            if (!seen.insert(ref).second) continue;
            StreamHeader header;
            if (TSRX_FAILED(db_.ReadStreamHeader(ref, header.raw, kStreamHeaderSize))) {
                Damage("stream " + Hex(ref) + " cannot be read: " + ErrorText());
                continue;
            }
            // The stream is counted before its chain is checked, so a damaged chain still counts
            // as a live stream.
            ++report_.liveStreams;
            WalkChain(ref, header);
            std::vector<StreamRef> children;
            // The walker decides which streams this one refers to. WalkReferenceLists is one such
            // walker.
            if (TSRX_FAILED(walker(db_, ref, header, children))) {
                Damage("references of stream " + Hex(ref) + " cannot be read: " + ErrorText());
                continue;
            }
            for (StreamRef child : children)
                pending.push_back(child);
        }
    }

    // Must run after both walks, since it reads their marks. Block 0 is skipped: it is never
    // reported as leaked and live[0] stays 0.
    void CollectLeaks()
    {
        report_.live.assign(report_.blocks, 0);
        for (uint32_t block = 1; block < report_.blocks; ++block) {
            if (marks_[block] == kUnused) report_.leaked.push_back(block);
            if (marks_[block] == kLive) report_.live[block] = 1;
        }
    }

    // Must come before any walk, because the walks index marks_ by block number up to
    // report_.blocks.
    void Start() { marks_.assign(report_.blocks, kUnused); }

private:
    void Damage(std::string text) { report_.problems.push_back(std::move(text)); }

    // Marks the chain from the first block to the recorded last one.
    void WalkChain(StreamRef ref, const StreamHeader& header)
    {
        uint32_t block = StreamRefBlock(ref);
        uint32_t next = header.Next();
        // capacity sums the data room of the walked blocks: the first block's room after the
        // stream header, plus a full block less the block header for each continuation. The
        // stream's length must fit in it.
        uint64_t capacity = db_.BlockSize() - header.HeaderLength();
        for (uint32_t count = 1;; ++count) {
            // More steps than the file has blocks can only come from a loop in the chain.
            if (count > report_.blocks) {
                Damage("stream " + Hex(ref) + " has a cycle");
                return;
            }
            uint32_t number = Masked(block);
            if (marks_[number] != kUnused) {
                // The walk goes on, so that a repair keeps every block that
                // some stream still uses.
                report_.crossLinked.push_back(number);
                Damage("block " + std::to_string(number) + " of stream " + Hex(ref) +
                       (marks_[number] == kFree ? " is on the free list" : " is in another chain"));
            } else {
                ++report_.liveBlocks;
            }
            marks_[number] = kLive;
            // The recorded last block ends the walk even when its own next link is not zero.
            if (Masked(block) == Masked(header.LastBlock())) break;
            if (next == 0 || Masked(next) >= report_.blocks) {
                Damage("stream " + Hex(ref) + " ends before its last block");
                return;
            }
            block = next;
            StreamHeader head;
            // Continuation blocks must carry the short block header; anything else means the chain
            // ran into foreign data.
            if (TSRX_FAILED(db_.ReadBlockHeader(block, head)) ||
                head.HeaderLength() != kBlockHeaderSize) {
                Damage("block " + std::to_string(Masked(block)) + " of stream " + Hex(ref) +
                       " has a bad header");
                return;
            }
            next = head.Next();
            capacity += db_.BlockSize() - kBlockHeaderSize;
        }
        // Example: a first-block room of 100 plus one continuation of room 200 gives a capacity of
        // 300, so a length of 301 is reported.
        if (header.Length() > capacity) Damage("stream " + Hex(ref) + " is longer than its chain");
    }

    CStreamDatabase& db_;
    StreamCheckReport& report_;
    std::vector<uint8_t> marks_;
};

}  // namespace

// Reads a reference-list stream as packed little-endian 8-byte references; streams of other types
// have no children. For example, bytes 2A 00 00 00 00 00 00 00 give child 42.
HRESULT WalkReferenceLists(CStreamDatabase& db, StreamRef ref, const StreamHeader& header,
                           std::vector<StreamRef>& children)
{
    if (header.Type() != kReferenceListStreamType) return S_OK;
    uint32_t blocks = 0;
    HRESULT hr = db.BlockCount(blocks);
    if (TSRX_FAILED(hr)) return hr;
    // The length is bounded by the file size before the buffer is allocated, so a damaged length
    // cannot ask for more memory than the file could hold.
    if (header.Length() > uint64_t(blocks) * db.BlockSize())
        return TSRX_FAIL(E_DB_CORRUPT, "a reference list longer than the file");
    std::vector<uint8_t> data(header.Length());
    uint32_t read = 0;
    hr = db.ReadStream(ref, 0, data.data(), header.Length(), &read);
    if (TSRX_FAILED(hr)) return hr;
    // A trailing part shorter than 8 bytes is ignored, and zero entries are skipped.
    for (uint32_t at = 0; at + 8 <= read; at += 8) {
        StreamRef child = 0;
        for (int i = 7; i >= 0; --i)
            child = child << 8 | data[at + i];
        if (child != 0) children.push_back(child);
    }
    return S_OK;
}

HRESULT CheckStreamDatabase(CStreamDatabase& db, const StreamWalker& walker,
                            StreamCheckReport& report)
{
    // The report is reset first so that repeated checks do not mix results.
    report = StreamCheckReport();
    CDBGuard guard(db, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = db.ReadFileHeader(report.header)) ||
        TSRX_FAILED(hr = db.BlockCount(report.blocks)))
        return hr;
    Checker checker(db, report);
    checker.Start();
    checker.WalkFreeList();
    checker.WalkStreams(walker);
    checker.CollectLeaks();
    return S_OK;
}

HRESULT RepairFreeList(CStreamDatabase& db, const StreamCheckReport& report)
{
    CDBGuard guard(db, __LINE__, __FILE__);
    HRESULT hr = guard.Result();
    if (TSRX_FAILED(hr)) return hr;
    // Emptied first, so that no block is pushed while the old list still
    // holds it; then pushed from the end, so the list runs in file order.
    if (TSRX_FAILED(hr = db.WriteFreeList(0, 0))) return hr;
    // Counts down to 1, so block 0, the file header, is never freed. Blocks beyond the size of
    // live count as not live.
    for (uint32_t block = report.blocks; block-- > 1;) {
        if (block < report.live.size() && report.live[block]) continue;
        if (TSRX_FAILED(hr = db.SetFreeBlock(block))) return hr;
    }
    return S_OK;
}

}  // namespace tsrx
