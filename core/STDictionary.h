#pragma once
// Maps from string keys, or from 32-bit integer keys, to retained objects.
// Keys are kept in order, so the text forms are stable; setting a key that
// is present replaces its value.
#include <cstdint>
#include <map>
#include <string>

#include "core/STObject.h"

namespace tsrx {

template <class Key> class STMap : public STObject {
public:
    using Entries = std::map<Key, STObject*>;
    explicit STMap(STMode mode) : STObject(mode) {}
    ~STMap() override
    {
        for (auto& [key, value] : entries_)
            value->release();
    }
    // Retains the value; a null value removes the key.
    void set(const Key& key, STObject* value)
    {
        if (!value) {
            remove(key);
            return;
        }
        value->retain();
        auto [it, inserted] = entries_.emplace(key, value);
        if (!inserted) {
            STObject* old = it->second;
            it->second = value;
            old->release();
        }
    }
    STObject* get(const Key& key) const
    {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : it->second;
    }
    void remove(const Key& key)
    {
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        STObject* old = it->second;
        entries_.erase(it);
        old->release();
    }
    size_t count() const { return entries_.size(); }
    const Entries& entries() const { return entries_; }

    bool isEqual(const STObject* other) const override
    {
        if (other == this) return true;
        if (!other || !other->isKindOf(classIdentity())) return false;
        const auto& theirs = static_cast<const STMap*>(other)->entries_;
        if (theirs.size() != entries_.size()) return false;
        for (auto a = entries_.begin(), b = theirs.begin(); a != entries_.end(); ++a, ++b)
            if (a->first != b->first || !a->second->isEqual(b->second)) return false;
        return true;
    }
    void writeText(std::string& out) const override;
    void writeReadable(std::string& out) const override;

protected:
    Entries entries_;
};

extern template class STMap<std::string>;
extern template class STMap<int32_t>;

class STDictionary final : public STMap<std::string> {
public:
    static const STClass kClass;
    explicit STDictionary(STMode mode = STOwned) : STMap(mode) {}
    const STClass& classIdentity() const override { return kClass; }
};

// Written like a dictionary with decimal keys, which reads back as an
// STDictionary.
class STIntDictionary final : public STMap<int32_t> {
public:
    static const STClass kClass;
    explicit STIntDictionary(STMode mode = STOwned) : STMap(mode) {}
    const STClass& classIdentity() const override { return kClass; }
};

// The indented form for files: nested dictionaries two more spaces per level
// (at most 19), every entry ending with ";" and a line end.
void WriteDictionaryFile(const STDictionary& dictionary, std::string& out);

}  // namespace tsrx
