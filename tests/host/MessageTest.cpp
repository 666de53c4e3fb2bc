/*
 * Google Test cases for the host's in-memory MAPI message: building messages, recipients,
 * attachments and embedded messages, turning them into bytes and back with SerializeMessage and
 * LoadMessage, and keeping them on a stream with OpenMessageOnStream. BuildSample makes one rich
 * message and ExpectSample checks any message against it, reaching named properties by name so
 * that copies loaded under another named-property map still pass. SavedTree puts a message with
 * one attachment holding a message on a stream. The save tests change its levels and check that a
 * change reaches a fresh open, or the stream, only after each level above it is saved. Other cases
 * cover property types, attributes, property streams, name mapping, CopyTo, and tables that keep
 * their rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "host/PropTestValues.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/host/TableData.h"

using namespace tsrx::host;
using tsrx::test::Values;

namespace {

// A named property of the common set by LID, and one by string name.
ULONG NamedTag(IMAPIProp* object, LONG lid, const char16_t* name, ULONG type)
{
    // A non-null name selects a string name in PS_PUBLIC_STRINGS and lid is then ignored;
    // otherwise lid is a numeric name in PSETID_Common.
    GUID set = name ? PS_PUBLIC_STRINGS : PSETID_Common;
    MAPINAMEID id{&set, name ? MNID_STRING : MNID_ID, {}};
    if (name)
        id.Kind.lpwstrName = const_cast<char16_t*>(name);
    else
        id.Kind.lID = lid;
    LPMAPINAMEID ids[] = {&id};
    LPSPropTagArray tags = nullptr;
    EXPECT_EQ(object->GetIDsFromNames(1, ids, MAPI_CREATE, &tags), S_OK);
    // Only the id of the returned tag is kept and joined to the type asked for. With MAPI_CREATE
    // an unknown name gets a new id, and 0 comes back if no tag array was returned.
    ULONG tag = tags ? PROP_TAG(type, PROP_ID(tags->aulPropTag[0])) : 0;
    MAPIFreeBuffer(tags);
    return tag;
}

std::string GetString(IMAPIProp* object, ULONG tag)
{
    LPSPropValue v = nullptr;
    // A property that can't be read shows as "<missing>", which tests compare against for absent
    // values.
    if (FAILED(HrGetOneProp(object, tag, &v))) return "<missing>";
    // Binary values keep their exact length, NUL bytes included, as the sample's attachment data
    // needs; every other type is read through lpszA as 8-bit text.
    std::string s = PROP_TYPE(tag) == PT_BINARY
                        ? std::string(reinterpret_cast<char*>(v->Value.bin.lpb), v->Value.bin.cb)
                        : v->Value.lpszA;
    MAPIFreeBuffer(v);
    return s;
}

LONG GetLong(IMAPIProp* object, ULONG tag)
{
    LPSPropValue v = nullptr;
    // -1 marks a value that can't be read.
    if (FAILED(HrGetOneProp(object, tag, &v))) return -1;
    LONG l = v->Value.l;
    MAPIFreeBuffer(v);
    return l;
}

LPSRowSet AllRows(LPMAPITABLE table)
{
    LPSRowSet rows = nullptr;
    // The rows belong to the caller, who frees them with FreeProws.
    EXPECT_EQ(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows), S_OK);
    return rows;
}

// A message with two recipients, a file attachment, an attachment holding
// a message (which itself has an attachment), and named properties.
ComPtr<IMessage> BuildSample(std::shared_ptr<CNamedPropMap> names)
{
    Values v;
    ComPtr<IMessage> m;
    EXPECT_EQ(CreateMemoryMessage(names, m.Out()), S_OK);
    // The names are mapped before SetProps because a named id with no mapping is refused there, as
    // PropertySemantics shows; reminder is reused for the embedded message below.
    ULONG reminder = NamedTag(m.Get(), 0x8503, nullptr, PT_BOOLEAN);
    ULONG keywords = NamedTag(m.Get(), 0, u"Keywords", PT_MV_UNICODE);
    std::vector<SPropValue> props = {
        v.Str(PR_SUBJECT, "Quarterly report"),
        v.WStr(PR_BODY, u"Numbers attached — see ümlaut"),
        v.Long(PR_IMPORTANCE, 2),
        v.Time(PR_CLIENT_SUBMIT_TIME, 0x01D9'1234'5678'9ABCull),
        v.Bool(reminder, 1),
        v.MvWStr(keywords, {u"finance", u"q3"}),
        v.MvLong(PROP_TAG(PT_MV_LONG, 0x6720), {1, 2, 3}),
        v.Guid(PROP_TAG(PT_CLSID, 0x6721), GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}),
        v.I8(PROP_TAG(PT_I8, 0x6722), -7)};
    EXPECT_EQ(m->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr), S_OK);

    SPropValue ann[] = {v.Str(PR_DISPLAY_NAME, "Ann"), v.Str(PR_EMAIL_ADDRESS, "ann@example.com"),
                        v.Long(PR_RECIPIENT_TYPE, MAPI_TO)};
    SPropValue bob[] = {v.Str(PR_DISPLAY_NAME, "Bob"), v.Str(PR_EMAIL_ADDRESS, "bob@example.com"),
                        v.Long(PR_RECIPIENT_TYPE, MAPI_CC)};
    // CbNewADRLIST(2) gives the byte size of a list with two entries. The vector owns that storage
    // for the call, and each entry points at three of the values above.
    std::vector<char> list(CbNewADRLIST(2));
    auto* adr = reinterpret_cast<ADRLIST*>(list.data());
    adr->cEntries = 2;
    adr->aEntries[0] = ADRENTRY{0, 3, ann};
    adr->aEntries[1] = ADRENTRY{0, 3, bob};
    // Entries are added in list order, and ExpectSample looks for Bob's address in the second row.
    EXPECT_EQ(m->ModifyRecipients(MODRECIP_ADD, adr), S_OK);

    ULONG num = 0;
    ComPtr<IAttach> file;
    // num is overwritten by each CreateAttach. ExpectSample opens the first attachment as number 0
    // and finds the second's number in the attachment table.
    EXPECT_EQ(m->CreateAttach(nullptr, 0, &num, file.Out()), S_OK);
    SPropValue fileProps[] = {v.Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE),
                              v.Str(PR_ATTACH_LONG_FILENAME, "data.bin"),
                              v.Bin(PR_ATTACH_DATA_BIN, std::string("\x00\x01\x02\xFF", 4))};
    EXPECT_EQ(file->SetProps(3, fileProps, nullptr), S_OK);
    EXPECT_EQ(file->SaveChanges(0), S_OK);

    ComPtr<IAttach> holder;
    EXPECT_EQ(m->CreateAttach(nullptr, 0, &num, holder.Out()), S_OK);
    SPropValue method = v.Long(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
    EXPECT_EQ(holder->SetProps(1, &method, nullptr), S_OK);
    ComPtr<IUnknown> unknown;
    // With MAPI_CREATE | MAPI_MODIFY and IID_IMessage, PR_ATTACH_DATA_OBJ opens a new empty
    // message to fill; PR_ATTACH_METHOD is set to ATTACH_EMBEDDED_MSG just before.
    EXPECT_EQ(holder->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                   unknown.Out()),
              S_OK);
    ComPtr<IMessage> inner = ComPtr<IMessage>::Attach(static_cast<IMessage*>(unknown.Detach()));
    SPropValue innerProps[] = {v.Str(PR_SUBJECT, "Forwarded"), v.Bool(reminder, 0)};
    EXPECT_EQ(inner->SetProps(2, innerProps, nullptr), S_OK);
    ComPtr<IAttach> innerAttach;
    EXPECT_EQ(inner->CreateAttach(nullptr, 0, &num, innerAttach.Out()), S_OK);
    SPropValue innerFile = v.Str(PR_ATTACH_FILENAME, "deep.txt");
    EXPECT_EQ(innerAttach->SetProps(1, &innerFile, nullptr), S_OK);
    EXPECT_EQ(innerAttach->SaveChanges(0), S_OK);
    // Saves go from the innermost level outward: the inner attachment, then the embedded message,
    // then its holder. The tests below show that a level left unsaved drops its changes, while m,
    // living in memory, is read without a save of its own.
    EXPECT_EQ(inner->SaveChanges(0), S_OK);
    EXPECT_EQ(holder->SaveChanges(0), S_OK);
    return m;
}

// Checks a message against BuildSample, reaching named properties by name.
void ExpectSample(IMessage* m)
{
    EXPECT_EQ(GetString(m, PR_SUBJECT), "Quarterly report");
    EXPECT_EQ(GetLong(m, PR_IMPORTANCE), 2);
    LPSPropValue body = nullptr;
    // The body was stored wide, so it is read back as PT_UNICODE; the ü and the dash check that
    // non-ASCII text survives.
    ASSERT_EQ(HrGetOneProp(m, CHANGE_PROP_TYPE(PR_BODY, PT_UNICODE), &body), S_OK);
    EXPECT_EQ(std::u16string(body->Value.lpszW), u"Numbers attached — see ümlaut");
    MAPIFreeBuffer(body);
    // NamedTag maps with MAPI_CREATE, but on a message that already holds these names it returns
    // their existing ids. Those ids may differ from the ones in BuildSample when m uses another
    // map.
    ULONG reminder = NamedTag(m, 0x8503, nullptr, PT_BOOLEAN);
    ULONG keywords = NamedTag(m, 0, u"Keywords", PT_MV_UNICODE);
    LPSPropValue v = nullptr;
    ASSERT_EQ(HrGetOneProp(m, reminder, &v), S_OK);
    EXPECT_EQ(v->Value.b, 1);
    MAPIFreeBuffer(v);
    ASSERT_EQ(HrGetOneProp(m, keywords, &v), S_OK);
    ASSERT_EQ(v->Value.MVszW.cValues, 2u);
    EXPECT_EQ(std::u16string(v->Value.MVszW.lppszW[1]), u"q3");
    MAPIFreeBuffer(v);
    ASSERT_EQ(HrGetOneProp(m, PROP_TAG(PT_MV_LONG, 0x6720), &v), S_OK);
    EXPECT_EQ(v->Value.MVl.lpl[2], 3);
    MAPIFreeBuffer(v);
    ASSERT_EQ(HrGetOneProp(m, PROP_TAG(PT_CLSID, 0x6721), &v), S_OK);
    EXPECT_EQ(v->Value.lpguid->Data4[7], 11);
    MAPIFreeBuffer(v);

    ComPtr<IMAPITable> recipients;
    ASSERT_EQ(m->GetRecipientTable(0, recipients.Out()), S_OK);
    LPSRowSet rows = AllRows(recipients.Get());
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_STREQ(
        PpropFindProp(rows->aRow[1].lpProps, rows->aRow[1].cValues, PR_EMAIL_ADDRESS)->Value.lpszA,
        "bob@example.com");
    FreeProws(rows);

    ComPtr<IMAPITable> attachments;
    ASSERT_EQ(m->GetAttachmentTable(0, attachments.Out()), S_OK);
    rows = AllRows(attachments.Get());
    ASSERT_EQ(rows->cRows, 2u);
    // The second attachment's number is read from its table row rather than assumed, while the
    // first is opened as 0.
    ULONG second =
        PpropFindProp(rows->aRow[1].lpProps, rows->aRow[1].cValues, PR_ATTACH_NUM)->Value.ul;
    FreeProws(rows);
    ComPtr<IAttach> file;
    ASSERT_EQ(m->OpenAttach(0, nullptr, 0, file.Out()), S_OK);
    // A std::string built with an explicit length of 4 keeps the leading NUL byte, so the
    // comparison covers all four bytes.
    EXPECT_EQ(GetString(file.Get(), PR_ATTACH_DATA_BIN), std::string("\x00\x01\x02\xFF", 4));
    ComPtr<IAttach> holder;
    ASSERT_EQ(m->OpenAttach(second, nullptr, 0, holder.Out()), S_OK);
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(holder->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unknown.Out()), S_OK);
    ComPtr<IMessage> inner = ComPtr<IMessage>::Attach(static_cast<IMessage*>(unknown.Detach()));
    EXPECT_EQ(GetString(inner.Get(), PR_SUBJECT), "Forwarded");
    ComPtr<IAttach> deep;
    ASSERT_EQ(inner->OpenAttach(0, nullptr, 0, deep.Out()), S_OK);
    EXPECT_EQ(GetString(deep.Get(), PR_ATTACH_FILENAME), "deep.txt");
}

TEST(MessageTest, WholeMessageRoundTripsThroughItsBytes)
{
    auto storeMap = std::make_shared<CNamedPropMap>();
    ComPtr<IMessage> m = BuildSample(storeMap);
    ExpectSample(m.Get());
    std::string bytes;
    ASSERT_EQ(SerializeMessage(m.Get(), bytes), S_OK);

    // Into another store, whose map already holds other names: the named
    // properties follow their names, not their numbers.
    auto otherMap = std::make_shared<CNamedPropMap>();
    ULONG taken = 0;
    // Taking an id in otherMap before the load means the sample's names cannot all get the ids
    // they had in storeMap.
    ASSERT_EQ(otherMap->IdOf(NamedProp{PSETID_Task, MNID_ID, 0x8101, {}}, true, taken), S_OK);
    ComPtr<IMessage> copy;
    ASSERT_EQ(LoadMessage(bytes.data(), bytes.size(), otherMap, copy.Out()), S_OK);
    ExpectSample(copy.Get());
    std::string again;
    ASSERT_EQ(SerializeMessage(copy.Get(), again), S_OK);
    // The bytes themselves are not compared, only that the copy, written again, has the original's
    // length.
    EXPECT_EQ(again.size(), bytes.size());
}

TEST(MessageTest, MessageOnAStreamSavesIntoIt)
{
    ComPtr<IStream> stream;
    ASSERT_EQ(CreateMemoryStream("", nullptr, stream.Out()), S_OK);
    auto names = std::make_shared<CNamedPropMap>();
    {
        // m lives only in this block. It is saved with KEEP_OPEN_READWRITE and then released, so
        // the reopen below reads only what SaveChanges wrote to the stream.
        ComPtr<IMessage> m;
        ASSERT_EQ(OpenMessageOnStream(stream.Get(), names, m.Out()), S_OK);
        ComPtr<IMessage> sample = BuildSample(names);
        // CopyTo with no exclusions fills the stream's message with the sample's properties,
        // recipients and attachments, which ExpectSample checks after the reopen.
        ASSERT_EQ(
            sample->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, m.Get(), 0, nullptr),
            S_OK);
        ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    ComPtr<IMessage> reopened;
    ASSERT_EQ(OpenMessageOnStream(stream.Get(), names, reopened.Out()), S_OK);
    ExpectSample(reopened.Get());
}

TEST(MessageTest, DamagedBytesAreCorruptData)
{
    ComPtr<IMessage> m = BuildSample(nullptr);
    std::string bytes;
    ASSERT_EQ(SerializeMessage(m.Get(), bytes), S_OK);
    auto names = std::make_shared<CNamedPropMap>();
    // Every prefix shorter than the whole, down to zero bytes, must be refused as
    // MAPI_E_CORRUPT_DATA. out is reused for every load and holds a message only after a success,
    // which is released at once.
    LPMESSAGE out = nullptr;
    // Every truncation.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        ASSERT_EQ(LoadMessage(bytes.data(), cut, names, &out), MAPI_E_CORRUPT_DATA) << cut;
    // Single-byte damage: refused or loaded, never a crash (the sanitizers watch).
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string damaged = bytes;
        // XOR with the nonzero 0x5A changes every byte: 0x00 becomes 0x5A and 0xFF becomes 0xA5.
        // at < 8 covers bytes 0 to 7 and the second range bytes 12 to 19; bytes 8 to 11 and all
        // later ones may load or be refused, MAPI_E_VERSION included.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        HRESULT hr = LoadMessage(damaged.data(), damaged.size(), names, &out);
        if (SUCCEEDED(hr)) out->Release();
        // The magic number and the length never pass damaged.
        if (at < 8 || (at >= 12 && at < 20))
            EXPECT_EQ(hr, MAPI_E_CORRUPT_DATA) << at;
        else
            EXPECT_TRUE(hr == S_OK || hr == MAPI_E_CORRUPT_DATA || hr == MAPI_E_VERSION) << at;
    }
    std::string unknownVersion = bytes;
    // Setting byte 8 to 9, with everything else intact, must give MAPI_E_VERSION rather than
    // corrupt data.
    unknownVersion[8] = 9;
    EXPECT_EQ(LoadMessage(unknownVersion.data(), unknownVersion.size(), names, &out),
              MAPI_E_VERSION);
}

TEST(MessageTest, RecipientsAddModifyRemove)
{
    Values v;
    ComPtr<IMessage> m;
    ASSERT_EQ(CreateMemoryMessage(nullptr, m.Out()), S_OK);
    // On a fresh message, row ids follow the order of addition: A, B and C become 0, 1 and 2.
    SPropValue a[] = {v.Str(PR_DISPLAY_NAME, "A")}, b[] = {v.Str(PR_DISPLAY_NAME, "B")},
               c[] = {v.Str(PR_DISPLAY_NAME, "C")};
    std::vector<char> buf(CbNewADRLIST(3));
    auto* list = reinterpret_cast<ADRLIST*>(buf.data());
    list->cEntries = 3;
    list->aEntries[0] = {0, 1, a};
    list->aEntries[1] = {0, 1, b};
    list->aEntries[2] = {0, 1, c};
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);

    // Lists each row as its PR_ROWID followed by the display name, or "?" when the row has none,
    // e.g. "0A 1B 2C ".
    auto names = [&]() {
        ComPtr<IMAPITable> t;
        EXPECT_EQ(m->GetRecipientTable(0, t.Out()), S_OK);
        LPSRowSet rows = AllRows(t.Get());
        std::string s;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SPropValue* n =
                PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, PR_DISPLAY_NAME);
            s +=
                std::to_string(PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, PR_ROWID)
                                   ->Value.l) +
                (n ? n->Value.lpszA : "?") + " ";
        }
        FreeProws(rows);
        return s;
    };
    EXPECT_EQ(names(), "0A 1B 2C ");
    SPropValue modify[] = {v.Long(PR_ROWID, 1), v.Str(PR_DISPLAY_NAME, "Bee")};
    // The three-entry buffer is reused with cEntries set to 1, so only entry 0 is read.
    list->cEntries = 1;
    list->aEntries[0] = {0, 2, modify};
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_MODIFY, list), S_OK);
    EXPECT_EQ(names(), "0A 1Bee 2C ");
    SPropValue remove[] = {v.Long(PR_ROWID, 0)};
    list->aEntries[0] = {0, 1, remove};
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_REMOVE, list), S_OK);
    EXPECT_EQ(names(), "1Bee 2C ");
    // Row 0 is already gone, so removing it again is MAPI_E_NOT_FOUND.
    EXPECT_EQ(m->ModifyRecipients(MODRECIP_REMOVE, list), MAPI_E_NOT_FOUND);
    list->aEntries[0] = {0, 1, a};  // no row id
    // MODRECIP_MODIFY finds its row by PR_ROWID, so an entry holding only a name is
    // MAPI_E_INVALID_PARAMETER.
    EXPECT_EQ(m->ModifyRecipients(MODRECIP_MODIFY, list), MAPI_E_INVALID_PARAMETER);
    ASSERT_EQ(m->ModifyRecipients(0, list), S_OK);  // no flag: replaces the list
    // The new row gets id 3: ids continue after 0, 1 and 2 even though those rows are gone.
    EXPECT_EQ(names(), "3A ");
}

TEST(MessageTest, AttachmentsExistOnceSaved)
{
    ComPtr<IMessage> m;
    ASSERT_EQ(CreateMemoryMessage(nullptr, m.Out()), S_OK);
    ULONG num = 0;
    {
        // The attachment is created and released unsaved inside this block, so the message must
        // show no trace of it: no open, PR_HASATTACH false, and no delete.
        ComPtr<IAttach> a;
        ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, a.Out()), S_OK);
    }
    ComPtr<IAttach> a;
    EXPECT_EQ(m->OpenAttach(num, nullptr, 0, a.Out()), MAPI_E_NOT_FOUND);
    LPSPropValue has = nullptr;
    ASSERT_EQ(HrGetOneProp(m.Get(), PR_HASATTACH, &has), S_OK);
    EXPECT_EQ(has->Value.b, 0);
    MAPIFreeBuffer(has);
    EXPECT_EQ(m->DeleteAttach(num, 0, nullptr, 0), MAPI_E_NOT_FOUND);
}

void SetString(IMAPIProp* object, ULONG tag, const char* text)
{
    SPropValue v{tag, 0, {}};
    v.Value.lpszA = const_cast<char*>(text);
    // A failing ASSERT here returns only from this helper; the calling test goes on with the
    // failure recorded.
    ASSERT_EQ(HrSetOneProp(object, &v), S_OK);
}

ComPtr<IAttach> OpenFirstAttach(IMessage* m, ULONG num)
{
    ComPtr<IAttach> a;
    EXPECT_EQ(m->OpenAttach(num, nullptr, MAPI_MODIFY, a.Out()), S_OK);
    return a;
}

ComPtr<IMessage> OpenEmbedded(IAttach* a, ULONG flags)
{
    ComPtr<IUnknown> unknown;
    // flags picks the mode: 0 reads, MAPI_MODIFY allows changes, and MAPI_CREATE | MAPI_MODIFY
    // starts an empty message, as CreatingTheEmbeddedMessageStartsAfresh shows.
    EXPECT_EQ(a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, flags, unknown.Out()), S_OK);
    return ComPtr<IMessage>(static_cast<IMessage*>(unknown.Get()), true);
}

// A message on a stream with one attachment that holds a message.
struct SavedTree {
    ComPtr<IStream> stream;
    ComPtr<IMessage> message;
    // The attachment's number from CreateAttach, used by every later open.
    ULONG num = 0;
    // Builds from the inside out: a subject on the embedded message and its save, the attachment's
    // save, then the message's save with KEEP_OPEN_READWRITE so that message stays open for
    // further changes.
    SavedTree()
    {
        EXPECT_EQ(CreateMemoryStream("", nullptr, stream.Out()), S_OK);
        EXPECT_EQ(OpenMessageOnStream(stream.Get(), nullptr, message.Out()), S_OK);
        ComPtr<IAttach> a;
        EXPECT_EQ(message->CreateAttach(nullptr, 0, &num, a.Out()), S_OK);
        SetString(a.Get(), PR_ATTACH_LONG_FILENAME, "first.eml");
        ComPtr<IMessage> inner = OpenEmbedded(a.Get(), MAPI_CREATE | MAPI_MODIFY);
        SetString(inner.Get(), PR_SUBJECT, "inner");
        EXPECT_EQ(inner->SaveChanges(0), S_OK);
        EXPECT_EQ(a->SaveChanges(0), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    // What the stream holds, read as a new message.
    ComPtr<IMessage> Stored()
    {
        // A separate message read from the stream shows only what the last message->SaveChanges
        // wrote, not changes held in open objects.
        ComPtr<IMessage> m;
        EXPECT_EQ(OpenMessageOnStream(stream.Get(), nullptr, m.Out()), S_OK);
        return m;
    }
    std::string StoredFileName()
    {
        ComPtr<IMessage> m = Stored();
        return GetString(OpenFirstAttach(m.Get(), num).Get(), PR_ATTACH_LONG_FILENAME);
    }
    std::string StoredInnerSubject()
    {
        ComPtr<IMessage> m = Stored();
        ComPtr<IAttach> a = OpenFirstAttach(m.Get(), num);
        return GetString(OpenEmbedded(a.Get(), 0).Get(), PR_SUBJECT);
    }
};

// Changes to an attachment and to its embedded message land only when the
// attachment and then the parent are saved; a release without save drops
// them.
TEST(MessageTest, AttachmentChangesLandOnlyThroughEachSave)
{
    {
        // A change made and then released without SaveChanges leaves the old name for the next
        // open.
        SavedTree tree;
        {
            ComPtr<IAttach> a = OpenFirstAttach(tree.message.Get(), tree.num);
            SetString(a.Get(), PR_ATTACH_LONG_FILENAME, "dropped.eml");
        }
        EXPECT_EQ(
            GetString(OpenFirstAttach(tree.message.Get(), tree.num).Get(), PR_ATTACH_LONG_FILENAME),
            "first.eml");
    }
    {
        SavedTree tree;
        ComPtr<IAttach> a = OpenFirstAttach(tree.message.Get(), tree.num);
        SetString(a.Get(), PR_ATTACH_LONG_FILENAME, "second.eml");
        // other is opened before a is saved and must not see a's unsaved rename.
        ComPtr<IAttach> other = OpenFirstAttach(tree.message.Get(), tree.num);
        EXPECT_EQ(GetString(other.Get(), PR_ATTACH_LONG_FILENAME), "first.eml");
        ASSERT_EQ(a->SaveChanges(0), S_OK);
        // Reopened after a's save, it reads the saved name, while the stream keeps the old one
        // until the parent saves.
        other = OpenFirstAttach(tree.message.Get(), tree.num);
        EXPECT_EQ(GetString(other.Get(), PR_ATTACH_LONG_FILENAME), "second.eml");
        EXPECT_EQ(tree.StoredFileName(), "first.eml") << "the parent is not saved yet";
        ASSERT_EQ(tree.message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(tree.StoredFileName(), "second.eml");
    }
    {
        // An embedded message saved into an attachment that is then
        // released unsaved.
        SavedTree tree;
        {
            ComPtr<IAttach> a = OpenFirstAttach(tree.message.Get(), tree.num);
            ComPtr<IMessage> inner = OpenEmbedded(a.Get(), MAPI_MODIFY);
            SetString(inner.Get(), PR_SUBJECT, "dropped");
            // The inner save reaches only a, which is released unsaved, so the message save writes
            // the original subject.
            ASSERT_EQ(inner->SaveChanges(0), S_OK);
        }
        ASSERT_EQ(tree.message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(tree.StoredInnerSubject(), "inner");
    }
    {
        // An embedded message released unsaved, in an attachment saved.
        SavedTree tree;
        {
            ComPtr<IAttach> a = OpenFirstAttach(tree.message.Get(), tree.num);
            {
                ComPtr<IMessage> inner = OpenEmbedded(a.Get(), MAPI_MODIFY);
                SetString(inner.Get(), PR_SUBJECT, "dropped");
            }
            // The attachment is saved, but the inner message was released without saving, so its
            // change never reached the attachment.
            ASSERT_EQ(a->SaveChanges(0), S_OK);
        }
        ASSERT_EQ(tree.message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(tree.StoredInnerSubject(), "inner");
    }
    {
        // Saved at every level.
        SavedTree tree;
        {
            ComPtr<IAttach> a = OpenFirstAttach(tree.message.Get(), tree.num);
            ComPtr<IMessage> inner = OpenEmbedded(a.Get(), MAPI_MODIFY);
            SetString(inner.Get(), PR_SUBJECT, "kept");
            ASSERT_EQ(inner->SaveChanges(0), S_OK);
            ASSERT_EQ(a->SaveChanges(0), S_OK);
        }
        // Both levels are saved but the message is not, so the stream still holds "inner".
        EXPECT_EQ(tree.StoredInnerSubject(), "inner");
        ASSERT_EQ(tree.message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(tree.StoredInnerSubject(), "kept");
    }
}

// What an embedded message shows, for each kind of change below.
std::string Shown(IMessage* m)
{
    // Joins subject, body, message flags, recipient count and attachment count with "|". An absent
    // string shows "<missing>" and absent flags -1, so a delete shows as clearly as a set.
    std::string shown = GetString(m, PR_SUBJECT) + "|" + GetString(m, PR_BODY) + "|" +
                        std::to_string(GetLong(m, PR_MESSAGE_FLAGS));
    // Both table getters share a signature, so pointers to them are looped over and called on m.
    for (auto open : {&IMessage::GetRecipientTable, &IMessage::GetAttachmentTable}) {
        ComPtr<IMAPITable> table;
        ULONG count = 0;
        EXPECT_EQ((m->*open)(0, table.Out()), S_OK);
        EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
        shown += "|" + std::to_string(count);
    }
    return shown;
}

// An open attachment and its embedded message read what is stored until
// they change: each kind of change is seen only through the object that
// made it, until it is saved up to the parent, and a change after a save
// stays apart again.
TEST(MessageTest, OpenObjectsShareWhatIsStoredUntilTheyChange)
{
    Values v;
    const struct {
        const char* name;
        std::function<void(IMessage*)> change;
    } cases[] = {
        {"set", [](IMessage* m) { SetString(m, PR_SUBJECT, "changed"); }},
        {"delete",
         [](IMessage* m) {
             SizedSPropTagArray<1> tags{1, {PR_SUBJECT}};
             EXPECT_EQ(m->DeleteProps(tags.get(), nullptr), S_OK);
         }},
        {"stream",
         [](IMessage* m) {
             ComPtr<IUnknown> unknown;
             ASSERT_EQ(m->OpenProperty(PR_BODY, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                       unknown.Out()),
                       S_OK);
             auto* stream = static_cast<IStream*>(unknown.Get());
             // Nine bytes: the eight letters and the terminating NUL.
             ASSERT_EQ(stream->Write("streamed", 9, nullptr), S_OK);
             ASSERT_EQ(stream->Commit(0), S_OK);
         }},
        {"recipients",
         [&v](IMessage* m) {
             SPropValue ann[] = {v.Str(PR_DISPLAY_NAME, "Ann")};
             std::vector<char> list(CbNewADRLIST(1));
             auto* adr = reinterpret_cast<ADRLIST*>(list.data());
             adr->cEntries = 1;
             adr->aEntries[0] = ADRENTRY{0, 1, ann};
             EXPECT_EQ(m->ModifyRecipients(MODRECIP_ADD, adr), S_OK);
         }},
        {"attachment",
         [](IMessage* m) {
             ULONG num = 0;
             ComPtr<IAttach> a;
             ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, a.Out()), S_OK);
             ASSERT_EQ(a->SaveChanges(0), S_OK);
         }},
        {"read flag", [](IMessage* m) { EXPECT_EQ(m->SetReadFlag(0), S_OK); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SavedTree tree;
        // fresh opens the attachment and its message anew through the outer message, so it shows
        // what the attachment has stored, not what open objects hold.
        auto fresh = [&tree]() {
            ComPtr<IAttach> a = OpenFirstAttach(tree.message.Get(), tree.num);
            return Shown(OpenEmbedded(a.Get(), 0).Get());
        };
        // reader and its subject stream are opened before any change, and they must keep the
        // original values to the end, even after saves.
        ComPtr<IAttach> readerAttach = OpenFirstAttach(tree.message.Get(), tree.num);
        ComPtr<IMessage> reader = OpenEmbedded(readerAttach.Get(), 0);
        ComPtr<IUnknown> subjectStream;
        ASSERT_EQ(reader->OpenProperty(PR_SUBJECT, &IID_IStream, 0, 0, subjectStream.Out()), S_OK);
        const std::string before = Shown(reader.Get());

        ComPtr<IAttach> a = OpenFirstAttach(tree.message.Get(), tree.num);
        ComPtr<IMessage> inner = OpenEmbedded(a.Get(), MAPI_MODIFY);
        c.change(inner.Get());
        const std::string after = Shown(inner.Get());
        EXPECT_NE(after, before);
        // The change lives only in inner, so a fresh open still shows before.
        EXPECT_EQ(fresh(), before);
        ASSERT_EQ(inner->SaveChanges(0), S_OK);
        EXPECT_EQ(fresh(), before) << "the attachment is not saved";
        // After the inner save, the embedded message opened again through a shows the change,
        // while fresh, going through the message, does not.
        EXPECT_EQ(Shown(OpenEmbedded(a.Get(), 0).Get()), after);
        ASSERT_EQ(a->SaveChanges(0), S_OK);
        EXPECT_EQ(fresh(), after);
        EXPECT_EQ(Shown(reader.Get()), before) << "opened before the save";
        // The buffer is zeroed and at most 15 bytes are read, so text stays NUL-terminated for
        // EXPECT_STREQ; the stream opened before the change still gives "inner".
        char text[16] = {};
        ULONG read = 0;
        ASSERT_EQ(static_cast<IStream*>(subjectStream.Get())->Read(text, sizeof text - 1, &read),
                  S_OK);
        EXPECT_STREQ(text, "inner");

        // Changes after a save stay in the object until the next save.
        SetString(inner.Get(), PR_SUBJECT, "later");
        // Neither the later subject nor the later file name is saved, so opens through a and fresh
        // opens still show after, and the stored file name stays first.eml.
        SetString(a.Get(), PR_ATTACH_LONG_FILENAME, "later.eml");
        EXPECT_EQ(Shown(OpenEmbedded(a.Get(), 0).Get()), after);
        EXPECT_EQ(fresh(), after);
        EXPECT_EQ(
            GetString(OpenFirstAttach(tree.message.Get(), tree.num).Get(), PR_ATTACH_LONG_FILENAME),
            "first.eml");
        // Saving the message writes a's last saved state: the embedded message as after, and the
        // file name first.eml, because the later rename was never saved through a.
        ASSERT_EQ(tree.message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(tree.StoredFileName(), "first.eml");
        ComPtr<IMessage> stored = tree.Stored();
        ComPtr<IAttach> storedAttach = OpenFirstAttach(stored.Get(), tree.num);
        EXPECT_EQ(Shown(OpenEmbedded(storedAttach.Get(), 0).Get()), after);
    }
}

// Two levels down: an attachment of an embedded message, changed or deleted
// through one open copy, stays as it was for every other copy until each
// level above it is saved.
TEST(MessageTest, DeepChangesStayInTheirCopyUntilSaved)
{
    ComPtr<IMessage> message;
    ASSERT_EQ(CreateMemoryMessage(nullptr, message.Out()), S_OK);
    // Three levels are built and saved innermost first. message lives in memory, so saving outer
    // is the last step that makes the tree visible through message.
    ULONG outerNum = 0, innerNum = 0;
    {
        ComPtr<IAttach> outer;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &outerNum, outer.Out()), S_OK);
        ComPtr<IMessage> inner = OpenEmbedded(outer.Get(), MAPI_CREATE | MAPI_MODIFY);
        ComPtr<IAttach> deep;
        ASSERT_EQ(inner->CreateAttach(nullptr, 0, &innerNum, deep.Out()), S_OK);
        SetString(deep.Get(), PR_ATTACH_LONG_FILENAME, "deep.txt");
        ASSERT_EQ(deep->SaveChanges(0), S_OK);
        ASSERT_EQ(inner->SaveChanges(0), S_OK);
        ASSERT_EQ(outer->SaveChanges(0), S_OK);
    }
    // The deep attachment's name as a fresh open of the tree sees it; empty
    // when it is gone.
    auto deepName = [&]() {
        ComPtr<IAttach> outer = OpenFirstAttach(message.Get(), outerNum);
        ComPtr<IMessage> inner = OpenEmbedded(outer.Get(), 0);
        ComPtr<IAttach> deep;
        if (inner->OpenAttach(innerNum, nullptr, 0, deep.Out()) != S_OK) return std::string();
        return GetString(deep.Get(), PR_ATTACH_LONG_FILENAME);
    };
    // The rename runs first and the delete second on the same tree, so in the delete pass before
    // is "changed.txt".
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "deleted" : "renamed");
        const std::string before = deepName();
        ASSERT_FALSE(before.empty());
        ComPtr<IAttach> outer = OpenFirstAttach(message.Get(), outerNum);
        ComPtr<IMessage> inner = OpenEmbedded(outer.Get(), MAPI_MODIFY);
        if (remove) {
            ASSERT_EQ(inner->DeleteAttach(innerNum, 0, nullptr, 0), S_OK);
        } else {
            // In the rename pass the deep attachment is saved at once, so only the levels above it
            // are still pending.
            ComPtr<IAttach> deep = OpenFirstAttach(inner.Get(), innerNum);
            SetString(deep.Get(), PR_ATTACH_LONG_FILENAME, "changed.txt");
            ASSERT_EQ(deep->SaveChanges(0), S_OK);
        }
        EXPECT_EQ(deepName(), before) << "nothing above the deep level is saved";
        ASSERT_EQ(inner->SaveChanges(0), S_OK);
        EXPECT_EQ(deepName(), before) << "the outer attachment is not saved";
        ASSERT_EQ(outer->SaveChanges(0), S_OK);
        // Only once outer is saved does a fresh open see the rename, or the removal, which shows
        // as an empty name.
        EXPECT_EQ(deepName(), remove ? "" : "changed.txt");
    }
}

// MAPI_CREATE on the attachment's message starts an empty one.
TEST(MessageTest, CreatingTheEmbeddedMessageStartsAfresh)
{
    SavedTree tree;
    ComPtr<IAttach> a = OpenFirstAttach(tree.message.Get(), tree.num);
    // MAPI_CREATE drops the stored embedded message: its subject "inner" is gone from the start.
    // After every level is saved, the stored copy has the new body and still no subject.
    ComPtr<IMessage> fresh = OpenEmbedded(a.Get(), MAPI_CREATE | MAPI_MODIFY);
    EXPECT_EQ(GetString(fresh.Get(), PR_SUBJECT), "<missing>");
    SetString(fresh.Get(), PR_BODY, "new body");
    ASSERT_EQ(fresh->SaveChanges(0), S_OK);
    ASSERT_EQ(a->SaveChanges(0), S_OK);
    ASSERT_EQ(tree.message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ComPtr<IMessage> stored = tree.Stored();
    ComPtr<IAttach> again = OpenFirstAttach(stored.Get(), tree.num);
    ComPtr<IMessage> inner = OpenEmbedded(again.Get(), 0);
    EXPECT_EQ(GetString(inner.Get(), PR_SUBJECT), "<missing>");
    EXPECT_EQ(GetString(inner.Get(), PR_BODY), "new body");
}

TEST(MessageTest, PropertySemantics)
{
    Values v;
    ComPtr<IMessage> m;
    ASSERT_EQ(CreateMemoryMessage(nullptr, m.Out()), S_OK);
    SPropValue subject = v.Str(PR_SUBJECT, "caf\xE9 \x80");  // windows-1252
    ASSERT_EQ(m->SetProps(1, &subject, nullptr), S_OK);
    // Read in the other width.
    LPSPropValue w = nullptr;
    ASSERT_EQ(HrGetOneProp(m.Get(), CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNICODE), &w), S_OK);
    // Read wide, 0xE9 becomes é and 0x80 the euro sign, as the windows-1252 reading gives.
    EXPECT_EQ(std::u16string(w->Value.lpszW), u"café €");
    MAPIFreeBuffer(w);
    // Missing values and a partial answer.
    SizedSPropTagArray<2> tags{2, {PR_SUBJECT, PR_BODY}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // PR_BODY is absent, so the call returns MAPI_W_ERRORS_RETURNED. That slot carries type
    // PT_ERROR with MAPI_E_NOT_FOUND as its value, while the subject slot is filled.
    ASSERT_EQ(m->GetProps(tags.get(), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(values[1].ulPropTag, CHANGE_PROP_TYPE(PR_BODY, PT_ERROR));
    EXPECT_EQ(values[1].Value.err, MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(values);
    // Untyped reads with MAPI_UNICODE give strings wide.
    ASSERT_EQ(m->GetProps(nullptr, MAPI_UNICODE, &count, &values), S_OK);
    const SPropValue* wide = PpropFindProp(values, count, CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNICODE));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide->Value.lpszW), u"café €");
    MAPIFreeBuffer(values);
    // An unmapped named id is refused; a property of a new type replaces the old.
    SPropValue bad[] = {v.Long(PROP_TAG(PT_LONG, 0x8123), 1),
                        v.Long(CHANGE_PROP_TYPE(PR_SUBJECT, PT_LONG), 5)};
    // 0x8123 lies in the named range with no mapping, so entry 0 is refused with
    // MAPI_E_UNEXPECTED_ID while the call itself returns S_OK. Entry 1, the subject's id with
    // PT_LONG, is set, and the string value under that id is gone.
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(m->SetProps(2, bad, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_UNEXPECTED_ID);
    MAPIFreeBuffer(problems);
    EXPECT_EQ(GetLong(m.Get(), CHANGE_PROP_TYPE(PR_SUBJECT, PT_LONG)), 5);
    EXPECT_EQ(GetString(m.Get(), PR_SUBJECT), "<missing>");
    LPSPropTagArray list = nullptr;
    ASSERT_EQ(m->GetPropList(0, &list), S_OK);
    // The property list holds the subject's id only under PT_LONG.
    const std::vector<ULONG> listed(list->aulPropTag, list->aulPropTag + list->cValues);
    MAPIFreeBuffer(list);
    EXPECT_NE(std::find(listed.begin(), listed.end(), CHANGE_PROP_TYPE(PR_SUBJECT, PT_LONG)),
              listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), PR_SUBJECT), listed.end());
}

TEST(MessageTest, AttributesMakePropertiesReadOnly)
{
    Values v;
    ComPtr<IMessage> m;
    ASSERT_EQ(CreateMemoryMessage(nullptr, m.Out()), S_OK);
    SPropValue cls = v.Str(PR_MESSAGE_CLASS, "IPM.Note");
    ASSERT_EQ(m->SetProps(1, &cls, nullptr), S_OK);
    SizedSPropTagArray<2> tags{2, {PR_MESSAGE_CLASS, PR_BODY}};
    // A local struct laid out like SPropAttrArray with room for two attributes, cast for the call.
    struct {
        ULONG cValues;
        ULONG aPropAttr[2];
    } attrs{2, {PROPATTR_READABLE, PROPATTR_READABLE}};
    LPSPropProblemArray problems = nullptr;
    // PROPATTR_READABLE without a writable flag makes the properties read-only. PR_BODY is not
    // present, so it comes back as a problem while the call returns S_OK.
    ASSERT_EQ(SetAttribIMsgOnIStg(m.Get(), tags.get(), reinterpret_cast<LPSPropAttrArray>(&attrs),
                                  &problems),
              S_OK);
    ASSERT_NE(problems, nullptr);
    EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_BODY);  // not present
    MAPIFreeBuffer(problems);
    SPropValue change = v.Str(PR_MESSAGE_CLASS, "IPM.Other");
    // The change is refused per property: S_OK overall, MAPI_E_NO_ACCESS in the problem array, and
    // the class stays IPM.Note.
    ASSERT_EQ(m->SetProps(1, &change, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_NO_ACCESS);
    MAPIFreeBuffer(problems);
    EXPECT_EQ(GetString(m.Get(), PR_MESSAGE_CLASS), "IPM.Note");
    LPSPropAttrArray read = nullptr;
    // PR_BODY reads as PROPATTR_NOT_PRESENT, so an attribute asked for a missing property leaves
    // nothing behind.
    ASSERT_EQ(GetAttribIMsgOnIStg(m.Get(), tags.get(), &read), S_OK);
    EXPECT_EQ(read->aPropAttr[0], PROPATTR_READABLE);
    EXPECT_EQ(read->aPropAttr[1], PROPATTR_NOT_PRESENT);
    MAPIFreeBuffer(read);
    // Attributes survive the byte form.
    std::string bytes;
    ASSERT_EQ(SerializeMessage(m.Get(), bytes), S_OK);
    ComPtr<IMessage> copy;
    ASSERT_EQ(LoadMessage(bytes.data(), bytes.size(), nullptr, copy.Out()), S_OK);
    ASSERT_EQ(copy->SetProps(1, &change, &problems), S_OK);
    EXPECT_NE(problems, nullptr);
    MAPIFreeBuffer(problems);
}

TEST(MessageTest, PropertyStreamsWriteBack)
{
    ComPtr<IMessage> m;
    ASSERT_EQ(CreateMemoryMessage(nullptr, m.Out()), S_OK);
    ComPtr<IUnknown> unknown;
    // Without MAPI_CREATE, a property that does not exist can't be opened as a stream.
    EXPECT_EQ(m->OpenProperty(PR_BODY, &IID_IStream, 0, 0, unknown.Out()), MAPI_E_NOT_FOUND);
    ASSERT_EQ(m->OpenProperty(PR_BODY, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, unknown.Out()),
              S_OK);
    auto* stream = static_cast<IStream*>(unknown.Get());
    // 100000 bytes are committed and then read back both through GetString and through a second
    // stream.
    std::string big(100000, 'x');
    ASSERT_EQ(WriteAll(stream, big.data(), big.size()), S_OK);
    ASSERT_EQ(stream->Commit(0), S_OK);
    EXPECT_EQ(GetString(m.Get(), PR_BODY), big);
    // The writing stream is released before the property is opened again for reading.
    unknown.Reset();
    ASSERT_EQ(m->OpenProperty(PR_BODY, &IID_IStream, 0, 0, unknown.Out()), S_OK);
    std::string read;
    ASSERT_EQ(ReadAll(static_cast<IStream*>(unknown.Get()), read), S_OK);
    EXPECT_EQ(read, big);
}

// A binary value committed from a stream is shared with later streams and
// copies of the message; none of them sees another's later changes.
TEST(MessageTest, CommittedBinaryStreamsStayApart)
{
    // kRtf is a PT_BINARY tag that the lambdas below open as a stream, read as a property value,
    // or read from a stream's start.
    constexpr ULONG kRtf = PROP_TAG(PT_BINARY, 0x1009);
    ComPtr<IMessage> m;
    ASSERT_EQ(CreateMemoryMessage(nullptr, m.Out()), S_OK);
    // QueryInterface gives a typed IStream pointer; the result stays empty when OpenProperty gave
    // nothing.
    auto open = [&](ULONG flags) {
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(m->OpenProperty(kRtf, &IID_IStream, 0, flags, unknown.Out()), S_OK);
        ComPtr<IStream> stream;
        if (unknown) {
            EXPECT_EQ(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.Out())),
                      S_OK);
        }
        return stream;
    };
    auto value = [&]() -> std::string {
        LPSPropValue v = nullptr;
        if (FAILED(HrGetOneProp(m.Get(), kRtf, &v))) return "<missing>";
        std::string bytes(reinterpret_cast<char*>(v->Value.bin.lpb), v->Value.bin.cb);
        MAPIFreeBuffer(v);
        return bytes;
    };
    // Seeks to 0 before reading, so the same stream can be read again after earlier reads moved
    // its position.
    auto readAll = [](IStream* s) {
        LARGE_INTEGER zero{};
        EXPECT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
        std::string bytes;
        EXPECT_EQ(ReadAll(s, bytes), S_OK);
        return bytes;
    };
    ComPtr<IStream> writer = open(MAPI_CREATE | MAPI_MODIFY);
    ASSERT_TRUE(writer);
    ASSERT_EQ(WriteAll(writer.Get(), "first", 5), S_OK);
    EXPECT_EQ(value(), "<missing>");  // nothing is stored before the commit
    ASSERT_EQ(writer->Commit(0), S_OK);
    EXPECT_EQ(value(), "first");
    ComPtr<IStream> reader = open(0);
    ASSERT_TRUE(reader);
    EXPECT_EQ(readAll(reader.Get()), "first");
    // Overwriting in place after the commit: the property and the open
    // reader keep the committed bytes until the next commit.
    LARGE_INTEGER zero{};
    // 6 bytes overwrite the 5 at offset 0, so the writer's stream grows to "FIRST!".
    ASSERT_EQ(writer->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(WriteAll(writer.Get(), "FIRST!", 6), S_OK);
    EXPECT_EQ(value(), "first");
    ASSERT_EQ(writer->Commit(0), S_OK);
    EXPECT_EQ(value(), "FIRST!");
    // reader was opened after the first commit and keeps "first" after the second, while a new
    // open sees "FIRST!".
    EXPECT_EQ(readAll(reader.Get()), "first");
    EXPECT_EQ(readAll(open(0).Get()), "FIRST!");
    // A copy of the message keeps its value when the original changes.
    std::string bytes;
    // The copy is made from bytes taken after the second commit, so it holds "FIRST!".
    ASSERT_EQ(SerializeMessage(m.Get(), bytes), S_OK);
    ComPtr<IMessage> copy;
    ASSERT_EQ(LoadMessage(bytes.data(), bytes.size(), nullptr, copy.Out()), S_OK);
    ComPtr<IStream> modifier = open(MAPI_MODIFY);
    ASSERT_TRUE(modifier);
    ULARGE_INTEGER one{};
    one.QuadPart = 1;
    // SetSize(1) cuts the value to its first byte, "F". The writer stream and the loaded copy keep
    // "FIRST!".
    ASSERT_EQ(modifier->SetSize(one), S_OK);
    ASSERT_EQ(modifier->Commit(0), S_OK);
    EXPECT_EQ(value(), "F");
    EXPECT_EQ(readAll(writer.Get()), "FIRST!");
    LPSPropValue kept = nullptr;
    ASSERT_EQ(HrGetOneProp(copy.Get(), kRtf, &kept), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(kept->Value.bin.lpb), kept->Value.bin.cb),
              "FIRST!");
    MAPIFreeBuffer(kept);
}

TEST(MessageTest, NamesFromIdsAndBack)
{
    ComPtr<IMessage> m;
    ASSERT_EQ(CreateMemoryMessage(nullptr, m.Out()), S_OK);
    ULONG a = NamedTag(m.Get(), 0x8502, nullptr, PT_SYSTIME);
    ULONG b = NamedTag(m.Get(), 0, u"X-Custom", PT_STRING8);
    // On a message with its own fresh map, ids start at 0x8000 and go up by one per new name,
    // numeric or string alike.
    EXPECT_EQ(PROP_ID(a), 0x8000u);
    EXPECT_EQ(PROP_ID(b), 0x8001u);
    EXPECT_EQ(NamedTag(m.Get(), 0x8502, nullptr, PT_SYSTIME), a);  // stable
    // 0x8FFF is in the named range but never mapped, so its entry comes back null and the call
    // returns MAPI_W_ERRORS_RETURNED.
    SizedSPropTagArray<3> tags{3, {a, b, PROP_TAG(PT_LONG, 0x8FFF)}};
    LPSPropTagArray in = tags.get();
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    ASSERT_EQ(m->GetNamesFromIDs(&in, nullptr, 0, &count, &names), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(names[0]->ulKind, MNID_ID);
    EXPECT_EQ(names[0]->Kind.lID, 0x8502);
    EXPECT_TRUE(*names[0]->lpguid == PSETID_Common);
    EXPECT_EQ(std::u16string(names[1]->Kind.lpwstrName), u"X-Custom");
    EXPECT_EQ(names[2], nullptr);
    MAPIFreeBuffer(names);
    // Without MAPI_CREATE an unknown name is an error entry.
    GUID set = PSETID_Task;
    MAPINAMEID unknown{&set, MNID_ID, {}};
    unknown.Kind.lID = 0x8101;
    LPMAPINAMEID list[] = {&unknown};
    LPSPropTagArray out = nullptr;
    // Without MAPI_CREATE the unmapped Task name gets a PT_ERROR tag instead of a new id, and a
    // tag array is still returned.
    ASSERT_EQ(m->GetIDsFromNames(1, list, 0, &out), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(PROP_TYPE(out->aulPropTag[0]), PT_ERROR);
    MAPIFreeBuffer(out);
}

// MAPI's own properties are the names of PS_MAPI; a property-set filter
// leaves out names of other sets.
TEST(MessageTest, MapiSetNamesAndTheSetFilter)
{
    ComPtr<IMessage> m;
    auto map = std::make_shared<CNamedPropMap>();
    ASSERT_EQ(CreateMemoryMessage(map, m.Out()), S_OK);
    ULONG common = NamedTag(m.Get(), 0x8502, nullptr, PT_SYSTIME);
    ULONG custom = NamedTag(m.Get(), 0, u"X-Custom", PT_STRING8);
    // mapped records the map's size after the two names above, to show that PS_MAPI lookups add
    // none.
    const size_t mapped = map->Size();

    GUID mapiSet = PS_MAPI;
    MAPINAMEID subject{&mapiSet, MNID_ID, {}};
    subject.Kind.lID = PROP_ID(PR_SUBJECT);
    MAPINAMEID named{&mapiSet, MNID_ID, {}};
    named.Kind.lID = 0x8502;
    MAPINAMEID byString{&mapiSet, MNID_STRING, {}};
    byString.Kind.lpwstrName = const_cast<char16_t*>(u"Subject");
    // Three PS_MAPI names: PR_SUBJECT's id, an id in the named range, and a string. Only the
    // first, a property's own id below 0x8000, is valid.
    LPMAPINAMEID list[] = {&subject, &named, &byString};
    for (ULONG flags : {0u, static_cast<ULONG>(MAPI_CREATE)}) {
        LPSPropTagArray tags = nullptr;
        ASSERT_EQ(m->GetIDsFromNames(3, list, flags, &tags), MAPI_W_ERRORS_RETURNED);
        // The valid one comes back as PR_SUBJECT's id with PT_UNSPECIFIED, with and without
        // MAPI_CREATE.
        EXPECT_EQ(tags->aulPropTag[0], PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_SUBJECT)));
        EXPECT_EQ(PROP_TYPE(tags->aulPropTag[1]), PT_ERROR);
        EXPECT_EQ(PROP_TYPE(tags->aulPropTag[2]), PT_ERROR);
        MAPIFreeBuffer(tags);
    }
    EXPECT_EQ(map->Size(), mapped) << "MAPI's own names are not mapped";

    SizedSPropTagArray<3> asked{3, {PR_SUBJECT, common, custom}};
    LPSPropTagArray in = asked.get();
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    // With no set filter, all three tags are named, so S_OK. PR_SUBJECT, below the named range, is
    // named as PS_MAPI with its own id.
    ASSERT_EQ(m->GetNamesFromIDs(&in, nullptr, 0, &count, &names), S_OK);
    ASSERT_EQ(count, 3u);
    ASSERT_NE(names[0], nullptr);
    EXPECT_TRUE(*names[0]->lpguid == PS_MAPI);
    EXPECT_EQ(names[0]->ulKind, MNID_ID);
    EXPECT_EQ(names[0]->Kind.lID, LONG(PROP_ID(PR_SUBJECT)));
    MAPIFreeBuffer(names);

    GUID commonSet = PSETID_Common;
    // Filtered to PSETID_Common, only the common name is given; PR_SUBJECT and the string name are
    // null, and the call warns.
    ASSERT_EQ(m->GetNamesFromIDs(&in, &commonSet, 0, &count, &names), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(names[0], nullptr);
    ASSERT_NE(names[1], nullptr);
    EXPECT_EQ(names[1]->Kind.lID, 0x8502);
    EXPECT_EQ(names[2], nullptr);
    MAPIFreeBuffer(names);

    // Without tags: the mapped names of the set only.
    LPSPropTagArray all = nullptr;
    GUID strings = PS_PUBLIC_STRINGS;
    // With a null tag array in, the call fills all with the tags of every mapped name in the set,
    // here only X-Custom. Both arrays are then the caller's to free.
    ASSERT_EQ(m->GetNamesFromIDs(&all, &strings, 0, &count, &names), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(PROP_ID(all->aulPropTag[0]), PROP_ID(custom));
    EXPECT_EQ(std::u16string(names[0]->Kind.lpwstrName), u"X-Custom");
    MAPIFreeBuffer(names);
    MAPIFreeBuffer(all);
}

TEST(MessageTest, RestoredNamesKeepTheirIdentifiers)
{
    auto map = std::make_shared<CNamedPropMap>();
    NamedProp reminder{PSETID_Common, MNID_ID, 0x8503, {}};
    NamedProp header{PS_INTERNET_HEADERS, MNID_STRING, 0, u"X-Mailer"};
    // Restoring the same id and name again is accepted. The same id with another name, or the same
    // name at another id, is MAPI_E_COLLISION, and 0x7FFF, below 0x8000, is refused; with 0x8123
    // the highest held, the next new name gets 0x8124.
    ASSERT_EQ(map->Restore(0x8123, reminder), S_OK);
    ASSERT_EQ(map->Restore(0x8123, reminder), S_OK);  // the same mapping again
    EXPECT_EQ(map->Restore(0x8123, header), MAPI_E_COLLISION);
    EXPECT_EQ(map->Restore(0x8124, reminder), MAPI_E_COLLISION);
    EXPECT_EQ(map->Restore(0x7FFF, header), MAPI_E_INVALID_PARAMETER);
    ULONG id = 0;
    ASSERT_EQ(map->IdOf(reminder, false, id), S_OK);
    EXPECT_EQ(id, 0x8123u);
    ASSERT_EQ(map->IdOf(header, true, id), S_OK);
    EXPECT_EQ(id, 0x8124u);  // new names continue after the highest
}

}  // namespace

namespace {

TEST(MessageTest, CopyToCarriesNamesAndHonoursExclusions)
{
    Values v;
    ComPtr<IMessage> source = BuildSample(std::make_shared<CNamedPropMap>());
    auto otherMap = std::make_shared<CNamedPropMap>();
    ULONG taken = 0;
    ASSERT_EQ(otherMap->IdOf(NamedProp{PSETID_Task, MNID_ID, 0x8101, {}}, true, taken), S_OK);
    ComPtr<IMessage> dest;
    ASSERT_EQ(CreateMemoryMessage(otherMap, dest.Out()), S_OK);
    SPropValue keep = v.Long(PR_IMPORTANCE, 0);
    ASSERT_EQ(dest->SetProps(1, &keep, nullptr), S_OK);
    // PR_SUBJECT is excluded by tag, and IID_IMessage as the one excluded interface keeps
    // recipients and attachments out. MAPI_NOREPLACE leaves dest's PR_IMPORTANCE of 0 in place of
    // the source's 2.
    SizedSPropTagArray<1> exclude{1, {PR_SUBJECT}};
    IID noParts = IID_IMessage;
    ASSERT_EQ(source->CopyTo(1, &noParts, exclude.get(), 0, nullptr, &IID_IMessage, dest.Get(),
                             MAPI_NOREPLACE, nullptr),
              S_OK);
    EXPECT_EQ(GetString(dest.Get(), PR_SUBJECT), "<missing>");
    EXPECT_EQ(GetLong(dest.Get(), PR_IMPORTANCE), 0);
    // The reminder is looked up by name in dest, so its id is otherMap's, and its true value shows
    // the property was carried by name.
    ULONG reminder = NamedTag(dest.Get(), 0x8503, nullptr, PT_BOOLEAN);
    EXPECT_NE(PROP_ID(reminder), 0x8000u);  // 0x8000 was taken in this map
    LPSPropValue value = nullptr;
    ASSERT_EQ(HrGetOneProp(dest.Get(), reminder, &value), S_OK);
    EXPECT_EQ(value->Value.b, 1);
    MAPIFreeBuffer(value);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(dest->GetAttachmentTable(0, table.Out()), S_OK);
    ULONG rows = 99;
    ASSERT_EQ(table->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 0u);  // IID_IMessage excluded: no attachments, no recipients

    // A second copy with no exclusions, into a fresh message on the same map, passes the whole
    // ExpectSample check.
    ComPtr<IMessage> full;
    ASSERT_EQ(CreateMemoryMessage(otherMap, full.Out()), S_OK);
    ASSERT_EQ(
        source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, full.Get(), 0, nullptr),
        S_OK);
    ExpectSample(full.Get());
}

// "index:name" for each row of the table from its start.
std::string RowNames(IMAPITable* table, ULONG indexTag, ULONG nameTag)
{
    SizedSPropTagArray<2> columns{2, {indexTag, nameTag}};
    // Setting the columns fixes row[0] as the index and row[1] as the name, and the seek to the
    // start lets the same table be read any number of times.
    EXPECT_EQ(table->SetColumns(columns.get(), 0), S_OK);
    EXPECT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    LPSRowSet rows = nullptr;
    EXPECT_EQ(table->QueryRows(100, 0, &rows), S_OK);
    std::string names;
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
        const SPropValue* row = rows->aRow[i].lpProps;
        // A row without the name holds that column under another tag, shown as "?". Rows 0 and 1
        // named Ann and Bob give "0:Ann 1:Bob".
        names += (i ? " " : "") + std::to_string(row[0].Value.l) + ":" +
                 (row[1].ulPropTag == nameTag ? row[1].Value.lpszA : "?");
    }
    FreeProws(rows);
    return names;
}

std::string RecipientNames(IMessage* m)
{
    ComPtr<IMAPITable> table;
    EXPECT_EQ(m->GetRecipientTable(0, table.Out()), S_OK);
    return table ? RowNames(table.Get(), PR_ROWID, PR_DISPLAY_NAME) : "<no table>";
}

std::string AttachmentNames(IMessage* m)
{
    ComPtr<IMAPITable> table;
    EXPECT_EQ(m->GetAttachmentTable(0, table.Out()), S_OK);
    return table ? RowNames(table.Get(), PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME) : "<no table>";
}

HRESULT ModifyRecipients(IMessage* m, ULONG flags, std::vector<std::vector<SPropValue>> entries)
{
    // The buffer has room for at least one entry even when entries is empty, while cEntries gives
    // the true count. entries is taken by value, so its arrays stay valid until ModifyRecipients
    // returns.
    std::vector<char> buffer(CbNewADRLIST(std::max<size_t>(entries.size(), 1)));
    auto* list = reinterpret_cast<ADRLIST*>(buffer.data());
    list->cEntries = static_cast<ULONG>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        list->aEntries[i] = ADRENTRY{0, static_cast<ULONG>(entries[i].size()), entries[i].data()};
    return m->ModifyRecipients(flags, list);
}

// Saves an attachment under a name: a new one, or the numbered one.
void SaveAttachment(IMessage* m, const char* name, const ULONG* num = nullptr)
{
    // With num, the numbered attachment is opened for modifying; otherwise a new one is made.
    // Either way, only the saved name becomes visible.
    ComPtr<IAttach> a;
    ULONG created = 0;
    if (num)
        ASSERT_EQ(m->OpenAttach(*num, nullptr, MAPI_MODIFY, a.Out()), S_OK);
    else
        ASSERT_EQ(m->CreateAttach(nullptr, 0, &created, a.Out()), S_OK);
    SetString(a.Get(), PR_ATTACH_LONG_FILENAME, name);
    ASSERT_EQ(a->SaveChanges(0), S_OK);
}

// An open table shows the recipients and attachments of the moment it was
// opened, even once the message is gone; a table opened after a change
// shows it.
TEST(MessageTest, OpenTablesKeepTheRowsOfTheirMoment)
{
    Values v;
    // one is the attachment number given to SaveAttachment, so the "attachment saved" case renames
    // b.txt.
    const ULONG one = 1;
    struct Case {
        const char* name;
        std::function<void(IMessage*)> change;
        const char* recipients;
        const char* attachments;
    };
    // Each case lists the rows a table opened after its change must show. "recipients replaced"
    // shows row id 2, after Ann's 0 and Bob's 1.
    const Case cases[] = {
        {"recipient modified",
         [&](IMessage* m) {
             ASSERT_EQ(ModifyRecipients(m, MODRECIP_MODIFY,
                                        {{v.Long(PR_ROWID, 1), v.Str(PR_DISPLAY_NAME, "Bea")}}),
                       S_OK);
         },
         "0:Ann 1:Bea", "0:a.txt 1:b.txt"},
        {"recipient removed",
         [&](IMessage* m) {
             ASSERT_EQ(ModifyRecipients(m, MODRECIP_REMOVE, {{v.Long(PR_ROWID, 0)}}), S_OK);
         },
         "1:Bob", "0:a.txt 1:b.txt"},
        {"recipients replaced",
         [&](IMessage* m) {
             ASSERT_EQ(ModifyRecipients(m, 0, {{v.Str(PR_DISPLAY_NAME, "Cy")}}), S_OK);
         },
         "2:Cy", "0:a.txt 1:b.txt"},
        {"attachment saved", [&](IMessage* m) { SaveAttachment(m, "c.txt", &one); }, "0:Ann 1:Bob",
         "0:a.txt 1:c.txt"},
        {"attachment deleted",
         [&](IMessage* m) { ASSERT_EQ(m->DeleteAttach(0, 0, nullptr, 0), S_OK); }, "0:Ann 1:Bob",
         "1:b.txt"},
        {"attachment added", [&](IMessage* m) { SaveAttachment(m, "d.txt"); }, "0:Ann 1:Bob",
         "0:a.txt 1:b.txt 2:d.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IMessage> m;
        ASSERT_EQ(CreateMemoryMessage(nullptr, m.Out()), S_OK);
        ASSERT_EQ(
            ModifyRecipients(m.Get(), MODRECIP_ADD,
                             {{v.Str(PR_DISPLAY_NAME, "Ann")}, {v.Str(PR_DISPLAY_NAME, "Bob")}}),
            S_OK);
        SaveAttachment(m.Get(), "a.txt");
        SaveAttachment(m.Get(), "b.txt");
        // Both tables are opened before the change, and they must keep "0:Ann 1:Bob" and "0:a.txt
        // 1:b.txt".
        ComPtr<IMAPITable> recipients, attachments;
        ASSERT_EQ(m->GetRecipientTable(0, recipients.Out()), S_OK);
        ASSERT_EQ(m->GetAttachmentTable(0, attachments.Out()), S_OK);
        c.change(m.Get());
        EXPECT_EQ(RecipientNames(m.Get()), c.recipients);
        EXPECT_EQ(AttachmentNames(m.Get()), c.attachments);
        // Releasing the message first shows the old tables keep their rows after it is gone.
        m = ComPtr<IMessage>();
        EXPECT_EQ(RowNames(recipients.Get(), PR_ROWID, PR_DISPLAY_NAME), "0:Ann 1:Bob");
        EXPECT_EQ(RowNames(attachments.Get(), PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME),
                  "0:a.txt 1:b.txt");
    }
}

// Recipients changed on an open embedded message stay in that copy until
// it, its attachment and the message are saved in turn.
TEST(MessageTest, EmbeddedRecipientsChangeOnlyThroughEachSave)
{
    Values v;
    SavedTree tree;
    {
        ComPtr<IAttach> a = OpenFirstAttach(tree.message.Get(), tree.num);
        ComPtr<IMessage> inner = OpenEmbedded(a.Get(), MAPI_MODIFY);
        ASSERT_EQ(ModifyRecipients(inner.Get(), MODRECIP_ADD, {{v.Str(PR_DISPLAY_NAME, "Ann")}}),
                  S_OK);
        ASSERT_EQ(inner->SaveChanges(0), S_OK);
        ASSERT_EQ(a->SaveChanges(0), S_OK);
        ASSERT_EQ(tree.message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    // seen opens the attachment and its message anew through m, showing what the attachment
    // stored, not what open copies hold.
    auto seen = [](IMessage* m, ULONG num) {
        ComPtr<IAttach> a = OpenFirstAttach(m, num);
        return RecipientNames(OpenEmbedded(a.Get(), 0).Get());
    };
    ASSERT_EQ(seen(tree.message.Get(), tree.num), "0:Ann");

    ComPtr<IAttach> a = OpenFirstAttach(tree.message.Get(), tree.num);
    ComPtr<IMessage> inner = OpenEmbedded(a.Get(), MAPI_MODIFY);
    ComPtr<IMAPITable> before;
    // before is opened ahead of the changes and keeps "0:Ann".
    ASSERT_EQ(inner->GetRecipientTable(0, before.Out()), S_OK);
    ASSERT_EQ(ModifyRecipients(inner.Get(), MODRECIP_MODIFY,
                               {{v.Long(PR_ROWID, 0), v.Str(PR_DISPLAY_NAME, "Bea")}}),
              S_OK);
    // Cy gets row id 1, after Ann's 0, which is now renamed Bea.
    ASSERT_EQ(ModifyRecipients(inner.Get(), MODRECIP_ADD, {{v.Str(PR_DISPLAY_NAME, "Cy")}}), S_OK);
    EXPECT_EQ(RowNames(before.Get(), PR_ROWID, PR_DISPLAY_NAME), "0:Ann");
    EXPECT_EQ(RecipientNames(inner.Get()), "0:Bea 1:Cy");
    EXPECT_EQ(RecipientNames(OpenEmbedded(a.Get(), 0).Get()), "0:Ann") << "nothing saved";
    ASSERT_EQ(inner->SaveChanges(0), S_OK);
    EXPECT_EQ(RecipientNames(OpenEmbedded(a.Get(), 0).Get()), "0:Bea 1:Cy");
    EXPECT_EQ(seen(tree.message.Get(), tree.num), "0:Ann") << "the attachment is not saved";
    ASSERT_EQ(a->SaveChanges(0), S_OK);
    EXPECT_EQ(seen(tree.message.Get(), tree.num), "0:Bea 1:Cy");
    EXPECT_EQ(seen(tree.Stored().Get(), tree.num), "0:Ann") << "the message is not saved";
    ASSERT_EQ(tree.message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(seen(tree.Stored().Get(), tree.num), "0:Bea 1:Cy");
}

// A recipient change that fails on one of its entries changes none.
TEST(MessageTest, AFailedRecipientChangeChangesNothing)
{
    Values v;
    ComPtr<IMessage> m;
    ASSERT_EQ(CreateMemoryMessage(nullptr, m.Out()), S_OK);
    ASSERT_EQ(ModifyRecipients(m.Get(), MODRECIP_ADD,
                               {{v.Str(PR_DISPLAY_NAME, "Ann")}, {v.Str(PR_DISPLAY_NAME, "Bob")}}),
              S_OK);
    const SPropValue al = v.Str(PR_DISPLAY_NAME, "Al");
    struct Case {
        const char* name;
        ULONG flags;
        std::vector<std::vector<SPropValue>> entries;
        HRESULT result;
    };
    // Each case has a valid first entry and a failing second. The list must read "0:Ann 1:Bob"
    // after every one, so the first entry is not applied either.
    const Case cases[] = {
        {"modify, then an unknown row",
         MODRECIP_MODIFY,
         {{v.Long(PR_ROWID, 0), al}, {v.Long(PR_ROWID, 7), al}},
         MAPI_E_NOT_FOUND},
        {"modify, then no row id",
         MODRECIP_MODIFY,
         {{v.Long(PR_ROWID, 0), al}, {al}},
         MAPI_E_INVALID_PARAMETER},
        {"remove, then an unknown row",
         MODRECIP_REMOVE,
         {{v.Long(PR_ROWID, 1)}, {v.Long(PR_ROWID, 7)}},
         MAPI_E_NOT_FOUND},
        {"remove one row twice",
         MODRECIP_REMOVE,
         {{v.Long(PR_ROWID, 1)}, {v.Long(PR_ROWID, 1)}},
         MAPI_E_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModifyRecipients(m.Get(), c.flags, c.entries), c.result);
        EXPECT_EQ(RecipientNames(m.Get()), "0:Ann 1:Bob");
    }
    // The list still works afterwards: with row 1 removed, Al gets id 2, so Bob's id is not
    // reused.
    ASSERT_EQ(ModifyRecipients(m.Get(), MODRECIP_REMOVE, {{v.Long(PR_ROWID, 1)}}), S_OK);
    ASSERT_EQ(ModifyRecipients(m.Get(), MODRECIP_ADD, {{al}}), S_OK);
    EXPECT_EQ(RecipientNames(m.Get()), "0:Ann 2:Al");
}

}  // namespace
