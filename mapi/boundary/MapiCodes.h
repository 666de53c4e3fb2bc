/*
 * Defines MAPI's HRESULT constants. Errors come from MakeMapiError and warnings from
 * MakeMapiWarning. Five names are aliases of COM's generic codes. Clients compare these values
 * numerically, so each one must keep exactly the number it has.
 */
#pragma once
// MAPI's result codes, with the values of the published MAPI headers.
#include "core/HResult.h"

// ORs the code into the failure template, so 0x10F becomes 0x8004010F with the high failure bit
// set. The code must stay below 0x10000: 0x10000 would carry into the upper half and give
// 0x80050000.
constexpr HRESULT MakeMapiError(uint32_t code) { return MakeHResult(0x80040000u | code); }
// Uses the same upper half with the high bit clear, so 0x203 becomes 0x00040203. The usual COM
// severity test treats these warnings as success, so a caller notices one only by comparing the
// exact value.
constexpr HRESULT MakeMapiWarning(uint32_t code) { return MakeHResult(0x00040000u | code); }

// These are the very values of COM's generic codes. An E_FAIL or E_OUTOFMEMORY from a lower layer
// already equals the MAPI name and needs no translation.
constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = E_NOINTERFACE;
constexpr HRESULT MAPI_E_NO_ACCESS = E_ACCESSDENIED;
// COM's "data not yet available", answered by the free/busy class.
constexpr HRESULT E_PENDING = MakeHResult(0x8000000A);
// COM's class-object codes; they share their values with MAPI codes, as in
// the published headers.
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
// CLASS_E_CLASSNOTAVAILABLE is 0x80040111, which equals MakeMapiError(0x111), MAPI_E_LOGON_FAILED.
// CLASS_E_NOAGGREGATION equals MAPI_E_VERSION (0x110). One switch cannot have both names of a pair
// as case labels, and a logged value alone does not tell which was meant.
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);

