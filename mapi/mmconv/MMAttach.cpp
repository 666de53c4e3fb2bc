#include "mapi/mmconv/MMAttach.h"

#include "mapi/Log.h"
#include "mapi/host/ComBase.h"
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

std::string CMMAttach::FileName()
{
    if (auto name = ReadText(m_attach, kAttachLongFilenameW); name && !name->empty()) return *name;
    return ReadText(m_attach, kAttachFilenameW).value_or("");
}

HRESULT CMMAttach::Save(std::string& out)
{
    const LONG method = ReadLong(m_attach, kAttachMethod).value_or(kAttachByValue);
    if (method != kAttachByValue && method != kAttachEmbeddedMsg) return S_FALSE;
    const bool embedded = method == kAttachEmbeddedMsg;
    // Written in place, and taken back when the body cannot be.
    const size_t start = out.size();
    SaveHeader(embedded, out);
    out += "\r\n";
    const HRESULT hr = SaveBody(embedded, out);
    if (hr != S_OK) out.resize(start);
    return hr;
}

void CMMAttach::SaveHeader(bool embedded, std::string& out)
{
    const std::string name = FileName();
    if (embedded) {
        out += "Content-Type: message/rfc822";
        if (!name.empty()) out += MimeParameter("name", name) + MimeParameter("filename", name);
        out += "\r\nContent-Transfer-Encoding: 7bit\r\n";
    } else {
        std::string type = ReadText(m_attach, kAttachMimeTagA).value_or("");
        if (type.empty())
            type = TypeOfExtension(ReadText(m_attach, kAttachExtensionA).value_or(""));
        if (type.empty()) type = "application/octet-stream";
        out += "Content-Type: " + HeaderSafe(type);
        if (!name.empty()) out += MimeParameter("name", name);
        out += "\r\nContent-Transfer-Encoding: base64\r\n";
    }
    const auto contentId = ReadText(m_attach, kAttachContentIdA);
    const auto location = ReadText(m_attach, kAttachContentLocationA);
    if (contentId && !contentId->empty()) out += "Content-ID: <" + HeaderSafe(*contentId) + ">\r\n";
    if (location && !location->empty())
        out += "Content-Location: " + HeaderSafe(*location) + "\r\n";
    if ((contentId && !contentId->empty()) || (location && !location->empty())) return;
    out += "Content-Disposition: attachment";
    if (!name.empty()) out += MimeParameter("filename", name);
    out += "\r\n";
    if (const auto payload = ReadText(m_attach, kAttachPayloadClassA); payload && !payload->empty())
        out += "X-Payload-Class: " + HeaderSafe(*payload) + "\r\n";
    if (const auto guid = ReadText(m_attach, kAttachPayloadProvGuidA); guid && !guid->empty())
        out += "X-Payload-Provider-Guid: " + HeaderSafe(*guid) + "\r\n";
}

HRESULT CMMAttach::SaveBody(bool embedded, std::string& out)
{
    if (!embedded) {
        const auto data = ReadBinary(m_attach, kAttachDataBin);
        if (data) AppendBase64Lines(*data, m_wrap, out);
        return S_OK;
    }
    host::ComPtr<IMessage> message;
    HRESULT hr = m_attach->OpenProperty(kAttachDataObj, &IID_IMessage, 0, 0,
                                        reinterpret_cast<LPUNKNOWN*>(message.Out()));
    if (TSRX_FAILED(hr)) return S_FALSE;
    return CMMMessage(message.Get(), m_options).Save(out);
}

}  // namespace tsrx::mmconv
