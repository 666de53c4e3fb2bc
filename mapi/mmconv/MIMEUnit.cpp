/*
 * Presents a MIME message held in a MAPI stream as a seek-then-read reader, parses it into a tree
 * of MimePartInfo, and answers the conversion's questions about that tree: which part carries the
 * body, whether TNEF, S/MIME or report parts occur, how a part decodes and how its Content-Type is
 * written back. ParseStructure must succeed before Top() returns a tree. Every decode pulls bytes
 * through m_reader, which in the stream constructor calls back into this object's m_stream.
 */
#include "mapi/mmconv/MIMEUnit.h"

#include <algorithm>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"

namespace tsrx::mmconv {

// Each call seeks to the absolute offset first, so calls need not come in order. A read that fails
// with nothing read gives -1; a failure after some bytes were read still returns those bytes.
int64_t CMMStream::Read(uint64_t offset, char* buffer, size_t size)
{
    LARGE_INTEGER move{};
    move.QuadPart = static_cast<LONGLONG>(offset);
    if (TSRX_FAILED(m_stream->Seek(move, STREAM_SEEK_SET, nullptr))) return -1;
    size_t total = 0;
    if (TSRX_FAILED(host::ReadFull(m_stream, buffer, size, total)) && total == 0) return -1;
    return static_cast<int64_t>(total);
}

// Copies one window at a time. A read giving zero or -1 before the length is used up means the
// stream ended inside the range. For a length of two and a half windows this takes three reads,
// the last asking only for the remaining half.
HRESULT CMMStream::CopyTo(uint64_t start, uint64_t length, IStream* target)
{
    std::vector<char> window(kMimeWindow);
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(window.size(), length));
        const int64_t got = Read(start, window.data(), want);
        if (got <= 0) return TSRX_FAIL(E_FAIL, "the message ended inside a part");
        ULONG written = 0;
        const HRESULT hr = target->Write(window.data(), static_cast<ULONG>(got), &written);
        if (TSRX_FAILED(hr)) return hr;
        start += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
    }
    return S_OK;
}

// m_stream is declared before m_reader, so it exists when Reader() captures it, and the reader
// stays bound to this object's m_stream.
CMIMEUnit::CMIMEUnit(IStream* input, IMessage* message, bool reportsEnabled)
    : m_stream(input), m_reader(m_stream.Reader()), m_message(message),
      m_reportsEnabled(reportsEnabled)
{
}

// m_stream gets no stream here; every read in this class goes through the given reader.
CMIMEUnit::CMIMEUnit(MimeReader reader, IMessage* message, bool reportsEnabled)
    : m_stream(nullptr), m_reader(std::move(reader)), m_message(message),
      m_reportsEnabled(reportsEnabled)
{
}

// On failure m_top is left null.
HRESULT CMIMEUnit::ParseStructure(std::string_view eol)
{
    m_top = ParseMimeStructure(m_reader, eol);
    if (m_top) return S_OK;
    return TSRX_FAIL(E_FAIL, "Failed to parse the message MIME structure");
}

// A text/plain part with a file name, or one whose disposition is attachment, counts as an
// attachment rather than a body; subtypes are compared without regard to case.
bool CMIMEUnit::IsMimeBodyPart(const MimePartInfo& part)
{
    return part.IsType("text") &&
           (EqualsNoCase(part.subtype, "plain") || EqualsNoCase(part.subtype, "html")) &&
           part.fileName.empty() && !EqualsNoCase(part.disposition, "attachment");
}

// Walks a sibling list. The first HTML body wins at once. A plain body directly under
// multipart/alternative or multipart/related is remembered while later siblings may still hold
// HTML; elsewhere it ends the search, an earlier remembered plain body taking precedence. Nested
// alternative or related groups are searched the same way. For alternative{plain, html} the html
// part is returned; with no HTML the first plain body found comes back, and null when there is
// none.
const MimePartInfo* CMIMEUnit::FindBodyPart(const MimePartInfo* first)
{
    const MimePartInfo* plain = nullptr;
    for (const MimePartInfo* part = first; part; part = part->next.get()) {
        if (IsMimeBodyPart(*part)) {
            if (EqualsNoCase(part->subtype, "html")) return part;
            const MimePartInfo* parent = part->parent;
            const bool waitForHtml = parent && (parent->Is("multipart", "alternative") ||
                                                parent->Is("multipart", "related"));
            if (!waitForHtml) return plain ? plain : part;
            if (!plain) plain = part;
            continue;
        }
        if (part->Is("multipart", "alternative") || part->Is("multipart", "related")) {
            const MimePartInfo* found = FindBodyPart(part->firstChild.get());
            if (found && EqualsNoCase(found->subtype, "html")) return found;
            if (found && !plain) plain = found;
        }
    }
    return plain;
}

// Depth first over the siblings and, with searchChildren, all their descendants; the first
// application/ms-tnef part ends the search.
bool CMIMEUnit::HasTnefPart(const MimePartInfo* first, bool searchChildren)
{
    for (const MimePartInfo* part = first; part; part = part->next.get()) {
        if (part->Is("application", "ms-tnef")) return true;
        if (searchChildren && HasTnefPart(part->firstChild.get(), true)) return true;
    }
    return false;
}

