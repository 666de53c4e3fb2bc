/*
 * Builds, classifies and checks CMS signed data with OpenSSL, holding its objects in owning smart
 * pointers from the shared helpers. CmsSign reads a PEM certificate and key and writes a DER
 * ContentInfo. CmsVerify reads DER back and first walks the digest algorithm list by hand, so that
 * OpenSSL only sees digests it can build. It then verifies twice: once for the signature alone,
 * and once against the trust store that TrustStore assembles. The checking paths clear the
 * thread's OpenSSL error queue, so failures they treat as results leave nothing behind.
 */
#include "platform/CmsSignature.h"

#include <openssl/asn1.h>
#include <openssl/x509_vfy.h>

#include "core/ErrorText.h"
#include "platform/CertStore.h"
#include "platform/OpenSslUtil.h"

namespace tsrx::platform {

using namespace ossl;

namespace {

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using CertificateStack = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

// A BIO that cannot be made gives an empty Cms, as does DER that does not parse, so callers only
// test the result.
Cms ReadCms(std::string_view der)
{
    Bio in = MemoryBio(der);
    return Cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr, CMS_ContentInfo_free);
}

// The store trusts the system's default locations plus every given PEM that reads. A PEM that does
// not read is skipped without error, and a store that cannot be allocated comes back empty for the
// caller to test.
Store TrustStore(const std::vector<std::string>& trusted)
{
    Store store(X509_STORE_new(), X509_STORE_free);
    if (!store) return store;
    X509_STORE_set_default_paths(store.get());
    for (const std::string& pem : trusted)
        if (Certificate certificate = ReadCertificate(pem))
            X509_STORE_add_cert(store.get(), certificate.get());
    // Mail signing certificates are end entities that need not say
    // which purpose they serve.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

// Reads one DER header at `p`; false when it does not fit in `left`.
bool Enter(const unsigned char*& p, long& left, int wantTag, int wantClass, long& length)
{
    int tag = 0, cls = 0;
    const unsigned char* at = p;
    // ASN1_get_object sets 0x80 on a malformed header. p and left move past the header only once
    // tag and class match, and the final test rejects contents longer than what remains, so a
    // caller that gets true can step over `length` bytes safely.
    const int flags = ASN1_get_object(&at, &length, &tag, &cls, left);
    if ((flags & 0x80) || tag != wantTag || cls != wantClass) return false;
    left -= static_cast<long>(at - p);
    p = at;
    return length <= left;
}

// Whether every digest the signed data lists is one we know. OpenSSL 3.0
// leaks the digest filters it has made when a later one is unknown, so
// such data is not handed to it.
bool DigestsKnown(std::string_view der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    long left = static_cast<long>(der.size()), length = 0;
    // ContentInfo { contentType, [0] SignedData { version, digestAlgorithms ... } }
    if (!Enter(p, left, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, length)) return false;
    if (!Enter(p, left, V_ASN1_OBJECT, V_ASN1_UNIVERSAL, length)) return false;
    // The contentType OID is skipped unread; CmsVerify checks the type before calling here.
    p += length, left -= length;
    if (!Enter(p, left, 0, V_ASN1_CONTEXT_SPECIFIC, length)) return false;
    if (!Enter(p, left, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, length)) return false;
    if (!Enter(p, left, V_ASN1_INTEGER, V_ASN1_UNIVERSAL, length)) return false;
    // The version INTEGER is skipped the same way, leaving p at the digestAlgorithms SET.
    p += length, left -= length;
    long set = 0;
    if (!Enter(p, left, V_ASN1_SET, V_ASN1_UNIVERSAL, set)) return false;
    const unsigned char* end = p + set;
    while (p < end) {
        // Each AlgorithmIdentifier is bounded by the end of the SET, not of the whole buffer. Its
        // OID is read from the front, and any parameters are skipped by jumping to next. An empty
        // SET passes.
        long inner = end - p, algorithm = 0;
        if (!Enter(p, inner, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, algorithm)) return false;
        const unsigned char* next = p + algorithm;
        ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, algorithm);
        // An OID that does not decode counts as unknown, so one bad entry fails the whole list.
        const bool known = oid && EVP_get_digestbyobj(oid);
        ASN1_OBJECT_free(oid);
        if (!known) return false;
        p = next;
    }
    return true;
}

}  // namespace

CmsKind CmsContentKind(std::string_view der)
{
    Cms cms = ReadCms(der);
    // Clearing here keeps a failed parse from leaving entries on this thread's OpenSSL error
    // queue.
    ERR_clear_error();
    if (!cms) return CmsKind::Other;
    switch (OBJ_obj2nid(CMS_get0_type(cms.get()))) {
    case NID_pkcs7_signed: return CmsKind::Signed;
    case NID_pkcs7_enveloped: return CmsKind::Enveloped;
    default: return CmsKind::Other;
    }
}

