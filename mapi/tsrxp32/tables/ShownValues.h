#pragma once
// Flat blocks of a row's column values as a reader sees them: the value
// array followed by the data it points to, kept by the table so that
// reading a run of rows copies from memory laid out in table order
// instead of looking up each row's object in its source.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx {

// Where blocks (and the sort keys of their rows) are made: chunks that
// never move, so the pointers inside a block stay valid for the arena's
// life.
class CShownArena {
public:
    CShownArena() = default;
    CShownArena(const CShownArena&) = delete;
    CShownArena& operator=(const CShownArena&) = delete;

    // A block of values[0..count) and their data; null when the values are
    // too large to be worth keeping (the row is then read from its source).
    const SPropValue* Keep(const SPropValue* values, size_t count);
    // A copy of a block Keep made (in this or another arena).
    const SPropValue* Copy(const SPropValue* block, size_t count);
    // Starts fetching a block (null: nothing) that Copy will read soon.
    static void Prefetch(const SPropValue* block);
    // A copy of a row's sort key.
    std::string_view KeepKey(std::string_view key);
    // Room for this many bytes of blocks in one chunk.
    void Reserve(size_t bytes);
    // The bytes of all blocks made so far.
    size_t Bytes() const { return bytes_; }

private:
    void* Allocate(size_t bytes);

    std::vector<std::unique_ptr<std::byte[]>> chunks_;
    std::byte* next_ = nullptr;
    size_t left_ = 0;
    size_t chunk_ = 0;  // the size of the last chunk
    size_t bytes_ = 0;
};

}  // namespace tsrx
