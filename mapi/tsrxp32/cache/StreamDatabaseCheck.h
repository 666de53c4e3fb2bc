#pragma once
// Consistency check of a cache file: its header, its free list and the
// chains of the streams its owner keeps.
#include <functional>
#include <string>
#include <vector>

#include "mapi/tsrxp32/cache/StreamDatabase.h"

namespace tsrx {

// A stream of 64-bit little-endian references (0 marks an empty slot); the
// checker follows them from the root. Owners without a walk of their own
// (tests, tools) record their streams in one.
constexpr uint16_t kReferenceListStreamType = 0xFFFE;

// Appends the references that a live stream holds to children.
using StreamWalker =
    std::function<HRESULT(CStreamDatabase& db, StreamRef ref, const StreamHeader& header,
                          std::vector<StreamRef>& children)>;

// The walker for reference-list streams; other streams hold no references.
HRESULT WalkReferenceLists(CStreamDatabase& db, StreamRef ref, const StreamHeader& header,
                           std::vector<StreamRef>& children);

struct StreamCheckReport {
    FileHeader header;
    uint32_t blocks = 0;  // block 0 included
    uint32_t freeBlocks = 0;
    uint32_t liveStreams = 0;
    uint32_t liveBlocks = 0;
    std::vector<uint32_t> leaked;       // in no chain
    std::vector<uint32_t> crossLinked;  // in two chains, or in a chain and the free list
    bool freeListDamaged = false;       // a cycle or a block outside the file
    bool staleTail = false;             // the recorded tail is not the list's end; harmless
    std::vector<std::string> problems;  // every damage found, in words
    std::vector<uint8_t> live;          // per block: 1 when a live stream uses it

    bool Damaged() const { return !problems.empty(); }
};

// Walks the free list and every stream reachable from the root through the
// walker; holds the owner's lock for the whole walk.
HRESULT CheckStreamDatabase(CStreamDatabase& db, const StreamWalker& walker,
                            StreamCheckReport& report);

// Rebuilds the free list from every block that no live stream of the report
// uses (leaked blocks are reclaimed); an interruption only leaks blocks.
HRESULT RepairFreeList(CStreamDatabase& db, const StreamCheckReport& report);

}  // namespace tsrx
