#pragma once
// Base64 of RFC 2045: no line breaks on encoding; decoding skips anything
// outside the alphabet and stops at the first '='.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsrx {

constexpr size_t Base64EncodedLength(size_t bytes) { return (bytes + 2) / 3 * 4; }
constexpr size_t Base64DecodedCapacity(size_t chars) { return chars / 4 * 3 + 3; }

// Writes Base64EncodedLength(length) characters; returns that count.
size_t Base64Encode(const uint8_t* bytes, size_t length, char* out);
// out must hold Base64DecodedCapacity(length) bytes; returns bytes written.
size_t Base64Decode(const char* text, size_t length, uint8_t* out);

void Base64Encode(std::string_view bytes, std::string& out);
void Base64Decode(std::string_view text, std::string& out);
std::string Base64Encode(std::string_view bytes);
std::string Base64Decode(std::string_view text);

}  // namespace tsrx
