/*
 * Turns passwords into the two stored forms and checks passwords against them. HashPassword writes
 * a "pbkdf2-sha256$iterations$salt$key" record from 16 random salt bytes and a 32-byte key.
 * VerifyPassword splits such a record on '$', decodes its hex parts and derives the key again with
 * the stored salt and count. CramMd5State saves the inner and outer HMAC-MD5 states as hex, and
 * CramMd5Expected loads them back to answer a challenge without the password. The anonymous
 * helpers supply the hex coding, the splitting and the little-endian word packing that these four
 * share.
 */
#include "refserver/lib/Passwords.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/Md5.h"
#include "platform/Crypto.h"
#include "platform/Guid.h"

namespace tsrx::refserver {

namespace {

// Iteration count for new records only; verification reads the count from each record, so changing
// this leaves existing records valid.
constexpr uint32_t kIterations = 20000;

std::string Hex(const std::string& bytes)
{
    return HexLower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool Unhex(const std::string& hex, std::string& bytes)
{
    // An odd length cannot form whole bytes. Each pair is parsed on its own, and a character
    // strtol rejects leaves end pointing at it, which fails the whole string.
    if (hex.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        long value = std::strtol(pair, &end, 16);
        if (*end) return false;
        bytes += static_cast<char>(value);
    }
    return true;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty fields are kept: "a$$b" gives "a", "", "b", and an empty text gives one empty part.
    for (size_t pos; (pos = text.find(separator, start)) != std::string::npos; start = pos + 1)
        parts.push_back(text.substr(start, pos - start));
    parts.push_back(text.substr(start));
    return parts;
}

std::string EncodeState(const CMd5::State& state)
{
    std::string bytes;
    // Each word goes out least significant byte first, so 0x04030201 becomes the bytes 01 02 03
    // 04; DecodeState reverses this.
    for (uint32_t word : state)
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>(word >> (8 * i));
    return bytes;
}

bool DecodeState(const std::string& bytes, size_t offset, CMd5::State& state)
{
    // Needs 16 bytes from offset: four words of four bytes each.
    if (bytes.size() < offset + 16) return false;
    for (size_t w = 0; w < 4; ++w) {
        uint32_t word = 0;
        for (size_t i = 0; i < 4; ++i)
            word |= uint32_t(static_cast<uint8_t>(bytes[offset + w * 4 + i])) << (8 * i);
        state[w] = word;
    }
    return true;
}

}  // namespace

std::string HashPassword(const std::string& password)
{
    std::string salt(16, '\0'), key;
    // An empty result means the random salt or the derivation failed; no partial record is
    // returned.
    if (FAILED(platform::RandomBytes(salt.data(), salt.size()))) return {};
    if (FAILED(platform::Pbkdf2Sha256(password, salt, kIterations, 32, key))) return {};
    return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + Hex(salt) + "$" + Hex(key);
}

bool VerifyPassword(const std::string& password, const std::string& stored)
{
    std::vector<std::string> parts = Split(stored, '$');
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
    // Characters after the digits are ignored; the range check then rejects counts outside 1000 to
    // 10000000, including the 0 from an unreadable field.
    long iterations = std::strtol(parts[1].c_str(), nullptr, 10);
    std::string salt, expected, actual;
    if (iterations < 1000 || iterations > 10000000 || !Unhex(parts[2], salt) ||
        !Unhex(parts[3], expected))
        return false;
    // The derived length follows the stored key's length, so a record whose key is not 32 bytes
    // still verifies.
    if (FAILED(platform::Pbkdf2Sha256(password, salt, static_cast<uint32_t>(iterations),
                                      expected.size(), actual)))
        return false;
    return platform::ConstantTimeEquals(actual, expected);
}

std::string CramMd5State(const std::string& password)
{
    HmacMd5Context context = HmacMd5Prepare(password);
    return Hex(EncodeState(context.inner) + EncodeState(context.outer));
}

std::string CramMd5Expected(const std::string& state, const std::string& challenge)
{
    std::string bytes;
    HmacMd5Context context{};
    // The state must decode to exactly 32 bytes, inner at offset 0 and outer at 16; any failure
    // returns an empty string.
    if (!Unhex(state, bytes) || bytes.size() != 32 || !DecodeState(bytes, 0, context.inner) ||
        !DecodeState(bytes, 16, context.outer))
        return {};
    return HexLower(HmacMd5FromContext(context, challenge));
}

}  // namespace tsrx::refserver
