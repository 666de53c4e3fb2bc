/*
 * Converts a MAPI distribution list to and from VGROUP text. VCard2MAPI parses the lines and
 * gathers the name, note, identifier, categories and members into one PropCollection, then writes
 * them with a single SetProps. Members become one-off entry identifiers, stored under both the
 * member and the one-off member named properties. SaveContactContent reads the same properties
 * back, falling back from one to another where one is missing, and writes a VGROUP. SaveContact
 * wraps that in a MIME part header. Named properties are created on the message when writing and
 * only looked up when reading.
 */
#include "mapi/mmconv/GroupMsg.h"

#include <vector>

#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/Version.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/AppointmentMsg.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/PropCollection.h"
#include "mapi/mmconv/TextCase.h"
#include "mapi/mmconv/VCard.h"

namespace tsrx::mmconv {

namespace {

// A member's name as a quoted parameter can hold it: no quotes, and no
// control characters (a NUL would also end the name inside its entry).
std::string ParameterSafe(std::string text)
{
    // Example: the name Ann "Work" followed by a tab becomes Ann Work.
    std::erase_if(
        text, [](char c) { return c == '"' || c == 0x7F || static_cast<unsigned char>(c) < 0x20; });
    return text;
}

constexpr LONG kOneOffMembers = 0x8054;
constexpr LONG kMembers = 0x8055;
constexpr LONG kListName = 0x8053;
constexpr LONG kGlobalId = 0x8519;
constexpr uint32_t kProductNameId = 7;

ULONG AddressTag(IMessage* message, LONG lid, ULONG type, bool create)
{
    // create says whether a missing named property is made on the message or only looked up.
    return NamedIdTag(message, PSETID_Address, lid, type, create);
}

std::vector<std::string> BinaryList(IMessage* message, ULONG tag)
{
    std::vector<std::string> out;
    LPSPropValue value = nullptr;
    // An empty list comes back when the tag is PR_NULL, the read fails or the value is not
    // multi-valued binary. Each binary value is copied into a string of its byte length, so zero
    // bytes inside it survive, and the buffer is freed whether or not it was used.
    if (tag != PR_NULL && SUCCEEDED(HrGetOneProp(message, tag, &value)) && value &&
        PROP_TYPE(value->ulPropTag) == PT_MV_BINARY)
        for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i)
            out.emplace_back(reinterpret_cast<const char*>(value->Value.MVbin.lpbin[i].lpb),
                             value->Value.MVbin.lpbin[i].cb);
    if (value) MAPIFreeBuffer(value);
    return out;
}

}  // namespace

