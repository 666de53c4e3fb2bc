// The TNEF codec: the byte layout of the published format, every property
// type through a write and a read, and streams that must be refused.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/PropTestValues.h"
#include "host/TnefTestMessage.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Tnef.h"
#include "mapi/host/TnefFormat.h"

using namespace tsrx::host;
using tsrx::test::Describe;
using tsrx::test::NamedTag;
using tsrx::test::Values;

namespace {

// Little-endian, low byte first: Le16(0x1234) gives the bytes 0x34, 0x12.
std::string Le16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
// The low 16 bits are written first, so all four bytes come out in little-endian order.
std::string Le32(uint32_t v) { return Le16(uint16_t(v)) + Le16(uint16_t(v >> 16)); }

// An attribute is a level byte, a 32-bit id, a 32-bit data length, the data, and a 16-bit checksum
// of the data alone. That is 11 bytes of framing, so a 4-byte value takes 15 bytes.
std::string Attribute(uint8_t level, uint32_t id, const std::string& data)
{
    return std::string(1, char(level)) + Le32(id) + Le32(uint32_t(data.size())) + data +
           Le16(tnef::Checksum(data));
}

std::string Stream(const std::string& attributes)
{
    // The 6-byte stream header is the 32-bit signature followed by the 16-bit key.
    return Le32(0x223E9F78) + Le16(0x1234) + attributes;
}

ComPtr<IMessage> NewMessage()
{
    ComPtr<IMessage> message;
    // EXPECT, because a function that returns a value cannot use ASSERT.
    EXPECT_EQ(CreateMemoryMessage(nullptr, message.Out()), S_OK);
    return message;
}

// attMsgProps with a PT_LONG, a padded PT_STRING8 and a named PT_BOOLEAN,
// laid out by hand from the format's description.
std::string HandMadeProps()
{
    // The list begins with the 32-bit count of properties that follow.
    std::string props = Le32(3);
    // Each entry is a 16-bit type, a 16-bit id, then the value. A PT_LONG value is just its 4
    // bytes.
    props += Le16(0x0003) + Le16(0x0017) + Le32(2);  // PR_IMPORTANCE = 2
    // A string is written as a value count (1), a byte length that includes the terminator (3),
    // then the bytes padded to a multiple of four.
    props += Le16(0x001E) + Le16(0x0037) + Le32(1) + Le32(3) + std::string("Hi\0\0", 4);
    GUID common = PSETID_Common;
    // An id of 0x8000 or above marks a named property. Its GUID and kind follow, here kind 0 with
    // a numeric id of 0x8503. The boolean is stored in 4 bytes.
    props += Le16(0x000B) + Le16(0x8000) + std::string(reinterpret_cast<char*>(&common), 16) +
             Le32(0) + Le32(0x8503) + Le32(1);  // ReminderSet = true
    return props;
}

TEST(TnefTest, ReadsAStreamLaidOutByHand)
{
    // Level 1 attributes belong to the message. The level 2 attributes after attAttachRenddata
    // belong to the attachment it starts; its 14 bytes are a 16-bit type followed by a 32-bit
    // position and 8 zero bytes.
    const std::string stream = Stream(
        Attribute(1, tnef::attTnefVersion, Le32(0x00010000)) +
        Attribute(1, tnef::attMessageClass, std::string("IPM.Note\0", 9)) +
        Attribute(1, tnef::attMsgProps, HandMadeProps()) +
        Attribute(2, tnef::attAttachRenddata, Le16(1) + Le32(0xFFFFFFFF) + std::string(8, '\0')) +
        Attribute(2, tnef::attAttachTitle, std::string("a.txt\0", 6)) +
        Attribute(2, tnef::attAttachData, "hello"));
    ComPtr<IMessage> message = NewMessage();
    ASSERT_EQ(TnefDecode(stream, message.Get()), S_OK);
    std::map<std::string, std::string> props = Describe(message.Get());
    // Narrow strings read from the stream come back as Unicode (the L prefix).
    EXPECT_EQ(props["MESSAGE_CLASS"], "L\"IPM.Note\"");
    EXPECT_EQ(props["IMPORTANCE"], "2 (0x00000002)");
    EXPECT_EQ(props["SUBJECT"], "L\"Hi\"");
    EXPECT_EQ(props["{00062008-0000-0000-C000-000000000046}:0x8503"], "true");

    ComPtr<IAttach> attach;
    ASSERT_EQ(message->OpenAttach(0, nullptr, 0, attach.Out()), S_OK);
    std::map<std::string, std::string> a = Describe(attach.Get());
    EXPECT_EQ(a["ATTACH_FILENAME"], "L\"a.txt\"");
    EXPECT_EQ(a["ATTACH_DATA_BIN"], "cb=5 68656C6C6F");
    // The decoder sets the attachment method itself; no attribute in the stream carries it.
    EXPECT_EQ(a["ATTACH_METHOD"], "1 (0x00000001)");
}

TEST(TnefTest, TheClassAmongThePropertiesIsReadButNoPlaceProperty)
{
    // PR_MESSAGE_CLASS as PT_STRING8: 10 bytes including the terminator, padded to 12.
    std::string props = Le32(3) + Le16(0x001E) + Le16(0x001A) + Le32(1) + Le32(10) +
                        std::string("IPM.Other\0\0\0", 12);
    props += Le16(0x0102) + Le16(0x0FFF) + Le32(1) + Le32(4) + "\x01\x02\x03\x04";  // ENTRYID
    props += Le16(0x0003) + Le16(0x0E08) + Le32(99);                                // MESSAGE_SIZE
    ComPtr<IMessage> message = NewMessage();
    ASSERT_EQ(TnefDecode(Stream(Attribute(1, tnef::attMsgProps, props)), message.Get()), S_OK);
    std::map<std::string, std::string> got = Describe(message.Get());
    EXPECT_EQ(got["MESSAGE_CLASS"], "L\"IPM.Other\"");
    EXPECT_EQ(got.count("ENTRYID"), 0u);
    // The size given in the stream is not taken over, so the message does not report 99.
    EXPECT_NE(got["MESSAGE_SIZE"], "99 (0x00000063)");
}

TEST(TnefTest, WritesTheLayoutOfTheFormat)
{
    ComPtr<IMessage> message = NewMessage();
    Values v;
    SPropValue props[] = {v.Str(PR_MESSAGE_CLASS, "IPM.Note"), v.Long(PR_IMPORTANCE, 2),
                          v.Str(PR_SUBJECT, "Hi")};
    ASSERT_EQ(message->SetProps(3, props, nullptr), S_OK);
    std::string stream;
    ASSERT_EQ(TnefEncode(message.Get(), 0x1234, stream), S_OK);
    // Signature and key, then attTnefVersion as the first attribute.
    EXPECT_EQ(stream.substr(0, 6), Le32(0x223E9F78) + Le16(0x1234));
    // The header ends at offset 6. The version attribute with its 4-byte value takes 15 bytes.
    EXPECT_EQ(stream.substr(6, 15), Attribute(1, tnef::attTnefVersion, Le32(0x00010000)));
    EXPECT_NE(stream.find(Attribute(1, tnef::attMessageClass, std::string("IPM.Note\0", 9))),
              std::string::npos);
    // The subject is one counted value padded to four bytes; the class is
    // not repeated in the property list.
    const std::string subject = Le16(0x001F) + Le16(0x0037) + Le32(1) + Le32(6) +
                                std::string("H\0i\0\0\0", 6) + std::string(2, '\0');
    EXPECT_NE(stream.find(subject), std::string::npos);
    EXPECT_NE(stream.find(Le16(0x0003) + Le16(0x0017) + Le32(2)), std::string::npos);
    // No PT_UNICODE entry with the message class id appears in the stream.
    EXPECT_EQ(stream.find(Le16(0x001F) + Le16(0x001A)), std::string::npos);
}

TEST(TnefTest, EveryPropertyTypeSurvivesAWriteAndARead)
{
    tsrx::test::TnefTestMessage source;
    std::string stream;
    ASSERT_EQ(TnefEncode(source.Get(), 7, stream), S_OK);
    ComPtr<IMessage> copy = NewMessage();
    ASSERT_EQ(TnefDecode(stream, copy.Get()), S_OK);

    std::map<std::string, std::string> want = Describe(source.Get());
    std::map<std::string, std::string> got = Describe(copy.Get());
    // The store's own properties stay behind by design.
    for (const char* place : {"ENTRYID", "0x67F0"}) {
        EXPECT_TRUE(want.count(place)) << place;
        EXPECT_FALSE(got.count(place)) << place;
        want.erase(place);
    }
    // HASATTACH is left out of the comparison on both sides.
    want.erase("HASATTACH"), got.erase("HASATTACH");
    EXPECT_EQ(got, want);
    EXPECT_EQ(tsrx::test::DescribeRecipients(copy.Get()),
              tsrx::test::DescribeRecipients(source.Get()));
    // The title attribute gives the short file name, which the source
    // did not have.
    auto attachments = tsrx::test::DescribeAttachments(copy.Get());
    for (auto& attach : attachments) {
        // Covers the attachments themselves and, through the prefix, those of the first
        // attachment's embedded message.
        for (const char* prefix : {"", "embedded.attach0."}) {
            const std::string name = std::string(prefix) + "ATTACH_LONG_FILENAME";
            if (!attach.count(name)) continue;
            EXPECT_EQ(attach[std::string(prefix) + "ATTACH_FILENAME"], attach[name]);
            attach.erase(std::string(prefix) + "ATTACH_FILENAME");
        }
    }
    EXPECT_EQ(attachments, tsrx::test::DescribeAttachments(source.Get()));
}

TEST(TnefTest, StreamsThatAreNotWholeAreRefused)
{
    const std::string good = Stream(Attribute(1, tnef::attMsgProps, HandMadeProps()));
    std::string badChecksum = good;
    // Flipping one bit of the final byte corrupts the checksum of the only attribute.
    badChecksum.back() ^= 1;
    std::string badProps = HandMadeProps();
    // Byte 4 is the low byte of the first property's type, right after the 4-byte count.
    badProps[4] = 0x77;  // a type the format does not have
    // A single-valued PT_STRING8 that claims two values. Each value is given its own length and
    // padding, so only the count is wrong.
    std::string twoSingles =
        Le32(1) + Le16(0x001E) + Le16(0x0037) + Le32(2) + Le32(1) + "a\0\0\0" + Le32(1) + "b\0\0\0";
    std::string nested;
    // Runs kMaxDepth + 1 times. Each pass wraps the previous stream as an embedded message
    // (IID_IMessage followed by a whole stream) inside an attachment's object property, so the
    // result is one level deeper than the decoder accepts.
    for (int i = 0; i <= tnef::kMaxDepth; ++i) {
        std::string object = Le32(1) + Le16(0x000D) + Le16(0x3701) + Le32(1);
        std::string value = std::string(reinterpret_cast<const char*>(&IID_IMessage), 16) +
                            (nested.empty() ? Stream("") : nested);
        object +=
            Le32(uint32_t(value.size())) + value + std::string((4 - value.size() % 4) % 4, '\0');
        nested = Stream(Attribute(2, tnef::attAttachRenddata, std::string(14, '\0')) +
                        Attribute(2, tnef::attAttachment, object));
    }
    const struct {
        const char* name;
        std::string stream;
    } cases[] = {
        {"empty", ""},
        {"wrong signature", Le32(0x223E9F79) + Le16(1)},
        {"attribute cut short", good.substr(0, good.size() - 3)},
        {"checksum wrong", badChecksum},
        {"unknown property type", Stream(Attribute(1, tnef::attMsgProps, badProps))},
        {"property list longer than its attribute",
         Stream(Attribute(1, tnef::attMsgProps, Le32(5) + HandMadeProps().substr(4)))},
        {"single value with two values", Stream(Attribute(1, tnef::attMsgProps, twoSingles))},
        {"attachment data before the attachment", Stream(Attribute(2, tnef::attAttachData, "x"))},
        {"unknown level", Stream(Attribute(3, tnef::attSubject, std::string("x\0", 2)))},
        {"value length past the end",
         Stream(Attribute(1, tnef::attMsgProps,
                          Le32(1) + Le16(0x0102) + Le16(0x0FFF) + Le32(1) + Le32(0x7FFFFFFF)))},
        {"messages nested too deep", nested},
    };
    // A fresh message's description serves as the baseline for "nothing was written".
    const auto empty = Describe(NewMessage().Get());
    for (const auto& c : cases) {
        ComPtr<IMessage> message = NewMessage();
        // Every case must be refused with MAPI_E_CORRUPT_DATA, not merely fail in some other way.
        EXPECT_EQ(TnefDecode(c.stream, message.Get()), MAPI_E_CORRUPT_DATA) << c.name;
        // Nothing of a refused stream reaches the message.
        EXPECT_EQ(Describe(message.Get()), empty) << c.name;
    }
}

TEST(TnefTest, ANarrowStreamInAnotherCodePageReadsAsUnicode)
{
    std::string props = Le32(1) + Le16(0x001E) + Le16(0x0037) + Le32(1) + Le32(3) +
                        std::string("\xE4\xF6\0\0", 4);  // "äö" in windows-1251 is "дц"
    // The attOemCodepage value, 1251, tells the decoder how to convert the narrow subject bytes
    // that follow.
    const std::string stream = Stream(Attribute(1, tnef::attOemCodepage, Le32(1251) + Le32(0)) +
                                      Attribute(1, tnef::attMsgProps, props));
    ComPtr<IMessage> message = NewMessage();
    ASSERT_EQ(TnefDecode(stream, message.Get()), S_OK);
    LPSPropValue subject = nullptr;
    // The subject is requested as PT_UNICODE to read the converted string.
    ASSERT_EQ(HrGetOneProp(message.Get(), CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNICODE), &subject),
              S_OK);
    EXPECT_EQ(std::u16string(subject->Value.lpszW), u"\u0434\u0446");
    MAPIFreeBuffer(subject);
}

}  // namespace
