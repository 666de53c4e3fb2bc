// S/MIME: messages openssl signs, signs opaquely, encrypts, and signs then
// encrypts are read and classified; what we sign verifies with openssl.
#include "mapi/mmconv/SecureMsg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "OutMessage.h"
#include "core/ErrorText.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "support/TestCertificates.h"
#include "support/TestDirs.h"

namespace tsrx::mmconv {
namespace {

using host::ComPtr;
using test::OutMessage;
using test::ShellQuote;
using test::ShowProp;

// Fixture for the S/MIME tests, skipped when openssl is missing. It makes certificates and keys
// for Ann and Bob in a temporary folder but imports only Ann's into `store_`, so Bob stays a
// stranger to the reader. It also writes the plain entity that every openssl call signs or
// encrypts.
class SecureMsgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::HaveOpenSsl()) GTEST_SKIP() << "the openssl command is not installed";
        ann_ = test::MakeTestCertificate(dir_.Path(), "Ann", "ann@example.org");
        bob_ = test::MakeTestCertificate(dir_.Path(), "Bob", "bob@example.org");
        ASSERT_FALSE(ann_.certificate.empty() || bob_.certificate.empty());
        platform::StoredCertificate added;
        ASSERT_EQ(store_.Import(ann_.certificate, ann_.key, added), S_OK) << ErrorText();
        // The store names files by this fingerprint; the decryption test builds Ann's key path
        // from it.
        annFingerprint_ = added.fingerprint;
        std::ofstream(dir_.File("entity.txt"), std::ios::binary) << kEntity;
    }

    // openssl cms with the given operation on `in`, writing S/MIME to `out`.
    // Recipient certificates, for encryption, come last.
    std::string OpenSsl(const std::string& operation, const std::string& in, const std::string& out,
                        const std::string& recipients = "")
    {
        // With -crlfeol, openssl writes CRLF line ends. Recipient certificate files go at the end
        // of the command, after -out, which is why `recipients` is appended last with its own
        // leading space.
        const auto run =
            test::Shell("openssl cms " + operation + " -crlfeol -in " + ShellQuote(dir_.File(in)) +
                        " -out " + ShellQuote(dir_.File(out)) + recipients);
        // EXPECT rather than ASSERT, since gtest's ASSERT only works in functions returning void.
        // After a failed run the helper still returns whatever the output file holds.
        EXPECT_EQ(run.exitCode, 0) << operation << "\n" << run.output;
        return test::Slurp(dir_.File(out));
    }
    std::string Sign(const test::TestCertificate& by, bool opaque, const std::string& in,
                     const std::string& out)
    {
        // Without -nodetach openssl makes a clear multipart/signed message; with it, an opaque
        // signature that carries the content inside. kHeaders gives each result From, To and
        // Subject "Secret".
        return OpenSsl("-sign -signer " + ShellQuote(by.certificateFile) + " -inkey " +
                           ShellQuote(by.keyFile) + (opaque ? " -nodetach" : "") + kHeaders,
                       in, out);
    }
    std::string Encrypt(const test::TestCertificate& to, const std::string& in,
                        const std::string& out)
    {
        // Encrypted with AES-256 for the single recipient certificate `to`.
        return OpenSsl("-encrypt -aes256" + std::string(kHeaders), in, out,
                       " " + ShellQuote(to.certificateFile));
    }

    static constexpr const char* kEntity = "Content-Type: text/plain\r\n\r\nHello secure world\r\n";
    static constexpr const char* kHeaders =
        " -from ann@example.org -to me@example.org -subject Secret";
    // Members are built in declaration order, so `dir_` must stay above `store_`, whose folder
    // lies inside it.
    test::ScopedTempDir dir_;
    platform::CCertStore store_{dir_.File("certs")};
    test::TestCertificate ann_, bob_;
    std::string annFingerprint_;
};

