// Messages with a TNEF part: written with their MAPI-only content in
// winmail.dat, and such parts read back into the message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OutMessage.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Tnef.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mapi/mmconv/MimeWriter.h"

namespace tsrx::mmconv {
namespace {

using host::ComPtr;
using test::OutMessage;
using test::ShowProp;

// An attachment as the tests compare it: long file name and data bytes in hex. Default equality
// lets whole vectors be compared in EXPECT_EQ.
struct Attached {
    std::string name;
    std::string hexBytes;
    bool operator==(const Attached&) const = default;
};

// Opens attachments by number from zero and stops at the first number OpenAttach refuses.
// Attachments after a gap in the numbering are not listed.
std::vector<Attached> AttachmentsOf(IMessage* message)
{
    std::vector<Attached> out;
    for (ULONG i = 0;; ++i) {
        ComPtr<IAttach> attach;
        if (FAILED(message->OpenAttach(i, nullptr, 0, attach.Out()))) break;
        out.push_back(
            {ShowProp(attach.Get(), kAttachLongFilenameW), ShowProp(attach.Get(), kAttachDataBin)});
    }
    return out;
}

// Zero when the recipient table cannot be opened.
size_t RecipientCount(IMessage* message)
{
    ComPtr<IMAPITable> table;
    ULONG rows = 0;
    if (SUCCEEDED(message->GetRecipientTable(0, table.Out()))) table->GetRowCount(0, &rows);
    return rows;
}

// EXPECT rather than ASSERT, because the helper returns a value.
ComPtr<IMessage> Read(const std::string& mime)
{
    ComPtr<IMessage> message;
    EXPECT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    EXPECT_EQ(MimeToMapi(message.Get(), mime), S_OK);
    return message;
}

// A custom class, a named property and two files: what plain MIME loses.
void Fill(OutMessage& message)
{
    message.Text(kMessageClassA, "IPM.Note.Custom")
        .Text(kSubjectW, "Packed")
        .Text(kBodyW, "The body.")
        .Recipient(1, "Anna", "anna@example.org")
        .File("one.txt", "first file", "text/plain")
        .File("two.bin", std::string("\0\1\2\3", 4), "application/octet-stream");
    // A named property in PSETID_Common, created on the message so Fill can set it.
    const ULONG mileage =
        NamedIdTag(message.Get(), PSETID_Common, 0x8534, PT_UNICODE, /*create=*/true);
    message.Text(mileage, "42 km");
}

// With options.tnef set, the body is still written as text, while the class, the named property
// and both files travel in one winmail.dat part. Reading the result back must restore all of them.
TEST(TnefMsgTest, WritesTheBodyAndOneWinmailPartThatReadsBackWhole)
{
    OutMessage source;
    Fill(source);
    MapiToMimeOptions options;
    options.tnef = true;
    options.boundarySeed = 3;
    std::string mime;
    ASSERT_EQ(MapiToMime(source.Get(), mime, options), S_OK);
    // The text stays readable; the files travel only inside winmail.dat.
    EXPECT_NE(mime.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_NE(mime.find("Content-Type: application/ms-tnef;\r\n name=\"winmail.dat\""),
              std::string::npos);
    // The file name is absent from the MIME, so the attachments were written only inside the TNEF
    // stream.
    EXPECT_EQ(mime.find("one.txt"), std::string::npos);

    ComPtr<IMessage> copy = Read(mime);
    EXPECT_EQ(ShowProp(copy.Get(), kMessageClassA), "IPM.Note.Custom");
    EXPECT_EQ(ShowProp(copy.Get(), NamedIdTag(copy.Get(), PSETID_Common, 0x8534, PT_UNICODE)),
              "42 km");
    EXPECT_EQ(AttachmentsOf(copy.Get()), AttachmentsOf(source.Get()));
    // The header's recipients are not doubled by the stream's.
    EXPECT_EQ(RecipientCount(copy.Get()), 1u);
}

// Wraps `part` as the second part of a multipart/mixed message whose first part is a plain text
// body.
std::string WithPart(const std::string& part)
{
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\nbody\r\n--b\r\n" +
           part + "\r\n--b--\r\n";
}

// Base64 is wrapped at 76 characters per line.
std::string Base64Part(const std::string& headers, const std::string& bytes)
{
    return headers + "Content-Transfer-Encoding: base64\r\n\r\n" + Base64LinesOf(bytes, 76);
}

TEST(TnefMsgTest, TnefPartsAreFoundByTypeOrNameAndKeptWhenTheyDoNotRead)
{
    OutMessage packed;
    packed.Text(kMessageClassA, "IPM.Note.Packed").File("in.txt", "inside", "text/plain");
    std::string stream;
    ASSERT_EQ(host::TnefEncode(packed.Get(), 1, stream), S_OK);
    std::string corrupt = stream;
    // XOR with a non-zero value always changes the byte, so the stream no longer checks.
    corrupt[corrupt.size() - 1] ^= 0x55;  // the last checksum

    // A part is taken as TNEF either by its ms-tnef type or by the winmail.dat name in any case. A
    // seven-byte piece of stream is dropped, leaving the default class and no attachment. A stream
    // that fails to decode stays an ordinary attachment with its raw bytes.
    const struct {
        const char* name;
        std::string part;
        std::string messageClass;
        std::vector<Attached> attachments;
    } cases[] = {
        {"by type",
         Base64Part("Content-Type: application/ms-tnef\r\n", stream),
         "IPM.Note.Packed",
         {{"in.txt", "696E73696465"}}},
        {"by name",
         Base64Part("Content-Type: application/octet-stream; name=\"WINMAIL.DAT\"\r\n", stream),
         "IPM.Note.Packed",
         {{"in.txt", "696E73696465"}}},
        {"shorter than a stream is ignored",
         Base64Part("Content-Type: application/ms-tnef\r\n", stream.substr(0, 7)),
         "IPM.Note",
         {}},
        {"a stream that does not read stays an attachment",
         Base64Part("Content-Type: application/ms-tnef; name=\"winmail.dat\"\r\n", corrupt),
         "IPM.Note",
         {{"winmail.dat", host::HexString(corrupt.data(), corrupt.size())}}},
    };
    for (const auto& c : cases) {
        ComPtr<IMessage> message = Read(WithPart(c.part));
        EXPECT_EQ(ShowProp(message.Get(), kMessageClassA), c.messageClass) << c.name;
        EXPECT_EQ(AttachmentsOf(message.Get()), c.attachments) << c.name;
    }
}

}  // namespace
}  // namespace tsrx::mmconv
