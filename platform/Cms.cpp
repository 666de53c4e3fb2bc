/*
 * Builds and opens CMS enveloped data for a single recipient: CmsEncrypt wraps the content to one
 * certificate with AES-256-CBC and returns its DER form, and CmsDecrypt unwraps it with that
 * certificate and its private key.
 */
#include "platform/Cms.h"

#include <memory>

#include "core/ErrorText.h"
#include "platform/OpenSslUtil.h"

namespace tsrx::platform {

using namespace ossl;

HRESULT CmsEncrypt(std::string_view certificate, std::string_view content, std::string& der)
{
    // Caps the certificate at 1 MiB and the content at 0x7FFFFFFF bytes, the largest value an int
    // holds.
    if (certificate.size() > (1u << 20) || content.size() > 0x7FFFFFFF)
        return Fail(E_INVALIDARG, "certificate or content too large");
    Certificate x509 = ReadCertificate(certificate);
    if (!x509) return Fail(E_INVALIDARG, OpenSslError("the certificate does not read"));
    // sk_X509_free frees only the stack itself, so x509 still owns and frees the certificate.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> recipients(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    if (!recipients || !sk_X509_push(recipients.get(), x509.get()))
        return Fail(E_OUTOFMEMORY, "out of memory");
    Bio in = MemoryBio(content);
    // CMS_BINARY encrypts the bytes as they are, without translating line endings into MIME
    // canonical form.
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
    Key key = ReadPrivateKey(keyPem);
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
