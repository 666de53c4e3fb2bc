// Signed data: what we sign verifies with openssl cms, what openssl signs
// verifies with us, and a changed content or an unknown signer shows.
#include "platform/CmsSignature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/ErrorText.h"
#include "platform/Cms.h"
#include "support/TestCertificates.h"
#include "support/TestDirs.h"

namespace tsrx::platform {
namespace {

using test::ShellQuote;

class CmsSignatureTest : public ::testing::Test {
protected:
    // The certificate and key are made with the openssl command, which also checks our signatures,
    // so the tests are skipped without it.
    void SetUp() override
    {
        if (!test::HaveOpenSsl()) GTEST_SKIP() << "the openssl command is not installed";
        ann_ = test::MakeTestCertificate(dir_.Path(), "Ann", "ann@example.org");
        ASSERT_FALSE(ann_.certificate.empty());
    }
    std::string Write(const std::string& name, const std::string& bytes)
    {
        // Written in binary mode so the content's CRLF line ends reach the file unchanged, and the
        // path is returned for the openssl command line.
        std::ofstream(dir_.File(name), std::ios::binary) << bytes;
        return dir_.File(name);
    }

    test::ScopedTempDir dir_;
    test::TestCertificate ann_;
    // The CRLF line ends matter: openssl runs with -binary, so the verified output must match
    // these bytes exactly.
    const std::string content_ = "Content-Type: text/plain\r\n\r\nsigned words\r\n";
};

TEST_F(CmsSignatureTest, OpenSslVerifiesWhatWeSign)
{
    // A detached signature carries no content, so openssl gets the content file through -content;
    // an attached one carries it inside the signed data.
    for (bool detached : {true, false}) {
        std::string der;
        ASSERT_EQ(CmsSign(content_, ann_.certificate, ann_.key, detached, der), S_OK)
            << ErrorText();
        EXPECT_EQ(CmsContentKind(der), CmsKind::Signed);
        const std::string signature = Write("sig.der", der);
        const std::string data = Write("content.txt", content_);
        // Ann's own certificate serves as the CA file, so her self-made certificate is trusted,
        // and out.txt must then hold the content exactly.
        const auto run =
            test::Shell("openssl cms -verify -binary -inform DER -in " + ShellQuote(signature) +
                        " -CAfile " + ShellQuote(ann_.certificateFile) +
                        (detached ? " -content " + ShellQuote(data) : std::string()) + " -out " +
                        ShellQuote(dir_.File("out.txt")));
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(test::Slurp(dir_.File("out.txt")), content_) << detached;
    }
}

TEST_F(CmsSignatureTest, ClassifiesWhatOpenSslSigns)
{
    const std::string data = Write("content.txt", content_);
    for (bool detached : {true, false}) {
        // openssl signs detached by default; -nodetach puts the content inside the signed data.
        const auto run = test::Shell(
            "openssl cms -sign -binary -outform DER -in " + ShellQuote(data) + " -signer " +
            ShellQuote(ann_.certificateFile) + " -inkey " + ShellQuote(ann_.keyFile) +
            (detached ? "" : " -nodetach") + " -out " + ShellQuote(dir_.File("sig.der")));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const std::string der = test::Slurp(dir_.File("sig.der"));
        // A detached signature needs the content passed in, while an attached one is verified with
        // an empty string and its content is taken from the signed data.
        const std::string given = detached ? content_ : std::string();
        std::string changed = content_;
        // Flips the low bit of the fourth byte from the end: in "words\r\n" that is the 'd', which
        // becomes 'e'.
        changed[changed.size() - 4] ^= 1;
        const struct {
            const char* name;
            std::vector<std::string> trusted;
            std::string content;
            SignatureCheck check;
        } cases[] = {
            {"trusted signer", {ann_.certificate}, given, SignatureCheck::Valid},
            {"unknown signer", {}, given, SignatureCheck::Untrusted},
        };
        for (const auto& c : cases) {
            SignatureResult result;
            ASSERT_EQ(CmsVerify(der, c.content, c.trusted, result), S_OK) << ErrorText();
            EXPECT_EQ(result.check, c.check) << c.name << " detached " << detached;
            EXPECT_EQ(result.content, content_) << c.name;
            EXPECT_EQ(result.email, "ann@example.org");
            EXPECT_NE(result.signer.find("CN=Ann"), std::string::npos) << result.signer;
        }
        if (detached) {
            SignatureResult result;
            // Changed detached content is not an error code: CmsVerify returns S_OK and reports
            // the signature Invalid.
            ASSERT_EQ(CmsVerify(der, changed, {ann_.certificate}, result), S_OK);
            EXPECT_EQ(result.check, SignatureCheck::Invalid);
        } else {
            // A changed byte of the content inside the signed data.
            std::string tampered = der;
            // The attached content sits unencrypted in the DER, so its words can be found and one
            // byte flipped there.
            const size_t at = tampered.find("signed words");
            ASSERT_NE(at, std::string::npos);
            tampered[at] ^= 1;
            SignatureResult result;
            ASSERT_EQ(CmsVerify(tampered, "", {ann_.certificate}, result), S_OK);
            EXPECT_EQ(result.check, SignatureCheck::Invalid);
        }
    }
}

TEST_F(CmsSignatureTest, ADigestWeDoNotKnowIsAnInvalidSignature)
{
    std::string der;
    ASSERT_EQ(CmsSign(content_, ann_.certificate, ann_.key, false, der), S_OK);
    // SHA-256's identifier, first met in the list of digests, made unknown.
    const std::string sha256("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
    const size_t at = der.find(sha256);
    ASSERT_NE(at, std::string::npos);
    // Overwrites the last of the eleven bytes found, only at the first match, so the digest named
    // in that list is one the verifier does not know.
    der[at + 10] = 0x7F;
    SignatureResult result;
    // An unknown digest is reported as an Invalid signature, not as a failure, and the content is
    // still returned.
    ASSERT_EQ(CmsVerify(der, "", {ann_.certificate}, result), S_OK);
    EXPECT_EQ(result.check, SignatureCheck::Invalid);
    EXPECT_EQ(result.content, content_);
}

TEST_F(CmsSignatureTest, TellsSignedFromEnvelopedAndRefusesOtherData)
{
    std::string enveloped;
    ASSERT_EQ(CmsEncrypt(ann_.certificate, content_, enveloped), S_OK);
    EXPECT_EQ(CmsContentKind(enveloped), CmsKind::Enveloped);
    EXPECT_EQ(CmsContentKind("garbage"), CmsKind::Other);
    SignatureResult result;
    // Data that is not signed, whether enveloped or garbage, makes CmsVerify fail with
    // E_INVALIDARG, unlike a bad signature, which returns S_OK and Invalid.
    EXPECT_EQ(CmsVerify(enveloped, "", {}, result), E_INVALIDARG);
    EXPECT_EQ(CmsVerify("garbage", "", {}, result), E_INVALIDARG);
}

}  // namespace
}  // namespace tsrx::platform
