#pragma once
// Passwords as the server keeps them: a salted PBKDF2-SHA256 hash for LOGIN
// and PLAIN, and the HMAC-MD5 inner and outer states for CRAM-MD5. Neither
// gives the password back.
#include <string>

namespace tsrx::refserver {

// "pbkdf2-sha256$ITERATIONS$SALTHEX$HASHHEX"
std::string HashPassword(const std::string& password);
bool VerifyPassword(const std::string& password, const std::string& stored);
// 64 hex digits: the two MD5 states, little-endian words.
std::string CramMd5State(const std::string& password);
// The expected CRAM-MD5 answer digest (lower-case hex) for a challenge.
std::string CramMd5Expected(const std::string& state, const std::string& challenge);

}  // namespace tsrx::refserver
