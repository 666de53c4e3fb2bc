/*
 * Declares MAPI's scalar aliases, property tags and values, row and address-list arrays,
 * restrictions, sort orders, notifications, allocator signatures and flag constants with the
 * memory layout of 64-bit Windows, so structures built here can be passed to or read from another
 * MAPI implementation unchanged. A property tag packs a 16-bit id above a 16-bit type, and the
 * type half of an SPropValue's tag decides which PV member holds the value. Variable-length
 * structures end in a one-element array, and the CbNew helpers give the byte size to allocate for
 * a given count.
 */
#pragma once
// MAPI's data types with the memory layout of 64-bit Windows: ULONG and LONG
// are 32 bits, pointers 64, wide characters UTF-16. Written from the public
// MAPI reference; the static assertions pin every layout another MAPI
// implementation would read.
#include <cstddef>
#include <cstdint>

#include "mapi/boundary/MapiCodes.h"
#include "platform/FileTime.h"
#include "platform/Guid.h"

using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using BYTE = uint8_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using BOOL = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using WCHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPOLESTR = char16_t*;
using LPBYTE = BYTE*;
using LPVOID = void*;
using LPGUID = GUID*;
using IID = GUID;
using CLSID = GUID;
using LPCIID = const IID*;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
// The connector is built for narrow strings; MAPI_UNICODE selects UTF-16.
using TCHAR = char;
using LPTSTR = char*;

// These are 32-bit BOOL values, not bool, so they compare directly with BOOL fields and results.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// LowPart comes first, so on the little-endian layout this follows, LowPart and HighPart overlay
// the low and high halves of QuadPart: QuadPart 0x100000002 reads as LowPart 2 and HighPart 1.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
};
// int64 carries the whole value; Lo and Hi split it the same way LARGE_INTEGER does.
union CURRENCY {
    struct {
        ULONG Lo;
        LONG Hi;
    } u;
    LONGLONG int64;
};
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(CURRENCY) == 8);

// ---- Property tags ------------------------------------------------------

constexpr ULONG PT_UNSPECIFIED = 0x0000;
// Type codes fill the low 16 bits of a tag; the second name on a code is only an alias for the
// same value.
constexpr ULONG PT_NULL = 0x0001;
constexpr ULONG PT_I2 = 0x0002;
constexpr ULONG PT_SHORT = PT_I2;
constexpr ULONG PT_LONG = 0x0003;
constexpr ULONG PT_I4 = PT_LONG;
constexpr ULONG PT_R4 = 0x0004;
constexpr ULONG PT_FLOAT = PT_R4;
constexpr ULONG PT_DOUBLE = 0x0005;
constexpr ULONG PT_R8 = PT_DOUBLE;
constexpr ULONG PT_CURRENCY = 0x0006;
constexpr ULONG PT_APPTIME = 0x0007;
constexpr ULONG PT_ERROR = 0x000A;
constexpr ULONG PT_BOOLEAN = 0x000B;
constexpr ULONG PT_OBJECT = 0x000D;
constexpr ULONG PT_I8 = 0x0014;
constexpr ULONG PT_LONGLONG = PT_I8;
constexpr ULONG PT_STRING8 = 0x001E;
constexpr ULONG PT_UNICODE = 0x001F;
// Follows the narrow TCHAR choice, so PT_TSTRING resolves to PT_STRING8.
constexpr ULONG PT_TSTRING = PT_STRING8;
constexpr ULONG PT_SYSTIME = 0x0040;
constexpr ULONG PT_CLSID = 0x0048;
constexpr ULONG PT_BINARY = 0x0102;

// OR-ing MV_FLAG into a base type gives its multi-valued form, whose value is read from the
// matching S...Array member of PV; MVI_FLAG sets both bits, which is what MVI_PROP applies to a
// tag.
constexpr ULONG MV_FLAG = 0x1000;
constexpr ULONG MV_INSTANCE = 0x2000;
constexpr ULONG MVI_FLAG = MV_FLAG | MV_INSTANCE;

