/*
 * Serves table rows from an in-memory map for the table engine's tests and benchmarks. Put stores
 * a private copy of each object's properties under its id. LoadRows walks every stored object,
 * ReadRow fetches one, and TestSubObject evaluates a restriction against synthesized recipient
 * rows. The atomic reads and loads counters, subObjectFailure and tellsChanges let a test observe
 * and steer what the engine asks for. PutGeneratedMessage and GeneratedSource fill a source with n
 * messages whose values depend only on the id and n.
 */
#pragma once
// A table source over objects held in memory, for the table engine's tests
// and benchmarks: generated messages with a subject, a sender, an
// importance, a delivery time, read flags, keywords and recipients.
#include <atomic>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Restriction.h"
#include "mapi/tsrxp32/tables/TableSource.h"

namespace tsrx::test {

// A multi-valued string tag for the keywords, and the tag in which each synthesized recipient row
// carries its type.
constexpr ULONG PR_TEST_KEYWORDS = PROP_TAG(PT_MV_STRING8, 0x6801);
constexpr ULONG PR_TEST_RECIPIENT_TYPE = PROP_TAG(PT_LONG, 0x0C15);

class CMemoryTableSource : public CTableSource {
public:
    explicit CMemoryTableSource(bool categories = true) : categories_(categories) {}

    // Copies the values as the object's properties (replacing any before).
    void Put(uint64_t id, std::vector<SPropValue> values, ULONG recipients = 0)
    {
        LPSPropValue copy = nullptr;
        // ScDupPropset copies the values and everything they point to into one buffer, so the
        // caller's strings may go away after Put; putting the same id again replaces its object.
        ScDupPropset(static_cast<int>(values.size()), values.data(), MAPIAllocateBuffer, &copy);
        objects_[id] =
            Object{host::MapiPtr<SPropValue>(copy), static_cast<ULONG>(values.size()), recipients};
    }
    void Erase(uint64_t id) { objects_.erase(id); }
    const SPropValue* Find(uint64_t id, ULONG tag) const
    {
        auto it = objects_.find(id);
        return it == objects_.end() ? nullptr
                                    : PpropFindProp(it->second.props.get(), it->second.count, tag);
    }

    HRESULT LoadRows(const SPropTagArray&, const TableRowVisitor& each) override
    {
        ++loads;
        // Visits objects in the map's unspecified order and stops at the first visitor result
        // other than S_OK, returning it; the column set is ignored and every stored property is
        // passed.
        for (const auto& [id, object] : objects_)
            if (HRESULT hr = each(id, object.props.get(), object.count); hr != S_OK) return hr;
        return S_OK;
    }
    HRESULT ReadRow(uint64_t id, const SPropTagArray&, const TableRowVisitor& each) override
    {
        ++reads;
        auto it = objects_.find(id);
        // An erased or never-put id gives MAPI_E_NOT_FOUND.
        if (it == objects_.end()) return MAPI_E_NOT_FOUND;
        return each(id, it->second.props.get(), it->second.count);
    }
    // Recipients are rows with a recipient type 1 to n.
    HRESULT TestSubObject(uint64_t id, ULONG subObject, const SRestriction& res,
                          bool& match) override
    {
        match = false;
        // An injected failure is returned before anything else, with match left false.
        if (subObjectFailure != S_OK) return subObjectFailure;
        if (subObject != PR_MESSAGE_RECIPIENTS) return S_OK;
        auto it = objects_.find(id);
        if (it == objects_.end()) return MAPI_E_NOT_FOUND;
        // For an object with recipients 3 and a restriction requiring type 2, k = 1 fails and k =
        // 2 matches, which ends the loop; with recipients 0 nothing matches.
        for (ULONG k = 1; k <= it->second.recipients && !match; ++k) {
            SPropValue type{};
            type.ulPropTag = PR_TEST_RECIPIENT_TYPE;
            type.Value.l = static_cast<LONG>(k);
            match = host::EvaluateRestriction(res, &type, 1);
        }
        return S_OK;
    }
    std::vector<ULONG> AllColumns() const override
    {
        return {PR_SUBJECT,       PR_SENDER_NAME,  PR_IMPORTANCE, PR_MESSAGE_DELIVERY_TIME,
                PR_MESSAGE_FLAGS, PR_TEST_KEYWORDS};
    }
    bool HasCategories() const override { return categories_; }
    bool TellsChanges() const override { return tellsChanges; }