// Only a part without a parent can mark the message as S/MIME. A pkcs7-mime part counts as
// enveloped unless its smime-type parameter says signed-receipt, a missing parameter included.
SmimeKind CMIMEUnit::IsSMIMEPart(const MimePartInfo& part)
{
    if (part.parent) return kNotSmime;
    if (part.Is("application", "pkcs7-mime") || part.Is("application", "x-pkcs7-mime")) {
        const std::string* kind = part.TypeParam("smime-type");
        return kind && EqualsNoCase(*kind, "signed-receipt") ? kSmimeReceipt : kSmimeEnveloped;
    }
    if (part.Is("multipart", "signed")) return kSmimeMultipartSigned;
    return kNotSmime;
}

// In report mode the part must be the multipart/report container, otherwise the notification part
// itself. Any report other than delivery-status needs nothing more; a delivery-status report
// counts only with a message/rfc822 part beside it: among the container's children in report mode,
// among the part's later siblings otherwise.
bool CMIMEUnit::IsReportPart(const MimePartInfo& part, bool reportMode) const
{
    if (!m_reportsEnabled) return false;
    if (reportMode) {
        if (!part.Is("multipart", "report")) return false;
    } else if (!part.Is("message", "disposition-notification") &&
               !part.Is("message", "delivery-status")) {
        return false;
    }
    const bool deliveryStatus =
        reportMode ? (part.TypeParam("report-type") &&
                      EqualsNoCase(*part.TypeParam("report-type"), "delivery-status"))
                   : part.Is("message", "delivery-status");
    if (!deliveryStatus) return true;
    const MimePartInfo* candidates = reportMode ? part.firstChild.get() : part.next.get();
    for (const MimePartInfo* other = candidates; other; other = other->next.get())
        if (other->IsMessageRfc822()) return true;
    return false;
}

// True for a multipart/alternative holding only body parts, unless the message already has either
// of the two properties read below; with no message the structure alone decides.
bool CMIMEUnit::IsOldVersionCompatible(const MimePartInfo& part) const
{
    if (!part.Is("multipart", "alternative")) return false;
    for (const MimePartInfo* child = part.firstChild.get(); child; child = child->next.get())
        if (!IsMimeBodyPart(*child)) return false;
    if (!m_message) return true;
    for (ULONG tag : {ULONG(0x1000001F), ULONG(0x1000001E)}) {
        LPSPropValue value = nullptr;
        const HRESULT hr = HrGetOneProp(m_message, tag, &value);
        // Freed whether or not the read succeeded; success alone is what marks the property as
        // present.
        if (value) MAPIFreeBuffer(value);
        if (SUCCEEDED(hr)) return false;
    }
    return true;
}

HRESULT CMIMEUnit::Decode(const MimeDecodeInfo& info, IStream* target, uint64_t* decodedSize) const
{
    uint64_t size = 0;
    // The size counts every piece handed to the writer, one whose write fails included, and is
    // reported even when decoding fails.
    const HRESULT hr = DecodeMimeRange(m_reader, info, [&](std::string_view piece) {
        size += piece.size();
        ULONG written = 0;
        return target->Write(piece.data(), static_cast<ULONG>(piece.size()), &written);
    });
    if (decodedSize) *decodedSize = size;
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

HRESULT CMIMEUnit::DecodeData2Stream(const MimePartInfo& part, IStream* target,
                                     uint64_t* decodedSize) const
{
    return Decode(GetDecodeInfo(part), target, decodedSize);
}

HRESULT CMIMEUnit::DecodeData2Stream(const UuencodedBlock& block, IStream* target,
                                     uint64_t* decodedSize) const
{
    return Decode(GetDecodeInfo(block), target, decodedSize);
}

HRESULT CMIMEUnit::DecodeTextData(const MimePartInfo& part, std::string& text) const
{
    // Cleared first, so after a failure text holds only what was decoded up to that point.
    text.clear();
    const MimeDecodeInfo info = GetDecodeInfo(part);
    const HRESULT hr = DecodeMimeRange(m_reader, info, [&](std::string_view piece) {
        text.append(piece);
        return S_OK;
    });
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

std::string CMIMEUnit::Decode2231AttachName(const MimePartInfo& part)
{
    std::string name = MimeAttachName(part);
    return name.empty() ? "attach_.dat" : name;
}

std::string CMIMEUnit::GetContentTypeStr(const MimePartInfo& part, const char* headerName,
                                         bool quote)
{
    std::string out;
    if (headerName) (out += headerName) += ": ";
    out += part.type;
    out += '/';
    out += part.subtype;
    // Quoted values have each double quote and backslash escaped: a name a"b.txt becomes
    // name="a\"b.txt". Unquoted values go out unchanged.
    auto add = [&](std::string_view name, std::string_view value, bool quoted) {
        ((out += "; ") += name) += '=';
        if (!quoted) {
            out += value;
            return;
        }
        out += '"';
        for (char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    };
    // Parameters follow in a fixed order: charset, name, boundary, then the rest as the part lists
    // them.
    if (!part.charset.empty()) add("charset", part.charset, true);
    if (!part.fileName.empty()) add("name", part.fileName, quote);
    if (!part.boundary.empty()) add("boundary", part.boundary, true);
    for (const auto& param : part.typeParams)
        add(param.name, param.value, quote);
    return out;
}

}  // namespace tsrx::mmconv
