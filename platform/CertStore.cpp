/*
 * Keeps certificates as files in one folder, each named by its SHA-256 fingerprint: Import checks
 * the certificate and an optional key, then writes the key file before the certificate file. List
 * rebuilds every entry by reading back each .crt file and checking whether the matching .key file
 * exists, so the folder is the only state. Find, Delete, Certificates and KeyPairs all start from
 * List, so a file that fails to read or parse is invisible to them. KeyPairs stops with
 * E_ACCESSDENIED at the first key file that others can read.
 */
#include "platform/CertStore.h"

#include <openssl/x509v3.h>

#include "core/ErrorText.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/FolderList.h"
#include "platform/Folders.h"
#include "platform/OpenSslUtil.h"

namespace tsrx::platform {

using namespace ossl;

namespace {

constexpr const char* kCertificateSuffix = ".crt";
constexpr const char* kKeySuffix = ".key";
constexpr size_t kShortestPrefix = 8;

// Empty when the memory BIO cannot be made or the name does not print.
std::string NameText(X509_NAME* name)
{
    Bio out = NewMemoryBio();
    std::string text;
    if (out && X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) >= 0)
        ReadAll(out.get(), text);
    return text;
}

// Two lower-case digits per byte, high nibble first: byte 0xA5 becomes "a5", so a 32-byte digest
// gives 64 characters.
std::string HexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Re-encodes whatever form was read, so the stored .crt file is PEM even when DER was imported;
// empty when encoding fails.
std::string PemOf(X509* certificate)
{
    Bio out = NewMemoryBio();
    std::string text;
    if (out && PEM_write_bio_X509(out.get(), certificate) == 1) ReadAll(out.get(), text);
    return text;
}

// The text must be strictly longer than the suffix, so a file named only ".crt" is not matched.
bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The fingerprint hashes the DER re-encoding, not the input bytes, so the PEM and DER forms of one
// certificate give the same fingerprint and therefore the same file names.
HRESULT DescribeCertificate(std::string_view certificate, StoredCertificate& info)
{
    Certificate x509 = ReadCertificate(certificate);
    if (!x509) return Fail(E_INVALIDARG, OpenSslError("the certificate does not read"));
    unsigned char* der = nullptr;
    const int size = i2d_X509(x509.get(), &der);
    if (size <= 0) return Fail(E_INVALIDARG, OpenSslError("the certificate does not encode"));
    info.fingerprint = HexOf(Sha256(std::string_view(reinterpret_cast<char*>(der), size)));
    // i2d_X509 allocated der, so it is freed once it has been hashed.
    OPENSSL_free(der);
    info.subject = NameText(X509_get_subject_name(x509.get()));
    info.issuer = NameText(X509_get_issuer_name(x509.get()));
    // Cleared first so that a reused info does not keep an address when the new certificate has
    // none.
    info.email.clear();
    // X509_get1_email gathers the subject's addresses and those in its alternative names; only the
    // first one is kept.
    if (STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(x509.get())) {
        if (sk_OPENSSL_STRING_num(emails) > 0) info.email = sk_OPENSSL_STRING_value(emails, 0);
        X509_email_free(emails);
    }
    Bio out = NewMemoryBio();
    if (out && ASN1_TIME_print(out.get(), X509_get0_notAfter(x509.get())) == 1)
        ReadAll(out.get(), info.notAfter);
    return S_OK;
}

std::string CCertStore::DefaultFolder() { return JoinPath(UserConfigFolder(), "certs"); }

HRESULT CCertStore::Import(std::string_view certificate, std::string_view key,
                           StoredCertificate& added)
{
    // This parsed copy is the one later written out as PEM; DescribeCertificate parses the same
    // input again to fill added.
    Certificate x509 = ReadCertificate(certificate);
    if (!x509) return Fail(E_INVALIDARG, OpenSslError("the certificate does not read"));
    HRESULT hr = DescribeCertificate(certificate, added);
    if (FAILED(hr)) return hr;
    std::string keyPem;
    if (!key.empty()) {
        Key pkey = ReadPrivateKey(key);
        if (!pkey) return Fail(E_INVALIDARG, OpenSslError("the private key does not read"));
        if (X509_check_private_key(x509.get(), pkey.get()) != 1)
            return Fail(E_INVALIDARG,
                        OpenSslError("the private key does not belong to the certificate"));
        // Written back unencrypted, so no pass phrase is asked for later;
        // the file's mode keeps it private.
        Bio out = NewMemoryBio();
        // With no cipher and no pass phrase callback the key is written in plain PEM; an empty
        // read-back also counts as failure.
        if (!out ||
            PEM_write_bio_PrivateKey(out.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) != 1 ||
            !ReadAll(out.get(), keyPem))
            return Fail(E_FAIL, OpenSslError("the private key does not encode"));
    }
    // The folder is created owner-only, in addition to the 0600 mode on each key file.
    hr = EnsureDirectory(m_folder, 0700);
    if (FAILED(hr)) return hr;
    const std::string stem = JoinPath(m_folder, added.fingerprint);
    if (!keyPem.empty()) {
        hr = WriteFileAtomic(stem + kKeySuffix, keyPem, 0600);
        if (FAILED(hr)) return hr;
    }
    hr = WriteFileAtomic(stem + kCertificateSuffix, PemOf(x509.get()), 0644);
    if (FAILED(hr)) return hr;
    // Checked on disk rather than taken from keyPem: importing again without a key leaves an
    // earlier key file in place, and hasKey then reports it.
    added.hasKey = FileExists(stem + kKeySuffix);
    return S_OK;
}

HRESULT CCertStore::List(std::vector<StoredCertificate>& entries) const
{
    entries.clear();
    std::vector<std::string> names;
    HRESULT hr = ListFiles(m_folder, names);
    if (FAILED(hr)) return hr;
    for (const std::string& name : names) {
        // Only .crt files are entries; .key files are found through their certificate's
        // fingerprint.
        if (!EndsWith(name, kCertificateSuffix)) continue;
        std::string pem;
        StoredCertificate entry;
        // A file that does not read is not an entry; the others still are.
        if (FAILED(ReadWholeFile(JoinPath(m_folder, name), pem)) ||
            FAILED(DescribeCertificate(pem, entry)))
            continue;
        // The key is looked up under the fingerprint computed from the file's content, not under
        // the .crt file's own name.
        entry.hasKey = FileExists(JoinPath(m_folder, entry.fingerprint + kKeySuffix));
        entries.push_back(std::move(entry));
    }
    return S_OK;
}

HRESULT CCertStore::Find(std::string_view prefix, StoredCertificate& entry) const
{
    // The prefix is compared byte for byte with lower-case hex, so upper-case digits never match.
    if (prefix.size() < kShortestPrefix)
        return Fail(E_INVALIDARG, "give at least " + std::to_string(kShortestPrefix) +
                                      " digits of the fingerprint");
    std::vector<StoredCertificate> entries;
    HRESULT hr = List(entries);
    if (FAILED(hr)) return hr;
    // Every match is counted and entry holds the last one, which is reported only when exactly one
    // matched.
    int found = 0;
    for (const StoredCertificate& candidate : entries)
        if (candidate.fingerprint.compare(0, prefix.size(), prefix) == 0) {
            entry = candidate;
            ++found;
        }
    if (found == 0)
        return Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                    "no certificate with the fingerprint " + std::string(prefix));
    if (found > 1)
        return Fail(E_INVALIDARG,
                    "several certificates have fingerprints starting with " + std::string(prefix));
    return S_OK;
}