    std::atomic<size_t> reads{0};
    std::atomic<size_t> loads{0};
    HRESULT subObjectFailure = S_OK;
    // The tests that change objects tell their tables.
    bool tellsChanges = true;

private:
    struct Object {
        host::MapiPtr<SPropValue> props;
        ULONG count = 0;
        ULONG recipients = 0;
    };
    std::unordered_map<uint64_t, Object> objects_;
    bool categories_;
};

// The generated message number id of n: subjects and times are shuffled
// against the ids, ten senders, three importances, every fourth unread,
// id % 3 keywords and id % 4 recipients.
struct GeneratedMessage {
    // The strings live here so the SPropValues can point into them until Put copies them.
    std::string subject, sender;
    std::vector<std::string> keywords;
    std::vector<char*> keywordPointers;
    std::vector<SPropValue> values;
};

inline std::string GeneratedSubject(uint64_t id, uint64_t n)
{
    char text[32];
    // For id 1 and n 10 the number is 7919 % 10 = 9, giving "Subject 000009".
    std::snprintf(text, sizeof text, "Subject %06llu",
                  static_cast<unsigned long long>((id * 7919) % n));
    return text;
}

inline void PutGeneratedMessage(CMemoryTableSource& source, uint64_t id, uint64_t n)
{
    GeneratedMessage m;
    m.subject = GeneratedSubject(id, n);
    m.sender = "Sender " + std::to_string(id % 10);
    for (uint64_t k = 0; k < id % 3; ++k)
        m.keywords.push_back("k" + std::to_string(k));
    // Filled only after every keyword is in place, so no later push_back can move the strings
    // these pointers point into.
    for (std::string& k : m.keywords)
        m.keywordPointers.push_back(k.data());
    SPropValue v{};
    v.ulPropTag = PR_SUBJECT;
    v.Value.lpszA = m.subject.data();
    m.values.push_back(v);
    v.ulPropTag = PR_SENDER_NAME;
    v.Value.lpszA = m.sender.data();
    m.values.push_back(v);
    v = SPropValue{};
    v.ulPropTag = PR_IMPORTANCE;
    v.Value.l = static_cast<LONG>(id % 3);
    m.values.push_back(v);
    v = SPropValue{};
    v.ulPropTag = PR_MESSAGE_DELIVERY_TIME;
    // For id 1 and n 10 the offset is (104729 % 10) * 600000000 = 9 * 600000000 ticks after the
    // base; the 64-bit value is then split into its low and high halves.
    const uint64_t time = 130000000000000000ull + ((id * 104729) % n) * 600000000ull;
    v.Value.ft = FILETIME{static_cast<uint32_t>(time), static_cast<uint32_t>(time >> 32)};
    m.values.push_back(v);
    v = SPropValue{};
    v.ulPropTag = PR_MESSAGE_FLAGS;
    // The flags hold either 0 or MSGFLAG_READ alone; id 4 gets 0.
    v.Value.l = id % 4 == 0 ? 0 : MSGFLAG_READ;
    m.values.push_back(v);
    // Ids with id % 3 == 0 get no keywords property at all, rather than an empty one.
    if (!m.keywords.empty()) {
        v = SPropValue{};
        v.ulPropTag = PR_TEST_KEYWORDS;
        v.Value.MVszA.cValues = static_cast<ULONG>(m.keywordPointers.size());
        v.Value.MVszA.lppszA = m.keywordPointers.data();
        m.values.push_back(v);
    }
    // The recipient count is id % 4, so id 3 gets three recipient rows in TestSubObject and id 4
    // gets none.
    source.Put(id, m.values, static_cast<ULONG>(id % 4));
}

inline std::shared_ptr<CMemoryTableSource> GeneratedSource(uint64_t n, bool categories = true)
{
    auto source = std::make_shared<CMemoryTableSource>(categories);
    // Ids run from 1 to n, so id 0 never exists.
    for (uint64_t id = 1; id <= n; ++id)
        PutGeneratedMessage(*source, id, n);
    return source;
}

}  // namespace tsrx::test
