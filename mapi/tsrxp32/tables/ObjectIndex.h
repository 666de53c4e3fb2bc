#pragma once
// A table's rows by their object's id (an object with multi-valued
// instance columns has several): one flat array with open addressing, so
// that indexing every row of a load makes no allocation per row.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsrx {

template <typename Row> class CObjectIndex {
public:
    size_t size() const { return live_; }

    void clear()
    {
        slots_.clear();
        live_ = used_ = 0;
    }

    // Room for this many rows without growing.
    void reserve(size_t rows)
    {
        if (Fits(rows)) return;
        Rehash(rows);
    }

    void insert(uint64_t id, Row* row)
    {
        if (!Fits(used_ + 1)) Rehash(live_ + 1);
        for (size_t i = Home(id);; i = (i + 1) & Mask()) {
            Slot& slot = slots_[i];
            if (slot.row == nullptr || slot.row == Gone()) {
                used_ += slot.row == nullptr;
                slot = Slot{id, row};
                ++live_;
                return;
            }
        }
    }

    // Starts fetching the slot an insert or a look-up of id reads first.
    void prefetch(uint64_t id) const
    {
        if (!slots_.empty()) __builtin_prefetch(&slots_[Home(id)]);
    }

    // Calls each(row) for every row of the object.
    template <typename Each> void forEach(uint64_t id, Each each) const
    {
        if (slots_.empty()) return;
        for (size_t i = Home(id); slots_[i].row; i = (i + 1) & Mask())
            if (slots_[i].id == id && slots_[i].row != Gone()) each(slots_[i].row);
    }

    // Forgets every row of the object.
    void erase(uint64_t id)
    {
        if (slots_.empty()) return;
        for (size_t i = Home(id); slots_[i].row; i = (i + 1) & Mask())
            if (slots_[i].id == id && slots_[i].row != Gone()) {
                slots_[i].row = Gone();
                --live_;
            }
    }

private:
    struct Slot {
        uint64_t id = 0;
        Row* row = nullptr;  // null: never used; Gone(): erased
    };
    static Row* Gone() { return reinterpret_cast<Row*>(alignof(Row)); }
    size_t Mask() const { return slots_.size() - 1; }
    size_t Home(uint64_t id) const
    {
        // Fibonacci hashing spreads ids that count up one by one.
        return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    // At most seven in ten slots used (erased ones count), so probes end soon.
    bool Fits(size_t used) const { return used * 10 <= slots_.size() * 7; }
    void Rehash(size_t rows)
    {
        size_t capacity = 16;
        unsigned bits = 4;
        while (rows * 10 > capacity * 7) {
            capacity *= 2;
            ++bits;
        }
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(capacity, Slot{});
        shift_ = 64 - bits;
        live_ = used_ = 0;
        for (const Slot& slot : old)
            if (slot.row && slot.row != Gone()) insert(slot.id, slot.row);
    }

    std::vector<Slot> slots_;
    unsigned shift_ = 60;
    size_t live_ = 0;  // rows held
    size_t used_ = 0;  // slots ever filled since the last rehash
};

}  // namespace tsrx
