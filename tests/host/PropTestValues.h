/*
 * Builds SPropValue test values whose pointer members point into storage held by the Values
 * object, so a value stays valid only as long as the Values that made it. Every container is a
 * std::deque, and emplace_back on a deque never moves existing elements, so pointers handed out
 * earlier remain valid as more values are made. Scalar builders keep the tag as given. Builders
 * with out-of-line data replace the tag's type with their own, so callers can pass a bare id
 * shifted into place, such as 0x6700 << 16.
 */
#pragma once
// Property values for tests, kept alive by the holder that made them.
#include <deque>
#include <string>
#include <vector>

#include "mapi/boundary/MapiTags.h"

namespace tsrx::test {

class Values {
public:
    SPropValue Long(ULONG tag, LONG v)
    {
        SPropValue p{tag, 0, {}};
        p.Value.l = v;
        return p;
    }
    SPropValue Bool(ULONG tag, unsigned short v)
    {
        SPropValue p{tag, 0, {}};
        p.Value.b = v;
        return p;
    }
    SPropValue I8(ULONG tag, int64_t v)
    {
        SPropValue p{tag, 0, {}};
        p.Value.li.QuadPart = v;
        return p;
    }
    SPropValue Double(ULONG tag, double v)
    {
        SPropValue p{tag, 0, {}};
        p.Value.dbl = v;
        return p;
    }
    SPropValue Time(ULONG tag, uint64_t v)
    {
        SPropValue p{tag, 0, {}};
        // The 64-bit count is split into the two FILETIME halves, the low 32 bits first and then
        // the high 32.
        p.Value.ft = FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
        return p;
    }
    SPropValue Str(ULONG tag, const std::string& s)
    {
        SPropValue p{CHANGE_PROP_TYPE(tag, PT_STRING8), 0, {}};
        // The string is copied into narrow_ and the value points at that copy's characters, which
        // stay NUL-terminated.
        p.Value.lpszA = narrow_.emplace_back(s).data();
        return p;
    }
    SPropValue WStr(ULONG tag, const std::u16string& s)
    {
        SPropValue p{CHANGE_PROP_TYPE(tag, PT_UNICODE), 0, {}};
        p.Value.lpszW = wide_.emplace_back(s).data();
        return p;
    }
    SPropValue Bin(ULONG tag, const std::string& bytes)
    {
        SPropValue p{CHANGE_PROP_TYPE(tag, PT_BINARY), 0, {}};
        // Bytes are held in an std::string, so embedded NULs are kept; the count comes from the
        // string's size, not from a terminator.
        std::string& b = narrow_.emplace_back(bytes);
        p.Value.bin = SBinary{static_cast<ULONG>(b.size()), reinterpret_cast<BYTE*>(b.data())};
        return p;
    }
    SPropValue Guid(ULONG tag, const GUID& g)
    {
        SPropValue p{CHANGE_PROP_TYPE(tag, PT_CLSID), 0, {}};
        p.Value.lpguid = &guids_.emplace_back(g);
        return p;
    }
    SPropValue MvLong(ULONG tag, std::vector<LONG> v)
    {
        SPropValue p{CHANGE_PROP_TYPE(tag, PT_MV_LONG), 0, {}};
        std::vector<LONG>& held = longs_.emplace_back(std::move(v));
        p.Value.MVl = SLongArray{static_cast<ULONG>(held.size()), held.data()};
        return p;
    }
    SPropValue MvStr(ULONG tag, const std::vector<std::string>& v)
    {
        SPropValue p{CHANGE_PROP_TYPE(tag, PT_MV_STRING8), 0, {}};
        // The pointer vector grows while it is filled, but its data() is taken only after the
        // loop, so a reallocation inside the loop does no harm; the strings themselves sit in
        // narrow_ and do not move.
        std::vector<LPSTR>& ptrs = strPtrs_.emplace_back();
        for (const std::string& s : v)
            ptrs.push_back(narrow_.emplace_back(s).data());
        p.Value.MVszA = SLPSTRArray{static_cast<ULONG>(ptrs.size()), ptrs.data()};
        return p;
    }
    SPropValue MvWStr(ULONG tag, const std::vector<std::u16string>& v)
    {
        SPropValue p{CHANGE_PROP_TYPE(tag, PT_MV_UNICODE), 0, {}};
        std::vector<LPWSTR>& ptrs = wstrPtrs_.emplace_back();
        for (const std::u16string& s : v)
            ptrs.push_back(wide_.emplace_back(s).data());
        p.Value.MVszW = SWStringArray{static_cast<ULONG>(ptrs.size()), ptrs.data()};
        return p;
    }
    SPropValue MvBin(ULONG tag, const std::vector<std::string>& v)
    {
        SPropValue p{CHANGE_PROP_TYPE(tag, PT_MV_BINARY), 0, {}};
        // As with the string arrays, the SBinary vector is complete before its data() is stored,
        // and each element's bytes live in narrow_.
        std::vector<SBinary>& bins = bins_.emplace_back();
        for (const std::string& s : v) {
            std::string& b = narrow_.emplace_back(s);
            bins.push_back(
                SBinary{static_cast<ULONG>(b.size()), reinterpret_cast<BYTE*>(b.data())});
        }
        p.Value.MVbin = SBinaryArray{static_cast<ULONG>(bins.size()), bins.data()};
        return p;
    }

private:
    // A std::vector here could reallocate on emplace_back and leave every earlier value pointing
    // at freed memory.
    std::deque<std::string> narrow_;
    std::deque<std::u16string> wide_;
    std::deque<GUID> guids_;
    std::deque<std::vector<LONG>> longs_;
    std::deque<std::vector<LPSTR>> strPtrs_;
    std::deque<std::vector<LPWSTR>> wstrPtrs_;
    std::deque<std::vector<SBinary>> bins_;
};

}  // namespace tsrx::test
