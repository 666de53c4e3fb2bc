// Distribution lists as VGROUP objects, both ways.
#include <gtest/gtest.h>

#include "AppointmentSupport.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/mmconv/GroupMsg.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"

namespace tsrx::test {
namespace {

// Crlf turns each LF into CRLF. The last member has a name but no address, and it does not appear
// among the members read back.
const std::string kGroup =
    Crlf("BEGIN:VGROUP\nPRODID:other\nVERSION:1.0\nNAME:Team\\, core\nNOTE:Weekly people\n"
         "UID:group-1\nCATEGORIES:Work\nMEMBER;CN=\"Doe, Jane\":MAILTO:jane@x.org\n"
         "MEMBER:bob@x.org\nMEMBER;CN=Empty:\nEND:VGROUP\n");

host::ComPtr<IMessage> ReadGroup(const std::string& text)
{
    host::ComPtr<IMessage> message;
    EXPECT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    // EXPECT rather than ASSERT lets the message be returned even when reading fails, so later
    // checks report what is missing.
    EXPECT_EQ(mmconv::CGroupMsg(message.Get()).VCard2MAPI(text, "utf-8"), S_OK);
    return message;
}

// The members of a list as "name <address>", from one kind of list.
std::vector<std::string> Members(IMessage* message, LONG lid)
{
    std::vector<std::string> out;
    // NamedIdTag returns PR_NULL when the property is not there, and Members then returns an empty
    // list.
    const ULONG tag = mmconv::NamedIdTag(message, PSETID_Address, lid, PT_MV_BINARY);
    LPSPropValue value = nullptr;
    if (tag == PR_NULL || FAILED(HrGetOneProp(message, tag, &value)) || !value) return out;
    for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
        // Values that do not parse as one-off entries are skipped. Each result also carries the
        // address type after the closing bracket.
        host::OneOffEntry entry;
        if (SUCCEEDED(host::ParseOneOffEntryId(value->Value.MVbin.lpbin[i].lpb,
                                               value->Value.MVbin.lpbin[i].cb, entry)))
            out.push_back(entry.name + " <" + entry.address + "> " + entry.addrType);
    }
    // The value from HrGetOneProp is freed here after use.
    MAPIFreeBuffer(value);
    return out;
}

TEST(Group, MembersBecomeOneOffEntries)
{
    auto list = ReadGroup(kGroup);
    EXPECT_EQ(ShowProp(list.Get(), mmconv::kMessageClassA), "IPM.DistList");
    EXPECT_EQ(ShowProp(list.Get(), mmconv::kDisplayNameW), "Team, core");
    EXPECT_EQ(ShowProp(list.Get(), mmconv::kBodyW), "Weekly people");
    const std::vector<std::string> expected = {"Doe, Jane <jane@x.org> SMTP",
                                               "bob@x.org <bob@x.org> SMTP"};
    EXPECT_EQ(Members(list.Get(), 0x8055), expected);
    EXPECT_EQ(Members(list.Get(), 0x8054), expected);
    // Without a VGROUP there is nothing to read.
    host::ComPtr<IMessage> none;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, none.Out()), S_OK);
    // Text holding only a VCARD, with no VGROUP, is not accepted.
    EXPECT_NE(mmconv::CGroupMsg(none.Get()).VCard2MAPI(Crlf("BEGIN:VCARD\nEND:VCARD\n"), "utf-8"),
              S_OK);
}

TEST(Group, WrittenAndReadBack)
{
    auto first = ReadGroup(kGroup);
    std::string text;
    ASSERT_EQ(mmconv::CGroupMsg(first.Get()).SaveContactContent(text), S_OK);
    // The leading CRLF in each expected line makes it match at a line start. MAILTO: is not
    // written back, and bob is written with his address as CN.
    for (const char* line :
         {"BEGIN:VGROUP\r\n", "\r\nVERSION:1.0\r\n", "\r\nNAME:Team\\, core\r\n",
          "\r\nNOTE:Weekly people\r\n", "\r\nUID:group-1\r\n", "\r\nCATEGORIES:Work\r\n",
          "\r\nMEMBER;CN=\"Doe, Jane\":jane@x.org\r\n",
          "\r\nMEMBER;CN=\"bob@x.org\":bob@x.org\r\nEND:VGROUP\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    auto second = ReadGroup(text);
    EXPECT_EQ(Members(second.Get(), 0x8055), Members(first.Get(), 0x8055));
    for (ULONG tag : {mmconv::kDisplayNameW, mmconv::kBodyW, mmconv::kMessageClassA})
        EXPECT_EQ(ShowProp(second.Get(), tag), ShowProp(first.Get(), tag));

    // Through the mail form.
    std::string mime;
    // The list is sent through MIME as a text/x-vgroup part, and MimeToMapi rebuilds the same
    // members from it.
    ASSERT_EQ(mmconv::MapiToMime(first.Get(), mime), S_OK);
    EXPECT_NE(mime.find("Content-Type: text/x-vgroup;"), std::string::npos) << mime;
    host::ComPtr<IMessage> fetched;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, fetched.Out()), S_OK);
    ASSERT_EQ(mmconv::MimeToMapi(fetched.Get(), mime), S_OK);
    EXPECT_EQ(Members(fetched.Get(), 0x8055), Members(first.Get(), 0x8055)) << mime;
    EXPECT_EQ(ShowProp(fetched.Get(), mmconv::kMessageClassA), "IPM.DistList");
    EXPECT_EQ(ShowProp(fetched.Get(), mmconv::kDisplayNameW), "Team, core");
}

