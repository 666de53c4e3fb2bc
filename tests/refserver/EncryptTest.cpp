// UID COPY ... ENCRYPTED: copies stored as S/MIME enveloped data.
#include "ServerFixture.h"
#include "core/Base64.h"
#include "platform/Cms.h"
#include "platform/Files.h"
#include "platform/TlsCertificate.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// The Content-Type is folded over two lines, and its charset appears nowhere else. Its absence
// from the stored header therefore shows that the content headers moved inside the envelope.
const std::string kMessage =
    "From: Bob <bob@tsrx.test>\r\nTo: alice@tsrx.test\r\nSubject: Salary review\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n\r\nThe confidential figures.\r\n";

// Creates a certificate and key for alice and keeps the PEM text and its Base64 body. It also adds
// the Encrypted folder and one seen message in alice's INBOX, which the copies below address as
// UID 1.
class EncryptServerTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        ASSERT_EQ(platform::CreateSelfSignedCertificate("alice", 2, dir_.File("a.pem"),
                                                        dir_.File("a.key")),
                  S_OK);
        ASSERT_EQ(platform::ReadWholeFile(dir_.File("a.pem"), certificatePem_), S_OK);
        ASSERT_EQ(platform::ReadWholeFile(dir_.File("a.key"), keyPem_), S_OK);
        // The Base64 of the DER certificate is the PEM's body.
        size_t begin = certificatePem_.find('\n') + 1;
        for (char c : certificatePem_.substr(begin, certificatePem_.find("-----END") - begin))
            if (c != '\n' && c != '\r') certificateBase64_ += c;
        uint32_t uid = 0;
        refserver::Mailbox encrypted;
        ASSERT_EQ(store_.CreateMailbox(alice_.id, "Encrypted", "", encrypted), S_OK);
        // The flags and internal date given here are what the copy test checks were carried over.
        ASSERT_EQ(store_.AppendMessage(*store_.FindMailbox(alice_.id, "INBOX"), kMessage, "\\Seen",
                                       1796000000, {{"MAPI-0E070003", "1"}}, 0, uid),
                  S_OK);
    }

    // Sends the command as the connector does: the literal, then " \r\n".
    std::vector<std::string> CopyEncrypted(RawClient& client, const std::string& tag,
                                           const std::string& mailbox,
                                           const std::string& certificate)
    {
        // A synchronising literal: the certificate is sent only after the server answers with a "+
        // " continuation.
        client.SendRaw(tag + " UID COPY 1 \"" + mailbox + "\" ENCRYPTED {" +
                       std::to_string(certificate.size()) + "}\r\n");
        std::string go = client.ReadLine();
        // A refusal instead of the continuation is returned as the only line, so callers' back()
        // sees it.
        if (go.rfind("+ ", 0) != 0) return {go};
        // The trailing " \r\n" after the literal ends the command.
        client.SendRaw(certificate + " \r\n");
        return client.ReadUntilTag(tag);
    }

    std::string certificatePem_, keyPem_, certificateBase64_;
};

TEST_F(EncryptServerTest, CopiesAreEnvelopedToTheCertificate)
{
    auto client = LoggedIn("alice", "alice-secret");
    client->Command("s", "SELECT INBOX");
    auto lines = CopyEncrypted(*client, "e1", "Encrypted", certificateBase64_);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("e1 OK [COPYUID "), std::string::npos) << Joined(lines);

    std::optional<refserver::Mailbox> target = store_.FindMailbox(alice_.id, "Encrypted");
    // The copy must land in the target folder, keeping the original's flags and internal date.
    std::vector<refserver::MessageInfo> copies = store_.Messages(target->id);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].flags, "\\Seen");
    EXPECT_EQ(copies[0].internalDate, 1796000000);
    std::string stored;
    ASSERT_EQ(store_.MessageBody(copies[0].id, stored), S_OK);
    // The header ends at the blank line; substr(0, split + 2) keeps its last CRLF.
    size_t split = stored.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string header = stored.substr(0, split + 2);
    // Addressing stays readable; the content is only inside the envelope.
    EXPECT_NE(header.find("Subject: Salary review\r\n"), std::string::npos);
    EXPECT_NE(header.find("Content-Type: application/pkcs7-mime; smime-type=enveloped-data; "
                          "name=\"smime.p7m\"\r\n"),
              std::string::npos);
    EXPECT_EQ(header.find("charset=utf-8"), std::string::npos);
    EXPECT_EQ(stored.find("confidential"), std::string::npos);

    std::string clear;
    // The body after the blank line is Base64 CMS data. Decrypting it with alice's certificate and
    // key must give exactly the original's content headers and body.
    ASSERT_EQ(platform::CmsDecrypt(Base64Decode(stored.substr(split + 4)), certificatePem_, keyPem_,
                                   clear),
              S_OK);
    EXPECT_EQ(clear, "Content-Type: text/plain;\r\n charset=utf-8\r\n"
                     "Content-Transfer-Encoding: 8bit\r\n\r\nThe confidential figures.\r\n");
    // The original stays until the client erases it.
    EXPECT_EQ(store_.Messages(store_.FindMailbox(alice_.id, "INBOX")->id).size(), 1u);
}

// Four refusals or acceptances, each with its own tag: e1 an unreadable certificate, e2 a missing
// target, e3 a PEM certificate (accepted), e4 an unsupported SIGNED option.
TEST_F(EncryptServerTest, EnvelopeNeedsAReadableCertificateATargetAndTheRight)
{
    auto alice = LoggedIn("alice", "alice-secret");
    alice->Command("s", "SELECT INBOX");
    EXPECT_NE(CopyEncrypted(*alice, "e1", "Encrypted", Base64Encode("not a certificate"))
                  .back()
                  .find("e1 NO [CANNOT]"),
              std::string::npos);
    EXPECT_NE(
        CopyEncrypted(*alice, "e2", "Nowhere", certificateBase64_).back().find("e2 NO [TRYCREATE]"),
        std::string::npos);
    // A PEM certificate is taken as well.
    EXPECT_NE(CopyEncrypted(*alice, "e3", "Encrypted", certificatePem_).back().find("e3 OK"),
              std::string::npos);
    // Sent without a literal, so Command is used rather than CopyEncrypted.
    EXPECT_NE(alice->Command("e4", "UID COPY 1 \"Encrypted\" SIGNED \"x\"").back().find("e4 BAD"),
              std::string::npos);
    // Only e3 stored a copy.
    EXPECT_EQ(store_.Messages(store_.FindMailbox(alice_.id, "Encrypted")->id).size(), 1u);

    // bob may read alice's INBOX but not add to her Encrypted folder.
    ASSERT_EQ(store_.SetAcl(store_.FindMailbox(alice_.id, "INBOX")->id, "bob", "lr"), S_OK);
    auto bob = LoggedIn("bob", "bob-secret");
    bob->Command("s", "EXAMINE \"~alice/INBOX\"");
    EXPECT_NE(CopyEncrypted(*bob, "e5", "~alice/Encrypted", certificateBase64_)
                  .back()
                  .find("e5 NO [NOPERM]"),
              std::string::npos);
}

}  // namespace
