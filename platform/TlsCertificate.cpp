/*
 * Generates a P-256 key, builds a self-signed X.509 v3 certificate for it and writes the key and
 * the certificate as PEM files. Subject and issuer are the same name, and the CA and keyCertSign
 * extensions let a client trust the certificate as its own root. AddExtension builds each
 * extension in the context of the certificate itself. The key file is written first, and the
 * certificate file is written only after the key file succeeded.
 */
#include "platform/TlsCertificate.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "core/ErrorText.h"
#include "platform/Guid.h"

namespace tsrx::platform {

namespace {

bool AddExtension(X509* certificate, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Passing the certificate as both issuer and subject makes the "hash" subject key identifier
    // and other extensions refer to its own key.
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!extension) return false;
    // The index -1 appends the extension. The certificate keeps a copy, so the local extension is
    // freed whether or not the add succeeded.
    bool ok = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

HRESULT WritePem(const std::string& path, unsigned mode, bool (*write)(FILE*, void*), void* object)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return Fail(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "cannot write " + path);
    ::chmod(path.c_str(), mode);
    bool ok = write(file, object);
    // fclose flushes buffered output, so a late write error shows up here; &= keeps an earlier
    // failure.
    ok &= std::fclose(file) == 0;
    return ok ? S_OK : Fail(E_FAIL, "cannot write " + path);
}

}  // namespace

HRESULT CreateSelfSignedCertificate(const std::string& commonName, int daysValid,
                                    const std::string& certificateFile, const std::string& keyFile)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!key || !certificate) return Fail(E_FAIL, "cannot create a key pair");
    X509* x = certificate.get();
    // X.509 versions count from zero, so 2 is v3, which extensions require.
    X509_set_version(x, 2);
    unsigned char serial[16];
    if (FAILED(RandomBytes(serial, sizeof serial))) return E_FAIL;
    // Clearing the top bit keeps the DER integer positive, leaving 127 random bits in the serial.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x));
    BN_free(number);
    // notBefore is one hour in the past, so a client whose clock is slightly behind still accepts
    // the certificate.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    // The cast to long happens before the multiplication; 365 days gives 31,536,000 seconds.
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(daysValid) * 86400);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    bool ok = AddExtension(x, NID_basic_constraints, "critical,CA:TRUE") &&
              AddExtension(x, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
              AddExtension(x, NID_ext_key_usage, "serverAuth") &&
              AddExtension(x, NID_subject_alt_name, "DNS:" + commonName + ",IP:127.0.0.1") &&
              AddExtension(x, NID_subject_key_identifier, "hash");
    if (!ok || X509_sign(x, key.get(), EVP_sha256()) == 0)
        return Fail(E_FAIL, "cannot sign the certificate");
    HRESULT hr = WritePem(
        keyFile, 0600,
        [](FILE* f, void* k) {
            return PEM_write_PrivateKey(f, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1;
        },
        key.get());
    if (FAILED(hr)) return hr;
    return WritePem(
        certificateFile, 0644,
        [](FILE* f, void* c) { return PEM_write_X509(f, static_cast<X509*>(c)) == 1; },
        certificate.get());
}

}  // namespace tsrx::platform