HRESULT CCertStore::Delete(std::string_view prefix, StoredCertificate& removed)
{
    HRESULT hr = Find(prefix, removed);
    if (FAILED(hr)) return hr;
    const std::string stem = JoinPath(m_folder, removed.fingerprint);
    // The key first: a certificate without its key is harmless, a key
    // left behind is not.
    if (FileExists(stem + kKeySuffix)) {
        hr = RemoveFile(stem + kKeySuffix);
        if (FAILED(hr)) return hr;
    }
    return RemoveFile(stem + kCertificateSuffix);
}

HRESULT CCertStore::Certificates(std::vector<std::string>& pems) const
{
    pems.clear();
    std::vector<StoredCertificate> entries;
    HRESULT hr = List(entries);
    if (FAILED(hr)) return hr;
    for (const StoredCertificate& entry : entries) {
        std::string pem;
        // The file is read again under the fingerprint's name; a certificate that cannot be read
        // is left out rather than failing the call.
        if (SUCCEEDED(
                ReadWholeFile(JoinPath(m_folder, entry.fingerprint + kCertificateSuffix), pem)))
            pems.push_back(std::move(pem));
    }
    return S_OK;
}

HRESULT CCertStore::KeyPairs(std::vector<CertificateWithKey>& pairs) const
{
    pairs.clear();
    std::vector<StoredCertificate> entries;
    HRESULT hr = List(entries);
    if (FAILED(hr)) return hr;
    for (const StoredCertificate& entry : entries) {
        if (!entry.hasKey) continue;
        const std::string stem = JoinPath(m_folder, entry.fingerprint);
        unsigned mode = 0;
        hr = FileMode(stem + kKeySuffix, mode);
        // A key whose mode cannot be read ends the whole call, leaving pairs holding the entries
        // gathered so far.
        if (FAILED(hr)) return hr;
        // 077 selects the group and other bits: mode 0644 gives 044 and is refused, while 0600
        // gives 0 and passes.
        if (mode & 077)
            return Fail(E_ACCESSDENIED, stem + kKeySuffix +
                                            " can be read by others; make it private with "
                                            "chmod 600");
        CertificateWithKey pair;
        hr = ReadWholeFile(stem + kCertificateSuffix, pair.certificate);
        if (SUCCEEDED(hr)) hr = ReadWholeFile(stem + kKeySuffix, pair.key);
        if (FAILED(hr)) return hr;
        pairs.push_back(std::move(pair));
    }
    return S_OK;
}

}  // namespace tsrx::platform