constexpr ULONG PT_MV_I2 = MV_FLAG | PT_I2;
constexpr ULONG PT_MV_LONG = MV_FLAG | PT_LONG;
constexpr ULONG PT_MV_R4 = MV_FLAG | PT_R4;
constexpr ULONG PT_MV_DOUBLE = MV_FLAG | PT_DOUBLE;
constexpr ULONG PT_MV_CURRENCY = MV_FLAG | PT_CURRENCY;
constexpr ULONG PT_MV_APPTIME = MV_FLAG | PT_APPTIME;
constexpr ULONG PT_MV_I8 = MV_FLAG | PT_I8;
constexpr ULONG PT_MV_STRING8 = MV_FLAG | PT_STRING8;
constexpr ULONG PT_MV_UNICODE = MV_FLAG | PT_UNICODE;
constexpr ULONG PT_MV_SYSTIME = MV_FLAG | PT_SYSTIME;
constexpr ULONG PT_MV_CLSID = MV_FLAG | PT_CLSID;
constexpr ULONG PT_MV_BINARY = MV_FLAG | PT_BINARY;

constexpr ULONG PROP_TYPE_MASK = 0x0000FFFF;
// Example: PROP_TAG(PT_LONG, 0x1234) is 0x12340003, PROP_TYPE of that is 0x0003, and PROP_ID is
// 0x1234.
constexpr ULONG PROP_TYPE(ULONG tag) { return tag & PROP_TYPE_MASK; }
constexpr ULONG PROP_ID(ULONG tag) { return tag >> 16; }
// Neither argument is masked: an id wider than 16 bits loses its high bits in the shift, and a
// type wider than 16 bits corrupts the id, so callers must keep both within 16 bits.
constexpr ULONG PROP_TAG(ULONG type, ULONG id) { return id << 16 | type; }
// Keeps the id and replaces only the type: CHANGE_PROP_TYPE(0x1234001E, PT_UNICODE) is 0x1234001F,
// which is how a narrow string tag gets its wide form.
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) { return (tag & 0xFFFF0000u) | type; }
constexpr ULONG MVI_PROP(ULONG tag) { return tag | MVI_FLAG; }
constexpr ULONG PROP_ID_NULL = 0;
constexpr ULONG PROP_ID_INVALID = 0xFFFF;
// Evaluates to 0x00000001: id 0 with type PT_NULL.
constexpr ULONG PR_NULL = PROP_TAG(PT_NULL, PROP_ID_NULL);
// Ids from 0x8000 upward are the named-property range; the secure range runs from 0x67F0 to 0x67FF
// inclusive.
constexpr ULONG MAPI_NAMED_PROP_FIRST = 0x8000;
constexpr ULONG MAPI_SECURE_PROP_FIRST = 0x67F0;
constexpr ULONG MAPI_SECURE_PROP_LAST = 0x67FF;

// ---- Property values ----------------------------------------------------

struct SBinary {
    // Four bytes of padding follow cb so the pointer sits at offset 8, which makes the struct 16
    // bytes.
    ULONG cb;
    LPBYTE lpb;
};
struct SShortArray {
    // Each array struct pairs a count with a pointer to that many elements, one struct for each
    // multi-valued type.
    ULONG cValues;
    short* lpi;
};
struct SLongArray {
    ULONG cValues;
    LONG* lpl;
};
struct SRealArray {
    ULONG cValues;
    float* lpflt;
};
struct SDoubleArray {
    ULONG cValues;
    double* lpdbl;
};
struct SCurrencyArray {
    ULONG cValues;
    CURRENCY* lpcur;
};
struct SAppTimeArray {
    ULONG cValues;
    double* lpat;
};
struct SDateTimeArray {
    ULONG cValues;
    FILETIME* lpft;
};
struct SBinaryArray {
    ULONG cValues;
    SBinary* lpbin;
};
struct SLPSTRArray {
    ULONG cValues;
    LPSTR* lppszA;
};
struct SWStringArray {
    ULONG cValues;
    LPWSTR* lppszW;
};
struct SGuidArray {
    ULONG cValues;
    GUID* lpguid;
};
struct SLargeIntegerArray {
    ULONG cValues;
    LARGE_INTEGER* lpli;
};

