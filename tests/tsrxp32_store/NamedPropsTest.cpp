/*
 * Tests mapping named properties to ids on a store. Some fixed property sets map numbers inside a
 * fixed range to themselves, while other names get ids counting up from 0x9000 when created. The
 * mapping survives reopening, reads back through GetNamesFromIDs, and is shared by two stores on
 * one cache file. Name holds one name's parts and builds its MAPINAMEID, Ids runs GetIDsFromNames
 * over a list, and Id builds the expected tag.
 */
#include <gtest/gtest.h>

#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

using NamedPropsTest = StoreFixture;

// Owns the GUID and the string that Get's MAPINAMEID points into, so the struct stays valid only
// while this Name lives unmoved.
struct Name {
    GUID guid;
    ULONG kind;
    LONG lid;
    std::u16string text;
    MAPINAMEID Get()
    {
        MAPINAMEID n{};
        n.lpguid = &guid;
        n.ulKind = kind;
        // MNID_ID names carry the number; any other kind carries the string.
        if (kind == MNID_ID)
            n.Kind.lID = lid;
        else
            n.Kind.lpwstrName = text.data();
        return n;
    }
};

// The identifiers of the names, PT_ERROR for a name that has none.
std::vector<ULONG> Ids(IMAPIProp* prop, std::vector<Name> names, ULONG flags,
                       HRESULT* result = nullptr)
{
    std::vector<MAPINAMEID> values;
    // names is taken by value, so the pointers into each Name stay valid for the whole call.
    for (Name& n : names)
        values.push_back(n.Get());
    // Pointers are taken only after values is complete, since a later push_back could reallocate
    // it and move what they point at.
    std::vector<LPMAPINAMEID> pointers;
    for (MAPINAMEID& v : values)
        pointers.push_back(&v);
    LPSPropTagArray tags = nullptr;
    HRESULT hr =
        prop->GetIDsFromNames(static_cast<ULONG>(pointers.size()), pointers.data(), flags, &tags);
    if (result) *result = hr;
    std::vector<ULONG> out;
    // On a failed call the array may be null, and the result is then empty.
    if (tags)
        for (ULONG i = 0; i < tags->cValues; ++i)
            out.push_back(tags->aulPropTag[i]);
    MAPIFreeBuffer(tags);
    return out;
}

// Expected tag for a mapped name: the id with PT_UNSPECIFIED as its type.
ULONG Id(ULONG id) { return PROP_TAG(PT_UNSPECIFIED, id); }

// The cases share one store, in order, so the ids build up: "first" gets 0x9000, "second" 0x9001,
// an internet header 0x9002 even without MAPI_CREATE, and PSETID_Common 0x9100 gets 0x9003 once
// created. "First" misses because lookup keeps case, and a missing name gives PT_ERROR with
// MAPI_W_ERRORS_RETURNED.
TEST_F(NamedPropsTest, FixedSetsMapToThemselvesAndNewNamesCountFrom0x9000)
{
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    const GUID custom = MakeOleGuid(0x12345678);
    struct Case {
        Name name;
        ULONG flags;
        ULONG expected;
        HRESULT result;
    };
    const Case cases[] = {
        {{PSETID_Appointment, MNID_ID, 0x8205, u""}, 0, Id(0x8205), S_OK},
        {{MakeOleGuid(0x0006200A), MNID_ID, 0x8700, u""}, 0, Id(0x8700), S_OK},
        {{MakeOleGuid(0x00062014), MNID_ID, 0x8F00, u""}, 0, Id(0x8F00), S_OK},
        // Outside the fixed range a fixed set's number is an ordinary name.
        {{PSETID_Common, MNID_ID, 0x9100, u""}, 0, PT_ERROR, MAPI_W_ERRORS_RETURNED},
        {{custom, MNID_STRING, 0, u"first"}, MAPI_CREATE, Id(0x9000), S_OK},
        {{custom, MNID_STRING, 0, u"second"}, MAPI_CREATE, Id(0x9001), S_OK},
        {{custom, MNID_STRING, 0, u"first"}, 0, Id(0x9000), S_OK},
        {{custom, MNID_STRING, 0, u"First"}, 0, PT_ERROR, MAPI_W_ERRORS_RETURNED},
        {{custom, MNID_ID, 7, u""}, 0, PT_ERROR, MAPI_W_ERRORS_RETURNED},
        // Internet headers are made even without MAPI_CREATE.
        {{PS_INTERNET_HEADERS, MNID_STRING, 0, u"x-custom"}, 0, Id(0x9002), S_OK},
        {{PSETID_Common, MNID_ID, 0x9100, u""}, MAPI_CREATE, Id(0x9003), S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::hex);
        HRESULT hr = S_OK;
        EXPECT_EQ(Ids(store.get(), {c.name}, c.flags, &hr), std::vector<ULONG>{c.expected});
        EXPECT_EQ(hr, c.result);
    }
    // No names: every row of the table, fixed names not among them.
    LPSPropTagArray all = nullptr;
    // Zero names and a null list return every created name's id.
    ASSERT_EQ(store->GetIDsFromNames(0, nullptr, 0, &all), S_OK);
    std::vector<ULONG> ids(all->aulPropTag, all->aulPropTag + all->cValues);
    MAPIFreeBuffer(all);
    EXPECT_EQ(ids, (std::vector<ULONG>{Id(0x9000), Id(0x9001), Id(0x9002), Id(0x9003)}));
}

