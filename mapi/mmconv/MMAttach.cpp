/*
 * Writes one MAPI attachment as a MIME part appended to a string. Save reads the header properties
 * in one batch; SaveHeader writes the fields from them; SaveBody writes the data as base64 lines,
 * through a stream when one opens, or hands an embedded message to CMMMessage for a nested
 * rendering. Whatever Save cannot finish is cut back off, so the caller sees a whole part or
 * nothing.
 */
#include "mapi/mmconv/MMAttach.h"

#include <algorithm>
#include <memory>

#include "core/Base64.h"
#include "mapi/Log.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/MMMessage.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MimeWriter.h"
#include "platform/Registry.h"

namespace tsrx::mmconv {

namespace {

constexpr ULONG kAttachExtensionA = 0x3703001E;
constexpr ULONG kAttachFilenameW = 0x3704001F;
constexpr LONG kAttachByValue = 1;
constexpr LONG kAttachEmbeddedMsg = 5;

// The content type the system knows for a file extension.
std::string TypeOfExtension(const std::string& extension)
{
    // A leading dot is added when missing: "pdf" and ".pdf" both read Software\Classes\.pdf. Only
    // a REG_SZ value counts; anything else gives an empty type.
    if (extension.empty()) return {};
    platform::RegValue value;
    const std::string key =
        "Software\\Classes\\" + (extension[0] == '.' ? extension : "." + extension);
    if (!SUCCEEDED(platform::CRegistry(platform::RegRoot::LocalMachine)
                       .GetValue(key, "Content Type", value)) ||
        value.type != platform::REG_SZ)
        return {};
    return value.text;
}

}  // namespace

HRESULT CMMAttach::Save(std::string& out)
{
    // Every property of the part's header in one read.
    const CPropValues props(m_attach,
                            {kAttachMethod, kAttachLongFilenameW, kAttachFilenameW, kAttachMimeTagA,
                             kAttachExtensionA, kAttachContentIdA, kAttachContentLocationA,
                             kAttachPayloadClassA, kAttachPayloadProvGuidA});
    // A missing attach method counts as by value; other methods give S_FALSE with nothing written.
    const LONG method = props.Long(kAttachMethod).value_or(kAttachByValue);
    if (method != kAttachByValue && method != kAttachEmbeddedMsg) return S_FALSE;
    const bool embedded = method == kAttachEmbeddedMsg;
    // Written in place, and taken back when the body cannot be.
    const size_t start = out.size();
    SaveHeader(props, embedded, out);
    out += "\r\n";
    const HRESULT hr = SaveBody(embedded, out);
    // Any result but S_OK, S_FALSE included, removes the header written above.
    if (hr != S_OK) out.resize(start);
    return hr;
}

void CMMAttach::SaveHeader(const CPropValues& props, bool embedded, std::string& out)
{
    std::string name = props.Text(kAttachLongFilenameW).value_or("");
    if (name.empty()) name = props.Text(kAttachFilenameW).value_or("");
    if (embedded) {
        out += "Content-Type: message/rfc822";
        if (!name.empty()) {
            AppendMimeParameter("name", name, out);
            AppendMimeParameter("filename", name, out);
        }
        out += "\r\nContent-Transfer-Encoding: 7bit\r\n";
    } else {
        std::string type = props.Text(kAttachMimeTagA).value_or("");
        if (type.empty()) type = TypeOfExtension(props.Text(kAttachExtensionA).value_or(""));
        if (type.empty()) type = "application/octet-stream";
        out += "Content-Type: ";
        AppendHeaderSafe(type, out);
        if (!name.empty()) AppendMimeParameter("name", name, out);
        out += "\r\nContent-Transfer-Encoding: base64\r\n";
    }
    // A field with its value made safe, when the value is not empty.
    auto field = [&](const char* prefix, ULONG tag, const char* suffix) {
        const auto value = props.Text(tag);
        if (!value || value->empty()) return false;
        out += prefix;
        AppendHeaderSafe(*value, out);
        out += suffix;
        return true;
    };
    const bool hasId = field("Content-ID: <", kAttachContentIdA, ">\r\n");
    const bool hasLocation = field("Content-Location: ", kAttachContentLocationA, "\r\n");
    // A part with a Content-ID or a Content-Location gets no Content-Disposition and none of the
    // payload fields; only parts with neither are marked as attachments.
    if (hasId || hasLocation) return;
    out += "Content-Disposition: attachment";
    if (!name.empty()) AppendMimeParameter("filename", name, out);
    out += "\r\n";
    field("X-Payload-Class: ", kAttachPayloadClassA, "\r\n");
    field("X-Payload-Provider-Guid: ", kAttachPayloadProvGuidA, "\r\n");
}

HRESULT CMMAttach::SaveBody(bool embedded, std::string& out)
{
    if (!embedded) {
        // The streamed read comes first; when it fails the value from a whole-property read is
        // used, and a missing value still gives an empty body and S_OK.
        if (SaveStreamedData(out)) return S_OK;
        const auto data = ReadBinary(m_attach, kAttachDataBin);
        if (data) AppendBase64Lines(*data, m_wrap, out);
        return S_OK;
    }
    host::ComPtr<IMessage> message;
    HRESULT hr = m_attach->OpenProperty(kAttachDataObj, &IID_IMessage, 0, 0,
                                        reinterpret_cast<LPUNKNOWN*>(message.Out()));
    // An embedded message that cannot be opened gives S_FALSE, so Save removes its header.
    if (TSRX_FAILED(hr)) return S_FALSE;
    // The nested message writes its own header and content, under the options SaveAttaches gave
    // this attachment.
    return CMMMessage(message.Get(), m_options).Save(out);
}

bool CMMAttach::SaveStreamedData(std::string& out)
{
    host::ComPtr<IStream> stream;
    if (TSRX_FAILED(m_attach->OpenProperty(kAttachDataBin, &IID_IStream, 0, 0,
                                           reinterpret_cast<LPUNKNOWN*>(stream.Out()))))
        return false;
    // Chunks of whole lines (three bytes for every four characters of a
    // line) encode as the whole data would; one chunk holds the stated size
    // when that is small.
    const size_t lineBytes = 3 * m_wrap;
    // With a wrap of 76, lineBytes is 228, four full lines of 57 bytes; the default chunk is 287 ×
    // 228 = 65436 bytes, the largest such multiple within 64 KiB, and one multiple when lineBytes
    // exceeds 64 KiB. Stated sizes above 64 MiB leave it so.
    size_t chunkSize = lineBytes * std::max<size_t>(1, 65536 / lineBytes);
    STATSTG stat{};
    // Room for the stated size, up to a bound: a stream may state more than
    // it holds.
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart <= (64u << 20)) {
        const size_t size = static_cast<size_t>(stat.cbSize.QuadPart);
        out.reserve(out.size() + Base64EncodedLength(size) / m_wrap * (m_wrap + 2) + m_wrap + 2);
        // The +1 keeps an exact multiple to one read: a stated 228 bytes gives a 456-byte chunk,
        // the read returns 228, fewer than asked, and the loop ends. A stated 1000 gives 1140.
        chunkSize = std::min(chunkSize, (size / lineBytes + 1) * lineBytes);
    }
    // One buffer per thread serves every attachment it writes.
    thread_local std::unique_ptr<char[]> scratch;
    thread_local size_t scratchSize = 0;
    // The buffer only grows; a smaller chunk reuses the larger buffer already held.
    if (scratchSize < chunkSize) {
        scratch = std::make_unique_for_overwrite<char[]>(chunkSize);
        scratchSize = chunkSize;
    }
    char* const chunk = scratch.get();
    const size_t start = out.size();
    for (;;) {
        size_t filled = 0;
        // A failed read removes every line written for this attachment, so SaveBody can fall back
        // to the whole-property read.
        if (TSRX_FAILED(host::ReadFull(stream.Get(), chunk, chunkSize, filled))) {
            out.resize(start);
            return false;
        }
        AppendBase64Lines(std::string_view(chunk, filled), m_wrap, out);
        // A short read marks the end; data that fills the last chunk exactly takes one more read,
        // which returns nothing.
        if (filled < chunkSize) return true;
    }
}

}  // namespace tsrx::mmconv
