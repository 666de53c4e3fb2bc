#pragma once
// Owners and readers of OpenSSL objects shared by the platform's
// cryptographic message and certificate code. Included only by platform/.
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tsrx::platform::ossl {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Cms = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline Bio MemoryBio(std::string_view data)
{
    return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

inline Bio NewMemoryBio() { return Bio(BIO_new(BIO_s_mem()), BIO_free); }

// The text of the oldest queued error, after `what`; the queue is cleared.
inline std::string OpenSslError(const std::string& what)
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

// PEM when the text says so, else DER.
inline Certificate ReadCertificate(std::string_view data)
{
    Bio bio = MemoryBio(data);
    if (!bio) return Certificate(nullptr, X509_free);
    if (data.find("-----BEGIN") != std::string_view::npos)
        return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    return Certificate(d2i_X509_bio(bio.get(), nullptr), X509_free);
}

inline Key ReadPrivateKey(std::string_view pem)
{
    Bio bio = MemoryBio(pem);
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
               EVP_PKEY_free);
}

inline bool ReadAll(BIO* bio, std::string& out)
{
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    if (size < 0) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
}

}  // namespace tsrx::platform::ossl
