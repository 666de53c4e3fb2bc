#include "mapi/tsrxp32/tables/ShownValues.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "mapi/Log.h"
#include "mapi/host/PropUtil.h"

namespace tsrx {

namespace {

// A value with more data than this (a long body, an attachment's bytes) is
// read from its source when shown rather than held for every row.
constexpr ULONG kLargestKept = 512;
// Chunks start small (an arena may hold one changed object's rows) and
// double up to this size.
constexpr size_t kFirstChunk = 256;
constexpr size_t kLargestChunk = 64 * 1024;
// Each block starts with its size, so a copy needs no count of its data.
constexpr size_t kHeader = sizeof(uint64_t);

size_t Aligned(size_t bytes) { return (bytes + 7) & ~size_t(7); }

}  // namespace

void* CShownArena::Allocate(size_t bytes)
{
    bytes = Aligned(bytes);
    if (bytes > left_) {
        const size_t grown = chunks_.empty() ? kFirstChunk : std::min(2 * chunk_, kLargestChunk);
        Reserve(std::max(bytes, grown));
    }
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
    chunk_ = bytes;
    next_ = chunks_.back().get();
    left_ = bytes;
}

namespace {

// The bytes a value points to, for the types whose data is one piece;
// false for the others (lists of values, and types a row seldom shows),
// which the MAPI utilities count and copy.
bool SimpleData(const SPropValue& v, size_t& bytes)
{
    bytes = 0;
    switch (PROP_TYPE(v.ulPropTag)) {
    case PT_STRING8:
        if (v.Value.lpszA) bytes = std::strlen(v.Value.lpszA) + 1;
        return true;
    case PT_UNICODE:
        if (v.Value.lpszW) bytes = (std::char_traits<char16_t>::length(v.Value.lpszW) + 1) * 2;
        return true;
    case PT_BINARY:
        if (v.Value.bin.lpb) bytes = v.Value.bin.cb;
        return true;
    case PT_CLSID:
        if (v.Value.lpguid) bytes = sizeof(GUID);
        return true;
    case PT_NULL:
    case PT_I2:
    case PT_LONG:
    case PT_R4:
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_ERROR:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME: return true;
    default: return false;
    }
}

void*& DataPointer(SPropValue& v)
{
    switch (PROP_TYPE(v.ulPropTag)) {
    case PT_STRING8: return reinterpret_cast<void*&>(v.Value.lpszA);
    case PT_UNICODE: return reinterpret_cast<void*&>(v.Value.lpszW);
    case PT_BINARY: return reinterpret_cast<void*&>(v.Value.bin.lpb);
    default: return reinterpret_cast<void*&>(v.Value.lpguid);
    }
}

bool HasPointer(ULONG type)
{
    return type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY || type == PT_CLSID;
}

// The header's top bit: the block holds simple values only, each pointing
// to one piece of data inside the block.
constexpr uint64_t kSimple = 1ull << 63;

}  // namespace

const SPropValue* CShownArena::Keep(const SPropValue* values, size_t count)
{
    size_t data = 0;
    bool simple = true;
    for (size_t i = 0; i < count; ++i) {
        size_t bytes = 0;
        if (!SimpleData(values[i], bytes)) {
            simple = false;
            bytes = UlPropSize(const_cast<SPropValue*>(&values[i]));
        }
        if (bytes > kLargestKept) return nullptr;
        data += Aligned(bytes);
    }
    auto* array = const_cast<SPropValue*>(values);
    if (!simple) {
        ULONG size = 0;
        if (TSRX_FAILED(ScCountProps(static_cast<int>(count), array, &size))) return nullptr;
        auto* header = static_cast<uint64_t*>(Allocate(kHeader + size));
        *header = kHeader + size;
        auto* block = reinterpret_cast<SPropValue*>(header + 1);
        if (TSRX_FAILED(ScCopyProps(static_cast<int>(count), array, block, nullptr)))
            return nullptr;
        return block;
    }
    const size_t size = kHeader + count * sizeof(SPropValue) + data;
    auto* header = static_cast<uint64_t*>(Allocate(size));
    *header = size | kSimple;
    auto* block = reinterpret_cast<SPropValue*>(header + 1);
    std::memcpy(block, values, count * sizeof(SPropValue));
    auto* next = reinterpret_cast<std::byte*>(block + count);
    for (size_t i = 0; i < count; ++i) {
        if (!HasPointer(PROP_TYPE(block[i].ulPropTag))) continue;
        size_t bytes = 0;
        SimpleData(values[i], bytes);
        void*& pointer = DataPointer(block[i]);
        if (!pointer) continue;
        std::memcpy(next, pointer, bytes);
        pointer = next;
        next += Aligned(bytes);
    }
    return block;
}

std::string_view CShownArena::KeepKey(std::string_view key)
{
    auto* bytes = static_cast<char*>(Allocate(key.size()));
    std::memcpy(bytes, key.data(), key.size());
    return {bytes, key.size()};
}

void CShownArena::Prefetch(const SPropValue* block)
{
    if (!block) return;
    const char* start = reinterpret_cast<const char*>(block) - kHeader;
    __builtin_prefetch(start);
    __builtin_prefetch(start + 64);
}

const SPropValue* CShownArena::Copy(const SPropValue* block, size_t count)
{
    const auto* from = reinterpret_cast<const uint64_t*>(block) - 1;
    const size_t size = *from & ~kSimple;
    auto* to = static_cast<uint64_t*>(Allocate(size));
    std::memcpy(to, from, size);
    auto* copy = reinterpret_cast<SPropValue*>(to + 1);
    if (!(*from & kSimple)) {
        (void)ScRelocProps(static_cast<int>(count), copy, const_cast<SPropValue*>(block), copy,
                           nullptr);
        return copy;
    }
    const auto delta =
        reinterpret_cast<const std::byte*>(copy) - reinterpret_cast<const std::byte*>(block);
    for (size_t i = 0; i < count; ++i) {
        if (!HasPointer(PROP_TYPE(copy[i].ulPropTag))) continue;
        void*& pointer = DataPointer(copy[i]);
        if (pointer) pointer = static_cast<std::byte*>(pointer) + delta;
    }
    return copy;
}

}  // namespace tsrx
