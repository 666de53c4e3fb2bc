/*
 * Declares COM interface identifiers and MAPI property-set identifiers. Most come from
 * MakeOleGuid, which varies only the first 32-bit field. The few whose trailing bytes differ are
 * written out as full GUID literals. Each is an inline constexpr variable, so it can be used in
 * constant expressions, and every translation unit sees one shared definition.
 */
#pragma once
// Interface identifiers and property sets with their published values.
#include "mapi/boundary/MapiTypes.h"

// The second and third fields default to 0 and the eight trailing bytes are fixed.
// MakeOleGuid(0x0002030C) therefore yields {0x0002030C, 0, 0, tail}, and two ids built here differ
// only in their first field. An id with any other tail cannot be made by this helper.
constexpr GUID MakeOleGuid(uint32_t l, uint16_t w1 = 0, uint16_t w2 = 0)
{
    return GUID{l, w1, w2, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}

// As a C++17 inline variable, each id is one object program-wide. Its address is the same in every
// file that includes this header.
inline constexpr IID IID_IUnknown = MakeOleGuid(0x00000000);
inline constexpr IID IID_IClassFactory = MakeOleGuid(0x00000001);
inline constexpr IID IID_IMalloc = MakeOleGuid(0x00000002);
inline constexpr IID IID_IStream = MakeOleGuid(0x0000000C);
// This id is spelled out because both its middle fields and its last eight bytes differ from what
// MakeOleGuid produces.
inline constexpr IID IID_ISequentialStream =
    GUID{0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IStorage = MakeOleGuid(0x0000000B);
inline constexpr IID IID_IMAPISession = MakeOleGuid(0x00020300);
inline constexpr IID IID_IMAPITable = MakeOleGuid(0x00020301);
inline constexpr IID IID_IMAPIAdviseSink = MakeOleGuid(0x00020302);
inline constexpr IID IID_IMAPIProp = MakeOleGuid(0x00020303);
inline constexpr IID IID_IProfSect = MakeOleGuid(0x00020304);
inline constexpr IID IID_IMAPIStatus = MakeOleGuid(0x00020305);
inline constexpr IID IID_IMsgStore = MakeOleGuid(0x00020306);
inline constexpr IID IID_IMessage = MakeOleGuid(0x00020307);
inline constexpr IID IID_IAttachment = MakeOleGuid(0x00020308);
inline constexpr IID IID_IAddrBook = MakeOleGuid(0x00020309);
inline constexpr IID IID_IMailUser = MakeOleGuid(0x0002030A);
inline constexpr IID IID_IMAPIContainer = MakeOleGuid(0x0002030B);
inline constexpr IID IID_IMAPIFolder = MakeOleGuid(0x0002030C);
inline constexpr IID IID_IABContainer = MakeOleGuid(0x0002030D);
inline constexpr IID IID_IDistList = MakeOleGuid(0x0002030E);
inline constexpr IID IID_IMAPISup = MakeOleGuid(0x0002030F);
inline constexpr IID IID_IMSProvider = MakeOleGuid(0x00020310);
inline constexpr IID IID_IABProvider = MakeOleGuid(0x00020311);
inline constexpr IID IID_IXPProvider = MakeOleGuid(0x00020312);
inline constexpr IID IID_IMSLogon = MakeOleGuid(0x00020313);
inline constexpr IID IID_IABLogon = MakeOleGuid(0x00020314);
inline constexpr IID IID_IXPLogon = MakeOleGuid(0x00020315);
inline constexpr IID IID_IMAPITableData = MakeOleGuid(0x00020316);
inline constexpr IID IID_IMAPIProgress = MakeOleGuid(0x0002031F);
// This one is written in full for the same reason: its tail is not the MakeOleGuid tail.
inline constexpr IID IID_IExchangeModifyTable =
    GUID{0x2D734CB0, 0x53FD, 0x101B, {0xB1, 0x9D, 0x08, 0x00, 0x2B, 0x30, 0x56, 0xE3}};

// The property-set ids use the same builder as the interface ids. The first field alone tells them
// apart, so a wrong number here yields a valid-looking GUID for another set.
inline constexpr GUID PS_MAPI = MakeOleGuid(0x00020328);
inline constexpr GUID PS_PUBLIC_STRINGS = MakeOleGuid(0x00020329);
inline constexpr GUID PS_INTERNET_HEADERS = MakeOleGuid(0x00020386);
inline constexpr GUID PSETID_Appointment = MakeOleGuid(0x00062002);
inline constexpr GUID PSETID_Task = MakeOleGuid(0x00062003);
inline constexpr GUID PSETID_Address = MakeOleGuid(0x00062004);
inline constexpr GUID PSETID_Common = MakeOleGuid(0x00062008);
inline constexpr GUID PSETID_Note = MakeOleGuid(0x0006200E);
// This set is spelled out like the other ids whose trailing bytes are not the shared tail.
inline constexpr GUID PSETID_Meeting =
    GUID{0x6ED8DA90, 0x450B, 0x101B, {0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05}};

// The provider identifier of one-off entry identifiers.
inline constexpr MAPIUID MAPI_ONE_OFF_UID = {{0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D,
                                              0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02}};
