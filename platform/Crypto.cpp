/*
 * Wraps OpenSSL for deriving a key from a password with PBKDF2-HMAC-SHA256, hashing with SHA-256
 * and comparing secrets; the functions hold no state and return raw bytes in std::string.
 */
#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/ErrorText.h"

namespace tsrx::platform {

HRESULT Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                     size_t length, std::string& key)
{
    // Sizing the key first lets OpenSSL write the derived bytes straight into it.
    key.assign(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(key.data())) != 1)
        return Fail(E_FAIL, "key derivation failed");
    return S_OK;
}

std::string Sha256(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b)
{
    // Lengths are compared first and openly, so only the byte comparison takes the same time
    // wherever the inputs differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tsrx::platform
