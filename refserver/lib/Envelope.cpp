/*
 * Rewrites a message as S/MIME enveloped data. Content-Type is held aside, other Content- fields
 * go into the inner entity, and the remaining fields stay outside. MIME-Version is dropped because
 * the outer header writes its own. The inner entity is encrypted to the certificate and
 * Base64-encoded below the new header.
 */
#include "refserver/lib/Envelope.h"

#include "core/Base64.h"
#include "platform/Cms.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

namespace {

constexpr size_t kBase64Line = 76;

bool IsContentField(const std::string& field)
{
    // Shorter lines simply fail the comparison.
    return LowerAscii(field.substr(0, 8)) == "content-";
}

}  // namespace

HRESULT EnvelopeMessage(const std::string& message, const std::string& certificate,
                        std::string& enveloped)
{
    // Header fields, each with its continuation lines, up to the empty line.
    std::string outer, inner, contentType;
    size_t pos = 0;
    std::string field;
    bool content = false;
    // Files a whole field, continuation lines included, by the kind chosen at its first line.
    auto finish = [&] {
        if (field.empty()) return;
        std::string name = LowerAscii(field.substr(0, field.find(':')));
        if (name == "content-type")
            contentType = field;
        else if (content)
            inner += field;
        else if (name != "mime-version")
            outer += field;
        field.clear();
    };
    while (pos < message.size()) {
        size_t end = message.find('\n', pos);
        end = end == std::string::npos ? message.size() : end + 1;
        std::string line = message.substr(pos, end - pos);
        pos = end;
        // pos is now the first body byte. Without a blank line the body is empty.
        if (line == "\r\n" || line == "\n") break;
        if (line[0] != ' ' && line[0] != '\t') {
            finish();
            content = IsContentField(line);
        }
        field += line;
        // A last line without a line break gets CRLF, so fields stay separated.
        if (field.back() != '\n') field += "\r\n";
    }
    finish();
    if (contentType.empty()) contentType = "Content-Type: text/plain; charset=us-ascii\r\n";
    // The decrypted entity begins with its Content-Type, as S/MIME readers expect.
    std::string entity = contentType + inner + "\r\n" + message.substr(pos);
    std::string der;
    HRESULT hr = platform::CmsEncrypt(certificate, entity, der);
    // On failure, enveloped is left untouched.
    if (FAILED(hr)) return hr;
    std::string base64 = Base64Encode(der);
    enveloped = outer +
                "MIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime; "
                "smime-type=enveloped-data; name=\"smime.p7m\"\r\nContent-Transfer-Encoding: "
                "base64\r\nContent-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n";
    // Lines of 76 characters, each ending in CRLF.
    for (size_t i = 0; i < base64.size(); i += kBase64Line)
        enveloped += base64.substr(i, kBase64Line) + "\r\n";
    return S_OK;
}

}  // namespace tsrx::refserver