// Creates a numbered and a string name, then reopens the store and reads four ids back. 0x9ABC was
// never handed out, so its slot is null and the call returns MAPI_W_ERRORS_RETURNED.
TEST_F(NamedPropsTest, NamesSurviveReopeningAndReadBack)
{
    const GUID custom = MakeOleGuid(0x0BADF00D);
    {
        StorePtr store = OpenStore();
        ASSERT_TRUE(store);
        EXPECT_EQ(Ids(store.get(),
                      {{custom, MNID_ID, 42, u""}, {custom, MNID_STRING, 0, u"Zähler"}},
                      MAPI_CREATE),
                  (std::vector<ULONG>{Id(0x9000), Id(0x9001)}));
    }
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    SizedSPropTagArray<4> tags{4, {Id(0x9001), Id(0x8205), Id(0x9000), Id(0x9ABC)}};
    LPSPropTagArray asked = tags.get();
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    EXPECT_EQ(store->GetNamesFromIDs(&asked, nullptr, 0, &count, &names), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, 4u);
    ASSERT_TRUE(names[0] && names[1] && names[2]);
    EXPECT_EQ(names[0]->ulKind, MNID_STRING);
    EXPECT_EQ(std::u16string(names[0]->Kind.lpwstrName), u"Zähler");
    // An id in the fixed range reads back as a PSETID_Appointment name with the same number.
    EXPECT_TRUE(*names[1]->lpguid == PSETID_Appointment);
    EXPECT_EQ(names[1]->Kind.lID, 0x8205);
    EXPECT_TRUE(*names[2]->lpguid == custom);
    EXPECT_EQ(names[2]->Kind.lID, 42);
    EXPECT_EQ(names[3], nullptr);
    MAPIFreeBuffer(names);
}

// Ids from the two stores interleave without clashing: client 0x9000, spooler 0x9001, client
// 0x9002. The client then finds the spooler's name by lookup alone.
TEST_F(NamedPropsTest, TwoStoresOnOneCacheNeverHandOutOneIdentifierTwice)
{
    // The client and the spooler store of an account share the cache file.
    StorePtr client = OpenStore();
    StorePtr spooler = OpenStore(0, nullptr, true);
    ASSERT_TRUE(client && spooler);
    const GUID custom = MakeOleGuid(0x0C0FFEE0);
    EXPECT_EQ(Ids(client.get(), {{custom, MNID_STRING, 0, u"warm-up"}}, MAPI_CREATE),
              std::vector<ULONG>{Id(0x9000)});
    EXPECT_EQ(Ids(spooler.get(), {{custom, MNID_STRING, 0, u"from-spooler"}}, MAPI_CREATE),
              std::vector<ULONG>{Id(0x9001)});
    EXPECT_EQ(Ids(client.get(), {{custom, MNID_STRING, 0, u"from-client"}}, MAPI_CREATE),
              std::vector<ULONG>{Id(0x9002)});
    EXPECT_EQ(Ids(client.get(), {{custom, MNID_STRING, 0, u"from-spooler"}}, 0),
              std::vector<ULONG>{Id(0x9001)});
}

}  // namespace
}  // namespace tsrx::test
