// tsrx convert tnef: the properties, recipients and attachments inside a
// TNEF stream (winmail.dat), as a MAPI inspector shows a message.
#include "tools/tsrx/ConvertTnef.h"

#include <cstdio>
#include <string>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/host/Stream.h"
#include "mapi/host/Tnef.h"
#include "tools/tsrx/MessageInspector.h"

namespace tsrx::tool {

// Reads the whole file into memory, decodes it as TNEF into a fresh memory message, and prints
// that message with the inspector, as JSON with --json.
int ConvertTnef(const Command& convert, const Args& args)
{
    bool json = false;
    if (!FileAndJson(args, json)) return UsageError(convert, "expected 'tnef FILE.dat [--json]'");
    const std::string& path = args[1];
    IStream* raw = nullptr;
    HRESULT hr = OpenStreamOnFile(nullptr, nullptr, STGM_READ, path.c_str(), nullptr, &raw);
    if (TSRX_FAILED(hr)) return Failure("cannot open " + path);
    // Attach takes over the reference from OpenStreamOnFile, so the stream is released on every
    // return below.
    host::ComPtr<IStream> input = host::ComPtr<IStream>::Attach(raw);
    std::string stream;
    hr = host::ReadAll(input.Get(), stream);
    if (TSRX_FAILED(hr)) return Failure("cannot read " + path);
    host::ComPtr<IMessage> message;
    hr = host::CreateMemoryMessage(nullptr, message.Out());
    // Decoding runs only when the memory message was created. A failure of either step is reported
    // as an unreadable TNEF stream.
    if (SUCCEEDED(hr)) hr = host::TnefDecode(stream, message.Get());
    if (TSRX_FAILED(hr)) return Failure(path + ": not a readable TNEF stream: " + ErrorText());
    const std::string text =
        json ? InspectMessageJson(message.Get()) : InspectMessageText(message.Get());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

}  // namespace tsrx::tool
