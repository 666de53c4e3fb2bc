#pragma once
// The user's personal certificate store (the system store "MY" of the
// Windows host): a folder of PEM certificates, each with its private key
// when the user holds one. Keys are kept with mode 0600, and a key that
// others can read is refused.
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"

namespace tsrx::platform {

struct StoredCertificate {
    std::string fingerprint;  // SHA-256 of the DER form, lower-case hex; names the files
    std::string subject;      // RFC 2253 one-line form
    std::string issuer;
    std::string email;  // the first address of the subject or its alternative names
    std::string notAfter;
    bool hasKey = false;
};

// A certificate with its key, both PEM.
struct CertificateWithKey {
    std::string certificate;
    std::string key;
};

class CCertStore {
public:
    // The folder "certs" in the user's configuration folder.
    static std::string DefaultFolder();
    explicit CCertStore(std::string folder = DefaultFolder()) : m_folder(std::move(folder)) {}
    const std::string& Folder() const { return m_folder; }

    // Adds a certificate (PEM or DER) and, when given, its private key
    // (PEM), which must belong to it. Importing again replaces the entry.
    HRESULT Import(std::string_view certificate, std::string_view key, StoredCertificate& added);
    HRESULT List(std::vector<StoredCertificate>& entries) const;
    // The entry whose fingerprint starts with `prefix` (at least 8 digits);
    // the system's file-not-found for none, E_INVALIDARG when several match.
    HRESULT Delete(std::string_view prefix, StoredCertificate& removed);
    // Every certificate, PEM, to trust signers with.
    HRESULT Certificates(std::vector<std::string>& pems) const;
    // The entries that have keys. E_ACCESSDENIED when a key file can be
    // read by others than its owner.
    HRESULT KeyPairs(std::vector<CertificateWithKey>& pairs) const;

private:
    HRESULT Find(std::string_view prefix, StoredCertificate& entry) const;
    std::string m_folder;
};

// What a certificate says about itself; E_INVALIDARG when it does not read.
HRESULT DescribeCertificate(std::string_view certificate, StoredCertificate& info);

}  // namespace tsrx::platform
