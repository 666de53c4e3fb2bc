// tsrx convert rtf: the RTF of a stored compressed-RTF body.
#include <cstdio>
#include <string>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/CompressedRtf.h"
#include "platform/Files.h"
#include "tools/tsrx/ConvertMail.h"

namespace tsrx::tool {

namespace {

// Reads the whole file as a stored compressed RTF body, decompresses it, and writes the RTF to
// stdout unchanged.
int ShowRtf(const std::string& path)
{
    std::string stored;
    if (TSRX_FAILED(platform::ReadWholeFile(path, stored))) return Failure("cannot read " + path);
    std::string rtf;
    if (TSRX_FAILED(host::DecompressRtf(stored, rtf))) return Failure(path + ": " + ErrorText());
    std::fwrite(rtf.data(), 1, rtf.size(), stdout);
    // Ends the output with a line break when the RTF lacks one. Empty RTF prints nothing.
    if (!rtf.empty() && rtf.back() != '\n') std::fputs("\n", stdout);
    return kExitOk;
}

}  // namespace

// args[1] is the file. No option is accepted or checked here.
int ConvertRtf(const Command&, const Args& args) { return ShowRtf(args[1]); }

}  // namespace tsrx::tool
