/*
 * Opens, reads and writes S/MIME messages held in MAPI form. ReadSecureMime checks a clear
 * signature on the raw MIME text, converts it, and hands a message whose class is still opaque to
 * DecryptMAPIMessage. That function opens layers one at a time: each layer finds the S/MIME
 * attachment, decrypts or verifies it against the certificate store, strips the message's
 * attachments and body properties, and converts the outer header plus the opened content back into
 * the same message. SecureState collects the encryption and signature outcome across all layers.
 * On writing, CSecureMsg emits the stored attachment verbatim or as base64 pkcs7-mime, and
 * SignMAPIMessage renders, signs and stores the result as a new smime.p7m attachment.
 */
#include "mapi/mmconv/SecureMsg.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/MIMEUnit.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MimeWriter.h"
#include "mapi/mmconv/PropCollection.h"
#include "mapi/mmconv/TextCase.h"
#include "platform/Cms.h"
#include "platform/CmsSignature.h"

namespace tsrx::mmconv {

namespace {

// CryptoAPI's "cannot find the certificate and private key for decryption".
constexpr HRESULT CRYPT_E_NO_DECRYPT_CERT = MakeHResult(0x8009200C);
// DecryptMAPIMessage gives up with MAPI_E_CORRUPT_DATA after this many nested layers.
constexpr int kMaxLayers = 4;
constexpr const char* kSmimeName = "smime.p7m";
constexpr const char* kSmimeClass = "IPM.Note.SMIME";
constexpr const char* kSignedClass = "IPM.Note.SMIME.MultipartSigned";
constexpr const char* kReceiptClass = "IPM.Note.RECEIPT.SMIME";

ULONG ContentTypeTag(IMAPIProp* message, bool create = false)
{
    // SignMAPIMessage passes create as true and skips the property when the tag comes back zero.
    return NamedStringTag(message, PS_INTERNET_HEADERS, "Content-Type", PT_STRING8, create);
}

std::string NameOf(IAttach* attach)
{
    // The long name is preferred; the short name is used when the long one is missing or empty,
    // and an empty string when neither exists.
    if (auto name = ReadText(attach, kAttachLongFilenameW); name && !name->empty()) return *name;
    return ReadText(attach, kAttachFilenameA).value_or("");
}

// The attachment whose name starts with "smime.", else the last one.
HRESULT FindSmimeAttachment(IMessage* message, host::ComPtr<IAttach>& found)
{
    host::ComPtr<IMAPITable> table;
    HRESULT hr = message->GetAttachmentTable(0, table.Out());
    if (TSRX_FAILED(hr)) return hr;
    SizedSPropTagArray<1> columns{1, {PR_ATTACH_NUM}};
    hr = table->SetColumns(columns.get(), 0);
    if (TSRX_FAILED(hr)) return hr;
    std::vector<ULONG> numbers;
    for (;;) {
        LPSRowSet rows = nullptr;
        if (TSRX_FAILED(table->QueryRows(100, 0, &rows)) || !rows) break;
        const bool done = rows->cRows == 0;
        for (ULONG i = 0; i < rows->cRows; ++i)
            if (rows->aRow[i].lpProps[0].ulPropTag == PR_ATTACH_NUM)
                numbers.push_back(rows->aRow[i].lpProps[0].Value.ul);
        FreeProws(rows);
        if (done) break;
    }
    // With no attachments at all, the result is MAPI_E_NOT_FOUND.
    if (numbers.empty()) return TSRX_FAIL(MAPI_E_NOT_FOUND, "the message has no S/MIME attachment");
    for (ULONG number : numbers) {
        host::ComPtr<IAttach> attach;
        // An attachment that fails to open is skipped rather than ending the search.
        if (TSRX_FAILED(message->OpenAttach(number, nullptr, 0, attach.Out()))) continue;
        if (StartsWithNoCase(NameOf(attach.Get()), "smime.")) {
            found = attach;
            return S_OK;
        }
    }
    // The fallback is the last attachment in table order, whatever its name.
    hr = message->OpenAttach(numbers.back(), nullptr, 0, found.Out());
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

MimeReader TextReader(std::string_view text)
{
    // The lambda holds only a view, so the text must outlive the reader. Each caller keeps its
    // string alive while its CMIMEUnit parses. For a 10-byte text, offset 8 and size 4 copy 2
    // bytes; an offset of 10 or more returns 0.
    return [text](uint64_t offset, char* buffer, size_t size) -> int64_t {
        if (offset >= text.size()) return 0;
        const size_t count = std::min<size_t>(size, text.size() - offset);
        std::memcpy(buffer, text.data() + offset, count);
        return static_cast<int64_t>(count);
    };
}

void Record(const platform::SignatureResult& result, SecureState& state)
{
    switch (result.check) {
    case platform::SignatureCheck::Valid: state.signature = SignatureState::Valid; break;
    case platform::SignatureCheck::Untrusted: state.signature = SignatureState::Untrusted; break;
    case platform::SignatureCheck::Invalid: state.signature = SignatureState::Invalid; break;
    }
    // Signer and e-mail are overwritten on each call, so the last verified signature wins.
    state.signer = result.signer;
    state.signerEmail = result.email;
}

// Content that does not begin with a header field is taken as plain text.
std::string WithContentType(std::string content)
{
    // The first line counts as a header field when it has a colon before the line end, not in the
    // first column, and no space or tab before it. "Subject: hi" passes, while "Dear Sir: hi"
    // becomes plain text.
    const size_t colon = content.find(':');
    const size_t eol = content.find_first_of("\r\n");
    const bool field = colon != std::string::npos && colon > 0 && colon < eol &&
                       content.find_first_of(" \t") > colon;
    if (field) return content;
    return "Content-Type: text/plain\r\n\r\n" + content;
}

// The header of the message as it came, without the fields that describe
// its (now opened) content.
std::string OuterHeader(IMessage* message)
{
    // Reads only up to the first blank line, which ends the header.
    const std::string raw = ReadText(message, kTransportMessageHeadersA).value_or("");
    std::string out;
    bool skipping = false;
    size_t at = 0;
    while (at < raw.size()) {
        size_t end = raw.find('\n', at);
        end = end == std::string::npos ? raw.size() : end + 1;
        const std::string_view line(raw.data() + at, end - at);
        at = end;
        if (line == "\r\n" || line == "\n") break;
        // The class named the wrapped form, not what it holds.
        if (line[0] != ' ' && line[0] != '\t')
            skipping = StartsWithNoCase(line, "Content-") ||
                       StartsWithNoCase(line, "X-MAPI-Message-Class:");
        if (!skipping) out.append(line);
    }
    // Ensures the header ends with a line break, so the content's first field starts on a new
    // line.
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    return out;
}

HRESULT RemoveReplaced(IMessage* message)
{
    // Clears the message for reconversion: every attachment, then the class, the bodies, the flags
    // and the has-attachment marker.
    host::ComPtr<IMAPITable> table;
    HRESULT hr = message->GetAttachmentTable(0, table.Out());
    if (TSRX_FAILED(hr)) return hr;
    SizedSPropTagArray<1> columns{1, {PR_ATTACH_NUM}};
    table->SetColumns(columns.get(), 0);
    LPSRowSet rows = nullptr;
    // Asks for all rows in one batch instead of looping.
    hr = table->QueryRows(0x7FFFFFFF, 0, &rows);
    if (TSRX_FAILED(hr)) return hr;
    for (ULONG i = 0; rows && i < rows->cRows; ++i)
        if (rows->aRow[i].lpProps[0].ulPropTag == PR_ATTACH_NUM)
            TSRX_FAILED(message->DeleteAttach(rows->aRow[i].lpProps[0].Value.ul, 0, nullptr, 0));
    FreeProws(rows);
    SizedSPropTagArray<6> tags{
        6, {kMessageClassA, kBodyA, kBodyHtml, kRtfCompressed, kMessageFlags, PR_HASATTACH}};
    hr = message->DeleteProps(tags.get(), nullptr);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

// One layer: the S/MIME attachment opened into content, which replaces
// the message's own.
HRESULT OpenLayer(IMessage* message, const platform::CCertStore& store, SecureState& state,
                  const MimeToMapiOptions& options)
{
    host::ComPtr<IAttach> attach;
    HRESULT hr = FindSmimeAttachment(message, attach);
    if (TSRX_FAILED(hr)) return hr;
    const std::string data = ReadBinary(attach.Get(), kAttachDataBin).value_or("");
    std::string content;
    // The CMS kind of the attachment data chooses between decryption and verification.
    switch (platform::CmsContentKind(data)) {
    case platform::CmsKind::Enveloped: {
        std::vector<platform::CertificateWithKey> pairs;
        hr = store.KeyPairs(pairs);
        if (TSRX_FAILED(hr)) return hr;
        bool opened = false;
        // Key pairs are tried in store order, and the first that decrypts wins.
        for (const auto& pair : pairs)
            if (SUCCEEDED(platform::CmsDecrypt(data, pair.certificate, pair.key, content))) {
                opened = true;
                break;
            }
        if (!opened)
            return TSRX_FAIL(CRYPT_E_NO_DECRYPT_CERT,
                             "none of your certificates can decrypt this message");
        state.encrypted = true;
        break;
    }
    case platform::CmsKind::Signed: {
        std::vector<std::string> trusted;
        hr = store.Certificates(trusted);
        if (TSRX_FAILED(hr)) return hr;
        platform::SignatureResult result;
        // No detached content is passed, so the signed data must carry its own content, which
        // comes back in result.content.
        hr = platform::CmsVerify(data, "", trusted, result);
        if (TSRX_FAILED(hr)) return hr;
        Record(result, state);
        content = std::move(result.content);
        break;
    }
    case platform::CmsKind::Other:
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA,
                         "the S/MIME attachment holds neither signed nor encrypted data");
    }
    content = WithContentType(std::move(content));
    // The opened content may itself be clear-signed. A non-multipart/signed result is S_FALSE,
    // which passes.
    hr = VerifyClearSigned(content, store, state);
    if (TSRX_FAILED(hr)) return hr;
    // Both headers are read before RemoveReplaced and MimeToMapi can change the message.
    const std::string transport = ReadText(message, kTransportMessageHeadersA).value_or("");
    const std::string outer = OuterHeader(message);
    hr = RemoveReplaced(message);
    if (TSRX_FAILED(hr)) return hr;
    // The outer header gives the content its sender, recipients and
    // subject again; the header as received is kept as it was.
    hr = MimeToMapi(message, outer + content, options);
    if (TSRX_FAILED(hr)) return hr;
    if (!transport.empty()) {
        PropCollection props;
        props.String8(kTransportMessageHeadersA, transport);
        auto values = props.Live();
        hr = message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
        if (TSRX_FAILED(hr)) return hr;
    }
    return S_OK;
}

bool IsOpaqueClass(const std::string& messageClass)
{
    // The clear-signed class is left out: its content is readable without opening a layer.
    return EqualsNoCase(messageClass, kSmimeClass) || EqualsNoCase(messageClass, kReceiptClass);
}

}  // namespace

const char* SignatureStateName(SignatureState state)
{
    switch (state) {
    case SignatureState::None: return "none";
    case SignatureState::Valid: return "valid";
    case SignatureState::Untrusted: return "untrusted signer";
    case SignatureState::Invalid: return "invalid";
    }
    // Values outside the enum also read as "none".
    return "none";
}

bool IsSecureClass(std::string_view messageClass)
{
    return EqualsNoCase(messageClass, kSmimeClass) || EqualsNoCase(messageClass, kSignedClass) ||
           EqualsNoCase(messageClass, kReceiptClass);
}

HRESULT CSecureMsg::SaveContent(std::string& out)
{
    host::ComPtr<IAttach> attach;
    // A message with no S/MIME attachment is written as an ordinary message.
    if (TSRX_FAILED(FindSmimeAttachment(m_message, attach))) return CMMMessage::SaveContent(out);
    // A clear-signed message as it was read holds its parts, not the
    // signed whole (its smime.p7s is the signature alone): it is written
    // part by part, so nothing of it is lost.
    if (EqualsNoCase(ReadText(m_message, kMessageClassA).value_or(""), kSignedClass)) {
        // A clear-signed attachment that does not parse as multipart/signed falls back to ordinary
        // conversion.
        const std::string data = ReadBinary(attach.Get(), kAttachDataBin).value_or("");
        CMIMEUnit unit(TextReader(data), nullptr);
        if (TSRX_FAILED(unit.ParseStructure()) || !unit.Top() ||
            !unit.Top()->Is("multipart", "signed"))
            return CMMMessage::SaveContent(out);
    }
    return DumpSMIMEBody(attach.Get(), out);
}

HRESULT CSecureMsg::DumpSMIMEBody(IAttach* attach, std::string& out)
{
    const std::string data = ReadBinary(attach, kAttachDataBin).value_or("");
    const std::string messageClass = ReadText(m_message, kMessageClassA).value_or("");
    // For the clear-signed class, the attachment holds the complete multipart/signed entity and is
    // copied verbatim.
    if (EqualsNoCase(messageClass, kSignedClass)) {
        out += data;
        return S_OK;
    }
    const std::string kept = ReadText(m_message, ContentTypeTag(m_message)).value_or("");
    std::string lower = kept;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* type = nullptr;
    // The last candidate in this list that appears wins. A kept type mentioning both "signed-data"
    // and "enveloped-data" is labelled enveloped-data.
    for (const char* candidate : {"signed-data", "enveloped-data", "signed-receipt"})
        if (lower.find(candidate) != std::string::npos) type = candidate;
    // Without a kept type, the data says which it is.
    if (!type)
        type = platform::CmsContentKind(data) == platform::CmsKind::Signed ? "signed-data"
                                                                           : "enveloped-data";
    out += std::string("Content-Type: application/pkcs7-mime;\r\n smime-type=") + type +
           ";\r\n name=\"smime.p7m\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment;\r\n filename=\"smime.p7m\"\r\n\r\n";
    // Lines are wrapped at the writer's m_wrap length.
    out += Base64LinesOf(data, m_wrap);
    return S_OK;
}

HRESULT VerifyClearSigned(std::string_view mime, const platform::CCertStore& store,
                          SecureState& state)
{
    CMIMEUnit unit(TextReader(mime), nullptr);
    HRESULT hr = unit.ParseStructure();
    if (TSRX_FAILED(hr)) return hr;
    const MimePartInfo* top = unit.Top();
    // Text that is not multipart/signed is S_FALSE and leaves state unchanged.
    if (!top || !top->Is("multipart", "signed")) return S_FALSE;
    const MimePartInfo* content = top->firstChild.get();
    const MimePartInfo* signature = content ? content->next.get() : nullptr;
    // A missing or wrongly typed signature part marks the signature Invalid but returns S_OK, so
    // conversion proceeds.
    if (!content || !signature ||
        !(signature->Is("application", "pkcs7-signature") ||
          signature->Is("application", "x-pkcs7-signature"))) {
        state.signature = SignatureState::Invalid;
        return S_OK;
    }
    std::string der;
    hr = unit.DecodeTextData(*signature, der);
    if (TSRX_FAILED(hr)) return hr;
    std::vector<std::string> trusted;
    hr = store.Certificates(trusted);
    if (TSRX_FAILED(hr)) return hr;
    // The content is signed as it stands between its delimiters.
    const std::string_view signedBytes =
        mime.substr(content->headerStart, content->end - content->headerStart);
    platform::SignatureResult result;
    // A failed verification is recorded as Invalid rather than returned as an error.
    if (signedBytes.empty() ||
        TSRX_FAILED(platform::CmsVerify(der, signedBytes, trusted, result))) {
        state.signature = SignatureState::Invalid;
        return S_OK;
    }
    Record(result, state);
    return S_OK;
}

HRESULT DecryptMAPIMessage(IMessage* message, const platform::CCertStore& store, SecureState& state,
                           const MimeToMapiOptions& options)
{
    // Clear-signed and ordinary classes are refused with MAPI_E_NO_SUPPORT.
    if (!IsOpaqueClass(ReadText(message, kMessageClassA).value_or("")))
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "the message is not encrypted or signed as a whole");
    for (int layer = 0; layer < kMaxLayers; ++layer) {
        HRESULT hr = OpenLayer(message, store, state, options);
        if (TSRX_FAILED(hr)) return hr;
        // Stops once the reconverted class is no longer opaque. When a layer converts to an opaque
        // class again, the next pass opens that layer.
        if (!IsOpaqueClass(ReadText(message, kMessageClassA).value_or(""))) return S_OK;
    }
    return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "too many S/MIME layers");
}

