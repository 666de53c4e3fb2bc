#pragma once
// A growable byte buffer for memory streams. It grows with realloc, which
// moves large blocks by remapping pages instead of copying them, so a
// buffer never needs its old and new size in memory at once.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace tsrx::host {

class CBytes {
public:
    CBytes() = default;
    explicit CBytes(std::string_view from)
    {
        if (!Resize(from.size())) throw std::bad_alloc();
        if (!from.empty()) std::memcpy(data_, from.data(), from.size());
    }
    CBytes(const CBytes& other) : CBytes(other.View()) {}
    CBytes& operator=(const CBytes&) = delete;
    ~CBytes() { std::free(data_); }

    // Never null, so an empty value still has an address.
    const char* Data() const { return data_ ? data_ : ""; }
    char* Data() { return data_; }
    size_t Size() const { return size_; }
    std::string_view View() const { return {Data(), size_}; }

    // New bytes are zero unless the caller fills them at once; false when
    // memory runs out, with the content kept.
    bool Resize(size_t size, bool zero = true)
    {
        if (size > capacity_) {
            size_t grown = capacity_ + capacity_ / 2;
            size_t capacity = size > grown ? size : grown;
            void* moved = std::realloc(data_, capacity);
            if (!moved) return false;
            data_ = static_cast<char*>(moved);
            capacity_ = capacity;
        }
        if (zero && size > size_) std::memset(data_ + size_, 0, size - size_);
        size_ = size;
        return true;
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Content shared by a stream and the property it was committed into; never
// changed while shared.
using SharedBytes = std::shared_ptr<const CBytes>;

}  // namespace tsrx::host