HRESULT CGroupMsg::VCard2MAPI(std::string_view text, std::string_view charset)
{
    if (!m_message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no list to fill");
    std::vector<CVCContentLine> lines;
    // A parse failure is returned as it comes.
    if (const HRESULT hr = ParseVCard(text, charset, lines, "VGROUP"); TSRX_FAILED(hr)) return hr;
    PropCollection props;
    std::vector<std::string> members;
    std::vector<std::string> categories;
    for (const CVCContentLine& line : lines) {
        const std::string value = line.Value();
        // Lines with an empty value are skipped, whatever their name.
        if (value.empty()) {
            continue;
        } else if (line.Is("NAME")) {
            // The name goes to both the display name and the list name, the two places
            // SaveContactContent looks for it.
            props.Unicode(kDisplayNameW, value);
            props.Unicode(AddressTag(m_message, kListName, PT_UNICODE, true), value);
        } else if (line.Is("NOTE")) {
            props.Unicode(kBodyW, value);
        } else if (line.Is("UID")) {
            // Written back as text, in which a NUL would end the identifier.
            std::string uid = value;
            std::erase(uid, '\0');
            props.Binary(NamedIdTag(m_message, PSETID_Common, kGlobalId, PT_BINARY, true),
                         GlobalObjectIdFromUid(uid));
        } else if (line.Is("CATEGORIES")) {
            // MAPI strings end at a NUL, so none is kept inside a word.
            std::string words = value;
            std::erase(words, '\0');
            // Empty words are skipped, and letting at reach the size takes the last word. Example:
            // "a,,b," gives a and b: at 0 takes a, at 2 finds no word, at 3 takes b, and at 5 the
            // comma is the end, so nothing is taken.
            for (size_t at = 0; at <= words.size();) {
                const size_t comma = std::min(words.find(',', at), words.size());
                if (comma > at) categories.push_back(words.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (line.Is("MEMBER")) {
            // An address has no control characters; stray ones are dropped.
            std::string address = value;
            std::erase_if(address, [](char c) { return static_cast<unsigned char>(c) < 32; });
            // Every scheme prefix goes, so the address written back reads
            // back the same.
            while (StartsWithNoCase(address, "MAILTO:"))
                address.erase(0, 7);
            if (address.empty()) continue;
            const std::string* cn = line.Param("CN");
            // Without a CN the address serves as the name, and either way quotes and control
            // characters are removed.
            const std::string name = ParameterSafe(cn && !cn->empty() ? *cn : address);
            members.push_back(host::MakeOneOffEntryId(name, "SMTP", address, true, false));
        }
    }
    // The message class is set on every call, even for a card with no usable lines.
    props.String8(kMessageClassA, "IPM.DistList");
    if (!members.empty()) {
        // Both properties get the same one-off entries, in the same order.
        props.MultiBinary(AddressTag(m_message, kMembers, PT_MV_BINARY, true), members);
        props.MultiBinary(AddressTag(m_message, kOneOffMembers, PT_MV_BINARY, true), members);
    }
    if (!categories.empty())
        if (const ULONG tag =
                NamedStringTag(m_message, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE, true))
            props.MultiUnicode(tag, categories);
    auto values = props.Live();
    // Values left under PR_NULL are removed before the write, so SetProps never receives them.
    std::erase_if(values, [](const SPropValue& value) { return value.ulPropTag == PR_NULL; });
    const HRESULT hr =
        m_message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

HRESULT CGroupMsg::SaveContact(std::string& out)
{
    // The charset parameter is folded onto a continuation line, and the blank line ends the part
    // header.
    out += "Content-Type: text/x-vgroup;\r\n charset=\"utf-8\"\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\n";
    const HRESULT hr = SaveContactContent(out);
    // The closing CR LF is added even when writing the content failed, and that result is still
    // returned.
    out += "\r\n";
    return hr;
}

HRESULT CGroupMsg::SaveContactContent(std::string& out)
{
    if (!m_message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no list to write");
    out += "BEGIN:VGROUP\r\n";
    VCardText(out, "PRODID", LoadText(kProductNameId) + " " + ModuleVersionText(false));
    out += "VERSION:1.0\r\n";
    std::string name = ReadText(m_message, kDisplayNameW).value_or("");
    // The list name is used only when the display name is empty, and looking it up does not create
    // the property.
    if (name.empty())
        if (const ULONG tag = AddressTag(m_message, kListName, PT_UNICODE, false))
            name = ReadText(m_message, tag).value_or("");
    if (!name.empty()) VCardText(out, "NAME", name);
    if (const auto note = ReadText(m_message, kBodyW); note && !note->empty())
        VCardText(out, "NOTE", *note);
    const ULONG idTag = NamedIdTag(m_message, PSETID_Common, kGlobalId, PT_BINARY);
    // The global object identifier is preferred, and the search key serves when that is absent or
    // empty; both go through UidFromGlobalObjectId.
    if (const auto id = idTag == PR_NULL ? std::nullopt : ReadBinary(m_message, idTag);
        id && !id->empty())
        VCardText(out, "UID", UidFromGlobalObjectId(*id));
    else if (const auto key = ReadBinary(m_message, kSearchKey); key && !key->empty())
        VCardText(out, "UID", UidFromGlobalObjectId(*key));
    const std::vector<std::string> keywords = ReadTextList(
        m_message, NamedStringTag(m_message, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE));
    if (!keywords.empty()) {
        std::string joined;
        for (const std::string& word : keywords)
            if (!word.empty()) joined += (joined.empty() ? "" : ",") + word;
        if (!joined.empty()) VCardText(out, "CATEGORIES", joined);
    }
    // Members by their one-off entry: the list of one-off members where it
    // has one for the member, else the member's own identifier.
    const std::vector<std::string> members =
        BinaryList(m_message, AddressTag(m_message, kMembers, PT_MV_BINARY, false));
    const std::vector<std::string> oneOffs =
        BinaryList(m_message, AddressTag(m_message, kOneOffMembers, PT_MV_BINARY, false));
    // The loop walks the longer of the two lists. Example: with three members and two one-offs,
    // indexes 0 and 1 use the one-off entries and index 2 uses the member's own.
    for (size_t i = 0; i < std::max(members.size(), oneOffs.size()); ++i) {
        host::OneOffEntry entry;
        const bool fromOneOff =
            i < oneOffs.size() &&
            SUCCEEDED(host::ParseOneOffEntryId(oneOffs[i].data(), oneOffs[i].size(), entry));
        // A member's own identifier is used only when it too parses as a one-off entry; otherwise
        // that index is skipped.
        if (!fromOneOff &&
            (i >= members.size() ||
             TSRX_FAILED(host::ParseOneOffEntryId(members[i].data(), members[i].size(), entry))))
            continue;
        if (entry.address.empty()) continue;
        // A member without a name reads back named by its address.
        const std::string cn = ParameterSafe(entry.name.empty() ? entry.address : entry.name);
        VCardFolded(out, VCardLine("MEMBER;CN=\"" + cn + "\"", {entry.address}, false));
    }
    out += "END:VGROUP\r\n";
    return S_OK;
}

}  // namespace tsrx::mmconv
