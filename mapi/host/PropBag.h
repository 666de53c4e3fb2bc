#pragma once
// The properties of one object with IMAPIProp's semantics: one value per
// property id, attributes per id, string values readable in both widths.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "mapi/boundary/MapiTypes.h"
#include "mapi/host/Bytes.h"
#include "mapi/host/MapiAlloc.h"

namespace tsrx::host {

// Supplies values an object computes rather than stores (PR_OBJECT_TYPE,
// PR_ATTACH_NUM ...): fills a scalar value and answers true.
using ComputedProp = std::function<bool(ULONG id, SPropValue& value)>;

class CPropBag {
public:
    static constexpr ULONG kDefaultAttributes = PROPATTR_READABLE | PROPATTR_WRITEABLE;

    // IMAPIProp::GetProps: null tags means every property. Missing values
    // come back as PT_ERROR / MAPI_E_NOT_FOUND with MAPI_W_ERRORS_RETURNED.
    HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count, LPSPropValue* values,
                     const ComputedProp& computed = nullptr,
                     std::span<const ULONG> computedIds = {}) const;
    HRESULT GetPropList(ULONG flags, LPSPropTagArray* tags, const ComputedProp& computed = nullptr,
                        std::span<const ULONG> computedIds = {}) const;
    // Problems (not writable, bad type) go to the problem array; the call
    // itself succeeds, as MAPI's does.
    HRESULT SetProps(ULONG count, const SPropValue* values, LPSPropProblemArray* problems);
    HRESULT DeleteProps(const SPropTagArray* tags, LPSPropProblemArray* problems);

    // The stored value of the id, with the type asked (PT_UNSPECIFIED: as
    // stored); null when absent or of another type.
    const SPropValue* Find(ULONG tag) const;
    HRESULT Put(const SPropValue& value);  // ignores attributes
    // A binary value that keeps the bytes given instead of copying them.
    HRESULT PutBytes(ULONG tag, SharedBytes bytes);
    // The bytes of a value PutBytes stored; null for any other value.
    SharedBytes FindBytes(ULONG tag) const;
    // Replaces the whole content by another bag's. Values never change once
    // stored, so the two bags share them.
    HRESULT CopyFrom(const CPropBag& other);
    void Erase(ULONG tag) { values_.erase(PROP_ID(tag)); }
    void Clear() { values_.clear(), attributes_.clear(); }
    std::vector<const SPropValue*> All() const;
    // Calls each(value) for every value in the order of All(), without
    // gathering them first.
    template <typename Each> void ForEach(Each each) const
    {
        for (auto& [tag, stored] : values_)
            each(*stored.value);
    }
    // Calls each(tag) for every value in the same order.
    template <typename Each> void ForEachTag(Each each) const
    {
        for (auto& [tag, stored] : values_)
            each(tag);
    }
    size_t Count() const { return values_.size(); }

    ULONG Attributes(ULONG tag) const;
    void SetAttributes(ULONG tag, ULONG attributes);
    const std::map<ULONG, ULONG>& AllAttributes() const { return attributes_; }

private:
    struct Stored {
        std::shared_ptr<const SPropValue> value;
        SharedBytes bytes;  // what value's binary points into, when PutBytes stored it
        // The bytes the value carries outside its SPropValue, for strings
        // (with the terminator) and binaries; 0 for any other value.
        // Counted once when stored, as values are read far more often than
        // written, and kept here so that sizing a read needs no visit to
        // the value.
        size_t inlineBytes = 0;
    };
    // Sorted by id in one vector: an object has tens of properties, and
    // bags are filled, copied and freed far more often than searched. Each
    // entry keeps its value's tag, so that a search, a type check and a
    // list of tags read only the vector.
    class Values {
    public:
        struct Entry {
            ULONG tag;
            Stored stored;
        };
        using const_iterator = std::vector<Entry>::const_iterator;
        template <typename Self> static auto LowerBound(Self& self, ULONG id)
        {
            return std::lower_bound(self.entries_.begin(), self.entries_.end(), id,
                                    [](const Entry& e, ULONG key) { return PROP_ID(e.tag) < key; });
        }
        const_iterator begin() const { return entries_.begin(); }
        const_iterator end() const { return entries_.end(); }
        size_t size() const { return entries_.size(); }
        void clear() { entries_.clear(); }
        const_iterator find(ULONG id) const
        {
            auto it = LowerBound(*this, id);
            return it != entries_.end() && PROP_ID(it->tag) == id ? it : end();
        }
        size_t count(ULONG id) const { return find(id) != end(); }
        // Stores the value of the tag's id, replacing any of another type.
        void Set(ULONG tag, Stored stored)
        {
            auto it = LowerBound(*this, PROP_ID(tag));
            if (it == entries_.end() || PROP_ID(it->tag) != PROP_ID(tag))
                entries_.insert(it, Entry{tag, std::move(stored)});
            else
                *it = Entry{tag, std::move(stored)};
        }
        void erase(ULONG id)
        {
            auto it = LowerBound(*this, id);
            if (it != entries_.end() && PROP_ID(it->tag) == id) entries_.erase(it);
        }

    private:
        std::vector<Entry> entries_;
    };
    Values values_;
    std::map<ULONG, ULONG> attributes_;
};

// Copies value into *out, converting between PT_STRING8 and PT_UNICODE
// (and their multi-valued forms) when wantType asks for the other width.
// False when the types do not fit. Data is allocated on chain.
bool ConvertValue(const SPropValue& value, ULONG wantType, SPropValue& out, void* chain);

// Builds a problem array in a new chain; null for no problems.
HRESULT MakeProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out);

}  // namespace tsrx::host
