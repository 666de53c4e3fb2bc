#include "mapi/tsrxp32/tables/ShownValues.h"

#include <cstring>

#include "mapi/host/PropUtil.h"

namespace tsrx {

namespace {

// A value with more data than this (a long body, an attachment's bytes) is
// read from its source when shown rather than held for every row.
constexpr ULONG kLargestKept = 512;
constexpr size_t kChunkBytes = 64 * 1024;
// Each block starts with its size, so a copy needs no count of its data.
constexpr size_t kHeader = sizeof(uint64_t);

size_t Aligned(size_t bytes) { return (bytes + 7) & ~size_t(7); }

}  // namespace

void* CShownArena::Allocate(size_t bytes)
{
    bytes = Aligned(bytes);
    if (bytes > left_) Reserve(std::max(bytes, kChunkBytes));
    void* p = next_;
    next_ += bytes;
    left_ -= bytes;
    bytes_ += bytes;
    return p;
}

void CShownArena::Reserve(size_t bytes)
{
    if (bytes <= left_) return;
    chunks_.emplace_back(new std::byte[bytes]);
    next_ = chunks_.back().get();
    left_ = bytes;
}

const SPropValue* CShownArena::Keep(const SPropValue* values, size_t count)
{
    auto* array = const_cast<SPropValue*>(values);
    for (size_t i = 0; i < count; ++i)
        if (UlPropSize(&array[i]) > kLargestKept) return nullptr;
    ULONG size = 0;
    if (FAILED(ScCountProps(static_cast<int>(count), array, &size))) return nullptr;
    auto* header = static_cast<uint64_t*>(Allocate(kHeader + size));
    *header = kHeader + size;
    auto* block = reinterpret_cast<SPropValue*>(header + 1);
    if (FAILED(ScCopyProps(static_cast<int>(count), array, block, nullptr))) return nullptr;
    return block;
}

const SPropValue* CShownArena::Copy(const SPropValue* block, size_t count)
{
    const auto* from = reinterpret_cast<const uint64_t*>(block) - 1;
    auto* to = static_cast<uint64_t*>(Allocate(*from));
    std::memcpy(to, from, *from);
    auto* copy = reinterpret_cast<SPropValue*>(to + 1);
    (void)ScRelocProps(static_cast<int>(count), copy, const_cast<SPropValue*>(block), copy,
                       nullptr);
    return copy;
}

}  // namespace tsrx
