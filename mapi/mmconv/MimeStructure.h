#pragma once
// Finds the MIME structure of a message read through a callback in windows
// of kMimeWindow bytes, so a message of any size is never held whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "mapi/mmconv/MimePartInfo.h"

namespace tsrx::mmconv {

constexpr size_t kMimeWindow = 32768;
// Containers (multiparts and embedded messages) open at once; a deeper one
// is read as text/plain.
constexpr int kMimeNestingLimit = 20;

// Reads up to `size` bytes at `offset`; returns the count, fewer at the end
// of the data, or a negative number on a read error (taken as the end).
using MimeReader = std::function<int64_t(uint64_t offset, char* buffer, size_t size)>;

// The part tree, or null when memory ran out.
std::unique_ptr<MimePartInfo> ParseMimeStructure(const MimeReader& read,
                                                 std::string_view eol = "\r\n");

// One unfolded header field applied to a part (exposed for the tests and
// for callers that know a field from elsewhere).
void ParseMimeField(MimePartInfo& part, std::string_view name, std::string_view value,
                    std::string_view eol = "\r\n");

// Splits a header block into fields: continuation lines join with one space,
// lines without a colon are skipped, at most `limit` fields are kept.
void SplitHeaderFields(const MimeReader& read, uint64_t start, uint64_t end, std::string_view eol,
                       size_t limit, std::vector<MimeParam>& fields);

}  // namespace tsrx::mmconv
