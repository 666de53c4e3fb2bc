/*
 * Turns an HRESULT into text and builds a MAPIERROR around it. The text comes from a table of MAPI
 * codes and their loadable string ids, then from the system's message for the code, then from a
 * hex fallback. The structure and both of its strings sit in one MapiAlloc block, as ANSI or
 * UTF-16.
 */
#include "mapi/host/ErrorObject.h"

#include <cstdio>
#include <cstring>

#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Utf16.h"
#include "platform/SystemMessage.h"

namespace tsrx::host {

namespace {

struct CodeText {
    HRESULT code;
    uint32_t string;
};

// MAPI_E_OBJECT_CHANGED with its published value.
constexpr CodeText kCodeTexts[] = {
    {MAPI_E_NO_SUPPORT, 1},    {MAPI_E_BAD_CHARWIDTH, 2}, {MAPI_E_INVALID_ENTRYID, 3},
    {MAPI_E_CORRUPT_DATA, 4},  {MAPI_E_NOT_FOUND, 5},     {MAPI_W_PARTIAL_COMPLETION, 14},
    {MAPI_E_BAD_VALUE, 21},    {MAPI_E_FOLDER_CYCLE, 22}, {MAPI_E_OBJECT_CHANGED, 24},
    {MAPI_E_UNCONFIGURED, 25}, {MAPI_E_VERSION, 10043},
};

}  // namespace

std::string MapiErrorText(HRESULT hr)
{
    std::string text;
    // There is no break, so if codes repeated the last entry would win.
    for (const CodeText& entry : kCodeTexts)
        if (entry.code == hr) text = LoadText(entry.string);
    // MAPI_E_NOT_ENOUGH_DISK is shown with the system's disk-full message.
    uint32_t code = static_cast<uint32_t>(
        hr == MAPI_E_NOT_ENOUGH_DISK ? HRESULT_FROM_WIN32(ERROR_DISK_FULL) : hr);
    // A code of the form 0x8007xxxx wraps a Win32 error, so its low 16 bits are tried as well:
    // 0x80070005 looks up 5.
    if (text.empty() && !platform::SystemMessageText(code, text) &&
        !((code & 0xFFFF0000u) == 0x80070000u &&
          platform::SystemMessageText(code & 0xFFFF, text))) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "Unexpected error occured: 0x%08x", code);
        text = buffer;
    }
    // System messages end in CR/LF, which is stripped here.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

HRESULT BuildMapiErrorWithText(const std::string& text, ULONG flags, LPMAPIERROR* error)
{
    if (!error) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *error = nullptr;
    bool wide = (flags & MAPI_UNICODE) != 0;
    std::string component = kErrorComponent;
    // The counts include the terminator: for "ab" that is 6 bytes wide and 3 narrow.
    size_t componentBytes = wide ? (component.size() + 1) * 2 : component.size() + 1;
    std::u16string wideText = wide ? AnsiToWide(text) : std::u16string();
    size_t textBytes = wide ? (wideText.size() + 1) * 2 : text.size() + 1;
    char* block = nullptr;
    // A single block, so the strings live and go with the structure.
    HRESULT hr = MapiAlloc(sizeof(MAPIERROR) + componentBytes + textBytes, nullptr, &block);
    if (TSRX_FAILED(hr)) return hr;
    auto* err = reinterpret_cast<MAPIERROR*>(block);
    char* strings = block + sizeof(MAPIERROR);
    if (wide) {
        std::u16string wideComponent = AnsiToWide(component);
        std::memcpy(strings, wideComponent.c_str(), componentBytes);
        std::memcpy(strings + componentBytes, wideText.c_str(), textBytes);
    } else {
        std::memcpy(strings, component.c_str(), componentBytes);
        std::memcpy(strings + componentBytes, text.c_str(), textBytes);
    }
    err->ulVersion = 0;
    err->lpszComponent = strings;
    err->lpszError = strings + componentBytes;
    err->ulLowLevelError = 0;
    err->ulContext = 0;
    *error = err;
    return S_OK;
}

HRESULT BuildMapiError(HRESULT hr, ULONG flags, LPMAPIERROR* error)
{
    return BuildMapiErrorWithText(MapiErrorText(hr), flags, error);
}

}  // namespace tsrx::host
