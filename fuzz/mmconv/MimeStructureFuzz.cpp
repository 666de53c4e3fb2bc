// Arbitrary bytes into the structure parser, with both line ends: every
// offset stays inside the data, and every part, block and name decodes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mapi/mmconv/MIMEUnit.h"
#include "mapi/mmconv/MimeDecode.h"
#include "mapi/mmconv/MimeStructure.h"

namespace {

using namespace tsrx::mmconv;

// Walks a part, its later siblings through next and, by recursion, each first child, so the whole
// tree is visited; size is the input length that every offset must stay within.
void Check(const MimeReader& read, const MimePartInfo& part, uint64_t size)
{
    for (const MimePartInfo* p = &part; p; p = p->next.get()) {
        // Offsets must run header start, body start, end, in that order, and the end must not pass
        // the data.
        if (p->headerStart > p->bodyStart || p->bodyStart > p->end || p->end > size)
            __builtin_trap();
        const MimeDecodeInfo info = GetDecodeInfo(*p);
        uint64_t decoded = 0;
        // Adds up the size of each decoded piece; returning S_OK lets decoding go on.
        DecodeMimeRange(read, info, [&](std::string_view piece) {
            decoded += piece.size();
            return S_OK;
        });
        if (decoded > info.decodedBound) __builtin_trap();
        // Each uuencoded block must lie inside its part's body and hold at least one byte.
        for (const UuencodedBlock& block : p->uuencodedBlocks) {
            if (block.start < p->bodyStart || block.end > p->end || block.end <= block.start)
                __builtin_trap();
            DecodeMimeRange(read, GetDecodeInfo(block), [](std::string_view) { return S_OK; });
        }
        // The results are dropped: these calls only have to finish on whatever the part holds.
        CMIMEUnit::Decode2231AttachName(*p);
        CMIMEUnit::GetContentTypeStr(*p, "Content-Type", true);
        if (p->firstChild) Check(read, *p->firstChild, size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Serves reads from the input: zero at or past its end, otherwise want bytes, or fewer near
    // the end.
    const MimeReader read = [&](uint64_t offset, char* buffer, size_t want) -> int64_t {
        if (offset >= size) return 0;
        const size_t n = std::min<size_t>(want, size - offset);
        std::memcpy(buffer, data + offset, n);
        return static_cast<int64_t>(n);
    };
    for (const char* eol : {"\r\n", "\n"}) {
        auto top = ParseMimeStructure(read, eol);
        if (!top) __builtin_trap();
        Check(read, *top, size);
        CMIMEUnit::FindBodyPart(top.get());
    }
    return 0;
}