TEST_F(SecureMsgTest, ReadsAndClassifiesWhatOpenSslMakes)
{
    const std::string clear = Sign(ann_, false, "entity.txt", "clear.eml");
    std::string tampered = clear;
    // Five bytes become five, so the message still parses but the signed text no longer matches
    // its signature. That row expects Invalid with the changed body.
    tampered.replace(tampered.find("Hello secure"), 5, "Jello");
    // Signed inside, then encrypted: the signed message is the entity.
    Sign(ann_, false, "entity.txt", "inner.eml");
    // One row per message shape, giving the message class, encryption and signature state the
    // reader must report. A clear signature keeps the MultipartSigned class while an opaque one
    // reads as IPM.Note. Bob's signature is Untrusted because the store lacks his certificate.
    const struct {
        const char* name;
        std::string mime;
        std::string messageClass;
        bool encrypted;
        SignatureState signature;
        std::string body;
    } cases[] = {
        {"clear-signed", clear, "IPM.Note.SMIME.MultipartSigned", false, SignatureState::Valid,
         "Hello secure world\r\n"},
        {"clear-signed by a stranger", Sign(bob_, false, "entity.txt", "bob.eml"),
         "IPM.Note.SMIME.MultipartSigned", false, SignatureState::Untrusted,
         "Hello secure world\r\n"},
        {"clear-signed and changed", tampered, "IPM.Note.SMIME.MultipartSigned", false,
         SignatureState::Invalid, "Jello secure world\r\n"},
        {"opaque-signed", Sign(ann_, true, "entity.txt", "opaque.eml"), "IPM.Note", false,
         SignatureState::Valid, "Hello secure world\r\n"},
        {"encrypted", Encrypt(ann_, "entity.txt", "enc.eml"), "IPM.Note", true,
         SignatureState::None, "Hello secure world\r\n"},
        {"signed then encrypted", Encrypt(ann_, "inner.eml", "both.eml"),
         "IPM.Note.SMIME.MultipartSigned", true, SignatureState::Valid, "Hello secure world\r\n"},
    };
    // Each case reads into a fresh memory message, so no properties carry over between rows.
    for (const auto& c : cases) {
        ComPtr<IMessage> message;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
        SecureState state;
        ASSERT_EQ(ReadSecureMime(message.Get(), c.mime, store_, state), S_OK)
            << c.name << ": " << ErrorText();
        EXPECT_EQ(ShowProp(message.Get(), kMessageClassA), c.messageClass) << c.name;
        EXPECT_EQ(state.encrypted, c.encrypted) << c.name;
        EXPECT_EQ(state.signature, c.signature) << c.name;
        EXPECT_EQ(ShowProp(message.Get(), kBodyW), c.body) << c.name;
        // The outer header still names the message.
        EXPECT_EQ(ShowProp(message.Get(), kSubjectW), "Secret") << c.name;
        // Only signed rows report a signer, and only the stranger row was signed by Bob.
        if (c.signature != SignatureState::None) {
            const bool stranger = std::string(c.name) == "clear-signed by a stranger";
            EXPECT_EQ(state.signerEmail, stranger ? "bob@example.org" : "ann@example.org")
                << c.name;
        }
    }
}

// A message for Bob fails with this code because the store holds no key of his. The message is
// left with the unread S/MIME class. Ann's message then fails with E_ACCESSDENIED once her key
// file is made readable by group and others.
TEST_F(SecureMsgTest, DecryptionNeedsOneOfOurKeysAndAPrivateOne)
{
    const std::string toBob = Encrypt(bob_, "entity.txt", "bob.eml");
    ComPtr<IMessage> message;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    SecureState state;
    EXPECT_EQ(ReadSecureMime(message.Get(), toBob, store_, state), MakeHResult(0x8009200C));
    EXPECT_NE(ErrorText().find("none of your certificates"), std::string::npos) << ErrorText();
    // The message stays as it came: encrypted, with its attachment.
    EXPECT_EQ(ShowProp(message.Get(), kMessageClassA), "IPM.Note.SMIME");

    const std::string toAnn = Encrypt(ann_, "entity.txt", "ann.eml");
    // Keys live in the store folder as `<fingerprint>.key`.
    const std::string key = store_.Folder() + "/" + annFingerprint_ + ".key";
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    // A new message, so the first failed read leaves nothing behind here.
    ComPtr<IMessage> other;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, other.Out()), S_OK);
    EXPECT_EQ(ReadSecureMime(other.Get(), toAnn, store_, state), E_ACCESSDENIED);
}

