#pragma once
// The descriptor tree of a parsed MIME message: offsets into the message,
// never its contents, plus the few header values the conversion branches on.
#include "mapi/mmconv/TextCase.h"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tsrx::mmconv {

struct UuencodedBlock {
    uint64_t start = 0;  // the "begin" line
    uint64_t end = 0;    // after the "end" line; 0 while open
    std::string fileName;
};

struct MimeParam {
    std::string name;
    std::string value;
};

struct MimePartInfo {
    MimePartInfo() = default;
    MimePartInfo(const MimePartInfo&) = delete;
    MimePartInfo& operator=(const MimePartInfo&) = delete;
    // Siblings are released in a loop, so a long chain cannot exhaust the stack.
    ~MimePartInfo();

    uint64_t headerStart = 0;
    uint64_t bodyStart = 0;
    uint64_t end = 0;
    int32_t bodyLines = 0;
    int32_t headerLines = 0;
    int64_t longestLine = 0;  // "text" parts only
    bool closed = false;
    bool flowed = false;
    bool hasMessageHeaders = false;

    MimePartInfo* parent = nullptr;
    std::unique_ptr<MimePartInfo> next;
    std::unique_ptr<MimePartInfo> firstChild;
    std::vector<UuencodedBlock> uuencodedBlocks;

    // Known words are kept in their list spelling (lower case); others as written.
    std::string type;
    std::string subtype;
    std::string transferEncoding;
    std::string charset;
    std::string boundary;
    std::string contentId;
    std::string disposition;
    std::string dispositionName;
    std::string description;
    std::string location;
    std::string fileName;
    std::string contentClass;
    std::vector<MimeParam> typeParams;
    std::vector<MimeParam> dispositionParams;
    std::vector<MimeParam> headerFields;  // top part only

    bool Is(std::string_view t, std::string_view s) const;
    bool IsType(std::string_view t) const;
    bool IsMultipart() const { return IsType("multipart"); }
    bool IsMessageRfc822() const { return Is("message", "rfc822"); }
    // The first value of a parameter, compared without case; null when absent.
    const std::string* TypeParam(std::string_view name) const;
    const std::string* DispositionParam(std::string_view name) const;
    // The first header field of that name (top part only).
    const std::string* HeaderField(std::string_view name) const;
};

}  // namespace tsrx::mmconv
