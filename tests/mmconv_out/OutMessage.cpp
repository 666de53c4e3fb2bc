/*
 * Builds small MAPI messages in host memory for tests through chained setters. Each setter fills
 * an SPropValue, a recipient list or an attachment and writes it straight to the wrapped IMessage.
 * UTF-8 input is converted to UTF-16, or copied, into local buffers that only need to live until
 * SetProps or ModifyRecipients returns. Embedded copies a finished inner OutMessage into a new
 * attachment through CopyInto, so the inner message must be complete before it is embedded.
 * Failures show up as gtest failures, not as return values, and ShowProp reads a property back as
 * the text the tests compare.
 */
#include "OutMessage.h"

#include <gtest/gtest.h>

#include "core/Unicode.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"

namespace tsrx::test {

using host::ComPtr;

namespace {

// An ASSERT inside a void helper only returns from the helper, so a failed SetProps fails the test
// while the caller's chain carries on.
void Set(IMAPIProp* object, SPropValue value)
{
    ASSERT_EQ(object->SetProps(1, &value, nullptr), S_OK);
}

}  // namespace

// A failed creation is recorded as a test failure and does not stop construction.
OutMessage::OutMessage() { EXPECT_EQ(host::CreateMemoryMessage(nullptr, m_message.Out()), S_OK); }

OutMessage& OutMessage::Long(ULONG tag, LONG value)
{
    SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.l = value;
    Set(Get(), prop);
    return *this;
}

OutMessage& OutMessage::Bool(ULONG tag, bool value)
{
    SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.b = value;
    Set(Get(), prop);
    return *this;
}

OutMessage& OutMessage::Time(ULONG tag, uint64_t fileTime)
{
    SPropValue prop{};
    prop.ulPropTag = tag;
    // Splits the 64-bit count into the two FILETIME halves; ShowProp joins them back in the same
    // order.
    prop.Value.ft.dwLowDateTime = static_cast<DWORD>(fileTime);
    prop.Value.ft.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    Set(Get(), prop);
    return *this;
}

OutMessage& OutMessage::Text(ULONG tag, const std::string& utf8)
{
    SPropValue prop{};
    prop.ulPropTag = tag;
    // Both forms are prepared and the tag's type picks one, so a PT_STRING8 tag receives the raw
    // UTF-8 bytes. The buffers are named locals so the pointer stays valid through SetProps.
    std::u16string wide = Utf8ToUtf16(utf8);
    std::string narrow = utf8;
    if (PROP_TYPE(tag) == PT_UNICODE)
        prop.Value.lpszW = wide.data();
    else
        prop.Value.lpszA = narrow.data();
    Set(Get(), prop);
    return *this;
}

OutMessage& OutMessage::Binary(ULONG tag, const std::string& bytes)
{
    SPropValue prop{};
    prop.ulPropTag = tag;
    // SBinary needs a non-const pointer, so the bytes are copied into a mutable buffer that lives
    // until SetProps returns.
    std::string copy = bytes;
    prop.Value.bin.cb = static_cast<ULONG>(copy.size());
    prop.Value.bin.lpb = reinterpret_cast<LPBYTE>(copy.data());
    Set(Get(), prop);
    return *this;
}

OutMessage& OutMessage::Keywords(const std::vector<std::string>& words)
{
    // The tag comes from the named property "Keywords" in PS_PUBLIC_STRINGS, typed as multi-valued
    // Unicode.
    const ULONG tag =
        mmconv::NamedStringTag(Get(), PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE, true);
    std::vector<std::u16string> wide;
    for (const auto& word : words)
        wide.push_back(Utf8ToUtf16(word));
    // Pointers are taken only after wide is completely filled, because growing a vector can move
    // the strings and invalidate earlier data() pointers.
    std::vector<LPWSTR> pointers;
    for (auto& word : wide)
        pointers.push_back(word.data());
    SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.MVszW.cValues = static_cast<ULONG>(pointers.size());
    prop.Value.MVszW.lppszW = pointers.data();
    Set(Get(), prop);
    return *this;
}

OutMessage& OutMessage::Recipient(LONG type, const std::string& name, const std::string& address,
                                  const std::string& addrType)
{
    std::u16string wideName = Utf8ToUtf16(name), wideAddress = Utf8ToUtf16(address),
                   wideType = Utf8ToUtf16(addrType);
    SPropValue props[4]{};
    props[0].ulPropTag = mmconv::kRecipientType;
    props[0].Value.l = type;
    props[1].ulPropTag = mmconv::kDisplayName;
    props[1].Value.lpszW = wideName.data();
    props[2].ulPropTag = mmconv::kEmailAddressW;
    props[2].Value.lpszW = wideAddress.data();
    props[3].ulPropTag = mmconv::kAddrTypeW;
    props[3].Value.lpszW = wideType.data();
    LPADRLIST list = nullptr;
    // Room for the ADRLIST header plus exactly one ADRENTRY.
    const ULONG size = static_cast<ULONG>(offsetof(ADRLIST, aEntries) + sizeof(ADRENTRY));
    EXPECT_EQ(MAPIAllocateBuffer(size, reinterpret_cast<void**>(&list)), S_OK);
    list->cEntries = 1;
    list->aEntries[0].ulReserved1 = 0;
    list->aEntries[0].cValues = 4;
    // The props point into local strings, so they are duplicated into MAPI memory. FreePadrlist
    // then releases the duplicated props together with the list.
    EXPECT_EQ(ScDupPropset(4, props, MAPIAllocateBuffer, &list->aEntries[0].rgPropVals), S_OK);
    EXPECT_EQ(Get()->ModifyRecipients(MODRECIP_ADD, list), S_OK);
    FreePadrlist(list);
    return *this;
}

OutMessage& OutMessage::File(const std::string& name, const std::string& bytes,
                             const std::string& mimeTag, const std::string& contentId)
{
    ComPtr<IAttach> attach;
    ULONG number = 0;
    EXPECT_EQ(Get()->CreateAttach(nullptr, 0, &number, attach.Out()), S_OK);
    std::u16string wideName = Utf8ToUtf16(name);
    std::string data = bytes, tag = mimeTag, id = contentId;
    // A vector is used because the MIME tag and content ID are appended only when non-empty, after
    // the three properties every file gets.
    std::vector<SPropValue> props(3);
    props[0].ulPropTag = mmconv::kAttachMethod;
    props[0].Value.l = 1;
    props[1].ulPropTag = mmconv::kAttachLongFilenameW;
    props[1].Value.lpszW = wideName.data();
    props[2].ulPropTag = mmconv::kAttachDataBin;
    props[2].Value.bin.cb = static_cast<ULONG>(data.size());
    props[2].Value.bin.lpb = reinterpret_cast<LPBYTE>(data.data());
    if (!tag.empty()) {
        SPropValue value{};
        value.ulPropTag = mmconv::kAttachMimeTagA;
        // The MIME tag and content ID go in as 8-bit strings, without conversion.
        value.Value.lpszA = tag.data();
        props.push_back(value);
    }
    if (!id.empty()) {
        SPropValue value{};
        value.ulPropTag = mmconv::kAttachContentIdA;
        value.Value.lpszA = id.data();
        props.push_back(value);
    }
    EXPECT_EQ(attach->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr), S_OK);
    // Saving the attachment commits its properties into the message.
    EXPECT_EQ(attach->SaveChanges(0), S_OK);
    return *this;
}

