/*
 * Shared fixture for the store tests. SetUp opens a profile, creates a host session over it, adds
 * the store section and a support object bound to that section, then writes the section's provider
 * identifier, account, state, server and password. Tests then call OpenStore, which builds a
 * CMsgStore, sets its account, resource flags and spooler flag, and initialises it over that
 * support object and the cache file in the isolated home. SetSection, DeleteFromSection and
 * SectionBinary reopen the same section on each call, so a test can change the section between
 * stores. The value builders point into caller-owned data, while the property readers return owned
 * copies.
 */
#pragma once
// A profile with a store provider's section and a host session whose
// support object a store is initialised with, in an isolated home.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapi/boundary/MapiTags.h"
#include "mapi/host/AdviseSink.h"
#include "mapi/host/HostSession.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "support/TestDirs.h"

namespace tsrx::test {

// Key of the one profile section that SetUp creates, that CreateSupport binds to, and that every
// section helper reopens.
constexpr MAPIUID kStoreSection = {
    {0x53, 0x54, 0x4F, 0x52, 0x45, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};

// Only the pointer is stored and nothing is copied, so the text must outlive every use of the
// returned value.
inline SPropValue TextValue(ULONG tag, const char* text)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(text);
    return v;
}
// Holds only the string's data pointer and size, so the string must stay alive and unchanged while
// the value is in use.
inline SPropValue BinaryValue(ULONG tag, const std::string& bytes)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin = SBinary{static_cast<ULONG>(bytes.size()),
                          reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    return v;
}
inline SPropValue LongValue(ULONG tag, ULONG value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}

// One property of an object; empty or all ones when it has none.
inline std::string StoreBinary(IMAPIProp* prop, ULONG tag)
{
    LPSPropValue value = nullptr;
    if (HrGetOneProp(prop, tag, &value) != S_OK) return {};
    // The bytes are copied before the MAPI buffer is freed, so the result outlives that
    // allocation.
    std::string out(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
    MAPIFreeBuffer(value);
    return out;
}
inline ULONG StoreLong(IMAPIProp* prop, ULONG tag)
{
    LPSPropValue value = nullptr;
    if (HrGetOneProp(prop, tag, &value) != S_OK) return 0xFFFFFFFF;
    ULONG out = value->Value.ul;
    MAPIFreeBuffer(value);
    return out;
}
// Reads the folder's properties through the store and returns the wide string under that tag. A
// failed read is only a non-fatal expectation, and a missing or null value gives "?", so tests
// that build paths still get a comparable string.
inline std::u16string FolderName(CMsgStore& store, uint64_t id)
{
    PropArray props;
    EXPECT_EQ(store.ObjectProps(id, props), S_OK);
    const SPropValue* name = props.Find(0x3001001F);
    return name && name->Value.lpszW ? name->Value.lpszW : u"?";
}

// Frees a store through its own Release, whatever the test's outcome.
struct StoreReleaser {
    // The null check lets an empty StorePtr, which is what OpenStore returns on failure, be
    // destroyed without a call.
    void operator()(CMsgStore* store) const
    {
        if (store) store->Release();
    }
};
using StorePtr = std::unique_ptr<CMsgStore, StoreReleaser>;

class StoreFixture : public ::testing::Test {
protected:
    // The order matters: the profile must be open before a session is created over it, and the
    // section must exist before CreateSupport binds a support object to it. A fatal failure here
    // ends SetUp, and gtest then skips the test body.
    void SetUp() override
    {
        ASSERT_EQ(host::CProfile::Open("store-test", true, profile_), S_OK);
        session_ = host::CHostSession::Create(profile_);
        ASSERT_EQ(profile_->CreateSection(kStoreSection), S_OK);
        ASSERT_EQ(session_->CreateSupport(kStoreSection, MAPI_STORE_PROVIDER, support_.Out()),
                  S_OK);
        // Offline: these tests need no server.
        SetSection({BinaryValue(PR_MDB_PROVIDER, std::string(UidBytes(kStoreProviderUid))),
                    TextValue(PR_ACCOUNT, "alice"), LongValue(PR_TSRX_STATE, 0),
                    TextValue(PR_TSRX_SERVER, "127.0.0.1"), TextValue(PR_TSRX_PASSWORD, "unused")});
    }

    // All values are written in one SetProps call. They still point into their sources, so those
    // sources must live until the call returns. In SetUp's call, the temporary string built from
    // the provider UID lives until the end of that full expression, so it is still alive when
    // SetProps runs.
    void SetSection(std::vector<SPropValue> values)
    {
        host::ComPtr<IProfSect> section;
        ASSERT_EQ(profile_->OpenSection(kStoreSection, true, section.Out()), S_OK);
        ASSERT_EQ(section->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr),
                  S_OK);
    }
    // Removes one property from the section, using a one-entry tag array.
    void DeleteFromSection(ULONG tag)
    {
        host::ComPtr<IProfSect> section;
        ASSERT_EQ(profile_->OpenSection(kStoreSection, true, section.Out()), S_OK);
        SizedSPropTagArray<1> tags{1, {tag}};
        ASSERT_EQ(section->DeleteProps(tags.get(), nullptr), S_OK);
    }
    // Unlike SetSection, a failure to open the section is only an expectation. The null check then
    // returns an empty string, so a missing section and a missing property give the same result.
    std::string SectionBinary(ULONG tag)
    {
        host::ComPtr<IProfSect> section;
        EXPECT_EQ(profile_->OpenSection(kStoreSection, false, section.Out()), S_OK);
        LPSPropValue value = nullptr;
        if (!section || HrGetOneProp(section.Get(), tag, &value) != S_OK) return {};
        std::string out(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
        MAPIFreeBuffer(value);
        return out;
    }

    std::string CachePath() const { return home_.File("alice.dat"); }

    // A store of the profile's account over the cache file; null on failure.
    StorePtr OpenStore(ULONG resourceFlags = 0, HRESULT* result = nullptr, bool spooler = false)
    {
        CMsgStore* raw = nullptr;
        EXPECT_EQ(CMsgStore::Create(&raw), S_OK);
        StorePtr store(raw);
        store->SetAccount("alice");
        store->SetResourceFlags(resourceFlags);
        store->SetSpooler(spooler);
        // Init is given the support object bound to the store section, together with the cache
        // path in the isolated home.
        HRESULT hr = store->Init(support_.Get(), nullptr, 0, CachePath(), "store-test");
        // A caller that passes result wants to see the failure code, so no test failure is raised
        // for it. Without result, a failing Init is added as a non-fatal failure. In both cases,
        // returning null releases the half-made store through StoreReleaser.
        if (result) *result = hr;
        if (hr != S_OK) {
            if (!result) ADD_FAILURE() << "Init failed: " << std::hex << hr;
            return nullptr;
        }
        return store;
    }

    // Members are destroyed in reverse order: support_ first, then the session and the profile,
    // and the isolated home last. Members of derived fixtures, such as a store_, go before all of
    // these.
    IsolatedHome home_;
    std::shared_ptr<host::CProfile> profile_;
    std::shared_ptr<host::CHostSession> session_;
    host::ComPtr<IMAPISupport> support_;
};

}  // namespace tsrx::test
