#include <gtest/gtest.h>

#include <cstring>

#include "mapi/boundary/MapiGuids.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/boundary/MapiTags.h"

namespace {

// The vtable slot of a virtual method, read from its member pointer: the
// Itanium ABI stores 1 + the slot's byte offset.
template <typename M> size_t Slot(M method)
{
    static_assert(sizeof(M) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t words[2];
    std::memcpy(words, &method, sizeof words);
    return static_cast<size_t>(words[0] - 1) / sizeof(void*);
}

TEST(BoundaryTest, MethodsSitInMapisSlots)
{
    struct Case {
        const char* name;
        size_t actual, expected;
    };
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
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(BoundaryTest, TagHelpersSplitAndJoin)
{
    EXPECT_EQ(PROP_TAG(PT_UNICODE, 0x3001), 0x3001001Fu);
    EXPECT_EQ(PROP_ID(PR_ATTACH_DATA_OBJ), 0x3701u);
    EXPECT_EQ(PROP_TYPE(PR_ATTACH_DATA_OBJ), PT_OBJECT);
    EXPECT_EQ(CHANGE_PROP_TYPE(PR_DISPLAY_NAME, PT_UNICODE), 0x3001001Fu);
    EXPECT_EQ(PT_MV_UNICODE, 0x101Fu);
    EXPECT_EQ(MVI_PROP(PROP_TAG(PT_MV_STRING8, 0x8001)), 0x8001301Eu);
}

TEST(BoundaryTest, PublishedCodesKeepTheirValues)
{
    EXPECT_EQ(static_cast<uint32_t>(MAPI_E_OBJECT_CHANGED), 0x80040109u);
    EXPECT_EQ(static_cast<uint32_t>(MAPI_E_CORRUPT_DATA), 0x8004011Bu);
    EXPECT_EQ(static_cast<uint32_t>(MAPI_W_PARTIAL_COMPLETION), 0x00040680u);
    EXPECT_EQ(IID_IMessage.Data1, 0x00020307u);
    EXPECT_EQ(IID_IMessage.Data4[7], 0x46);
}

}  // namespace