// Each constant is evaluated at compile time from its low code, so every name here can be used in
// switch labels and static_asserts.
constexpr HRESULT MAPI_E_NO_SUPPORT = MakeMapiError(0x102);
constexpr HRESULT MAPI_E_BAD_CHARWIDTH = MakeMapiError(0x103);
constexpr HRESULT MAPI_E_STRING_TOO_LONG = MakeMapiError(0x105);
constexpr HRESULT MAPI_E_UNKNOWN_FLAGS = MakeMapiError(0x106);
constexpr HRESULT MAPI_E_INVALID_ENTRYID = MakeMapiError(0x107);
constexpr HRESULT MAPI_E_INVALID_OBJECT = MakeMapiError(0x108);
constexpr HRESULT MAPI_E_OBJECT_CHANGED = MakeMapiError(0x109);
constexpr HRESULT MAPI_E_OBJECT_DELETED = MakeMapiError(0x10A);
constexpr HRESULT MAPI_E_BUSY = MakeMapiError(0x10B);
constexpr HRESULT MAPI_E_NOT_ENOUGH_DISK = MakeMapiError(0x10D);
constexpr HRESULT MAPI_E_NOT_ENOUGH_RESOURCES = MakeMapiError(0x10E);
constexpr HRESULT MAPI_E_NOT_FOUND = MakeMapiError(0x10F);
constexpr HRESULT MAPI_E_VERSION = MakeMapiError(0x110);
constexpr HRESULT MAPI_E_LOGON_FAILED = MakeMapiError(0x111);
constexpr HRESULT MAPI_E_SESSION_LIMIT = MakeMapiError(0x112);
constexpr HRESULT MAPI_E_USER_CANCEL = MakeMapiError(0x113);
constexpr HRESULT MAPI_E_UNABLE_TO_ABORT = MakeMapiError(0x114);
constexpr HRESULT MAPI_E_NETWORK_ERROR = MakeMapiError(0x115);
constexpr HRESULT MAPI_E_DISK_ERROR = MakeMapiError(0x116);
constexpr HRESULT MAPI_E_TOO_COMPLEX = MakeMapiError(0x117);
constexpr HRESULT MAPI_E_BAD_COLUMN = MakeMapiError(0x118);
constexpr HRESULT MAPI_E_EXTENDED_ERROR = MakeMapiError(0x119);
constexpr HRESULT MAPI_E_COMPUTED = MakeMapiError(0x11A);
constexpr HRESULT MAPI_E_CORRUPT_DATA = MakeMapiError(0x11B);
constexpr HRESULT MAPI_E_UNCONFIGURED = MakeMapiError(0x11C);
constexpr HRESULT MAPI_E_FAILONEPROVIDER = MakeMapiError(0x11D);
constexpr HRESULT MAPI_E_UNKNOWN_CPID = MakeMapiError(0x11E);
constexpr HRESULT MAPI_E_UNKNOWN_LCID = MakeMapiError(0x11F);
constexpr HRESULT MAPI_E_PASSWORD_CHANGE_REQUIRED = MakeMapiError(0x120);
constexpr HRESULT MAPI_E_PASSWORD_EXPIRED = MakeMapiError(0x121);
constexpr HRESULT MAPI_E_INVALID_WORKSTATION_ACCOUNT = MakeMapiError(0x122);
constexpr HRESULT MAPI_E_INVALID_ACCESS_TIME = MakeMapiError(0x123);
constexpr HRESULT MAPI_E_ACCOUNT_DISABLED = MakeMapiError(0x124);
constexpr HRESULT MAPI_E_END_OF_SESSION = MakeMapiError(0x200);
constexpr HRESULT MAPI_E_UNKNOWN_ENTRYID = MakeMapiError(0x201);
constexpr HRESULT MAPI_E_MISSING_REQUIRED_COLUMN = MakeMapiError(0x202);
// This is a warning placed among the 0x2xx errors. Its high bit is clear, so a failure check lets
// it pass as success.
constexpr HRESULT MAPI_W_NO_SERVICE = MakeMapiWarning(0x203);
constexpr HRESULT MAPI_E_BAD_VALUE = MakeMapiError(0x301);
constexpr HRESULT MAPI_E_INVALID_TYPE = MakeMapiError(0x302);
constexpr HRESULT MAPI_E_TYPE_NO_SUPPORT = MakeMapiError(0x303);
constexpr HRESULT MAPI_E_UNEXPECTED_TYPE = MakeMapiError(0x304);
constexpr HRESULT MAPI_E_TOO_BIG = MakeMapiError(0x305);
constexpr HRESULT MAPI_E_DECLINE_COPY = MakeMapiError(0x306);
constexpr HRESULT MAPI_E_UNEXPECTED_ID = MakeMapiError(0x307);
// 0x00040380 has success severity. A call returning it succeeded overall, so a plain failure test
// will not stop on it.
constexpr HRESULT MAPI_W_ERRORS_RETURNED = MakeMapiWarning(0x380);
constexpr HRESULT MAPI_E_UNABLE_TO_COMPLETE = MakeMapiError(0x400);
constexpr HRESULT MAPI_E_TIMEOUT = MakeMapiError(0x401);
constexpr HRESULT MAPI_E_TABLE_EMPTY = MakeMapiError(0x402);
constexpr HRESULT MAPI_E_TABLE_TOO_BIG = MakeMapiError(0x403);
constexpr HRESULT MAPI_E_INVALID_BOOKMARK = MakeMapiError(0x405);
// These table warnings sit in the table range (0x4xx) but with the high bit clear. The 0x80 offset
// in the low code keeps them apart from errors such as MAPI_E_INVALID_BOOKMARK (0x405).
constexpr HRESULT MAPI_W_POSITION_CHANGED = MakeMapiWarning(0x481);
constexpr HRESULT MAPI_W_APPROX_COUNT = MakeMapiWarning(0x482);
constexpr HRESULT MAPI_E_WAIT = MakeMapiError(0x500);
constexpr HRESULT MAPI_E_CANCEL = MakeMapiError(0x501);
constexpr HRESULT MAPI_E_NOT_ME = MakeMapiError(0x502);
// This is a success-severity code in the 0x5xx range. Only an exact comparison distinguishes it
// from S_OK-style success.
constexpr HRESULT MAPI_W_CANCEL_MESSAGE = MakeMapiWarning(0x580);
constexpr HRESULT MAPI_E_CORRUPT_STORE = MakeMapiError(0x600);
constexpr HRESULT MAPI_E_NOT_IN_QUEUE = MakeMapiError(0x601);
constexpr HRESULT MAPI_E_NO_SUPPRESS = MakeMapiError(0x602);
constexpr HRESULT MAPI_E_COLLISION = MakeMapiError(0x604);
constexpr HRESULT MAPI_E_NOT_INITIALIZED = MakeMapiError(0x605);
constexpr HRESULT MAPI_E_NON_STANDARD = MakeMapiError(0x606);
constexpr HRESULT MAPI_E_NO_RECIPIENTS = MakeMapiError(0x607);
constexpr HRESULT MAPI_E_SUBMITTED = MakeMapiError(0x608);
constexpr HRESULT MAPI_E_HAS_FOLDERS = MakeMapiError(0x609);
constexpr HRESULT MAPI_E_HAS_MESSAGES = MakeMapiError(0x60A);
constexpr HRESULT MAPI_E_FOLDER_CYCLE = MakeMapiError(0x60B);
// This is a warning, not a failure: callers that test severity alone will treat a partial
// completion as success.
constexpr HRESULT MAPI_W_PARTIAL_COMPLETION = MakeMapiWarning(0x680);
constexpr HRESULT MAPI_E_AMBIGUOUS_RECIP = MakeMapiError(0x700);
