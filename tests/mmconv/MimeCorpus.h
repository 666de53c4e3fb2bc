#pragma once
// A corpus of varied MIME messages made from a seed, so the structure parser
// can be compared with a peer on the same bytes and measured on them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tsrx::test {

struct CorpusMessage {
    std::string source;  // how the message was made
    std::string bytes;
    std::string eol;
};

std::vector<CorpusMessage> MakeMimeCorpus(size_t count, uint32_t seed);
// Messages from the same generator until `totalBytes` are made.
std::vector<CorpusMessage> MakeMimeCorpusOfSize(size_t totalBytes, uint32_t seed);

// Line-broken base64 and uuencode as mail writes them.
std::string Base64Lines(const std::string& bytes, const std::string& eol);
std::string UuencodeLines(const std::string& bytes, const std::string& name,
                          const std::string& eol);

}  // namespace tsrx::test
