/*
 * Builds an in-memory MAPI message for the TNEF tests and turns MAPI objects into string maps, so
 * two messages can be compared value by value. The constructor sets scalar, binary, GUID and named
 * properties. It then adds two recipients, the files from Files() and an embedded message that
 * holds a file of its own. Describe, DescribeRecipients and DescribeAttachments all pass values
 * through DescribeValues, which keys each one with Key. DescribeAttachments reopens each
 * attachment by number and recurses into embedded messages, prefixing their keys.
 */
#include "host/TnefTestMessage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "host/PropTestValues.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropDump.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "platform/Guid.h"

namespace tsrx::test {

using tsrx::host::ComPtr;

namespace {

constexpr GUID kCustomSet = {
    0x438256C1, 0xAB42, 0x41A2, {0x88, 0xF8, 0x24, 0x93, 0x18, 0x9A, 0x39, 0x71}};

// Writes all values in one SetProps call. A failed ASSERT here returns only from Set, so the
// caller carries on.
void Set(IMAPIProp* object, std::vector<SPropValue> values)
{
    ASSERT_EQ(object->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
}

void AddRecipients(IMessage* message)
{
    Values v;
    // Row one has a wide display name and a one-off entry id. Row two has only 8-bit strings and
    // no entry id. Recipient types 1 and 2 are MAPI_TO and MAPI_CC.
    std::vector<std::vector<SPropValue>> rows = {
        {v.WStr(PR_DISPLAY_NAME, u"Anna M\u00fcller"), v.Str(PR_ADDRTYPE, "SMTP"),
         v.Str(PR_EMAIL_ADDRESS, "anna@example.org"), v.Long(PR_RECIPIENT_TYPE, 1),
         v.Bin(PR_ENTRYID,
               tsrx::host::MakeOneOffEntryId("Anna", "SMTP", "anna@example.org", true, false))},
        {v.Str(PR_DISPLAY_NAME, "Bob"), v.Str(PR_ADDRTYPE, "SMTP"),
         v.Str(PR_EMAIL_ADDRESS, "bob@example.org"), v.Long(PR_RECIPIENT_TYPE, 2)},
    };
    // ADRLIST ends in a variable array, so the size is the header up to aEntries plus one ADRENTRY
    // per row, here two.
    const ULONG size =
        static_cast<ULONG>(offsetof(ADRLIST, aEntries) + sizeof(ADRENTRY) * rows.size());
    LPADRLIST list = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(size, reinterpret_cast<void**>(&list)), S_OK);
    // Zeroing makes cEntries count up from 0 and leaves each rgPropVals null until its row is
    // copied in.
    std::memset(list, 0, size);
    for (auto& row : rows) {
        ADRENTRY& entry = list->aEntries[list->cEntries++];
        // Each row is duplicated into its own MAPIAllocateBuffer block, which FreePadrlist
        // releases along with the list.
        ASSERT_EQ(ScDupPropset(static_cast<int>(row.size()), row.data(), MAPIAllocateBuffer,
                               &entry.rgPropVals),
                  S_OK);
        entry.cValues = static_cast<ULONG>(row.size());
    }
    EXPECT_EQ(message->ModifyRecipients(MODRECIP_ADD, list), S_OK);
    FreePadrlist(list);
}

void AddFile(IMessage* message, const std::string& name, const std::string& bytes)
{
    ComPtr<IAttach> attach;
    ULONG number = 0;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, attach.Out()), S_OK);
    Values v;
    // Method 1 is ATTACH_BY_VALUE, so the bytes go in PR_ATTACH_DATA_BIN. Rendering position -1
    // means the attachment has no place in the body text.
    Set(attach.Get(), {v.Long(PR_ATTACH_METHOD, 1),
                       v.WStr(PR_ATTACH_LONG_FILENAME, tsrx::host::Utf8ToUtf16(name)),
                       v.Str(PR_ATTACH_MIME_TAG, "application/octet-stream"),
                       v.Long(PR_RENDERING_POSITION, -1), v.Bin(PR_ATTACH_DATA_BIN, bytes)});
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
}

void AddEmbedded(IMessage* message)
{
    ComPtr<IAttach> attach;
    ULONG number = 0;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, attach.Out()), S_OK);
    Values v;
    // Method 5 is ATTACH_EMBEDDED_MSG; the inner message is then created through
    // PR_ATTACH_DATA_OBJ with MAPI_CREATE.
    Set(attach.Get(), {v.Long(PR_ATTACH_METHOD, 5), v.Str(PR_DISPLAY_NAME, "Inner"),
                       v.Long(PR_RENDERING_POSITION, -1)});
    ComPtr<IMessage> inner;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(inner.Out())),
              S_OK);
    Set(inner.Get(), {v.Str(PR_MESSAGE_CLASS, "IPM.Note"), v.Str(PR_SUBJECT, "Inner"),
                      v.Str(PR_BODY, "inside")});
    // The explicit length 3 keeps the leading NUL byte.
    AddFile(inner.Get(), "deep.bin", std::string("\0\1\2", 3));
    // The inner message is saved before its attachment, so the attachment commits the finished
    // inner message into the outer one.
    ASSERT_EQ(inner->SaveChanges(0), S_OK);
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
}