// The member to read is chosen by PROP_TYPE of the owning tag: PT_LONG reads l, PT_BOOLEAN reads
// b, PT_ERROR reads err, and PT_MV_STRING8 reads MVszA. The 16-byte SBinary and array members set
// the union's size.
union PV {
    short i;
    LONG l;
    ULONG ul;
    float flt;
    double dbl;
    // The boolean value is 16 bits wide, not a 32-bit BOOL.
    unsigned short b;
    CURRENCY cur;
    double at;
    FILETIME ft;
    LPSTR lpszA;
    SBinary bin;
    LPWSTR lpszW;
    LPGUID lpguid;
    LARGE_INTEGER li;
    SShortArray MVi;
    SLongArray MVl;
    SRealArray MVflt;
    SDoubleArray MVdbl;
    SCurrencyArray MVcur;
    SAppTimeArray MVat;
    SDateTimeArray MVft;
    SBinaryArray MVbin;
    SLPSTRArray MVszA;
    SWStringArray MVszW;
    SGuidArray MVguid;
    SLargeIntegerArray MVli;
    // Filled when the tag's type is PT_ERROR, in place of the value the property could not supply.
    SCODE err;
    LONG x;
};

struct SPropValue {
    ULONG ulPropTag;
    // The pad keeps Value at offset 8 so its 8-byte members stay aligned, giving 24 bytes per
    // value.
    ULONG dwAlignPad;
    PV Value;
};
using LPSPropValue = SPropValue*;
static_assert(sizeof(SBinary) == 16 && sizeof(PV) == 16);
static_assert(sizeof(SPropValue) == 24 && offsetof(SPropValue, Value) == 8);

struct SPropTagArray {
    ULONG cValues;
    // Declared with one entry but used with cValues entries, so allocate
    // CbNewSPropTagArray(cValues) bytes rather than sizeof.
    ULONG aulPropTag[1];
};
using LPSPropTagArray = SPropTagArray*;
constexpr size_t CbNewSPropTagArray(size_t count)
{
    // Example: three tags need 4 + 3 * 4 = 16 bytes, and a count of zero needs only the 4-byte
    // count.
    return offsetof(SPropTagArray, aulPropTag) + count * sizeof(ULONG);
}
// A tag array of fixed size for literals: SizedSPropTagArray<2> t{2, {a, b}}.
template <size_t N> struct SizedSPropTagArray {
    ULONG cValues;
    ULONG aulPropTag[N];
    LPSPropTagArray get() { return reinterpret_cast<LPSPropTagArray>(this); }
};
static_assert(sizeof(SPropTagArray) == 8);

struct SPropAttrArray {
    ULONG cValues;
    ULONG aPropAttr[1];
};
using LPSPropAttrArray = SPropAttrArray*;
constexpr size_t CbNewSPropAttrArray(size_t count)
{
    // Sized the same way as the tag array: two attributes need 4 + 2 * 4 = 12 bytes.
    return offsetof(SPropAttrArray, aPropAttr) + count * sizeof(ULONG);
}

// Three 32-bit fields with no padding, so each problem takes 12 bytes.
struct SPropProblem {
    ULONG ulIndex;
    ULONG ulPropTag;
    SCODE scode;
};
struct SPropProblemArray {
    ULONG cProblem;
    SPropProblem aProblem[1];
};
using LPSPropProblemArray = SPropProblemArray*;
constexpr size_t CbNewSPropProblemArray(size_t count)
{
    // Example: two problems need 4 + 2 * 12 = 28 bytes.
    return offsetof(SPropProblemArray, aProblem) + count * sizeof(SPropProblem);
}
static_assert(sizeof(SPropProblem) == 12 && sizeof(SPropProblemArray) == 16);

// ---- Rows, address lists ------------------------------------------------

struct SRow {
    // The field order (pad, count, property pointer) is the same as ADRENTRY's, so an SRow and an
    // ADRENTRY share one layout.
    ULONG ulAdrEntryPad;
    ULONG cValues;
    LPSPropValue lpProps;
};
using LPSRow = SRow*;
struct SRowSet {
    ULONG cRows;
    // aRow starts at offset 8 because SRow holds a pointer: CbNewSRowSet(2) is 8 + 2 * 16 = 40,
    // and an empty set is 8 bytes.
    SRow aRow[1];
};
using LPSRowSet = SRowSet*;
constexpr size_t CbNewSRowSet(size_t count)
{
    return offsetof(SRowSet, aRow) + count * sizeof(SRow);
}
static_assert(sizeof(SRow) == 16 && sizeof(SRowSet) == 24 && offsetof(SRowSet, aRow) == 8);

