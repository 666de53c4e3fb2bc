#pragma once
// Cryptographic message syntax (RFC 5652) signed data as S/MIME carries
// it: detached in multipart/signed, or opaque in application/pkcs7-mime.
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"

namespace tsrx::platform {

enum class CmsKind { Other, Signed, Enveloped };

// The content type of DER content info; Other for what does not read.
CmsKind CmsContentKind(std::string_view der);

// Signs content with the certificate and key (PEM); der receives the
// ContentInfo, with the content inside unless `detached`.
HRESULT CmsSign(std::string_view content, std::string_view certificatePem, std::string_view keyPem,
                bool detached, std::string& der);

enum class SignatureCheck {
    Valid,      // the content is what was signed, by a signer we trust
    Untrusted,  // the content is what was signed, by a signer we cannot trust
    Invalid,    // the content or the signature was changed
};

struct SignatureResult {
    SignatureCheck check = SignatureCheck::Invalid;
    std::string signer;   // the signer certificate's subject, RFC 2253 form
    std::string email;    // its first e-mail address
    std::string content;  // the signed content
};

// Checks signed data: opaque when `detachedContent` is empty, else over
// those bytes. Signers are trusted when their chain leads to one of the
// `trusted` certificates (PEM) or to the system's trust store. A
// signature that is checked and does not hold is a result, not a
// failure; data that is not signed data fails with E_INVALIDARG.
HRESULT CmsVerify(std::string_view der, std::string_view detachedContent,
                  const std::vector<std::string>& trusted, SignatureResult& result);

}  // namespace tsrx::platform
