#pragma once
// The published TNEF byte format: the stream signature, attribute levels,
// the attribute identifiers this host reads and writes, and the checksum.
#include <cstdint>
#include <string_view>

namespace tsrx::host::tnef {

constexpr uint32_t kSignature = 0x223E9F78;
constexpr uint32_t kVersion = 0x00010000;

constexpr uint8_t kLevelMessage = 0x01;
constexpr uint8_t kLevelAttachment = 0x02;

// The high word of an identifier is its data type, the low word its number.
constexpr uint32_t attSubject = 0x00018004;
constexpr uint32_t attMessageId = 0x00018009;
constexpr uint32_t attBody = 0x0002800C;
constexpr uint32_t attAttachData = 0x0006800F;
constexpr uint32_t attAttachTitle = 0x00018010;
constexpr uint32_t attAttachRenddata = 0x00069002;
constexpr uint32_t attMsgProps = 0x00069003;
constexpr uint32_t attRecipTable = 0x00069004;
constexpr uint32_t attAttachment = 0x00069005;
constexpr uint32_t attTnefVersion = 0x00089006;
constexpr uint32_t attOemCodepage = 0x00069007;
constexpr uint32_t attMessageClass = 0x00078008;

// attAttachRenddata: the attachment's kind, where it renders in the body.
constexpr uint16_t kRenderFile = 0x0001;
constexpr uint16_t kRenderOle = 0x0002;
constexpr size_t kRenddataSize = 14;

// Named properties in a property list: by number or by string name.
constexpr uint32_t kNameById = 0;
constexpr uint32_t kNameByString = 1;

// Embedded messages nest TNEF streams; deeper ones are refused so that a
// hostile stream cannot exhaust the stack.
constexpr int kMaxDepth = 16;

// The sum of the attribute's data bytes, modulo 65536.
inline uint16_t Checksum(std::string_view data)
{
    uint32_t sum = 0;
    for (unsigned char c : data)
        sum += c;
    return static_cast<uint16_t>(sum);
}

}  // namespace tsrx::host::tnef