struct ADRENTRY {
    ULONG ulReserved1;
    ULONG cValues;
    LPSPropValue rgPropVals;
};
using LPADRENTRY = ADRENTRY*;
struct ADRLIST {
    ULONG cEntries;
    ADRENTRY aEntries[1];
};
using LPADRLIST = ADRLIST*;
constexpr size_t CbNewADRLIST(size_t count)
{
    // Example: three entries need 8 + 3 * 16 = 56 bytes.
    return offsetof(ADRLIST, aEntries) + count * sizeof(ADRENTRY);
}
static_assert(sizeof(ADRLIST) == 24);

// ---- Identifiers ------------------------------------------------------------

struct ENTRYID {
    // Four flag bytes are followed by the identifier's own bytes; the total length travels
    // separately, as in the cbEntryID fields.
    BYTE abFlags[4];
    BYTE ab[1];
};
using LPENTRYID = ENTRYID*;
struct MAPIUID {
    BYTE ab[16];
};
using LPMAPIUID = MAPIUID*;
static_assert(sizeof(MAPIUID) == 16);
inline bool operator==(const MAPIUID& a, const MAPIUID& b)
{
    // Equal only when all 16 bytes match, compared byte by byte.
    for (int i = 0; i < 16; ++i)
        if (a.ab[i] != b.ab[i]) return false;
    return true;
}

using ENTRYLIST = SBinaryArray;
using LPENTRYLIST = ENTRYLIST*;

struct NOTIFKEY {
    ULONG cb;
    BYTE ab[1];
};
using LPNOTIFKEY = NOTIFKEY*;
// Example: a 16-byte key needs 4 + 16 = 20 bytes.
constexpr size_t CbNewNOTIFKEY(size_t cb) { return offsetof(NOTIFKEY, ab) + cb; }

struct FlagList {
    // cFlags entries follow, stored in the same trailing-array form as the tag array.
    ULONG cFlags;
    ULONG ulFlag[1];
};
using LPFlagList = FlagList*;

constexpr ULONG MNID_ID = 0;
constexpr ULONG MNID_STRING = 1;
// ulKind picks the Kind member: lID for MNID_ID, lpwstrName for MNID_STRING. The union sits at
// offset 16, after the pointer and ulKind plus its padding.
struct MAPINAMEID {
    LPGUID lpguid;
    ULONG ulKind;
    union {
        LONG lID;
        LPWSTR lpwstrName;
    } Kind;
};
using LPMAPINAMEID = MAPINAMEID*;
static_assert(sizeof(MAPINAMEID) == 24 && offsetof(MAPINAMEID, Kind) == 16);

// ---- Restrictions and sort orders ---------------------------------------

constexpr ULONG RES_AND = 0;
constexpr ULONG RES_OR = 1;
constexpr ULONG RES_NOT = 2;
constexpr ULONG RES_CONTENT = 3;
constexpr ULONG RES_PROPERTY = 4;
constexpr ULONG RES_COMPAREPROPS = 5;
constexpr ULONG RES_BITMASK = 6;
constexpr ULONG RES_SIZE = 7;
constexpr ULONG RES_EXIST = 8;
constexpr ULONG RES_SUBRESTRICTION = 9;
constexpr ULONG RES_COMMENT = 10;

// Comparison operators used by the property, compare-props and size restrictions.
constexpr ULONG RELOP_LT = 0;
constexpr ULONG RELOP_LE = 1;
constexpr ULONG RELOP_GT = 2;
constexpr ULONG RELOP_GE = 3;
constexpr ULONG RELOP_EQ = 4;
constexpr ULONG RELOP_NE = 5;
constexpr ULONG RELOP_RE = 6;

constexpr ULONG BMR_EQZ = 0;
constexpr ULONG BMR_NEZ = 1;