std::string Key(IMAPIProp* object, ULONG tag)
{
    char text[64];
    // For ids below 0x8000 the key is TagName's result. When that result starts with "0x", the key
    // is just the id as four hex digits, which drops the type.
    if (PROP_ID(tag) < 0x8000) {
        std::string name = tsrx::host::TagName(tag);
        if (name.rfind("0x", 0) != 0) return name;
        std::snprintf(text, sizeof text, "0x%04X", PROP_ID(tag));
        return text;
    }
    // Named ids are turned back into set and name, as "<set>:0x8205" or "<set>:Keywords", so keys
    // don't depend on the id an object assigned. A failed lookup or a missing set leaves
    // "unnamed".
    LPSPropTagArray tags = nullptr;
    SizedSPropTagArray<1> one{1, {tag}};
    tags = one.get();
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    std::string key = "unnamed";
    if (SUCCEEDED(object->GetNamesFromIDs(&tags, nullptr, 0, &count, &names)) && count == 1 &&
        names[0] && names[0]->lpguid) {
        key = tsrx::platform::GuidToString(*names[0]->lpguid) + ":";
        if (names[0]->ulKind == MNID_ID) {
            std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(names[0]->Kind.lID));
            key += text;
        } else {
            key += tsrx::host::Utf16ToUtf8(names[0]->Kind.lpwstrName);
        }
    }
    if (names) MAPIFreeBuffer(names);
    return key;
}

std::map<std::string, std::string> DescribeValues(IMAPIProp* object, ULONG count,
                                                  const SPropValue* values)
{
    std::map<std::string, std::string> out;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG id = PROP_ID(values[i].ulPropTag);
        // Error values, row ids and instance keys are skipped, so only readable property values
        // are compared, without table bookkeeping columns.
        if (PROP_TYPE(values[i].ulPropTag) == PT_ERROR || id == PROP_ID(PR_ROWID) ||
            id == PROP_ID(PR_INSTANCE_KEY))
            continue;
        const std::string line = tsrx::host::FormatProps(1, &values[i], false).at(0);
        // FormatProps gives one "name = value" line, and only the text after " = " is kept. A
        // later value with the same key replaces an earlier one.
        out[Key(object, values[i].ulPropTag)] = line.substr(line.find(" = ") + 3);
    }
    return out;
}

}  // namespace

ULONG NamedTag(IMAPIProp* object, const GUID& set, LONG lid, const std::u16string& name, ULONG type)
{
    // MAPINAMEID holds non-const pointers, so the set and the name are copied into locals that
    // outlive the GetIDsFromNames call.
    GUID guid = set;
    std::u16string text = name;
    MAPINAMEID id{&guid, name.empty() ? MNID_ID : MNID_STRING, {}};
    if (name.empty())
        id.Kind.lID = lid;
    else
        id.Kind.lpwstrName = text.data();
    LPMAPINAMEID ids[] = {&id};
    LPSPropTagArray tags = nullptr;
    // MAPI_CREATE maps the name if it is new. The returned id gets the caller's type, so
    // PSETID_Appointment, 0x8205, PT_LONG gives PROP_TAG(PT_LONG, id). When no array comes back
    // the result is PR_NULL.
    EXPECT_EQ(object->GetIDsFromNames(1, ids, MAPI_CREATE, &tags), S_OK);
    const ULONG tag = tags ? PROP_TAG(type, PROP_ID(tags->aulPropTag[0])) : PR_NULL;
    MAPIFreeBuffer(tags);
    return tag;
}

