/*
 * Converts between vCard text and the properties of a MAPI contact message. VCard2MAPI parses the
 * lines, and SetFields routes each by name into a property collection, the first value winning
 * through the m_filled list. E-mail addresses, categories, a JPEG photo and extension lines are
 * gathered for SetAllProps, which adds them, sets every collected property in one SetProps call
 * and stores the photo as an attachment. SaveContactContent reads the same tags back and writes a
 * vCard 2.1 in a fixed order; Tag creates named properties while reading but only looks them up
 * while writing.
 */
#include "mapi/mmconv/ContactMsg.h"

#include <algorithm>
#include <cstdio>

#include "core/DateTime.h"
#include "core/TzParser.h"
#include "core/Unicode.h"
#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/Version.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/CustomTags.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/TextCase.h"

namespace tsrx::mmconv {

namespace {

using host::ComPtr;

// Tags with IDs from 0x8000 up are named-property IDs that Tag turns into real tags; the others
// are used as they stand.
constexpr ULONG kSurname = 0x3A11001F, kGivenName = 0x3A06001F, kMiddleName = 0x3A44001F,
                kPrefix = 0x3A45001F, kGeneration = 0x3A05001F, kNickname = 0x3A4F001F,
                kFileUnder = 0x8005001F, kCompany = 0x3A16001F, kDepartment = 0x3A18001F,
                kTitle = 0x3A17001F, kBusinessHomePage = 0x3A51001F, kPersonalHomePage = 0x3A50001F,
                kProfession = 0x3A46001F, kBirthday = 0x3A420040, kTelex = 0x3A2C001F,
                kFreeBusyLocation = 0x80D8001F, kPrivate = 0x8506000B, kHasPicture = 0x8015000B,
                kYomiLast = 0x802D001F, kYomiFirst = 0x802C001F, kYomiCompany = 0x802E001F,
                kPostalAddressId = 0x80220003, kEmailList = 0x80281003,
                kEmailArrayType = 0x80290003, kUserCertificate = 0x3A701102,
                kContactPhoto = 0x7FFF000B;
// The string name of the property in kPsetidConnector that holds the vCard UID.
constexpr const char* kUidName = "vCard-UID";

// The telephone slots, in the writer's order, with the types they are
// written with.
struct Telephone {
    const char* head;
    ULONG tag;
};
// Business and home each have two slots under one head, so both numbers are written as
// TEL;WORK;VOICE or TEL;HOME;VOICE and read back into the first and then the second slot.
constexpr Telephone kTelephones[] = {
    {"TEL;WORK;VOICE", 0x3A08001F}, {"TEL;WORK;VOICE", 0x3A1B001F}, {"TEL;HOME;VOICE", 0x3A09001F},
    {"TEL;HOME;VOICE", 0x3A2F001F}, {"TEL;CELL;VOICE", 0x3A1C001F}, {"TEL;WORK;FAX", 0x3A24001F},
    {"TEL;CAR;VOICE", 0x3A1E001F},  {"TEL;VOICE", 0x3A1F001F},      {"TEL;PAGER;VOICE", 0x3A21001F},
    {"TEL;HOME;FAX", 0x3A25001F},   {"TEL;ISDN", 0x3A2D001F},       {"TEL;PREF", 0x3A1A001F},
    {"TEL;AGENT", 0x3A2E001F}};
// The same tags as kTelephones, by name, for the reader.
constexpr ULONG kBusiness = 0x3A08001F, kBusiness2 = 0x3A1B001F, kHome = 0x3A09001F,
                kHome2 = 0x3A2F001F, kMobile = 0x3A1C001F, kBusinessFax = 0x3A24001F,
                kCar = 0x3A1E001F, kOther = 0x3A1F001F, kPager = 0x3A21001F, kHomeFax = 0x3A25001F,
                kIsdn = 0x3A2D001F, kPrimary = 0x3A1A001F, kAssistant = 0x3A2E001F;

// The three addresses: post-office box, extended, street, city, region,
// postal code, country (PR_NULL: not kept), the label, and the mailing
// address choice that names it.
struct Address {
    const char* type;
    const char* head;
    ULONG parts[7];
    // The tag a LABEL line of this type fills.
    ULONG label;
    // The kPostalAddressId value that marks this address as the mailing one, written as PREF.
    LONG postalId;
};
// POSTAL, the third entry, is the fallback for ADR and LABEL lines with neither WORK nor HOME;
// SetFields and SetAddress rely on its position.
constexpr Address kAddresses[] = {
    {"WORK",
     "ADR;WORK",
     {0x804A001F, 0x3A19001F, 0x8045001F, 0x8046001F, 0x8047001F, 0x8048001F, 0x8049001F},
     0x801B001F,
     2},
    {"HOME",
     "ADR;HOME",
     {0x3A5E001F, PR_NULL, 0x3A5D001F, 0x3A59001F, 0x3A5C001F, 0x3A5B001F, 0x3A5A001F},
     0x801A001F,
     1},
    {"POSTAL",
     "ADR;POSTAL",
     {0x3A64001F, PR_NULL, 0x3A63001F, 0x3A5F001F, 0x3A62001F, 0x3A61001F, 0x3A60001F},
     0x801C001F,
     3},
};

// The X-MAPI lines, written after X-MS-ORG-YOMI and read back by name.
struct XMapi {
    const char* name;
    ULONG tag;
};
// The three DISPLAY_NAME rows share their tags with e-mail field 0 of slots 0 to 2, and
// PERSONAL_HOME_PAGE shares kPersonalHomePage, which the writer puts out only through this row.
constexpr XMapi kXMapi[] = {
    {"X-MAPI-FTP_SITE", 0x3A4C001F},
    {"X-MAPI-OL_VERSION", 0x8554001F},
    {"X-MAPI-TTYTDD_PHONE_NUMBER", 0x3A4B001F},
    {"X-MAPI-RADIO_TELEPHONE_NUMBER", 0x3A1D001F},
    {"X-MAPI-USER_FIELD1", 0x804F001F},
    {"X-MAPI-USER_FILED2", 0x8050001F},
    {"X-MAPI-USER_FIELD3", 0x8051001F},
    {"X-MAPI-USER_FIELD4", 0x8052001F},
    {"X-MAPI-ASSISTANT", 0x3A30001F},
    {"X-MAPI-CUSTOMER_ID", 0x3A4A001F},
    {"X-MAPI-PERSONAL_HOME_PAGE", 0x3A50001F},
    {"X-MAPI-GOVERNMENT_ID_NUMBER", 0x3A07001F},
    {"X-MAPI-ORGANIZATIONAL_ID_NUMBER", 0x3A10001F},
    {"X-MAPI-LOCATION", 0x3A0D001F},
    {"X-MAPI-CALLBACK_TELEPHONE_NUMBER", 0x3A02001F},
    {"X-MAPI-EMAIL1_DISPLAY_NAME", 0x8080001F},
    {"X-MAPI-EMAIL2_DISPLAY_NAME", 0x8090001F},
    {"X-MAPI-EMAIL3_DISPLAY_NAME", 0x80A0001F},
    {"X-MAPI-MILEAGE", 0x8534001E},
    {"X-MAPI-BILLING_INFO", 0x8535001E},
    {"X-MAPI-MANAGER_NAME", 0x3A4E001F},
    {"X-MAPI-NETWORK_NAME", 0x3A49001F},
    {"X-MAPI-PREFERRED_BY_NAME", 0x3A47001F},
    {"X-MAPI-SPOUSE_NAME", 0x3A48001F},
    {"X-MAPI-COMPANY_MAIN_PHONE_NUMBER", 0x3A57001F},
    {"X-MAPI-FAX3_ADDRESS", 0x80D3001F},
    {"X-MAPI-PR_FAX3_DISPLAY_NAME", 0x80D4001F},
    {"X-MAPI-HOBBIES", 0x3A43001F},
    {"X-MAPI-ACCOUNT", 0x3A00001F},
    {"X-MAPI-PRIMARY_FAX_NUMBER", 0x3A23001F},
    {"X-MAPI-LANGUAGE", 0x3A0C001F},
    {"X-MAPI-WEBPAGE", 0x802B001F},
    {"X-MAPI-IM_ADDRESS", 0x8062001F},
};

// The e-mail slot k: display name, address type, address, original display
// name, original entry identifier.
ULONG EmailTag(int slot, int field, ULONG type)
{
    // Field f of slot k gets ID 0x8080 + 16k + f: the address (field 3) of slot 1 is 0x8093.
    // SetAllProps uses fields 0 (display name), 2 (type), 3 (address), 4 and 5 (entry identifier).
    return PROP_TAG(type, 0x8080 + 0x10 * slot + field);
}

bool IsJpeg(std::string_view bytes)
{
    // Needs more than three bytes, the first three being the JPEG start marker.
    return bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 &&
           static_cast<unsigned char>(bytes[2]) == 0xFF;
}

// "1970-01-31", "19700131" and either with a time after "T".
// A parameter as a kept line can hold it and read it back: without control
// characters or quotes (the line is a MAPI string, which a NUL would end),
// and quoted when it holds a separator.
std::string ParameterText(std::string text)
{
    // Quotes are removed before any are added: "a;b" becomes "\"a;b\"", and "a\"b" becomes a b
    // with nothing between.
    std::erase_if(
        text, [](char c) { return c == '"' || c == 0x7F || static_cast<unsigned char>(c) < 0x20; });
    if (text.find_first_of(";:,") != std::string::npos) return "\"" + text + "\"";
    return text;
}

bool ReadDate(std::string_view text, uint64_t& fileTime)
{
    std::string digits;
    // Only digits count, so dashes and colons are optional; the part before any T must give
    // exactly eight digits.
    for (char c : text.substr(0, text.find('T')))
        if (c >= '0' && c <= '9') digits += c;
    DateFields fields;
    if (digits.size() != 8 ||
        std::sscanf(digits.c_str(), "%4d%2d%2d", &fields.year, &fields.month, &fields.day) != 3)
        return false;
    const size_t t = text.find('T');
    if (t != std::string_view::npos) {
        std::string time;
        for (char c : text.substr(t + 1))
            if (c >= '0' && c <= '9') time += c;
        // The time is read only when at least six digits follow T; anything after the sixth, such
        // as a Z, is ignored.
        if (time.size() >= 6)
            std::sscanf(time.c_str(), "%2d%2d%2d", &fields.hour, &fields.minute, &fields.second);
    }
    // A FILETIME starts in 1601; an earlier year would wrap round.
    if (!FieldsValid(fields) || fields.year < 1601) return false;
    fileTime = FileTimeFromUnixSeconds(SecondsFromFields(fields));
    return true;
}

std::string DateText(uint64_t fileTime, bool withTime)
{
    // A FILETIME counts 100-nanosecond ticks; dividing by 10^7 gives seconds, and 11644473600 is
    // the number of seconds from the FILETIME epoch to the Unix epoch.
    const DateFields f =
        FieldsFromSeconds(static_cast<int64_t>(fileTime / 10000000ULL) - 11644473600LL);
    char text[32];
    // The basic form with Z is used for REV; the dashed date is used for BDAY, and it has ten
    // characters only for a four-digit year.
    if (withTime)
        std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", f.year, f.month, f.day,
                      f.hour, f.minute, f.second);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", f.year, f.month, f.day);
    return text;
}

}  // namespace

