#pragma once
// Decoding a part's body piece by piece as it is read, and the attachment
// name of a part.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/HResult.h"
#include "mapi/mmconv/MimePartInfo.h"
#include "mapi/mmconv/MimeStructure.h"

namespace tsrx::mmconv {

enum class MimeDecoding { Copy, QuotedPrintable, Base64, Uuencode };

struct MimeDecodeInfo {
    MimeDecoding decoding = MimeDecoding::Copy;
    uint64_t start = 0;         // first encoded byte
    uint64_t length = 0;        // encoded bytes
    uint64_t decodedBound = 0;  // the decoded size is at most this
};

MimeDecoding DecodingFor(std::string_view transferEncoding);
// The body up to its first uuencoded block, with the decoder for its encoding.
MimeDecodeInfo GetDecodeInfo(const MimePartInfo& part);
// One uuencoded block of a plain-text body.
MimeDecodeInfo GetDecodeInfo(const UuencodedBlock& block);

// Keeps the state a transfer encoding needs across pieces of input.
class MimeBodyDecoder {
public:
    explicit MimeBodyDecoder(MimeDecoding decoding) : m_decoding(decoding) {}
    void Feed(std::string_view encoded, std::string& out);
    void Finish(std::string& out);

private:
    void Base64(std::string_view encoded, std::string& out, bool final);
    void QuotedPrintable(std::string_view encoded, std::string& out, bool final);
    void Uuencode(std::string_view encoded, std::string& out, bool final);
    void UuLine(std::string_view line, std::string& out);

    MimeDecoding m_decoding;
    std::string m_pending;
    bool m_done = false;  // base64 padding or the uuencode "end" seen
    bool m_uuBegun = false;
    uint32_t m_bits = 0;  // base64: the characters of an unfinished quartet
    int m_count = 0;
};

using MimeSink = std::function<HRESULT(std::string_view decoded)>;
// Reads the range window by window and hands each decoded piece to the sink.
// E_FAIL when the data ends before the range does.
HRESULT DecodeMimeRange(const MimeReader& read, const MimeDecodeInfo& info, const MimeSink& sink);

// UTF-8 attachment name: the file name (its encoded words decoded), else the
// RFC 2231 "filename*" or "name*" sections, else empty.
std::string MimeAttachName(const MimePartInfo& part);

}  // namespace tsrx::mmconv