// Low bits pick how much of the string must match; the high bits are modifiers OR-ed in, so
// FL_SUBSTRING | FL_IGNORECASE is 0x10001.
constexpr ULONG FL_FULLSTRING = 0x00000;
constexpr ULONG FL_SUBSTRING = 0x00001;
constexpr ULONG FL_PREFIX = 0x00002;
constexpr ULONG FL_IGNORECASE = 0x10000;
constexpr ULONG FL_IGNORENONSPACE = 0x20000;
constexpr ULONG FL_LOOSE = 0x40000;

// Declared ahead of its definition because the AND, OR, NOT, sub and comment restrictions point
// back to SRestriction.
struct SRestriction;
using LPSRestriction = SRestriction*;

struct SAndRestriction {
    // lpRes points at cRes restrictions; OR reuses this same layout.
    ULONG cRes;
    LPSRestriction lpRes;
};
using SOrRestriction = SAndRestriction;
struct SNotRestriction {
    ULONG ulReserved;
    LPSRestriction lpRes;
};
struct SContentRestriction {
    ULONG ulFuzzyLevel;
    ULONG ulPropTag;
    LPSPropValue lpProp;
};
struct SPropertyRestriction {
    ULONG relop;
    ULONG ulPropTag;
    LPSPropValue lpProp;
};
struct SComparePropsRestriction {
    ULONG relop;
    ULONG ulPropTag1;
    ULONG ulPropTag2;
};
struct SBitMaskRestriction {
    ULONG relBMR;
    ULONG ulPropTag;
    ULONG ulMask;
};
struct SSizeRestriction {
    ULONG relop;
    ULONG ulPropTag;
    ULONG cb;
};
struct SExistRestriction {
    ULONG ulReserved1;
    ULONG ulPropTag;
    ULONG ulReserved2;
};
struct SSubRestriction {
    ULONG ulSubObject;
    LPSRestriction lpRes;
};
struct SCommentRestriction {
    ULONG cValues;
    LPSRestriction lpRes;
    LPSPropValue lpProp;
};

// rt selects the res member. The union starts at offset 8, and its largest member, the 24-byte
// comment restriction, makes the whole struct 32 bytes.
struct SRestriction {
    ULONG rt;
    union {
        SComparePropsRestriction resCompareProps;
        SAndRestriction resAnd;
        SOrRestriction resOr;
        SNotRestriction resNot;
        SContentRestriction resContent;
        SPropertyRestriction resProperty;
        SBitMaskRestriction resBitMask;
        SSizeRestriction resSize;
        SExistRestriction resExist;
        SSubRestriction resSub;
        SCommentRestriction resComment;
    } res;
};
static_assert(sizeof(SCommentRestriction) == 24 && sizeof(SRestriction) == 32);
static_assert(offsetof(SRestriction, res) == 8);

// Values for SSortOrder::ulOrder.
constexpr ULONG TABLE_SORT_ASCEND = 0x0;
constexpr ULONG TABLE_SORT_DESCEND = 0x1;
constexpr ULONG TABLE_SORT_COMBINE = 0x2;

struct SSortOrder {
    ULONG ulPropTag;
    ULONG ulOrder;
};
// Holds cSorts keys after a 12-byte header, so CbNewSSortOrderSet(2) is 12 + 2 * 8 = 28.
struct SSortOrderSet {
    ULONG cSorts;
    ULONG cCategories;
    ULONG cExpanded;
    SSortOrder aSort[1];
};
using LPSSortOrderSet = SSortOrderSet*;
constexpr size_t CbNewSSortOrderSet(size_t count)
{
    return offsetof(SSortOrderSet, aSort) + count * sizeof(SSortOrder);
}
static_assert(sizeof(SSortOrderSet) == 20);

// ---- Errors and notifications -------------------------------------------

struct MAPIERROR {
    // Strings are LPTSTR and so narrow here; padding after ulVersion puts the two pointers at 8
    // and 16, which totals 32 bytes.
    ULONG ulVersion;
    LPTSTR lpszError;
    LPTSTR lpszComponent;
    ULONG ulLowLevelError;
    ULONG ulContext;
};
using LPMAPIERROR = MAPIERROR*;
static_assert(sizeof(MAPIERROR) == 32);

