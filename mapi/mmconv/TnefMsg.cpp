/*
 * Writes a message as a multipart/mixed entity, its readable body first and then a Base64
 * application/ms-tnef part that the host encoder builds from the MAPI message. It also reads such
 * a part back. The part is decoded into a memory stream, the bytes are parsed, and the parsed
 * content is applied to a message. A part counts as TNEF by its MIME type or by its attachment
 * file name.
 */
#include "mapi/mmconv/TnefMsg.h"

#include "mapi/Log.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/Stream.h"
#include "mapi/host/Tnef.h"
#include "mapi/mmconv/TextCase.h"

namespace tsrx::mmconv {

namespace {

// Shorter than a signature, a key and one attribute header.
constexpr size_t kShortestTnef = 8;

}  // namespace

HRESULT CTnefMsg::SaveContent(std::string& out)
{
    std::string stream;
    // A 16-bit key for the encoder, taken from the low bits of one draw of Random(). The encoding
    // runs before anything is appended, so a failed encode leaves out untouched.
    const uint16_t key = static_cast<uint16_t>(Random()() & 0xFFFF);
    HRESULT hr = host::TnefEncode(m_message, key, stream);
    if (TSRX_FAILED(hr)) return hr;
    const std::string boundary = NewBoundary();
    OpenMultipart("mixed", boundary, out);
    NextPart(boundary, out);
    SaveMsgBody(GetBodies(), out);
    NextPart(boundary, out);
    out += "Content-Type: application/ms-tnef;\r\n name=\"winmail.dat\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment;\r\n filename=\"winmail.dat\"\r\n\r\n";
    out += Base64LinesOf(stream, m_wrap);
    CloseMultipart(boundary, out);
    return S_OK;
}

bool IsTnefPart(const MimePartInfo& part)
{
    if (part.Is("application", "ms-tnef")) return true;
    // A multipart part is never taken as TNEF by its name. Only a leaf whose decoded attachment
    // name equals kTnefFileName in any ASCII case is taken.
    return !part.IsMultipart() &&
           EqualsNoCase(CMIMEUnit::Decode2231AttachName(part), kTnefFileName);
}

HRESULT ReadTnefPart(const CMIMEUnit& unit, const MimePartInfo& part, IMessage* message,
                     bool keepRecipients)
{
    host::ComPtr<IStream> decoded;
    HRESULT hr = host::CreateMemoryStream({}, nullptr, decoded.Out());
    if (TSRX_FAILED(hr)) return hr;
    hr = unit.DecodeData2Stream(part, decoded.Get());
    if (TSRX_FAILED(hr)) return hr;
    LARGE_INTEGER start{};
    // The decode wrote into the stream, so the stream is rewound to offset 0 before ReadAll takes
    // its bytes.
    hr = decoded->Seek(start, STREAM_SEEK_SET, nullptr);
    std::string bytes;
    if (SUCCEEDED(hr)) hr = host::ReadAll(decoded.Get(), bytes);
    if (TSRX_FAILED(hr)) return hr;
    // Fewer than kShortestTnef (8) bytes gives S_FALSE rather than a failure, and the message is
    // not touched.
    if (bytes.size() < kShortestTnef) return S_FALSE;
    host::TnefContent content;
    hr = host::TnefParse(bytes, content);
    if (TSRX_FAILED(hr)) return hr;
    // Emptying the parsed recipient list is how keepRecipients works: TnefApply then gets no
    // recipient table to apply.
    if (keepRecipients) content.recipients.clear();
    hr = host::TnefApply(content, message);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

}  // namespace tsrx::mmconv
