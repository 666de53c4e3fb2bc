#pragma once
// MAPI's property utilities: finding, counting, copying, duplicating and
// relocating property arrays, value sizes, comparison and containment.
#include <string>
#include <vector>

#include "mapi/boundary/MapiInterfaces.h"

// A tag with type PT_UNSPECIFIED matches a property of any type by id.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag);
// Bytes that ScCopyProps needs for the array and all it points to.
SCODE ScCountProps(int cValues, LPSPropValue lpPropArray, ULONG* lpcb);
// Copies the array and its data into lpvDst, one contiguous block.
SCODE ScCopyProps(int cValues, LPSPropValue lpPropArray, LPVOID lpvDst, ULONG* lpcb);
// A new chain holding a copy of the array.
SCODE ScDupPropset(int cValues, LPSPropValue lpPropArray, LPALLOCATEBUFFER lpAllocateBuffer,
                   LPSPropValue* lppPropArray);
// Moves every pointer of the array from base pvBaseOld to base pvBaseNew:
// with pvBaseNew null the pointers become offsets, with pvBaseOld null
// offsets become pointers. lpcb, when given, receives the data size.
SCODE ScRelocProps(int cValues, LPSPropValue lpPropArray, LPVOID pvBaseOld, LPVOID pvBaseNew,
                   ULONG* lpcb);
// Copies one value; its data is allocated with lpfAllocMore on lpvObject.
SCODE PropCopyMore(LPSPropValue lpSPropValueDest, LPSPropValue lpSPropValueSrc,
                   LPALLOCATEMORE lpfAllocMore, LPVOID lpvObject);
// Size of the value's data: the scalar's size, a string's bytes with its
// terminator, a binary's count; for multiple values their sum.
ULONG UlPropSize(LPSPropValue lpSPropValue);
// The relation of two values of one type; FALSE when the types differ or
// the operator is not one of RELOP_LT .. RELOP_NE.
BOOL FPropCompareProp(LPSPropValue lpSPropValue1, ULONG ulRelOp, LPSPropValue lpSPropValue2);
// Three-way comparison for sorting: <0, 0, >0. Values of different types
// order by type.
LONG LPropCompareProp(LPSPropValue lpSPropValueA, LPSPropValue lpSPropValueB);
// Whether a string or binary value contains the pattern as the fuzzy level
// says (FL_FULLSTRING, FL_SUBSTRING, FL_PREFIX; FL_IGNORECASE, FL_LOOSE).
BOOL FPropContainsProp(LPSPropValue lpSPropValueDst, LPSPropValue lpSPropValueSrc,
                       ULONG ulFuzzyLevel);

HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);
BOOL FPropExists(LPMAPIPROP lpMapiProp, ULONG ulPropTag);

// Upper-case hex of the bytes, NUL-terminated; lpsz holds 2 * cb + 1 chars.
void HexFromBin(const BYTE* pb, int cb, LPSTR lpsz);
// Reads hex digits (either case) into pb; FALSE on an odd count or a bad digit.
BOOL FBinFromHex(LPCSTR lpsz, LPBYTE pb);

namespace tsrx::host {

// Relocates offsets that came from outside (a file) into pointers into
// [base, base + size), checking every offset, length and terminator first.
// Bad data gives MAPI_E_CORRUPT_DATA and leaves the array unusable.
HRESULT RelocFromOffsetsChecked(ULONG cValues, LPSPropValue props, const void* base, size_t size);

// A copy of a tag array in a new chain.
HRESULT CopyTagArray(const SPropTagArray* src, LPSPropTagArray* out);
// A new chain holding a tag array with these tags.
HRESULT NewTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out);

// Element i of a multi-valued value as a single value of its base type
// (type with or without MV_FLAG); false for a type without elements.
bool MultiValueElement(ULONG type, const PV& value, ULONG i, PV& element);

// Case folding of the connector's comparisons: ASCII and the Latin letters
// of windows-1252 for narrow strings; ASCII, Latin-1, Greek and Cyrillic for
// wide strings.
char FoldNarrow(char c);
char16_t FoldWide(char16_t c);

std::string HexString(const void* data, size_t size);
bool HexToBytes(const std::string& text, std::string& bytes);

// The published one-off entry identifier: flags, the one-off provider UID,
// version 0, flags (MAPI_ONE_OFF_UNICODE for wide strings,
// MAPI_ONE_OFF_NO_RICH_INFO), then display name, address type and address,
// each NUL-terminated.
std::string MakeOneOffEntryId(const std::string& name, const std::string& addrType,
                              const std::string& address, bool unicode, bool noRichInfo);
struct OneOffEntry {
    std::string name;  // UTF-8 when the identifier held wide strings
    std::string addrType;
    std::string address;
    bool unicode = false;
    bool noRichInfo = false;
};
HRESULT ParseOneOffEntryId(const void* data, size_t size, OneOffEntry& entry);

}  // namespace tsrx::host