TnefTestMessage::TnefTestMessage(bool allTypes)
{
    EXPECT_EQ(tsrx::host::CreateMemoryMessage(nullptr, m_message.Out()), S_OK);
    IMessage* m = m_message.Get();
    Values v;
    const GUID clsid = PSETID_Appointment;
    // These types are built by hand with fixed ids; currency is set through its 64-bit integer
    // form.
    SPropValue shortValue{PROP_TAG(PT_I2, 0x6620), 0, {}};
    shortValue.Value.i = -3;
    SPropValue floatValue{PROP_TAG(PT_R4, 0x6621), 0, {}};
    floatValue.Value.flt = 1.5f;
    SPropValue currency{PROP_TAG(PT_CURRENCY, 0x6622), 0, {}};
    currency.Value.cur.int64 = 123456;
    // Only with allTypes are currency, application time, the multi-valued types and a string-named
    // multi-valued property in kCustomSet written. They go in a separate call before the common
    // values.
    if (allTypes)
        Set(m, {currency, v.Double(PROP_TAG(PT_APPTIME, 0x6624), 45000.5),
                v.MvLong(PROP_TAG(PT_MV_LONG, 0x6627), {1, -2, 3}),
                v.MvWStr(PROP_TAG(PT_MV_UNICODE, 0x6628), {u"a", u"\u00e9t\u00e9", u""}),
                v.MvStr(PROP_TAG(PT_MV_STRING8, 0x6629), {"x", "yz"}),
                v.MvBin(PROP_TAG(PT_MV_BINARY, 0x662A), {"", std::string("\0\1", 2), "abc"}),
                v.MvStr(NamedTag(m, kCustomSet, 0, u"X-MAPITAG-Values", PT_MV_STRING8),
                        {"X-A:1", "X-B:2"})});
    // Both forms get a wide subject with non-ASCII letters, a CRLF body, a FILETIME tick count and
    // the other scalar types. They also get a binary holding 0x00 and 0xFF, one numeric and one
    // string named property, and a five-byte entry id.
    Set(m,
        {v.Str(PR_MESSAGE_CLASS, "IPM.Note.Custom"), v.WStr(PR_SUBJECT, u"Gr\u00fc\u00dfe \u263A"),
         v.Str(PR_BODY, "Body text\r\nline two"), v.Long(PR_IMPORTANCE, 2),
         v.Bool(PR_READ_RECEIPT_REQUESTED, 1), v.Time(PR_CLIENT_SUBMIT_TIME, 133500000000000000ull),
         v.Double(PROP_TAG(PT_DOUBLE, 0x6623), 2.25), v.I8(PROP_TAG(PT_I8, 0x6625), -9000000000LL),
         shortValue, floatValue, v.Guid(PROP_TAG(PT_CLSID, 0x6626), clsid),
         v.Bin(PR_CONVERSATION_INDEX, std::string("\x01\x00\xFF\x10\x20", 5)),
         v.Long(NamedTag(m, PSETID_Appointment, 0x8205, u"", PT_LONG), 2),
         v.WStr(NamedTag(m, PS_PUBLIC_STRINGS, 0, u"Keywords", PT_UNICODE), u"blue"),
         v.Bin(PR_ENTRYID, "\x00\x00\x00\x00\x01"),
         v.WStr(PROP_TAG(PT_UNICODE, 0x67F0), u"secret")});
    AddRecipients(m);
    for (const auto& [name, bytes] : Files())
        AddFile(m, name, bytes);
    AddEmbedded(m);
}

const std::vector<std::pair<std::string, std::string>>& TnefTestMessage::Files()
{
    // Built once, on first call, and shared by the constructor and by tests that check
    // attachments. The 16-byte entry states its length so its NULs survive. The 70000-byte one is
    // more than a 16-bit count holds.
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"report.txt", "plain text\r\n"},
        {"Bild 1.bin", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)},
        {"long name with spaces and more than eight characters.data", std::string(70000, 'z')},
    };
    return files;
}

std::map<std::string, std::string> Describe(IMAPIProp* object)
{
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // Fetches every property with wide strings. A failed GetProps gives an empty map, not a test
    // failure.
    if (FAILED(object->GetProps(nullptr, MAPI_UNICODE, &count, &values))) return {};
    auto out = DescribeValues(object, count, values);
    MAPIFreeBuffer(values);
    return out;
}

std::vector<std::map<std::string, std::string>> DescribeRecipients(IMessage* message)
{
    std::vector<std::map<std::string, std::string>> out;
    ComPtr<IMAPITable> table;
    if (FAILED(message->GetRecipientTable(MAPI_UNICODE, table.Out()))) return out;
    LPSRowSet rows = nullptr;
    // A single QueryRows of up to 1000 rows reads the whole table of these small messages.
    if (FAILED(table->QueryRows(1000, 0, &rows)) || !rows) return out;
    for (ULONG i = 0; i < rows->cRows; ++i)
        out.push_back(DescribeValues(message, rows->aRow[i].cValues, rows->aRow[i].lpProps));
    FreeProws(rows);
    return out;
}

std::vector<std::map<std::string, std::string>> DescribeAttachments(IMessage* message)
{
    std::vector<std::map<std::string, std::string>> out;
    ComPtr<IMAPITable> table;
    if (FAILED(message->GetAttachmentTable(0, table.Out()))) return out;
    LPSRowSet rows = nullptr;
    if (FAILED(table->QueryRows(1000, 0, &rows)) || !rows) return out;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* num =
            PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, PR_ATTACH_NUM);
        ComPtr<IAttach> attach;
        if (!num || FAILED(message->OpenAttach(num->Value.ul, nullptr, 0, attach.Out()))) continue;
        std::map<std::string, std::string> props = Describe(attach.Get());
        ComPtr<IMessage> embedded;
        // When the attachment opens as an IMessage, its properties go under "embedded.". Its own
        // attachments go, by recursion, under "embedded.attach0.", "embedded.attach1." and so on.
        if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0,
                                           reinterpret_cast<LPUNKNOWN*>(embedded.Out())))) {
            for (const auto& [key, value] : Describe(embedded.Get()))
                props["embedded." + key] = value;
            int n = 0;
            for (const auto& inner : DescribeAttachments(embedded.Get())) {
                for (const auto& [key, value] : inner)
                    props["embedded.attach" + std::to_string(n) + "." + key] = value;
                ++n;
            }
        }
        out.push_back(std::move(props));
    }
    FreeProws(rows);
    return out;
}

}  // namespace tsrx::test