// Ann's certificate and key sign both a clear and an opaque form. openssl must verify each and
// print the signed text, and our own reader must find the signature Valid.
TEST_F(SecureMsgTest, OpenSslVerifiesWhatWeSign)
{
    platform::CertificateWithKey signer{ann_.certificate, ann_.key};
    for (bool opaque : {false, true}) {
        OutMessage message;
        message.Text(kSubjectW, "Signed by us")
            .Text(kBodyW, "Our signed words")
            .Recipient(1, "Me", "me@example.org")
            .File("data.bin", std::string("\0\1\2", 3), "application/octet-stream");
        ASSERT_EQ(SignMAPIMessage(message.Get(), signer, opaque), S_OK) << ErrorText();
        EXPECT_EQ(ShowProp(message.Get(), kMessageClassA),
                  opaque ? "IPM.Note.SMIME" : "IPM.Note.SMIME.MultipartSigned");
        std::string mime;
        ASSERT_EQ(MapiToMime(message.Get(), mime), S_OK);
        // The kept S/MIME type does not make a second Content-Type field.
        const std::string header = mime.substr(0, mime.find("\r\n\r\n"));
        // The first and last positions match only when "Content-Type:" occurs at most once in the
        // top header.
        EXPECT_EQ(header.find("Content-Type:"), header.rfind("Content-Type:")) << header;
        std::ofstream(dir_.File("ours.eml"), std::ios::binary) << mime;
        // Ann's certificate serves as the CA file. Without -out, openssl writes the verified
        // content to its output, where the body text is sought.
        const auto run =
            test::Shell("openssl cms -verify -in " + ShellQuote(dir_.File("ours.eml")) +
                        " -CAfile " + ShellQuote(ann_.certificateFile));
        EXPECT_EQ(run.exitCode, 0) << run.output << "\n" << mime;
        EXPECT_NE(run.output.find("Verification successful"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Our signed words"), std::string::npos) << run.output;

        ComPtr<IMessage> read;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, read.Out()), S_OK);
        SecureState state;
        ASSERT_EQ(ReadSecureMime(read.Get(), mime, store_, state), S_OK) << ErrorText();
        EXPECT_EQ(state.signature, SignatureState::Valid) << opaque;
        EXPECT_EQ(ShowProp(read.Get(), kSubjectW), "Signed by us");
    }
}

// Read with MimeToMapi alone, the signed message is not verified or unwrapped. Writing it out and
// reading it again must still give back the text body and the subject.
TEST_F(SecureMsgTest, AClearSignedMessageAsReadIsWrittenPartByPart)
{
    // Read as it came, the message holds its text and the signature alone.
    const std::string clear = Sign(ann_, false, "entity.txt", "clear.eml");
    ComPtr<IMessage> read;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, read.Out()), S_OK);
    ASSERT_EQ(MimeToMapi(read.Get(), clear), S_OK);
    ASSERT_EQ(ShowProp(read.Get(), kMessageClassA), "IPM.Note.SMIME.MultipartSigned");
    std::string mime;
    ASSERT_EQ(MapiToMime(read.Get(), mime), S_OK);
    ComPtr<IMessage> again;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, again.Out()), S_OK);
    ASSERT_EQ(MimeToMapi(again.Get(), mime), S_OK);
    EXPECT_EQ(ShowProp(again.Get(), kBodyW), "Hello secure world\r\n") << mime;
    EXPECT_EQ(ShowProp(again.Get(), kSubjectW), "Secret");
}

// No attachment is named smime.p7m, so the writer takes the last one as the encrypted content. It
// heads that part with the kept Content-Type, folded and with its name quoted, and adds a matching
// disposition filename.
TEST_F(SecureMsgTest, WithoutAnSmimeNameTheLastAttachmentIsTheContent)
{
    OutMessage message;
    message.Text(kMessageClassA, "IPM.Note.SMIME")
        .Text(kSubjectW, "Two")
        .File("first.bin", "first", "application/octet-stream")
        .File("second.bin", "second", "application/octet-stream");
    // The last argument creates the named header property if it does not exist yet, so the message
    // can keep a Content-Type of its own.
    const ULONG kept =
        NamedStringTag(message.Get(), PS_INTERNET_HEADERS, "Content-Type", PT_STRING8, true);
    message.Text(kept, "application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m");
    std::string mime;
    ASSERT_EQ(MapiToMime(message.Get(), mime), S_OK);
    const std::string body =
        "Content-Type: application/pkcs7-mime;\r\n smime-type=enveloped-data;\r\n"
        " name=\"smime.p7m\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment;\r\n filename=\"smime.p7m\"\r\n\r\nc2Vjb25k";
    // Expects the body of the second file, "second", after the header. The first file must not
    // show up anywhere in the output.
    EXPECT_NE(mime.find(body), std::string::npos) << mime;
    EXPECT_EQ(mime.find("Zmlyc3Q"), std::string::npos) << mime;  // "first"
}

}  // namespace
}  // namespace tsrx::mmconv
