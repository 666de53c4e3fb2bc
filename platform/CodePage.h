#pragma once
// The code-page service of the MAPI side, standing in for the system's
// multi-language service: Windows code-page numbers and their web charset
// names, the client's ANSI code page, and conversion between a named charset
// and UTF-16.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/HResult.h"
#include "platform/Registry.h"

namespace tsrx::platform {

// Where the client's ANSI code page is set (REG_DWORD "AnsiCodePage").
constexpr const char* kCodePageSettingsKey = "Software\\Merrow Software\\Tessaro Pro Connector";
constexpr const char* kAnsiCodePageValue = "AnsiCodePage";
constexpr uint32_t kDefaultAnsiCodePage = 1252;

constexpr uint32_t CP_USASCII = 20127;
constexpr uint32_t CP_LATIN1 = 28591;
constexpr uint32_t CP_UTF8 = 65001;

class CMMLang {
public:
    // Reads the settings of the current user.
    CMMLang();
    // Reads the settings from the given store; for tests and tools.
    explicit CMMLang(CRegistry settings);

    // The web charset name of a code page ("windows-1252", "shift_jis").
    HRESULT GetCodepageInfo(uint32_t codePage, std::string& charset) const;
    // The code page of a charset name, any known spelling.
    HRESULT GetCharsetCnvInfo(std::string_view charset, uint32_t& codePage) const;
    // The client's ANSI code page: the setting, else 1252.
    uint32_t GetDefaultANSIPage() const;

private:
    CRegistry settings_;
};

HRESULT MMFromCharset2Codepage(std::string_view charset, uint32_t& codePage);
// Bytes in the named charset to UTF-16; characters without a mapping become
// "?" and the call still succeeds. An unknown charset is E_INVALIDARG.
HRESULT MMConvert2Unicode(std::string_view charset, std::string_view bytes, std::u16string& text);
// UTF-16 to the named charset; S_FALSE when some character had to become "?".
HRESULT MMConvertFromUnicode(std::u16string_view text, std::string_view charset,
                             std::string& bytes);
// Between two named charsets, with the same rules.
HRESULT MMConvertCharset(std::string_view fromCharset, std::string_view toCharset,
                         std::string_view bytes, std::string& out);

}  // namespace tsrx::platform
