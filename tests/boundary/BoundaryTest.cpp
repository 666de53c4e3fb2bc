/*
 * Checks the MAPI boundary headers against the published binary interface: the vtable slot of
 * selected methods, the property tag macros, fixed error codes, interface and property-set GUIDs,
 * object type numbers and the exact signatures of three transport methods. Slot turns a virtual
 * member pointer into a slot index, so a missing, extra or reordered virtual method shows up as a
 * changed number. Each test is independent and compares against literal values, so the numbers
 * written here are the reference the headers must follow.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "mapi/boundary/MapiGuids.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/boundary/MapiTags.h"

namespace {

// The vtable slot of a virtual method, read from its member pointer: the
// Itanium ABI stores 1 + the slot's byte offset.
template <typename M> size_t Slot(M method)
{
    // The member pointer is expected as two words, pointer and this-adjustment; under an ABI with
    // another layout the static_assert stops the build instead of reading a meaningless slot.
    static_assert(sizeof(M) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t words[2];
    std::memcpy(words, &method, sizeof words);
    // Worked example on a 64-bit build: Release is third in IUnknown, so its byte offset is 16,
    // the stored word is 17, and (17 - 1) / 8 gives slot 2.
    return static_cast<size_t>(words[0] - 1) / sizeof(void*);
}

TEST(BoundaryTest, MethodsSitInMapisSlots)
{
    struct Case {
        const char* name;
        size_t actual, expected;
    };
    // Slots count every inherited method, so an error in a base interface shifts the numbers of
    // all derived ones; IMAPIProp::GetLastError at 3 follows directly after IUnknown's three
    // methods.
    const Case cases[] = {
        {"IUnknown::Release", Slot(&IUnknown::Release), 2},
        {"IMAPIProp::GetLastError", Slot(&IMAPIProp::GetLastError), 3},
        {"IMAPIProp::GetIDsFromNames", Slot(&IMAPIProp::GetIDsFromNames), 13},
        {"IMessage::GetAttachmentTable", Slot(&IMessage::GetAttachmentTable), 14},
        {"IMessage::SetReadFlag", Slot(&IMessage::SetReadFlag), 21},
        {"IMAPIFolder::CreateMessage", Slot(&IMAPIFolder::CreateMessage), 19},
        {"IMAPIFolder::EmptyFolder", Slot(&IMAPIFolder::EmptyFolder), 29},
        {"IMsgStore::NotifyNewMail", Slot(&IMsgStore::NotifyNewMail), 26},
        {"IMAPITable::SetCollapseState", Slot(&IMAPITable::SetCollapseState), 25},
        {"IStream::Clone", Slot(&IStream::Clone), 13},
        {"IMAPISupport::OpenProfileSection", Slot(&IMAPISupport::OpenProfileSection), 9},
        {"IMAPISupport::StatusRecips", Slot(&IMAPISupport::StatusRecips), 39},
        {"IMAPISupport::GetSvcConfigSupportObj", Slot(&IMAPISupport::GetSvcConfigSupportObj), 43},
        {"IMSProvider::CompareStoreIDs", Slot(&IMSProvider::CompareStoreIDs), 6},
        {"IXPLogon::FlushQueues", Slot(&IXPLogon::FlushQueues), 14},
        {"IABLogon::PrepareRecips", Slot(&IABLogon::PrepareRecips), 12},
        {"IABContainer::ResolveNames", Slot(&IABContainer::ResolveNames), 22},
        {"ITableData::HrDeleteRows", Slot(&ITableData::HrDeleteRows), 11},
        {"IExchangeModifyTable::ModifyTable", Slot(&IExchangeModifyTable::ModifyTable), 5},
        {"IMalloc::HeapMinimize", Slot(&IMalloc::HeapMinimize), 8},
    };
    // The name streamed after each check tells which method landed in the wrong slot, and every
    // case runs even after a failure.
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(BoundaryTest, TagHelpersSplitAndJoin)
{
    // A tag holds the property ID in the high 16 bits and the type in the low 16:
    // PROP_TAG(PT_UNICODE, 0x3001) is 0x3001 shifted up with 0x001F below.
    EXPECT_EQ(PROP_TAG(PT_UNICODE, 0x3001), 0x3001001Fu);
    EXPECT_EQ(PROP_ID(PR_ATTACH_DATA_OBJ), 0x3701u);
    EXPECT_EQ(PROP_TYPE(PR_ATTACH_DATA_OBJ), PT_OBJECT);
    // CHANGE_PROP_TYPE keeps the ID and swaps only the type, so this also pins PR_DISPLAY_NAME's
    // ID to 0x3001.
    EXPECT_EQ(CHANGE_PROP_TYPE(PR_DISPLAY_NAME, PT_UNICODE), 0x3001001Fu);
    EXPECT_EQ(PT_MV_UNICODE, 0x101Fu);
    // PROP_TAG(PT_MV_STRING8, 0x8001) is 0x8001101E; MVI_PROP adds 0x2000 to the type bits, giving
    // 0x8001301E.
    EXPECT_EQ(MVI_PROP(PROP_TAG(PT_MV_STRING8, 0x8001)), 0x8001301Eu);
}

TEST(BoundaryTest, PublishedCodesKeepTheirValues)
{
    // Cast to uint32_t so the comparison is on the bit pattern, whatever the signedness of the
    // codes' declared type.
    EXPECT_EQ(static_cast<uint32_t>(MAPI_E_OBJECT_CHANGED), 0x80040109u);
    EXPECT_EQ(static_cast<uint32_t>(MAPI_E_CORRUPT_DATA), 0x8004011Bu);
    // A warning has the high bit clear, so it counts as success while still carrying a code.
    EXPECT_EQ(static_cast<uint32_t>(MAPI_W_PARTIAL_COMPLETION), 0x00040680u);
    // Data1 and the last byte of Data4 are checked on the structure itself, apart from the text
    // comparison below.
    EXPECT_EQ(IID_IMessage.Data1, 0x00020307u);
    EXPECT_EQ(IID_IMessage.Data4[7], 0x46);
}

// Formats in the registry layout with uppercase hex, matching the strings below: Data1, Data2,
// Data3, then Data4 split into two bytes and six. The 36 characters plus the NUL fit in 40.
std::string GuidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Every identifier in the boundary against its published registry form.
TEST(BoundaryTest, GuidsHaveTheirPublishedValues)
{
    const std::pair<const GUID*, const char*> cases[] = {
        {&IID_IUnknown, "00000000-0000-0000-C000-000000000046"},
        {&IID_IMalloc, "00000002-0000-0000-C000-000000000046"},
        {&IID_IStream, "0000000C-0000-0000-C000-000000000046"},
        {&IID_ISequentialStream, "0C733A30-2A1C-11CE-ADE5-00AA0044773D"},
        {&IID_IStorage, "0000000B-0000-0000-C000-000000000046"},
        {&IID_IMAPISession, "00020300-0000-0000-C000-000000000046"},
        {&IID_IMAPITable, "00020301-0000-0000-C000-000000000046"},
        {&IID_IMAPIAdviseSink, "00020302-0000-0000-C000-000000000046"},
        {&IID_IMAPIProp, "00020303-0000-0000-C000-000000000046"},
        {&IID_IProfSect, "00020304-0000-0000-C000-000000000046"},
        {&IID_IMAPIStatus, "00020305-0000-0000-C000-000000000046"},
        {&IID_IMsgStore, "00020306-0000-0000-C000-000000000046"},
        {&IID_IMessage, "00020307-0000-0000-C000-000000000046"},
        {&IID_IAttachment, "00020308-0000-0000-C000-000000000046"},
        {&IID_IAddrBook, "00020309-0000-0000-C000-000000000046"},
        {&IID_IMailUser, "0002030A-0000-0000-C000-000000000046"},
        {&IID_IMAPIContainer, "0002030B-0000-0000-C000-000000000046"},
        {&IID_IMAPIFolder, "0002030C-0000-0000-C000-000000000046"},
        {&IID_IABContainer, "0002030D-0000-0000-C000-000000000046"},
        {&IID_IDistList, "0002030E-0000-0000-C000-000000000046"},
        {&IID_IMAPISup, "0002030F-0000-0000-C000-000000000046"},
        {&IID_IMSProvider, "00020310-0000-0000-C000-000000000046"},
        {&IID_IABProvider, "00020311-0000-0000-C000-000000000046"},
        {&IID_IXPProvider, "00020312-0000-0000-C000-000000000046"},
        {&IID_IMSLogon, "00020313-0000-0000-C000-000000000046"},
        {&IID_IABLogon, "00020314-0000-0000-C000-000000000046"},
        {&IID_IXPLogon, "00020315-0000-0000-C000-000000000046"},
        {&IID_IMAPITableData, "00020316-0000-0000-C000-000000000046"},
        {&IID_IMAPIProgress, "0002031F-0000-0000-C000-000000000046"},
        {&IID_IExchangeModifyTable, "2D734CB0-53FD-101B-B19D-08002B3056E3"},
        {&PS_MAPI, "00020328-0000-0000-C000-000000000046"},
        {&PS_PUBLIC_STRINGS, "00020329-0000-0000-C000-000000000046"},
        {&PS_INTERNET_HEADERS, "00020386-0000-0000-C000-000000000046"},
        {&PSETID_Appointment, "00062002-0000-0000-C000-000000000046"},
        {&PSETID_Task, "00062003-0000-0000-C000-000000000046"},
        {&PSETID_Address, "00062004-0000-0000-C000-000000000046"},
        {&PSETID_Common, "00062008-0000-0000-C000-000000000046"},
        {&PSETID_Note, "0006200E-0000-0000-C000-000000000046"},
        {&PSETID_Meeting, "6ED8DA90-450B-101B-98DA-00AA003F1305"},
    };
    // Comparing the formatted text makes a mismatch print both forms in full, so the differing
    // group can be read off directly.
    for (const auto& [guid, text] : cases)
        EXPECT_EQ(GuidText(*guid), text);
    // The one-off provider identifier is a byte string, not a GUID.
    const uint8_t oneOff[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
    // memcmp compares all 16 bytes in their stored order, since this identifier has no fields to
    // format.
    EXPECT_EQ(std::memcmp(MAPI_ONE_OFF_UID.ab, oneOff, 16), 0);
}

TEST(BoundaryTest, ObjectTypesKeepTheirPublishedNumbers)
{
    // Each constant is compared as a ULONG against its published number; a renumbered constant
    // fails with both values shown.
    const std::pair<ULONG, ULONG> cases[] = {
        {MAPI_STORE, 1},           {MAPI_SESSION, 11},
        {MAPI_STORE_PROVIDER, 33}, {MAPI_AB, 34},
        {MAPI_AB_PROVIDER, 35},    {MAPI_TRANSPORT_PROVIDER, 36},
        {MAPI_SPOOLER, 37},        {MAPI_PROFILE_PROVIDER, 38},
        {MAPI_SUBSYSTEM, 39},      {MAPI_HOOK_PROVIDER, 40},
    };
    for (const auto& [actual, expected] : cases)
        EXPECT_EQ(actual, expected);
}

// The spooler's message reference is 32 bits wide in the published
// interface, also in 64-bit builds.
TEST(BoundaryTest, TransportMessageReferenceIsAUlong)
{
    using Submit = HRESULT (STDMETHODCALLTYPE IXPLogon::*)(ULONG, LPMESSAGE, ULONG*, ULONG_PTR*);
    using End = HRESULT (STDMETHODCALLTYPE IXPLogon::*)(ULONG, ULONG*);
    using Start = HRESULT (STDMETHODCALLTYPE IXPLogon::*)(ULONG, LPMESSAGE, ULONG*);
    // The extra parentheses keep the comma inside is_same_v from splitting the EXPECT_TRUE macro's
    // argument. Member pointer types must match exactly, calling convention included, so a ULONG*
    // that became a ULONG_PTR* fails on 64-bit builds, where ULONG_PTR is pointer-sized.
    EXPECT_TRUE((std::is_same_v<decltype(&IXPLogon::SubmitMessage), Submit>));
    EXPECT_TRUE((std::is_same_v<decltype(&IXPLogon::EndMessage), End>));
    EXPECT_TRUE((std::is_same_v<decltype(&IXPLogon::StartMessage), Start>));
}

}  // namespace
