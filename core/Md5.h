#pragma once
// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104), as CRAM-MD5 (RFC 2195) needs them
// on both ends: the client computes the answer, the server keeps only the
// HMAC's inner and outer states, never the password.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsrx {

using Md5Digest = std::array<uint8_t, 16>;

class CMd5 {
public:
    using State = std::array<uint32_t, 4>;

    CMd5();
    // Continues from a state taken after whole 64-byte blocks.
    CMd5(const State& state, uint64_t bytesSoFar);
    void Update(const void* data, size_t size);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    Md5Digest Final();
    const State& CurrentState() const { return state_; }

private:
    void Block(const uint8_t* block);
    State state_;
    uint64_t length_ = 0;
    uint8_t buffer_[64] = {};
    size_t buffered_ = 0;
};

Md5Digest Md5(std::string_view data);
Md5Digest HmacMd5(std::string_view key, std::string_view message);

// The states after absorbing key XOR ipad and key XOR opad.
struct HmacMd5Context {
    CMd5::State inner, outer;
};
HmacMd5Context HmacMd5Prepare(std::string_view key);
Md5Digest HmacMd5FromContext(const HmacMd5Context& context, std::string_view message);

std::string HexLower(const uint8_t* data, size_t size);
inline std::string HexLower(const Md5Digest& digest)
{
    return HexLower(digest.data(), digest.size());
}

}  // namespace tsrx
