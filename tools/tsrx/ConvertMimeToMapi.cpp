// tsrx convert mime2mapi: a MIME message as the MAPI message it becomes.
#include <cstdio>
#include <string>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "tools/tsrx/ConvertMail.h"
#include "tools/tsrx/MessageInspector.h"

namespace tsrx::tool {

namespace {

// Reads the MIME file at path into an in-memory MAPI message and prints the inspector's view of
// it, as JSON when json is set.
int MimeToMapi(const std::string& path, bool json)
{
    IStream* raw = nullptr;
    HRESULT hr = OpenStreamOnFile(nullptr, nullptr, STGM_READ, path.c_str(), nullptr, &raw);
    if (TSRX_FAILED(hr)) return Failure("cannot open " + path);
    // Attach takes over the reference that OpenStreamOnFile handed back, so the stream is released
    // on every return below.
    host::ComPtr<IStream> input = host::ComPtr<IStream>::Attach(raw);
    host::ComPtr<IMessage> message;
    hr = host::CreateMemoryMessage(nullptr, message.Out());
    // The conversion runs only when the memory message was created. A failure of either step ends
    // in the same "conversion failed" message.
    if (SUCCEEDED(hr)) hr = mmconv::MimeToMapi(message.Get(), input.Get());
    if (TSRX_FAILED(hr)) return Failure("conversion failed: " + ErrorText());
    const std::string text =
        json ? InspectMessageJson(message.Get()) : InspectMessageText(message.Get());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

}  // namespace

// args[1] is the MIME file. When FileAndJson rejects the argument list, the last argument is the
// one named as unexpected.
int ConvertMimeToMapi(const Command& convert, const Args& args)
{
    bool json = false;
    if (!FileAndJson(args, json)) return UsageError(convert, "unexpected " + args.back());
    return MimeToMapi(args[1], json);
}

}  // namespace tsrx::tool
