#pragma once
// Cryptographic message syntax (RFC 5652) enveloped data, as S/MIME
// carries it in application/pkcs7-mime.
#include <string>
#include <string_view>

#include "core/HResult.h"

namespace tsrx::platform {

// Encrypts content to the certificate (DER or PEM) with AES-256-CBC; der
// receives the DER ContentInfo. E_INVALIDARG for a certificate that does not
// read or whose key cannot receive.
HRESULT CmsEncrypt(std::string_view certificate, std::string_view content, std::string& der);
// Decrypts DER enveloped data with the recipient's certificate and private
// key (both PEM text).
HRESULT CmsDecrypt(std::string_view der, std::string_view certificatePem, std::string_view keyPem,
                   std::string& content);

}  // namespace tsrx::platform
