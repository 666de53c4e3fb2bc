/*
 * Declares the HRESULT type, the SUCCEEDED and FAILED tests, and the generic COM and Win32 codes
 * that results are compared against.
 */
#pragma once
// The result vocabulary shared by every layer: COM's HRESULT and its generic
// codes. MAPI's own codes are declared with the MAPI types.
#include <cstdint>

using HRESULT = int32_t;
using SCODE = int32_t;

// Any negative value, meaning the severity bit is set, is a failure; S_FALSE is 1 and so counts as
// success.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Reinterprets an unsigned code as the signed HRESULT, so 0x80004005 becomes a negative value.
constexpr HRESULT MakeHResult(uint32_t value) { return static_cast<HRESULT>(value); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);

// Win32 error numbers that the platform stand-ins report.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_WRITE_FAULT = 29;
constexpr uint32_t ERROR_READ_FAULT = 30;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t ERROR_FILE_CORRUPT = 1392;
constexpr uint32_t ERROR_BADDB = 1009;
constexpr uint32_t ERROR_TIMEOUT = 1460;

constexpr HRESULT HRESULT_FROM_WIN32(uint32_t error)
{
    // Keeps the low 16 bits and adds the severity bit and facility 7: 5 gives 0x80070005, equal to
    // E_ACCESSDENIED, and 87 gives 0x80070057, equal to E_INVALIDARG; 0 maps to S_OK.
    return error == 0 ? S_OK : MakeHResult((error & 0x0000FFFFu) | 0x80070000u);
}