// Single-bit event types: they are OR-ed into an event mask, while one of them in
// NOTIFICATION::ulEventType selects the info member to read.
constexpr ULONG fnevCriticalError = 0x00000001;
constexpr ULONG fnevNewMail = 0x00000002;
constexpr ULONG fnevObjectCreated = 0x00000004;
constexpr ULONG fnevObjectDeleted = 0x00000008;
constexpr ULONG fnevObjectModified = 0x00000010;
constexpr ULONG fnevObjectMoved = 0x00000020;
constexpr ULONG fnevObjectCopied = 0x00000040;
constexpr ULONG fnevSearchComplete = 0x00000080;
constexpr ULONG fnevTableModified = 0x00000100;
constexpr ULONG fnevStatusObjectModified = 0x00000200;
constexpr ULONG fnevReservedForMapi = 0x40000000;
constexpr ULONG fnevExtended = 0x80000000;

// Values carried in TABLE_NOTIFICATION::ulTableEvent.
constexpr ULONG TABLE_CHANGED = 1;
constexpr ULONG TABLE_ERROR = 2;
constexpr ULONG TABLE_ROW_ADDED = 3;
constexpr ULONG TABLE_ROW_DELETED = 4;
constexpr ULONG TABLE_ROW_MODIFIED = 5;
constexpr ULONG TABLE_SORT_DONE = 6;
constexpr ULONG TABLE_RESTRICT_DONE = 7;
constexpr ULONG TABLE_SETCOL_DONE = 8;
constexpr ULONG TABLE_RELOAD = 9;

struct ERROR_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    SCODE scode;
    ULONG ulFlags;
    LPMAPIERROR lpMAPIError;
};
struct NEWMAIL_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG cbParentID;
    LPENTRYID lpParentID;
    ULONG ulFlags;
    LPTSTR lpszMessageClass;
    ULONG ulMessageFlags;
};
struct OBJECT_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG ulObjType;
    ULONG cbParentID;
    LPENTRYID lpParentID;
    ULONG cbOldID;
    LPENTRYID lpOldID;
    ULONG cbOldParentID;
    LPENTRYID lpOldParentID;
    LPSPropTagArray lpPropTagArray;
};
struct TABLE_NOTIFICATION {
    // The layout is 8 bytes of event and result, two 24-byte values, a 16-byte row, then ulPad at
    // 72 plus 4 bytes of tail padding, giving 80.
    ULONG ulTableEvent;
    HRESULT hResult;
    SPropValue propIndex;
    SPropValue propPrior;
    SRow row;
    ULONG ulPad;
};
struct EXTENDED_NOTIFICATION {
    ULONG ulEvent;
    ULONG cb;
    LPBYTE pbEventParameters;
};
struct STATUS_OBJECT_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG cValues;
    LPSPropValue lpPropVals;
};

struct NOTIFICATION {
    ULONG ulEventType;
    // The pad puts info at offset 8, and the 80-byte table notification makes the whole struct 88.
    ULONG ulAlignPad;
    union {
        ERROR_NOTIFICATION err;
        NEWMAIL_NOTIFICATION newmail;
        OBJECT_NOTIFICATION obj;
        TABLE_NOTIFICATION tab;
        EXTENDED_NOTIFICATION ext;
        STATUS_OBJECT_NOTIFICATION statobj;
    } info;
};
using LPNOTIFICATION = NOTIFICATION*;
static_assert(sizeof(ERROR_NOTIFICATION) == 32 && sizeof(NEWMAIL_NOTIFICATION) == 56);
static_assert(sizeof(OBJECT_NOTIFICATION) == 72 && sizeof(TABLE_NOTIFICATION) == 80);
static_assert(sizeof(NOTIFICATION) == 88 && offsetof(NOTIFICATION, info) == 8);

// ---- Memory routines ----------------------------------------------------

