// tsrx decrypt: an S/MIME message opened with your certificates: its
// signature checked, its encryption removed, the message inside shown.
#include <cstdio>
#include <string>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/SecureMsg.h"
#include "platform/CertStore.h"
#include "platform/Files.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/Json.h"
#include "tools/tsrx/MessageInspector.h"

namespace tsrx::tool {

namespace {

// Declared ahead so kDecrypt can name it as its handler.
int RunDecrypt(const Args& args);

const Command kDecrypt{
    "decrypt", "open a signed or encrypted (S/MIME) message with your certificates",
    "Usage: tsrx decrypt FILE.eml [--json]\n\n"
    "Reads the message in FILE.eml, checks its signature and decrypts it with the\n"
    "keys of your certificate store (see tsrx cert), layer after layer, and\n"
    "prints whether it was encrypted, the state of its signature (valid,\n"
    "untrusted signer, invalid, or none) and its signer, then the message\n"
    "inside as 'tsrx convert mime2mapi' prints it. --json prints the same as\n"
    "one JSON object. The exit status is 1 when the message cannot be opened.\n",
    RunDecrypt};
// Built from kDecrypt during static initialisation; no other code in this file refers to it.
const CommandRegistrar kRegistrar(kDecrypt);

// Accepts the file alone or the file followed by --json. Anything else, including no arguments, is
// a usage error.
int RunDecrypt(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kDecrypt.usage, stdout);
        return kExitOk;
    }
    const bool json = args.size() == 2 && args[1] == "--json";
    if (args.empty() || args.size() > 2 || (args.size() == 2 && !json))
        return UsageError(kDecrypt, "expected 'FILE.eml [--json]'");
    std::string mime;
    if (TSRX_FAILED(platform::ReadWholeFile(args[0], mime)))
        return Failure("cannot read " + args[0] + ": " + ErrorText());
    host::ComPtr<IMessage> message;
    mmconv::SecureState state;
    HRESULT hr = host::CreateMemoryMessage(nullptr, message.Out());
    // Reading runs only when the memory message was created. ReadSecureMime fills state as well as
    // the message.
    if (SUCCEEDED(hr))
        hr = mmconv::ReadSecureMime(message.Get(), mime, platform::CCertStore(), state);
    if (TSRX_FAILED(hr)) return Failure("cannot open " + args[0] + ": " + ErrorText());
    // The name is computed once and used by both layouts.
    const char* signature = mmconv::SignatureStateName(state.signature);
    // The JSON object always carries signer and signerEmail, even when the signature state is
    // None.
    if (json) {
        const std::string out = std::string("{\"encrypted\": ") +
                                (state.encrypted ? "true" : "false") +
                                ", \"signature\": " + JsonString(signature) +
                                ", \"signer\": " + JsonString(state.signer) +
                                ", \"signerEmail\": " + JsonString(state.signerEmail) +
                                ", \"message\": " + InspectMessageJson(message.Get()) + "}\n";
        std::fputs(out.c_str(), stdout);
        return kExitOk;
    }
    std::printf("encrypted: %s\nsignature: %s\n", state.encrypted ? "yes" : "no", signature);
    // In the text layout, the signer line appears only for a signature state other than None.
    if (state.signature != mmconv::SignatureState::None)
        std::printf("signer: %s <%s>\n", state.signer.c_str(), state.signerEmail.c_str());
    // A blank line separates the security summary from the inspected message.
    std::printf("\n");
    const std::string text = InspectMessageText(message.Get());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