HRESULT ReadSecureMime(IMessage* message, std::string_view mime, const platform::CCertStore& store,
                       SecureState& state, const MimeToMapiOptions& options)
{
    // Verification runs on the raw text before conversion, because the signature covers these
    // exact bytes.
    HRESULT hr = VerifyClearSigned(mime, store, state);
    if (TSRX_FAILED(hr)) return hr;
    hr = MimeToMapi(message, mime, options);
    if (TSRX_FAILED(hr)) return hr;
    // A message that converted to a non-opaque class needs no layer opened.
    if (!IsOpaqueClass(ReadText(message, kMessageClassA).value_or(""))) return S_OK;
    return DecryptMAPIMessage(message, store, state, options);
}

HRESULT SignMAPIMessage(IMessage* message, const platform::CertificateWithKey& signer, bool opaque,
                        const MapiToMimeOptions& options)
{
    std::string mime;
    // The message is first rendered as ordinary MIME; its header and body supply the entity to
    // sign.
    HRESULT hr = CMMMessage(message, options).Save(mime);
    if (TSRX_FAILED(hr)) return hr;
    // The entity signed: the content's own fields and its body.
    const size_t split = mime.find("\r\n\r\n");
    if (split == std::string::npos) return TSRX_FAIL(E_FAIL, "the message has no body to sign");
    std::string entity;
    bool keeping = false;
    // Walks the header lines, including the CRLF of the last one. It keeps Content-* fields other
    // than Content-Class, together with their continuation lines.
    for (size_t at = 0; at < split + 2;) {
        const size_t end = mime.find("\r\n", at) + 2;
        const std::string_view line(mime.data() + at, end - at);
        if (line[0] != ' ' && line[0] != '\t')
            keeping =
                StartsWithNoCase(line, "Content-") && !StartsWithNoCase(line, "Content-Class:");
        if (keeping) entity.append(line);
        at = end;
    }
    // The substring starts with the blank line's CRLF, so the entity is its fields, a blank line,
    // then the body.
    entity += mime.substr(split + 2);
    std::string der;
    // Passing !opaque asks for a detached signature when clear-signing.
    hr = platform::CmsSign(entity, signer.certificate, signer.key, !opaque, der);
    if (TSRX_FAILED(hr)) return hr;

    std::string data = der, contentType;
    if (opaque) {
        contentType = "application/pkcs7-mime; smime-type=signed-data; name=\"smime.p7m\"";
    } else {
        // A nonzero boundarySeed gives a repeatable boundary; zero seeds from random_device.
        std::minstd_rand random(options.boundarySeed ? options.boundarySeed
                                                     : std::random_device{}());
        const std::string boundary = MakeBoundary(random);
        contentType = "multipart/signed; protocol=\"application/pkcs7-signature\"; "
                      "micalg=sha-256; boundary=\"" +
                      boundary + "\"";
        // The entity goes in unchanged as the first part, because the signature covers those exact
        // bytes. The base64 signature forms the second part.
        data = "Content-Type: multipart/signed;\r\n protocol=\"application/pkcs7-signature\";\r\n"
               " micalg=sha-256;\r\n boundary=\"" +
               boundary +
               "\"\r\n\r\nThis is a cryptographically signed message in MIME format.\r\n\r\n--" +
               boundary + "\r\n" + entity + "\r\n--" + boundary +
               "\r\nContent-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
               "Content-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n" +
               Base64LinesOf(der, kDefaultWrapLength) + "\r\n--" + boundary + "--\r\n";
    }
    host::ComPtr<IAttach> attach;
    ULONG number = 0;
    hr = message->CreateAttach(nullptr, 0, &number, attach.Out());
    if (TSRX_FAILED(hr)) return hr;
    PropCollection props;
    // Attach method 1 stores the data by value in the attachment itself.
    props.Long(kAttachMethod, 1);
    props.Unicode(kAttachLongFilenameW, kSmimeName);
    props.String8(kAttachFilenameA, kSmimeName);
    props.String8(kAttachMimeTagA, opaque ? "application/pkcs7-mime" : "multipart/signed");
    props.Binary(kAttachDataBin, std::move(data));
    auto values = props.Live();
    hr = attach->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
    if (SUCCEEDED(hr)) hr = attach->SaveChanges(0);
    if (TSRX_FAILED(hr)) return hr;
    PropCollection messageProps;
    // The detached form gets the clear-signed class, which DumpSMIMEBody later copies out
    // verbatim.
    messageProps.String8(kMessageClassA, opaque ? kSmimeClass : kSignedClass);
    if (const ULONG tag = ContentTypeTag(message, true)) messageProps.String8(tag, contentType);
    auto messageValues = messageProps.Live();
    hr = message->SetProps(static_cast<ULONG>(messageValues.size()), messageValues.data(), nullptr);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

}  // namespace tsrx::mmconv