// A member's name in three-octet characters folds between characters within
// 75 octets, and the list reads back with the same member.
TEST(Group, LongMemberNamesFoldBetweenCharacters)
{
    std::string name;
    // Forty three-octet characters make a 120-octet name, longer than one 75-octet line.
    for (int i = 0; i < 40; ++i)
        name += "\xE2\x82\xAC";  // the euro sign
    auto first = ReadGroup(
        Crlf("BEGIN:VGROUP\nNAME:Euro\nMEMBER;CN=\"" + name + "\":MAILTO:e@x.org\nEND:VGROUP\n"));
    std::string text;
    ASSERT_EQ(mmconv::CGroupMsg(first.Get()).SaveContactContent(text), S_OK);
    for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
        EXPECT_LE(end - pos, 75u) << text;
        // A continuation line starts with a space. The octet after it must not be a UTF-8
        // continuation byte (10xxxxxx), or the fold has split a character.
        if (end + 3 < text.size() && text[end + 2] == ' ') {
            const unsigned char next = static_cast<unsigned char>(text[end + 3]);
            EXPECT_NE(next & 0xC0, 0x80) << "a fold inside a character: " << text;
        }
    }
    EXPECT_EQ(Members(ReadGroup(text).Get(), 0x8055), Members(first.Get(), 0x8055));
    EXPECT_EQ(Members(first.Get(), 0x8055).at(0), name + " <e@x.org> SMTP");
}

// A member whose entry has no name is written under its address, which is
// how it reads back, so a second trip writes the same list.
TEST(Group, NamelessMemberWritesAsItReadsBack)
{
    host::ComPtr<IMessage> list;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, list.Out()), S_OK);
    // The final true asks for the named property to be created, since the fresh message does not
    // have it yet.
    const ULONG members =
        mmconv::NamedIdTag(list.Get(), PSETID_Address, 0x8055, PT_MV_BINARY, true);
    const std::string entry = host::MakeOneOffEntryId("", "SMTP", "x@y.org", true, false);
    // The binary points into entry's buffer, so entry must stay alive until SetProps has run.
    SBinary bin{static_cast<ULONG>(entry.size()),
                reinterpret_cast<LPBYTE>(const_cast<char*>(entry.data()))};
    SPropValue value{};
    value.ulPropTag = members;
    value.Value.MVbin = {1, &bin};
    ASSERT_EQ(list->SetProps(1, &value, nullptr), S_OK);
    std::string first, second;
    ASSERT_EQ(mmconv::CGroupMsg(list.Get()).SaveContactContent(first), S_OK);
    // The nameless entry is written with its address as CN, which is also how a member without a
    // name is read.
    EXPECT_NE(first.find("\r\nMEMBER;CN=\"x@y.org\":x@y.org\r\n"), std::string::npos) << first;
    ASSERT_EQ(mmconv::CGroupMsg(ReadGroup(first).Get()).SaveContactContent(second), S_OK);
    EXPECT_EQ(second, first);
}

// A member address with the scheme written twice (and a control character
// inside) reads as the bare address, so writing it and reading it again
// gives the same list.
TEST(Group, RepeatedSchemeIsDroppedWhole)
{
    auto first = ReadGroup(
        "BEGIN:VGROUP\r\nMEMBER;CN=\"Doe\":MAILTO:mailto:jane@x.org\r\x01\r\nEND:VGROUP\r\n");
    EXPECT_EQ(Members(first.Get(), 0x8055).at(0), "Doe <jane@x.org> SMTP");
    std::string once, twice;
    ASSERT_EQ(mmconv::CGroupMsg(first.Get()).SaveContactContent(once), S_OK);
    ASSERT_EQ(mmconv::CGroupMsg(ReadGroup(once).Get()).SaveContactContent(twice), S_OK);
    EXPECT_EQ(twice, once);
}

}  // namespace
}  // namespace tsrx::test