OutMessage& OutMessage::Embedded(const std::string& name, OutMessage& inner)
{
    ComPtr<IAttach> attach;
    ULONG number = 0;
    EXPECT_EQ(Get()->CreateAttach(nullptr, 0, &number, attach.Out()), S_OK);
    std::u16string wideName = Utf8ToUtf16(name);
    SPropValue props[2]{};
    props[0].ulPropTag = mmconv::kAttachMethod;
    props[0].Value.l = 5;
    props[1].ulPropTag = mmconv::kAttachLongFilenameW;
    props[1].Value.lpszW = wideName.data();
    EXPECT_EQ(attach->SetProps(2, props, nullptr), S_OK);
    ComPtr<IMessage> embedded;
    // Opening the data-object property with MAPI_CREATE | MAPI_MODIFY yields a new message inside
    // the attachment. The inner content is copied into it and saved before the attachment is
    // saved.
    EXPECT_EQ(attach->OpenProperty(mmconv::kAttachDataObj, &IID_IMessage, 0,
                                   MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(embedded.Out())),
              S_OK);
    // If the open fails, the attachment is still saved, just without an inner message.
    if (embedded) {
        inner.CopyInto(embedded.Get());
        EXPECT_EQ(embedded->SaveChanges(0), S_OK);
    }
    EXPECT_EQ(attach->SaveChanges(0), S_OK);
    return *this;
}

void OutMessage::CopyInto(IMessage* target) const
{
    // Copies everything, with no excluded interfaces or tags and no progress, into a target opened
    // as IMessage.
    EXPECT_EQ(Get()->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, target, 0, nullptr),
              S_OK);
}

std::string ShowProp(IMAPIProp* object, ULONG tag)
{
    LPSPropValue value = nullptr;
    // A failed lookup and a null result both read as "(missing)", which the tests can tell apart
    // from an empty string.
    if (FAILED(HrGetOneProp(object, tag, &value)) || !value) return "(missing)";
    std::string out;
    switch (PROP_TYPE(value->ulPropTag)) {
    case PT_LONG: out = std::to_string(value->Value.l); break;
    case PT_BOOLEAN: out = value->Value.b ? "true" : "false"; break;
    case PT_STRING8: out = value->Value.lpszA; break;
    case PT_UNICODE: out = Utf16ToUtf8(value->Value.lpszW); break;
    // Binary values use the host's hex form so they compare as text.
    case PT_BINARY: out = host::HexString(value->Value.bin.lpb, value->Value.bin.cb); break;
    case PT_SYSTIME:
        out = std::to_string(static_cast<uint64_t>(value->Value.ft.dwHighDateTime) << 32 |
                             value->Value.ft.dwLowDateTime);
        break;
    // Any other type shows only its type number, so two such values compare equal whenever their
    // types match.
    default: out = "(type " + std::to_string(PROP_TYPE(value->ulPropTag)) + ")";
    }
    // The value came from HrGetOneProp and is released once it has been copied into out.
    MAPIFreeBuffer(value);
    return out;
}

}  // namespace tsrx::test