ULONG CContactMsg::Tag(ULONG tag, bool create) const
{
    // Named IDs whose high byte is 0x85 belong to PSETID_Common and the rest to PSETID_Address:
    // kPrivate (0x8506) resolves in the first set and kFileUnder (0x8005) in the second.
    if (PROP_ID(tag) < 0x8000) return tag;
    const GUID& set = (PROP_ID(tag) >> 8) == 0x85 ? PSETID_Common : PSETID_Address;
    return NamedIdTag(m_message, set, static_cast<LONG>(PROP_ID(tag)), PROP_TYPE(tag), create);
}

bool CContactMsg::Fill(ULONG tag, const std::string& value)
{
    // The first value wins: an empty value, or a tag already in m_filled, is refused, and the
    // false result lets SetTelephone move on to a second slot.
    if (value.empty() || std::find(m_filled.begin(), m_filled.end(), tag) != m_filled.end())
        return false;
    // The tag is marked before it is resolved, so an unresolvable tag is not tried again.
    m_filled.push_back(tag);
    const ULONG resolved = Tag(tag);
    if (resolved == PR_NULL) return false;
    // The type in the table's tag chooses an 8-bit or a Unicode value.
    if (PROP_TYPE(tag) == PT_STRING8)
        m_props.String8(resolved, value);
    else
        m_props.Unicode(resolved, value);
    return true;
}

