#include "mapi/mmconv/CharsetOut.h"

#include <map>
#include <mutex>

#include "core/Charset.h"
#include "core/STUTF8.h"
#include "core/Unicode.h"
#include "platform/CodePage.h"

namespace tsrx::mmconv {

namespace {

// The core's table of a set gives the system converter's bytes only where
// both read every byte alike, both ways; checked once per charset name.
bool TableAgreesWithSystem(std::string_view charset)
{
    static std::mutex lock;
    static std::map<std::string, bool, std::less<>> verdicts;
    std::lock_guard<std::mutex> guard(lock);
    if (const auto found = verdicts.find(charset); found != verdicts.end()) return found->second;
    bool agrees = HasSingleByteTable(charset);
    for (int b = 0x80; b < 0x100 && agrees; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string table = ToUtf8(byte, charset);
        std::string system, back;
        if (platform::MMConvertCharset(charset, "utf-8", byte, system) == S_OK)
            agrees = system == table &&
                     platform::MMConvertCharset("utf-8", charset, system, back) == S_OK &&
                     back == byte;
        else
            agrees = table == "?";
    }
    verdicts.emplace(std::string(charset), agrees);
    return agrees;
}

}  // namespace

HRESULT ConvertFromUtf8(std::string_view utf8, std::string_view charset, std::string& bytes)
{
    // ASCII takes every character below 128 and nothing else, as the
    // system's converter does, with one question mark for each other one.
    if (CanonicalCharset(charset) == kCharsetUsAscii) {
        bytes.clear();
        return FromUtf8(utf8, charset, bytes) ? S_OK : S_FALSE;
    }
    // A character the table lacks may still convert (a set that decomposes
    // letters), so only a clean table result stands.
    if (TableAgreesWithSystem(charset)) {
        bytes.clear();
        if (FromUtf8(utf8, charset, bytes)) return S_OK;
    }
    return platform::MMConvertFromUnicode(Utf8ToUtf16(utf8), charset, bytes);
}

}  // namespace tsrx::mmconv
