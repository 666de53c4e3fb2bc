#include "platform/Cms.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/ErrorText.h"

namespace tsrx::platform {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Cms = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;

Bio MemoryBio(std::string_view data)
{
    return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

std::string OpenSslError(const std::string& what)
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

Certificate ReadCertificate(std::string_view data)
{
    Bio bio = MemoryBio(data);
    if (!bio) return Certificate(nullptr, X509_free);
    if (data.find("-----BEGIN") != std::string_view::npos)
        return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    return Certificate(d2i_X509_bio(bio.get(), nullptr), X509_free);
}

bool ReadAll(BIO* bio, std::string& out)
{
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    if (size < 0) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
}

}  // namespace

HRESULT CmsEncrypt(std::string_view certificate, std::string_view content, std::string& der)
{
    if (certificate.size() > (1u << 20) || content.size() > 0x7FFFFFFF)
        return Fail(E_INVALIDARG, "certificate or content too large");
    Certificate x509 = ReadCertificate(certificate);
    if (!x509) return Fail(E_INVALIDARG, OpenSslError("the certificate does not read"));
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> recipients(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    if (!recipients || !sk_X509_push(recipients.get(), x509.get()))
        return Fail(E_OUTOFMEMORY, "out of memory");
    Bio in = MemoryBio(content);
    Cms cms(CMS_encrypt(recipients.get(), in.get(), EVP_aes_256_cbc(), CMS_BINARY),
            CMS_ContentInfo_free);
    if (!cms) return Fail(E_INVALIDARG, OpenSslError("cannot encrypt to the certificate"));
    Bio out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1 || !ReadAll(out.get(), der))
        return Fail(E_FAIL, OpenSslError("cannot write the enveloped data"));
    return S_OK;
}

HRESULT CmsDecrypt(std::string_view der, std::string_view certificatePem, std::string_view keyPem,
                   std::string& content)
{
    Certificate x509 = ReadCertificate(certificatePem);
    Bio keyBio = MemoryBio(keyPem);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr,
        EVP_PKEY_free);
    if (!x509 || !key)
        return Fail(E_INVALIDARG, OpenSslError("the certificate or key does not read"));
    Bio in = MemoryBio(der);
    Cms cms(d2i_CMS_bio(in.get(), nullptr), CMS_ContentInfo_free);
    if (!cms) return Fail(E_INVALIDARG, OpenSslError("the enveloped data does not read"));
    Bio out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out ||
        CMS_decrypt(cms.get(), key.get(), x509.get(), nullptr, out.get(), CMS_BINARY) != 1 ||
        !ReadAll(out.get(), content))
        return Fail(E_ACCESSDENIED, OpenSslError("cannot decrypt"));
    return S_OK;
}

}  // namespace tsrx::platform