HRESULT CContactMsg::VCard2MAPI(std::string_view text, std::string_view charset)
{
    if (!m_message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no message to fill");
    std::vector<CVCContentLine> lines;
    // A parse failure returns before any property is collected.
    if (const HRESULT hr = ParseVCard(text, charset, lines); TSRX_FAILED(hr)) return hr;
    for (const CVCContentLine& line : lines)
        SetFields(line);
    return SetAllProps();
}

void CContactMsg::SetFields(const CVCContentLine& line)
{
    // A missing component reads as empty, which Fill skips.
    const auto part = [&](size_t i) { return i < line.values.size() ? line.values[i] : ""; };
    const std::string value = line.Value();
    if (line.Is("N")) {
        // N components in order: surname, given name, middle name, prefix, generation.
        const ULONG tags[] = {kSurname, kGivenName, kMiddleName, kPrefix, kGeneration};
        for (size_t i = 0; i < 5; ++i)
            Fill(tags[i], part(i));
    } else if (line.Is("FN")) {
        Fill(kDisplayName, value);
    } else if (line.Is("NICKNAME")) {
        Fill(kNickname, value);
    } else if (line.Is("X-FILE-AS")) {
        Fill(kFileUnder, value);
    } else if (line.Is("ORG")) {
        Fill(kCompany, part(0));
        Fill(kDepartment, part(1));
    } else if (line.Is("TITLE")) {
        Fill(kTitle, value);
    } else if (line.Is("NOTE")) {
        Fill(kBodyW, value);
    } else if (line.Is("TEL")) {
        SetTelephone(line);
    } else if (line.Is("ADR")) {
        SetAddress(line);
    } else if (line.Is("LABEL")) {
        // The first match in table order wins, so LABEL;WORK;HOME fills the work label, while
        // SetAddress chooses HOME for the same types.
        for (const Address& address : kAddresses)
            if (&address == &kAddresses[2] || line.HasType(address.type)) {
                Fill(address.label, value);
                break;
            }
    } else if (line.Is("URL")) {
        // URL;HOME fills the personal page; any other URL fills the business page.
        Fill(line.HasType("HOME") ? kPersonalHomePage : kBusinessHomePage, value);
    } else if (line.Is("ROLE")) {
        Fill(kProfession, value);
    } else if (line.Is("BDAY") || line.Is("REV")) {
        const ULONG tag = line.Is("BDAY") ? kBirthday : kLastModificationTime;
        uint64_t when = 0;
        // m_filled is checked here by hand because Time does not go through Fill; a date that
        // ReadDate rejects leaves the tag free for a later line.
        if (ReadDate(value, when) &&
            std::find(m_filled.begin(), m_filled.end(), tag) == m_filled.end()) {
            m_filled.push_back(tag);
            m_props.Time(tag, when);
        }
    } else if (line.Is("EMAIL")) {
        SetEmail(line);
    } else if (line.Is("FBURL")) {
        Fill(kFreeBusyLocation, value);
    } else if (line.Is("CLASS")) {
        // Only PRIVATE and CONFIDENTIAL, in any case, set sensitivity 2 and the named private
        // flag; other values set neither.
        if (EqualsNoCase(value, "PRIVATE") || EqualsNoCase(value, "CONFIDENTIAL")) {
            m_props.Long(kSensitivity, 2);
            m_props.Bool(Tag(kPrivate), true);
        }
    } else if (line.Is("CATEGORIES")) {
        // Several lines are joined; each is a list itself.
        std::string item;
        // The added comma flushes the last item; items are trimmed of spaces and blank ones
        // dropped: "a, b,,c " gives a, b and c.
        for (char c : value + ",") {
            if (c != ',') {
                item += c;
                continue;
            }
            const size_t first = item.find_first_not_of(' ');
            if (first != std::string::npos)
                m_categories.push_back(item.substr(first, item.find_last_not_of(' ') - first + 1));
            item.clear();
        }
    } else if (line.Is("X-MS-N-YOMI")) {
        Fill(kYomiLast, part(0));
        Fill(kYomiFirst, part(1));
    } else if (line.Is("X-MS-ORG-YOMI")) {
        Fill(kYomiCompany, value);
    } else if (line.Is("PHOTO")) {
        SetPhoto(line);
    } else if (line.Is("KEY")) {
        // Only the first KEY with bytes is kept, as a one-element multi-valued binary.
        if (!line.bytes.empty() && !m_props.Find(kUserCertificate))
            m_props.MultiBinary(kUserCertificate, {line.bytes});
    } else if (line.Is("UID")) {
        // The UID property is created when absent; an empty UID is not written.
        const ULONG tag = NamedStringTag(m_message, kPsetidConnector, kUidName, PT_UNICODE, true);
        if (tag != PR_NULL && !value.empty()) m_props.Unicode(tag, value);
    } else {
        // Lines named in kXMapi never become custom lines, even when empty or when their tag does
        // not resolve.
        for (const XMapi& row : kXMapi)
            if (line.Is(row.name)) {
                // An explicit display name wins over the one made from the
                // address.
                if (const ULONG tag = Tag(row.tag); tag != PR_NULL && !value.empty()) {
                    // For the three DISPLAY_NAME rows this tag equals EmailTag(slot, 0,
                    // PT_UNICODE), which SetAllProps checks before writing the address as the
                    // name.
                    m_filled.push_back(row.tag);
                    if (PROP_TYPE(row.tag) == PT_STRING8)
                        m_props.String8(tag, value);
                    else
                        m_props.Unicode(tag, value);
                }
                return;
            }
        // Other X- lines with binary bytes are dropped.
        if (line.name.size() >= 2 && StartsWithNoCase(line.name, "X-") && line.bytes.empty()) {
            // Kept decoded, and encoded again as this writer encodes.
            std::string head = line.group.empty() ? "" : line.group + ".";
            head += line.name;
            // ENCODING and CHARSET, and any parameter whose value is QUOTED-PRINTABLE, are dropped
            // because the value is kept decoded; a parameter without a name keeps its bare value.
            for (const CVCParam& param : line.params)
                if (!EqualsNoCase(param.name, "ENCODING") && !EqualsNoCase(param.name, "CHARSET") &&
                    !EqualsNoCase(param.value, "QUOTED-PRINTABLE"))
                    head += ";" + (param.name.empty() ? ParameterText(param.value)
                                                      : ParameterText(param.name) + "=" +
                                                            ParameterText(param.value));
            // Kept for SetAllProps, which passes each line to CustomTags.
            m_customLines.push_back(VCardLine(head, {value}, false));
        }
    }
}

void CContactMsg::SetTelephone(const CVCContentLine& line)
{
    const std::string number = line.Value();
    // Types are tested in a fixed order, so TEL;FAX;HOME fills the home fax and TEL;CELL;WORK
    // fills the mobile. WORK and HOME count only when no other type matched, and a line with no
    // known type fills kOther.
    const bool fax = line.HasType("FAX"), home = line.HasType("HOME"), work = line.HasType("WORK");
    if (fax) {
        Fill(home ? kHomeFax : kBusinessFax, number);
    } else if (line.HasType("CELL")) {
        Fill(kMobile, number);
    } else if (line.HasType("CAR")) {
        Fill(kCar, number);
    } else if (line.HasType("PAGER")) {
        Fill(kPager, number);
    } else if (line.HasType("ISDN")) {
        Fill(kIsdn, number);
    } else if (line.HasType("PREF")) {
        Fill(kPrimary, number);
    } else if (line.HasType("AGENT")) {
        Fill(kAssistant, number);
    } else if (work) {
        // A second work or home number fills the second slot.
        if (!Fill(kBusiness, number)) Fill(kBusiness2, number);
    } else if (home) {
        if (!Fill(kHome, number)) Fill(kHome2, number);
    } else {
        Fill(kOther, number);
    }
}

void CContactMsg::SetEmail(const CVCContentLine& line)
{
    const std::string address = line.Value();
    // Empty addresses are skipped.
    if (address.empty()) return;
    // A TLX address is a telex number, not an e-mail slot.
    if (line.HasType("TLX")) {
        Fill(kTelex, address);
        return;
    }
    m_emails.push_back(address);
    // The preferred address is e-mail 1; the others move down.
    if (line.HasType("PREF")) std::rotate(m_emails.begin(), m_emails.end() - 1, m_emails.end());
    // Example: with a and b kept, a PREF c gives c, a, b; after that a PREF d gives d, c, a, b,
    // and the resize then drops b.
    if (m_emails.size() > 3) {
        TSRX_LOG(LOG_CONVERTER, "a fourth e-mail address of a contact is left out");
        m_emails.resize(3);
    }
}

void CContactMsg::SetAddress(const CVCContentLine& line)
{
    // POSTAL unless WORK or HOME is given; with both, HOME comes later in the table and wins.
    const Address* chosen = &kAddresses[2];
    for (const Address& address : kAddresses)
        if (line.HasType(address.type) && &address != &kAddresses[2]) chosen = &address;
    // Components are taken by position; index 1 of HOME and POSTAL is PR_NULL, so their extended
    // address is dropped.
    for (size_t i = 0; i < 7; ++i)
        if (chosen->parts[i] != PR_NULL && i < line.values.size())
            Fill(chosen->parts[i], line.values[i]);
    // Only the first PREF address sets the mailing choice.
    if (line.HasType("PREF") &&
        std::find(m_filled.begin(), m_filled.end(), kPostalAddressId) == m_filled.end()) {
        m_filled.push_back(kPostalAddressId);
        m_props.Long(Tag(kPostalAddressId), chosen->postalId);
    }
}

void CContactMsg::SetPhoto(const CVCContentLine& line)
{
    // The first JPEG is kept; a picture in another format is logged and skipped, leaving room for
    // a later one.
    if (!m_photo.empty()) return;
    if (!IsJpeg(line.bytes)) {
        TSRX_LOG(LOG_CONVERTER, "a contact picture that is not a JPEG image is left out");
        return;
    }
    m_photo = line.bytes;
}

HRESULT CContactMsg::SetAllProps()
{
    m_props.String8(kMessageClassA, "IPM.Contact");
    std::vector<LONG> used;
    LONG arrayType = 0;
    // Each slot gets its address, the type "SMTP", the original display name, the display name
    // unless an X-MAPI line set it, and a one-off entry identifier built from them.
    for (size_t slot = 0; slot < m_emails.size(); ++slot) {
        const int k = static_cast<int>(slot);
        const std::string& address = m_emails[slot];
        const std::string name = address;
        m_props.Unicode(Tag(EmailTag(k, 3, PT_UNICODE)), address);
        m_props.Unicode(Tag(EmailTag(k, 2, PT_UNICODE)), "SMTP");
        m_props.Unicode(Tag(EmailTag(k, 4, PT_UNICODE)), address);
        if (std::find(m_filled.begin(), m_filled.end(), EmailTag(k, 0, PT_UNICODE)) ==
            m_filled.end())
            m_props.Unicode(Tag(EmailTag(k, 0, PT_UNICODE)), name);
        m_props.Binary(Tag(EmailTag(k, 5, PT_BINARY)),
                       host::MakeOneOffEntryId(name, "SMTP", address, true, false));
        used.push_back(k);
        // Bit k marks slot k: two addresses give used {0, 1} and arrayType 3.
        arrayType |= 1 << k;
    }
    if (!used.empty()) {
        m_props.MultiLong(Tag(kEmailList), used);
        m_props.Long(Tag(kEmailArrayType), arrayType);
    }
    if (!m_categories.empty())
        if (const ULONG tag =
                NamedStringTag(m_message, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE, true))
            m_props.MultiUnicode(tag, m_categories);
    if (!m_photo.empty()) m_props.Bool(Tag(kHasPicture), true);
    // The extension lines are parsed as component 0 and added to m_props by LoadCustomTags; a
    // failure is only logged.
    CustomTags tags;
    for (const std::string& line : m_customLines)
        tags.ParseCustomTag(line, 0);
    if (TSRX_FAILED(tags.LoadCustomTags(m_message, m_props)))
        TSRX_LOG(LOG_CONVERTER, "extension lines of the contact not kept");
    auto values = m_props.Live();
    // Tag gives PR_NULL for a named property it cannot resolve, and those values are removed
    // before SetProps.
    std::erase_if(values, [](const SPropValue& value) { return value.ulPropTag == PR_NULL; });
    HRESULT hr = m_message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
    if (TSRX_FAILED(hr)) return hr;
    // The photo attachment is made only after the message properties are set.
    if (m_photo.empty()) return S_OK;

    ComPtr<IAttach> attach;
    ULONG number = 0;
    hr = m_message->CreateAttach(nullptr, 0, &number, attach.Out());
    if (TSRX_FAILED(hr)) return hr;
    PropCollection props;
    props.Long(kAttachMethod, ATTACH_BY_VALUE);
    props.Unicode(kAttachLongFilenameW, "ContactPicture.jpg");
    props.Unicode(kDisplayNameW, "ContactPicture.jpg");
    props.String8(kAttachMimeTagA, "image/jpeg");
    props.Bool(kContactPhoto, true);
    props.Binary(kAttachDataBin, m_photo);
    // Rendering position -1, with the contact-photo flag that the writer looks for.
    props.Long(kRenderingPosition, -1);
    auto attachValues = props.Live();
    hr = attach->SetProps(static_cast<ULONG>(attachValues.size()), attachValues.data(), nullptr);
    // The attachment is saved only when its properties were set.
    if (SUCCEEDED(hr)) hr = attach->SaveChanges(0);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

// ---------------------------------------------------------------- writing

HRESULT CContactMsg::SaveContact(std::string& out)
{
    out += "Content-Type: text/x-vcard;\r\n charset=\"utf-8\"\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\n";
    const HRESULT hr = SaveContactContent(out);
    // The closing CR LF is appended even when the content fails; the content's result is returned.
    out += "\r\n";
    return hr;
}

HRESULT CContactMsg::SaveContactContent(std::string& out)
{
    if (!m_message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no contact to write");
    const auto text = [&](ULONG tag) {
        // Named tags are looked up with create false, so writing adds no named property; an
        // unresolved or missing value reads as empty.
        const ULONG resolved = PROP_ID(tag) < 0x8000 ? tag : Tag(tag, false);
        return resolved == PR_NULL ? std::string() : ReadText(m_message, resolved).value_or("");
    };
    const auto line = [&](const char* head, ULONG tag) {
        // Empty values write no line.
        if (const std::string value = text(tag); !value.empty()) VCardText(out, head, value);
    };
    out += "BEGIN:VCARD\r\nVERSION:2.1\r\n";
    const std::vector<std::string> name = {text(kSurname), text(kGivenName), text(kMiddleName),
                                           text(kPrefix), text(kGeneration)};
    // N is written when any of its five parts has text.
    if (std::any_of(name.begin(), name.end(), [](const auto& s) { return !s.empty(); }))
        VCardComponents(out, "N", name, false);
    line("FN", kDisplayName);
    line("NICKNAME", kNickname);
    line("X-FILE-AS", kFileUnder);
    if (const std::string company = text(kCompany), department = text(kDepartment);
        !company.empty() || !department.empty())
        VCardComponents(out, "ORG", {company, department}, false);
    line("TITLE", kTitle);
    line("NOTE", kBodyW);
    for (const Telephone& telephone : kTelephones)
        line(telephone.head, telephone.tag);
    // Without the named property the choice is 0, which matches none of the addresses' IDs 1 to 3,
    // so no PREF is written.
    const LONG postalId = Tag(kPostalAddressId, false) == PR_NULL
                              ? 0
                              : ReadLong(m_message, Tag(kPostalAddressId, false)).value_or(0);
    for (const Address& address : kAddresses) {
        std::vector<std::string> parts;
        bool any = false;
        for (ULONG tag : address.parts) {
            parts.push_back(tag == PR_NULL ? "" : text(tag));
            any = any || !parts.back().empty();
        }
        std::string head = address.head;
        if (postalId == address.postalId) head += ";PREF";
        // An address is written only when some part has text; its LABEL is written on its own.
        if (any) VCardComponents(out, head, parts, true);
        if (const std::string label = text(address.label); !label.empty())
            VCardComponents(out, std::string("LABEL;") + address.type, {label}, true);
    }
    // Only the business page is written as URL; the personal page goes out through its kXMapi row.
    line("URL;WORK", kBusinessHomePage);
    line("ROLE", kProfession);
    // Years past 9999 have no four-digit form to read back.
    if (const auto birthday = ReadTime(m_message, kBirthday))
        if (const std::string date = DateText(*birthday, false); date.size() == 10)
            out += "BDAY:" + date + "\r\n";
    // Each slot takes field 3, else field 4, and slot 0 also falls back to the message's own
    // address; slot 0 is marked PREF, which the reader turns back into e-mail 1.
    for (int slot = 0; slot < 3; ++slot) {
        std::string address = text(EmailTag(slot, 3, PT_UNICODE));
        if (address.empty()) address = text(EmailTag(slot, 4, PT_UNICODE));
        if (address.empty() && slot == 0) address = text(kEmailAddressW);
        if (!address.empty())
            VCardText(out, slot == 0 ? "EMAIL;PREF;INTERNET" : "EMAIL;INTERNET", address);
    }
    line("EMAIL;TLX", kTelex);
    line("FBURL", kFreeBusyLocation);
    // Sensitivity 2 is written as CLASS:PRIVATE, which the reader maps back to 2.
    if (ReadLong(m_message, kSensitivity).value_or(0) == 2) out += "CLASS:PRIVATE\r\n";
    if (const auto changed = ReadTime(m_message, kLastModificationTime))
        out += "REV:" + DateText(*changed, true) + "\r\n";
    // The picture is the attachment marked as the contact's photo.
    ComPtr<IMAPITable> table;
    if (SUCCEEDED(m_message->GetAttachmentTable(0, table.Out()))) {
        // An SPropTagArray: the count 2 comes first, and the second column gives the number that
        // OpenAttach takes.
        const ULONG columns[] = {2, 0x0E210003, kContactPhoto};
        table->SetColumns(reinterpret_cast<LPSPropTagArray>(const_cast<ULONG*>(columns)), 0);
        LPSRowSet rows = nullptr;
        // Reads up to 1000 rows in one call.
        if (SUCCEEDED(table->QueryRows(1000, 0, &rows)) && rows) {
            for (ULONG r = 0; r < rows->cRows; ++r) {
                const SRow& row = rows->aRow[r];
                LPSPropValue photo = PpropFindProp(row.lpProps, row.cValues, kContactPhoto);
                LPSPropValue num = PpropFindProp(row.lpProps, row.cValues, 0x0E210003);
                ComPtr<IAttach> attach;
                // Skips rows whose photo flag is missing or false, rows without a number, and
                // attachments that do not open.
                if (!photo || !photo->Value.b || !num ||
                    TSRX_FAILED(m_message->OpenAttach(num->Value.ul, nullptr, 0, attach.Out())))
                    continue;
                // Only the first flagged JPEG is written.
                if (const auto bytes = ReadBinary(attach.Get(), kAttachDataBin);
                    bytes && IsJpeg(*bytes)) {
                    VCardBase64(out, "PHOTO;TYPE=JPEG;ENCODING=BASE64", *bytes);
                    break;
                }
            }
            FreeProws(rows);
        }
    }
    LPSPropValue certificate = nullptr;
    // Only the first value of the multi-valued certificate is written, the shape that the reader
    // stores.
    if (SUCCEEDED(HrGetOneProp(m_message, kUserCertificate, &certificate)) && certificate &&
        PROP_TYPE(certificate->ulPropTag) == PT_MV_BINARY && certificate->Value.MVbin.cValues > 0) {
        const SBinary& first = certificate->Value.MVbin.lpbin[0];
        VCardBase64(out, "KEY;X509;ENCODING=BASE64",
                    std::string_view(reinterpret_cast<const char*>(first.lpb), first.cb));
    }
    // The buffer is freed whether or not a KEY line was written.
    if (certificate) MAPIFreeBuffer(certificate);
    const std::vector<std::string> keywords = ReadTextList(
        m_message, NamedStringTag(m_message, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE));
    if (!keywords.empty()) {
        std::string joined;
        for (const std::string& word : keywords)
            joined += (joined.empty() ? "" : ",") + word;
        // The list separator stays a separator.
        std::string value;
        VCardText(value, "CATEGORIES", joined);
        std::string fixed;
        // Each "\," that VCardText wrote is turned back into ",", so the keywords stay a list that
        // the reader splits on commas.
        for (size_t i = 0; i < value.size(); ++i)
            if (value.compare(i, 2, "\\,") == 0)
                fixed += ',', ++i;
            else
                fixed += value[i];
        out += fixed;
    }
    if (const std::string last = text(kYomiLast), first = text(kYomiFirst);
        !last.empty() || !first.empty())
        VCardComponents(out, "X-MS-N-YOMI", {last, first}, false);
    line("X-MS-ORG-YOMI", kYomiCompany);
    // The X-MAPI lines follow X-MS-ORG-YOMI, in table order.
    for (const XMapi& row : kXMapi)
        line(row.name, row.tag);
    const ULONG uidTag = NamedStringTag(m_message, kPsetidConnector, kUidName, PT_UNICODE);
    if (const auto uid = uidTag == PR_NULL ? std::nullopt : ReadText(m_message, uidTag);
        uid && !uid->empty())
        VCardText(out, "UID", *uid);
    std::string kept;
    // The kept extension lines of component 0 come back ended by CR LF, and each is folded again
    // as it is written.
    CustomTags::SaveCustomTags(m_message, 0, kept);
    for (size_t pos = 0, end; (end = kept.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        VCardFolded(out, std::string_view(kept).substr(pos, end - pos));
    out += "END:VCARD\r\n";
    return S_OK;
}

}  // namespace tsrx::mmconv
