#pragma once
// S/MIME messages: written from the signed or encrypted content their MAPI
// form keeps as an attachment, and read back by verifying signatures and
// decrypting with the keys of the user's certificate store.
#include <string>
#include <string_view>

#include "mapi/mmconv/MMMessage.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "platform/CertStore.h"

namespace tsrx::mmconv {

enum class SignatureState { None, Valid, Untrusted, Invalid };

// What reading a secure message found; the innermost signature counts.
struct SecureState {
    bool encrypted = false;
    SignatureState signature = SignatureState::None;
    std::string signer;  // the signer's certificate subject
    std::string signerEmail;
};

const char* SignatureStateName(SignatureState state);

// The S/MIME classes: IPM.Note.SMIME, IPM.Note.SMIME.MultipartSigned and
// IPM.Note.RECEIPT.SMIME, without regard to case.
bool IsSecureClass(std::string_view messageClass);

class CSecureMsg : public CMMMessage {
public:
    using CMMMessage::CMMMessage;

protected:
    // After the header: the clear-signed content as the attachment holds
    // it, or the opaque data as an smime.p7m part.
    HRESULT SaveContent(std::string& out) override;

private:
    HRESULT DumpSMIMEBody(IAttach* attach, std::string& out);
};

// Checks the signature of a clear-signed (multipart/signed) message;
// S_FALSE when the message is not one.
HRESULT VerifyClearSigned(std::string_view mime, const platform::CCertStore& store,
                          SecureState& state);

// Decrypts an enveloped message, or opens an opaque-signed one, held as
// its S/MIME attachment, and converts the content into the message; layer
// after layer until the content is no longer S/MIME. Without a key that
// decrypts it: CRYPT_E_NO_DECRYPT_CERT.
HRESULT DecryptMAPIMessage(IMessage* message, const platform::CCertStore& store, SecureState& state,
                           const MimeToMapiOptions& options = {});

// An Internet message into the message with every S/MIME layer opened.
HRESULT ReadSecureMime(IMessage* message, std::string_view mime, const platform::CCertStore& store,
                       SecureState& state, const MimeToMapiOptions& options = {});

// Signs the message's content as the signer: the message becomes
// IPM.Note.SMIME.MultipartSigned (clear) or IPM.Note.SMIME (opaque) with
// the signed content as its attachment "smime.p7m".
HRESULT SignMAPIMessage(IMessage* message, const platform::CertificateWithKey& signer, bool opaque,
                        const MapiToMimeOptions& options = {});

}  // namespace tsrx::mmconv