HRESULT CmsSign(std::string_view content, std::string_view certificatePem, std::string_view keyPem,
                bool detached, std::string& der)
{
    // The limit is the largest 32-bit signed value; larger content is refused before the
    // certificate is read.
    if (content.size() > 0x7FFFFFFF) return Fail(E_INVALIDARG, "content too large to sign");
    Certificate certificate = ReadCertificate(certificatePem);
    Key key = ReadPrivateKey(keyPem);
    if (!certificate || !key)
        return Fail(E_INVALIDARG, OpenSslError("the certificate or key does not read"));
    Bio in = MemoryBio(content);
    // Binary: the bytes are signed as given, already in canonical form.
    Cms cms(CMS_sign(certificate.get(), key.get(), nullptr, in.get(),
                     CMS_BINARY | (detached ? CMS_DETACHED : 0)),
            CMS_ContentInfo_free);
    if (!cms) return Fail(E_FAIL, OpenSslError("cannot sign"));
    Bio out = NewMemoryBio();
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1 || !ReadAll(out.get(), der))
        return Fail(E_FAIL, OpenSslError("cannot write the signed data"));
    return S_OK;
}

HRESULT CmsVerify(std::string_view der, std::string_view detachedContent,
                  const std::vector<std::string>& trusted, SignatureResult& result)
{
    result = SignatureResult{};
    Cms cms = ReadCms(der);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return Fail(E_INVALIDARG, OpenSslError("not signed data"));
    // With an unknown digest, check stays Invalid and signer and email stay empty, yet the call
    // succeeds; only embedded content is returned.
    if (!DigestsKnown(der)) {
        // Not checkable; the content, when inside, is still what it is.
        ASN1_OCTET_STRING** inside = CMS_get0_content(cms.get());
        if (inside && *inside)
            result.content.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*inside)),
                                  static_cast<size_t>(ASN1_STRING_length(*inside)));
        ERR_clear_error();
        return S_OK;
    }
    // An empty detachedContent means the content is taken from inside the signed data, so empty
    // content cannot be checked as detached.
    const bool detached = !detachedContent.empty();
    Bio content = detached ? MemoryBio(detachedContent) : Bio(nullptr, BIO_free);
    Bio out = NewMemoryBio();
    Store store = TrustStore(trusted);
    if (!out || !store || (detached && !content)) return Fail(E_OUTOFMEMORY, "out of memory");
    // First the signature itself, then whether its signer is trusted.
    const int digestOk = CMS_verify(cms.get(), nullptr, store.get(), content.get(), out.get(),
                                    CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
    ERR_clear_error();
    // When the signature fails, check stays Invalid and content stays empty, but the signer below
    // is still described if OpenSSL lists one.
    if (digestOk == 1) {
        ReadAll(out.get(), result.content);
        // The second pass gets a fresh BIO over the same bytes. It repeats the signature check and
        // adds chain building, so only a chain failure turns Valid into Untrusted.
        Bio again = detached ? MemoryBio(detachedContent) : Bio(nullptr, BIO_free);
        Bio ignored = NewMemoryBio();
        const bool trustedSigner = CMS_verify(cms.get(), nullptr, store.get(), again.get(),
                                              ignored.get(), CMS_BINARY) == 1;
        ERR_clear_error();
        result.check = trustedSigner ? SignatureCheck::Valid : SignatureCheck::Untrusted;
    }
    // Only the first signer is described. The stack is released with sk_X509_free, which frees the
    // stack but not the certificates it points to.
    if (STACK_OF(X509)* signers = CMS_get0_signers(cms.get())) {
        if (sk_X509_num(signers) > 0) {
            X509* signer = sk_X509_value(signers, 0);
            unsigned char* bytes = nullptr;
            // Given a null pointer, i2d_X509 allocates the DER buffer itself, which is why bytes
            // is released with OPENSSL_free whatever the outcome.
            const int size = i2d_X509(signer, &bytes);
            StoredCertificate info;
            if (size > 0 && SUCCEEDED(DescribeCertificate(
                                std::string_view(reinterpret_cast<char*>(bytes), size), info))) {
                result.signer = info.subject;
                result.email = info.email;
            }
            OPENSSL_free(bytes);
        }
        sk_X509_free(signers);
    }
    ERR_clear_error();
    return S_OK;
}

}  // namespace tsrx::platform
