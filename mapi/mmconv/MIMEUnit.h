#pragma once
// One conversion's view of a MIME message held in a MAPI stream: the reader
// over the stream, and the questions the conversion asks of the part tree.
#include <cstdint>
#include <memory>
#include <string>

#include "core/HResult.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/MimeDecode.h"
#include "mapi/mmconv/MimeStructure.h"

namespace tsrx::mmconv {

// The message stream as a MimeReader: seek, then read.
class CMMStream {
public:
    explicit CMMStream(IStream* stream) : m_stream(stream) {}
    int64_t Read(uint64_t offset, char* buffer, size_t size);
    MimeReader Reader()
    {
        return [this](uint64_t offset, char* buffer, size_t size) {
            return Read(offset, buffer, size);
        };
    }
    // Copies [start, start + length) to `target` as it is.
    HRESULT CopyTo(uint64_t start, uint64_t length, IStream* target);

private:
    IStream* m_stream;
};

enum SmimeKind : int {
    kNotSmime = 3,
    kSmimeEnveloped = 11,
    kSmimeMultipartSigned = 12,
    kSmimeReceipt = 13,
};

class CMIMEUnit {
public:
    // `message` may be null (header-only conversions); reports are
    // recognised only when `reportsEnabled`.
    CMIMEUnit(IStream* input, IMessage* message, bool reportsEnabled = true);
    // Over a reader of its own: an embedded message's range, text in memory.
    CMIMEUnit(MimeReader reader, IMessage* message, bool reportsEnabled = true);

    HRESULT ParseStructure(std::string_view eol = "\r\n");
    const MimePartInfo* Top() const { return m_top.get(); }
    const MimeReader& Reader() const { return m_reader; }

    static bool IsMimeBodyPart(const MimePartInfo& part);
    static const MimePartInfo* FindBodyPart(const MimePartInfo* first);
    static bool HasTnefPart(const MimePartInfo* first, bool searchChildren);
    static SmimeKind IsSMIMEPart(const MimePartInfo& part);
    bool IsReportPart(const MimePartInfo& part, bool reportMode) const;
    bool IsOldVersionCompatible(const MimePartInfo& part) const;

    // Decodes the part's body (up to any uuencoded block) into `target`.
    HRESULT DecodeData2Stream(const MimePartInfo& part, IStream* target,
                              uint64_t* decodedSize = nullptr) const;
    HRESULT DecodeData2Stream(const UuencodedBlock& block, IStream* target,
                              uint64_t* decodedSize = nullptr) const;
    HRESULT DecodeTextData(const MimePartInfo& part, std::string& text) const;
    // The part's attachment name in UTF-8; "attach_.dat" when it has none.
    static std::string Decode2231AttachName(const MimePartInfo& part);
    // "Content-Type: type/subtype; charset=...": charset and boundary are
    // always quoted, the name and other parameters when `quote` says so.
    static std::string GetContentTypeStr(const MimePartInfo& part, const char* headerName,
                                         bool quote);

private:
    HRESULT Decode(const MimeDecodeInfo& info, IStream* target, uint64_t* decodedSize) const;

    CMMStream m_stream;
    MimeReader m_reader;
    IMessage* m_message;
    bool m_reportsEnabled;
    std::unique_ptr<MimePartInfo> m_top;
};

}  // namespace tsrx::mmconv
