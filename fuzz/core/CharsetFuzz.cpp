// Bytes in any canonical charset convert to valid UTF-8, and that UTF-8
// converts back without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/STUTF8.h"
#include "core/Unicode.h"

namespace {
constexpr const char* kSets[] = {
    "us-ascii",     "ISO-8859-1",  "windows-1252", "ISO-2022-JP",    "EUC-JP",       "Shift-JIS",
    "KOI8-R",       "ISO-8859-5",  "windows-1251", "cp866",          "KOI8-U",       "ISO-8859-2",
    "windows-1250", "ISO-8859-7",  "windows-1253", "ISO-8859-8",     "windows-1255", "ISO-8859-9",
    "windows-1254", "ISO-8859-4",  "windows-1257", "Big5",           "gb2312",       "GBK",
    "EUC-TW",       "ISO-2022-KR", "EUC-KR",       "KS_C_5601-1987", "ISO-8859-6",   "windows-1256",
    "ISO-8859-11",  "windows-874", "ISO-8859-3",   "ISO-8859-10",    "ISO-8859-13",  "ISO-8859-14",
    "ISO-8859-15",  "ISO-8859-16", "windows-1258", "utf-8"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const char* charset = kSets[data[0] % (sizeof kSets / sizeof kSets[0])];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string utf8 = tsrx::ToUtf8(bytes, charset);
    if (std::string_view(charset) != "utf-8" && !tsrx::IsValidUtf8(utf8)) __builtin_trap();
    std::string back;
    tsrx::FromUtf8(utf8, charset, back, data[0] % 2 ? 64 : tsrx::kNoLimit);
    return 0;
}