using ALLOCATEBUFFER = SCODE(ULONG cbSize, LPVOID* lppBuffer);
using ALLOCATEMORE = SCODE(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
using FREEBUFFER = ULONG(LPVOID lpBuffer);
using LPALLOCATEBUFFER = ALLOCATEBUFFER*;
using LPALLOCATEMORE = ALLOCATEMORE*;
using LPFREEBUFFER = FREEBUFFER*;

// ---- Flags --------------------------------------------------------------

constexpr ULONG MAPI_UNICODE = 0x80000000;
// Several flags share a value (MAPI_MODIFY, MAPI_NO_STRINGS and MAPI_MOVE are all 1) because each
// belongs to a different call, so test a flag only within the call it is defined for.
constexpr ULONG MAPI_MODIFY = 0x00000001;
constexpr ULONG MAPI_CREATE = 0x00000002;
constexpr ULONG MAPI_ACCESS_MODIFY = 0x00000001;
constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
constexpr ULONG MAPI_NO_STRINGS = 0x00000001;
constexpr ULONG MAPI_NO_IDS = 0x00000002;
constexpr ULONG MAPI_MOVE = 0x00000001;
constexpr ULONG MAPI_NOREPLACE = 0x00000002;
constexpr ULONG MAPI_DECLINE_OK = 0x00000004;
constexpr ULONG MAPI_DIALOG = 0x00000008;
constexpr ULONG MAPI_ASSOCIATED = 0x00000040;
constexpr ULONG MESSAGE_MOVE = 0x00000001;
constexpr ULONG FOLDER_MOVE = 0x00000001;
constexpr ULONG COPY_SUBFOLDERS = 0x00000010;

constexpr ULONG KEEP_OPEN_READONLY = 0x00000001;
constexpr ULONG KEEP_OPEN_READWRITE = 0x00000002;
constexpr ULONG FORCE_SAVE = 0x00000004;

constexpr ULONG MODRECIP_ADD = 0x00000002;
constexpr ULONG MODRECIP_MODIFY = 0x00000004;
constexpr ULONG MODRECIP_REMOVE = 0x00000008;

// Recipient types; MAPI_SUBMITTED is the high bit and is OR-ed onto one of them.
constexpr ULONG MAPI_ORIG = 0;
constexpr ULONG MAPI_TO = 1;
constexpr ULONG MAPI_CC = 2;
constexpr ULONG MAPI_BCC = 3;
constexpr ULONG MAPI_P1 = 0x10000000;
constexpr ULONG MAPI_SUBMITTED = 0x80000000;

constexpr ULONG MAPI_STORE = 1;
constexpr ULONG MAPI_ADDRBOOK = 2;
constexpr ULONG MAPI_FOLDER = 3;
constexpr ULONG MAPI_ABCONT = 4;
constexpr ULONG MAPI_MESSAGE = 5;
constexpr ULONG MAPI_MAILUSER = 6;
constexpr ULONG MAPI_ATTACH = 7;
constexpr ULONG MAPI_DISTLIST = 8;
constexpr ULONG MAPI_PROFSECT = 9;
constexpr ULONG MAPI_STATUS = 10;
constexpr ULONG MAPI_SESSION = 11;

constexpr ULONG NO_ATTACHMENT = 0;
constexpr ULONG ATTACH_BY_VALUE = 1;
constexpr ULONG ATTACH_BY_REFERENCE = 2;
constexpr ULONG ATTACH_BY_REF_RESOLVE = 3;
constexpr ULONG ATTACH_BY_REF_ONLY = 4;
constexpr ULONG ATTACH_EMBEDDED_MSG = 5;
constexpr ULONG ATTACH_OLE = 6;

// Bits combined into each entry of an SPropAttrArray.
constexpr ULONG PROPATTR_MANDATORY = 0x1;
constexpr ULONG PROPATTR_READABLE = 0x2;
constexpr ULONG PROPATTR_WRITEABLE = 0x4;
constexpr ULONG PROPATTR_NOT_PRESENT = 0x8;

constexpr ULONG MSGFLAG_READ = 0x1;
constexpr ULONG MSGFLAG_UNMODIFIED = 0x2;
constexpr ULONG MSGFLAG_SUBMIT = 0x4;
constexpr ULONG MSGFLAG_UNSENT = 0x8;
constexpr ULONG MSGFLAG_HASATTACH = 0x10;

// TBL_NOADVANCE and TBL_ASYNC are both 1 but apply to different table calls.
constexpr ULONG TBL_NOADVANCE = 0x1;
constexpr ULONG TBL_BATCH = 0x2;
constexpr ULONG TBL_ASYNC = 0x1;
constexpr ULONG DIR_BACKWARD = 0x1;
using BOOKMARK = ULONG_PTR;
// Values 0 to 2 name the three predefined table positions.
constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
constexpr BOOKMARK BOOKMARK_CURRENT = 1;
constexpr BOOKMARK BOOKMARK_END = 2;
constexpr ULONG TBLSTAT_COMPLETE = 0;
constexpr ULONG TBLTYPE_SNAPSHOT = 0;
constexpr ULONG TBLTYPE_KEYSET = 1;
constexpr ULONG TBLTYPE_DYNAMIC = 2;

constexpr ULONG STATUS_AVAILABLE = 0x00000001;
constexpr ULONG STATUS_OFFLINE = 0x00000002;
constexpr ULONG STATUS_FAILURE = 0x00000004;
// These reuse 1, 2 and 4 from the status codes above, so read them only against the property they
// belong to.
constexpr ULONG STATUS_DEFAULT_OUTBOUND = 0x00000001;
constexpr ULONG STATUS_DEFAULT_STORE = 0x00000002;
constexpr ULONG STATUS_PRIMARY_IDENTITY = 0x00000004;
constexpr ULONG STATUS_NO_DEFAULT_STORE = 0x00000040;
constexpr ULONG STATUS_TEMP_SECTION = 0x00000080;
constexpr ULONG MAPI_STORE_PROVIDER = 33;
constexpr ULONG MAPI_AB = 34;
constexpr ULONG MAPI_AB_PROVIDER = 35;
constexpr ULONG MAPI_TRANSPORT_PROVIDER = 36;
constexpr ULONG MAPI_SPOOLER = 37;
constexpr ULONG MAPI_PROFILE_PROVIDER = 38;
constexpr ULONG MAPI_SUBSYSTEM = 39;
constexpr ULONG MAPI_HOOK_PROVIDER = 40;
constexpr ULONG STATUSROW_UPDATE = 0x10000000;

constexpr ULONG MAPI_ONE_OFF_UNICODE = 0x8000;
constexpr ULONG MAPI_ONE_OFF_NO_RICH_INFO = 0x0001;
constexpr ULONG MAPI_SEND_NO_RICH_INFO = 0x00010000;

constexpr ULONG NOTIFY_SYNC = 0x40000000;
constexpr ULONG NOTIFY_CANCELED = 0x80000000;

constexpr ULONG NOTIFY_NEWMAIL = 0x00000001;
constexpr ULONG NOTIFY_READYTOSEND = 0x00000002;
constexpr ULONG NOTIFY_SENTDEFERRED = 0x00000004;
constexpr ULONG NOTIFY_CRITSEC = 0x00001000;
constexpr ULONG NOTIFY_NONCRIT = 0x00002000;
constexpr ULONG NOTIFY_CONFIG_CHANGE = 0x00004000;
constexpr ULONG NOTIFY_CRITICAL_ERROR = 0x10000000;

constexpr ULONG LOGOFF_COMPLETE = 0x00010000;

// Stream constants, as COM defines them.
constexpr DWORD STGM_READ = 0x0;
// STGM_READ is 0, so read access is the absence of write bits; test for writing with & against
// STGM_WRITE or STGM_READWRITE.
constexpr DWORD STGM_WRITE = 0x1;
constexpr DWORD STGM_READWRITE = 0x2;
constexpr DWORD STGM_CREATE = 0x1000;
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD STGTY_STREAM = 2;
// The unsigned literals pass through MakeHResult to become HRESULT values.
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001);
constexpr HRESULT STG_E_SEEKERROR = MakeHResult(0x80030019);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHResult(0x80030070);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeHResult(0x80030009);

struct STATSTG {
    // pwcsName is a UTF-16 name. With STATFLAG_NONAME, COM's rule is to leave it null.
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};
static_assert(sizeof(STATSTG) == 80);
