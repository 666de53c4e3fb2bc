#pragma once
// Varied MAPI messages made from a seed, with the parts a reader of their
// MIME form must find in them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OutMessage.h"

namespace tsrx::test {

struct OutFile {
    std::string name;  // UTF-8
    std::string mimeTag;
    std::string bytes;
};

struct OutPlan {
    std::string subject;
    std::vector<std::pair<std::string, std::string>> to;  // name, address
    std::string text;                                     // LF line ends
    std::string html;                                     // empty: plain text only
    std::vector<OutFile> files;
    std::shared_ptr<OutPlan> embedded;
    std::string embeddedName;

    void Build(OutMessage& message) const;
    // One line per leaf part in reading order: "type|file name|hex of the
    // content", text content with LF line ends.
    std::string Leaves() const;
};

std::vector<OutPlan> MakeOutCorpus(size_t count, uint32_t seed);
std::string Hex(const std::string& bytes);

}  // namespace tsrx::test
