// The personal certificate store: a folder of certificates and private
// keys, keys private to their owner.
#include "platform/CertStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/ErrorText.h"
#include "platform/Files.h"
#include "support/TestCertificates.h"
#include "support/TestDirs.h"

namespace tsrx::platform {
namespace {

class CertStoreTest : public ::testing::Test {
protected:
    // The test certificates are made with the openssl command, so without it every test is
    // skipped; each test gets fresh certificates with keys for Ann and Bob.
    void SetUp() override
    {
        if (!test::HaveOpenSsl()) GTEST_SKIP() << "the openssl command is not installed";
        ann_ = test::MakeTestCertificate(dir_.Path(), "Ann", "ann@example.org");
        bob_ = test::MakeTestCertificate(dir_.Path(), "Bob", "bob@example.org");
        ASSERT_FALSE(ann_.certificate.empty() || bob_.certificate.empty());
    }
    // Masks the mode down to the permission bits so file-type bits do not spoil the comparisons.
    unsigned Mode(const std::string& path)
    {
        unsigned mode = 0;
        EXPECT_EQ(FileMode(path, mode), S_OK) << path;
        return mode & 0777;
    }

    test::ScopedTempDir dir_;
    // dir_ is declared before store_, so it is constructed first and its path is ready when store_
    // takes its folder inside it.
    CCertStore store_{dir_.File("certs")};
    test::TestCertificate ann_, bob_;
};

TEST_F(CertStoreTest, ImportsListsAndKeepsKeysPrivate)
{
    StoredCertificate added;
    ASSERT_EQ(store_.Import(ann_.certificate, ann_.key, added), S_OK) << ErrorText();
    EXPECT_EQ(added.email, "ann@example.org");
    // Import with Ann's key marks the entry as having a key, while Bob's import with an empty key
    // stores the certificate alone; the fingerprint is 64 characters.
    EXPECT_TRUE(added.hasKey);
    EXPECT_EQ(added.fingerprint.size(), 64u);
    StoredCertificate bob;
    ASSERT_EQ(store_.Import(bob_.certificate, "", bob), S_OK) << ErrorText();
    EXPECT_FALSE(bob.hasKey);

    // The folder is owner-only at 0700 and the key file owner read-write at 0600.
    EXPECT_EQ(Mode(store_.Folder()), 0700u);
    EXPECT_EQ(Mode(store_.Folder() + "/" + added.fingerprint + ".key"), 0600u);

    std::vector<StoredCertificate> entries;
    ASSERT_EQ(store_.List(entries), S_OK);
    ASSERT_EQ(entries.size(), 2u);
    // List gives no set order, so each entry is matched to Ann or Bob by fingerprint before its
    // fields are checked.
    for (const StoredCertificate& entry : entries) {
        const bool isAnn = entry.fingerprint == added.fingerprint;
        EXPECT_EQ(entry.email, isAnn ? "ann@example.org" : "bob@example.org");
        EXPECT_EQ(entry.hasKey, isAnn);
        EXPECT_NE(entry.subject.find(isAnn ? "CN=Ann" : "CN=Bob"), std::string::npos);
        EXPECT_FALSE(entry.notAfter.empty());
    }
    std::vector<CertificateWithKey> pairs;
    // Only Ann has a key, so one pair comes back; describing its certificate yields Ann's
    // fingerprint, showing the pair holds her certificate.
    ASSERT_EQ(store_.KeyPairs(pairs), S_OK);
    ASSERT_EQ(pairs.size(), 1u);
    StoredCertificate described;
    ASSERT_EQ(DescribeCertificate(pairs[0].certificate, described), S_OK);
    EXPECT_EQ(described.fingerprint, added.fingerprint);
}

TEST_F(CertStoreTest, RefusesKeysOthersCanReadAndKeysOfOtherCertificates)
{
    StoredCertificate added;
    // A key from another certificate and text that is not a certificate are both E_INVALIDARG, and
    // neither import leaves anything behind in the store.
    EXPECT_EQ(store_.Import(ann_.certificate, bob_.key, added), E_INVALIDARG);
    EXPECT_NE(ErrorText().find("does not belong"), std::string::npos) << ErrorText();
    EXPECT_EQ(store_.Import("not a certificate", "", added), E_INVALIDARG);
    std::vector<StoredCertificate> entries;
    ASSERT_EQ(store_.List(entries), S_OK);
    EXPECT_TRUE(entries.empty());

    ASSERT_EQ(store_.Import(ann_.certificate, ann_.key, added), S_OK);
    const std::string key = store_.Folder() + "/" + added.fingerprint + ".key";
    // Group-readable 0640 and world-readable 0604 both make KeyPairs fail with E_ACCESSDENIED and
    // an error text suggesting chmod 600; putting back 0600 makes it succeed again.
    for (unsigned mode : {0640u, 0604u}) {
        ASSERT_EQ(::chmod(key.c_str(), mode), 0);
        std::vector<CertificateWithKey> pairs;
        EXPECT_EQ(store_.KeyPairs(pairs), E_ACCESSDENIED) << std::oct << mode;
        EXPECT_NE(ErrorText().find("chmod 600"), std::string::npos) << ErrorText();
    }
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    std::vector<CertificateWithKey> pairs;
    EXPECT_EQ(store_.KeyPairs(pairs), S_OK);
}

TEST_F(CertStoreTest, DeletesByAFingerprintPrefix)
{
    StoredCertificate ann, bob;
    ASSERT_EQ(store_.Import(ann_.certificate, ann_.key, ann), S_OK);
    ASSERT_EQ(store_.Import(bob_.certificate, "", bob), S_OK);
    StoredCertificate removed;
    // A four-character prefix is refused, a ten-character prefix matching nothing is
    // file-not-found, and twelve characters pick Ann's entry, removing both its .key and .crt
    // files while Bob's entry stays listed.
    EXPECT_EQ(store_.Delete(ann.fingerprint.substr(0, 4), removed), E_INVALIDARG);
    EXPECT_EQ(store_.Delete("0000000000", removed), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(store_.Delete(ann.fingerprint.substr(0, 12), removed), S_OK);
    EXPECT_EQ(removed.fingerprint, ann.fingerprint);
    EXPECT_FALSE(FileExists(store_.Folder() + "/" + ann.fingerprint + ".key"));
    EXPECT_FALSE(FileExists(store_.Folder() + "/" + ann.fingerprint + ".crt"));
    std::vector<StoredCertificate> entries;
    ASSERT_EQ(store_.List(entries), S_OK);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].fingerprint, bob.fingerprint);
}

}  // namespace
}  // namespace tsrx::platform
