#pragma once
// Pieces of memory that one file read or write fills or drains in order, so
// that a run of blocks moves in one system call without a staging copy.
#include <cstddef>

#include "platform/Files.h"

namespace tsrx::platform {

struct FileSlice {
    void* data;
    size_t size;
};

struct ConstFileSlice {
    const void* data;
    size_t size;
};

}  // namespace tsrx::platform
