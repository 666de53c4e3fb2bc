/*
 * Renders a MAPI message as MIME text appended to a string. Save writes the header through
 * SaveHeader, then the content through SaveContent: bodies gathered from the plain, HTML and
 * compressed RTF properties, as one text part or a multipart/alternative, wrapped with the
 * attachments in multipart/mixed when there are any. Charset and message class are read at
 * construction; recipient rows, attachment rows, the decompressed RTF and the random generator are
 * built on first use and kept, and SaveHeader may settle the attachment rows before SaveContent
 * asks. Attachments go to CMMAttach, which renders embedded messages with a new CMMMessage.
 */
#include "mapi/mmconv/MMMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/Base64.h"
#include "core/Charset.h"
#include "core/LineEnds.h"
#include "core/Unicode.h"
#include "mapi/Log.h"
#include "mapi/Version.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/CompressedRtf.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/BodyConverter.h"
#include "mapi/mmconv/CharsetOut.h"
#include "mapi/mmconv/HtmlText.h"
#include "mapi/mmconv/MMAttach.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/MimePartInfo.h"
#include "mapi/mmconv/PropCollection.h"
#include "platform/CodePage.h"

namespace tsrx::mmconv {

namespace {

using host::ComPtr;

constexpr ULONG kSenderEmailA = 0x0C1F001E;
constexpr ULONG kSentRepresentingEmailA = 0x0065001E;
constexpr ULONG kSenderAddrTypeA = 0x0C1E001E;
constexpr ULONG kAttachNum = 0x0E210003;
constexpr LONG kFlagAssociated = 64;

// The message classes by the URN "content-class" names them with; the
// reading side's list read backwards, the first URN of a class winning.
struct ClassUrn {
    const char* messageClass;
    const char* urn;
};
// The first entry whose class equals the message class or is an ancestor of it wins, so
// IPM.Note.SMIME.MultipartSigned must stay ahead of IPM.Note.SMIME, and both ahead of IPM.Note.
constexpr ClassUrn kClassUrns[] = {
    {"IPM.Activity", "activity"},
    {"IPM.Task", "task"},
    {"IPM.StickyNote", "note"},
    {"IPM.Appointment", "appointment"},
    {"IPM.Contact", "person"},
    {"IPM.DistList", "group"},
    {"IPM.Schedule", "calendarmessage"},
    {"IPM.TaskRequest", "calendarmessage"},
    {"IPM.Post", "message"},
    {"IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}", "calendarmessage"},
    {"IPM.Note.SMIME.MultipartSigned", "message"},
    {"IPM.Note.SMIME", "message"},
    {"IPM.Note.RECEIPT.SMIME", "message"},
    {"Report.IPM", "reportmessage"},
    {"IPM.Document", "document"},
    {"IPM.Note", "message"},
};

// Case is ignored. IPM.Task.X is below IPM.Task, while IPM.TaskRequest is not, since the character
// after the base is not a dot.
bool ClassAtOrBelow(std::string_view value, std::string_view base)
{
    return EqualsNoCase(value, base) || (StartsWithNoCase(value, base) &&
                                         value.size() > base.size() && value[base.size()] == '.');
}

// A binary value from a batch read, or through a stream when it was too
// large for one.
std::optional<std::string> BinaryOf(IMessage* message, const CPropValues& props, ULONG tag)
{
    // A value the batch read returned is copied; one flagged too large for it is read again alone;
    // any other miss gives no value.
    if (const auto bytes = props.Binary(tag)) return std::string(*bytes);
    if (props.TooLarge(tag)) return ReadBinary(message, tag);
    return std::nullopt;
}

std::string EscapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string WithCrLf(std::string text)
{
    ConvertEOLs(text, "\n", "\r\n");
    return text;
}

// Received values are long; they are folded before their clauses.
std::string FoldReceived(const std::string& value)
{
    std::string out;
    // Each clause after the first character starts a folded line, its leading space replaced by
    // CRLF and a tab: "from a by b with c" becomes "from a", "\tby b", "\twith c". Clauses are
    // matched with case.
    for (size_t i = 0; i < value.size(); ++i) {
        for (const char* clause : {" by ", " via ", " with ", " for "})
            if (i > 0 && value.compare(i, std::strlen(clause), clause) == 0) {
                out += "\r\n\t";
                ++i;
                break;
            }
        out += value[i];
    }
    return out;
}

std::string HtmlWithTrailer(std::string html, const std::string& trailer)
{
    if (trailer.empty()) return html;
    // Searching backward puts the trailer before the last </BODY>, matched without regard to case;
    // HTML without that tag gets the trailer at its end.
    for (size_t at = html.size(); at-- > 0;)
        if (html[at] == '<' && StartsWithNoCase(std::string_view(html).substr(at), "</BODY>")) {
            html.insert(at, trailer);
            return html;
        }
    return html + trailer;
}

}  // namespace

CMMMessage::CMMMessage(IMessage* message, const MapiToMimeOptions& options)
    : m_message(message), m_options(options), m_wrap(WrapLengthFrom(options.plainWrapLen))
{
    const CPropValues props(message, {kInternetCpid, kMessageClassA});
    m_messageClass = props.Text(kMessageClassA);
    // Without an Internet code page the message is taken as code page 65001; a code page the
    // system cannot name, or names as empty, falls back to utf-8. The static name lookup is built
    // once and serves every message.
    const LONG codePage = props.Long(kInternetCpid).value_or(65001);
    // The names of code pages are the system's, whoever the user is.
    static const platform::CMMLang mlang;
    if (TSRX_FAILED(mlang.GetCodepageInfo(static_cast<uint32_t>(codePage), m_charset)) ||
        m_charset.empty())
        m_charset = "utf-8";
}

std::minstd_rand& CMMMessage::Random()
{
    // Built on first use. A nonzero boundarySeed makes the sequence, and so the boundaries, repeat
    // from run to run; zero seeds from std::random_device.
    if (!m_random)
        m_random.emplace(m_options.boundarySeed ? m_options.boundarySeed : std::random_device{}());
    return *m_random;
}

void CMMMessage::Field(std::string& out, const char* name, std::string_view value)
{
    out += name;
    out += ": ";
    AppendHeaderSafe(value, out);
    out += "\r\n";
}

std::string CMMMessage::AddressString(const std::string& name, const std::string& address,
                                      const std::string& addrType) const
{
    // Only SMTP addresses are shown: an empty address, a type other than SMTP, or one without '@'
    // gives an empty string, which callers take as nothing to write. An empty type passes.
    if (address.empty()) return {};
    if (!addrType.empty() && !EqualsNoCase(addrType, "SMTP")) return {};
    if (address.find('@') == std::string::npos) return {};
    return EncodeRecepientName(name, address, m_charset);
}

std::string CMMMessage::ContentClass()
{
    const std::string messageClass = m_messageClass.value_or("IPM.Note");
    // IPM.Note matches only itself here: a class below it such as IPM.Note.Custom, with no more
    // specific entry, passes every entry and gets the default, which names the same URN. A message
    // without a class counts as IPM.Note.
    for (const ClassUrn& entry : kClassUrns)
        if (ClassAtOrBelow(messageClass, entry.messageClass) &&
            !(EqualsNoCase(entry.messageClass, "IPM.Note") && messageClass.size() > 8 &&
              !EqualsNoCase(messageClass, "IPM.Note")))
            return std::string("urn:content-classes:") + entry.urn;
    return "urn:content-classes:message";
}

std::string CMMMessage::FromAddress()
{
    const CPropValues props(
        m_message, {kSentRepresentingName, kSentRepresentingEmail, kSentRepresentingAddrType});
    return AddressString(props.Text(kSentRepresentingName).value_or(""),
                         props.Text(kSentRepresentingEmail).value_or(""),
                         props.Text(kSentRepresentingAddrType).value_or(""));
}

const std::vector<CMMMessage::RecipientRow>& CMMMessage::RecipientRows()
{
    // Read once and kept; when the table cannot be opened the empty list is kept too, so the table
    // is not asked again.
    if (m_recipients) return *m_recipients;
    m_recipients.emplace();
    ComPtr<IMAPITable> table;
    if (TSRX_FAILED(m_message->GetRecipientTable(MAPI_UNICODE, table.Out()))) return *m_recipients;
    // The leading 4 is the count of the tags that follow, laid out as a tag array.
    const ULONG columns[] = {4, kRecipientType, kDisplayName, kEmailAddressW, kAddrTypeW};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(const_cast<ULONG*>(columns)), 0);
    for (;;) {
        LPSRowSet rows = nullptr;
        if (TSRX_FAILED(table->QueryRows(100, 0, &rows)) || !rows) break;
        const ULONG count = rows->cRows;
        for (ULONG r = 0; r < count; ++r) {
            const SRow& row = rows->aRow[r];
            auto text = [&](ULONG tag) {
                LPSPropValue value = PpropFindProp(row.lpProps, row.cValues, tag);
                return value ? ReadString(*value) : std::string();
            };
            LPSPropValue type = PpropFindProp(row.lpProps, row.cValues, kRecipientType);
            // Rows without a recipient type are skipped, and only the type's low four bits are
            // kept, so higher bits do not change the kind Recipients compares.
            if (!type) continue;
            m_recipients->push_back(
                {type->Value.l & 0xF, text(kDisplayName), text(kEmailAddressW), text(kAddrTypeW)});
        }
        FreeProws(rows);
        if (count == 0) break;
    }
    return *m_recipients;
}

// SaveHeader asks for kinds 1, 2 and 3 as To, Cc and Bcc; rows whose address cannot be shown are
// dropped.
std::vector<std::string> CMMMessage::Recipients(LONG kind)
{
    std::vector<std::string> out;
    for (const RecipientRow& row : RecipientRows()) {
        if (row.kind != kind) continue;
        const std::string shown = AddressString(row.name, row.address, row.addrType);
        if (!shown.empty()) out.push_back(shown);
    }
    return out;
}

HRESULT CMMMessage::Save(std::string& out)
{
    // The header must come first: besides its fields it can settle the attachment list SaveContent
    // relies on.
    HRESULT hr = SaveHeader(out);
    if (TSRX_FAILED(hr)) return hr;
    return SaveContent(out);
}

// Received values come first, each folded. Every named string property in the Internet header set
// then becomes a field of its own name, apart from Content-* fields and MIME-Version; a CustomData
// property in the public strings goes to the caller's custom data instead, only when the options
// give a string for it.
void CMMMessage::SaveUnknownHeaders(const std::vector<std::string>& received, std::string& out)
{
    for (const std::string& value : received)
        Field(out, "Received", FoldReceived(value));
    LPSPropTagArray list = nullptr;
    if (TSRX_FAILED(m_message->GetPropList(0, &list)) || !list) return;
    std::vector<ULONG> named;
    for (ULONG i = 0; i < list->cValues; ++i) {
        const ULONG tag = list->aulPropTag[i];
        // Only named properties, IDs from 0x8000 up, of either string type are asked for their
        // names.
        if (PROP_ID(tag) >= 0x8000 &&
            (PROP_TYPE(tag) == PT_STRING8 || PROP_TYPE(tag) == PT_UNICODE))
            named.push_back(tag);
    }
    MAPIFreeBuffer(list);
    if (named.empty()) return;
    LPSPropTagArray tags = nullptr;
    if (TSRX_FAILED(host::NewTagArray(named, &tags))) return;
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    if (SUCCEEDED(m_message->GetNamesFromIDs(&tags, nullptr, 0, &count, &names)) && names) {
        // The fields kept, by their names; their values then come in one read.
        struct Kept {
            ULONG tag;
            std::string field;
            bool custom;  // the custom data rather than a header field
        };
        std::vector<Kept> kept;
        std::vector<ULONG> keptTags;
        // names[i] belongs to named[i]; names that are numbers, lack a property set, or convert to
        // nothing are skipped.
        for (ULONG i = 0; i < count && i < named.size(); ++i) {
            const MAPINAMEID* name = names[i];
            if (!name || name->ulKind != MNID_STRING || !name->lpguid) continue;
            std::string field = Utf16ToUtf8(name->Kind.lpwstrName);
            if (field.empty()) continue;
            // The fields of the content are the writer's own; a kept one
            // (an S/MIME type) would make them twice.
            if ((*name->lpguid == PS_INTERNET_HEADERS) && !StartsWithNoCase(field, "Content-") &&
                !EqualsNoCase(field, "MIME-Version"))
                kept.push_back({named[i], std::move(field), false});
            else if (m_options.customData && (*name->lpguid == PS_PUBLIC_STRINGS) &&
                     field == "CustomData")
                kept.push_back({named[i], std::move(field), true});
            else
                continue;
            keptTags.push_back(named[i]);
        }
        if (!kept.empty()) {
            // The kept fields' values come in one more read; a value that cannot be read as text
            // is skipped.
            const CPropValues values(m_message, keptTags);
            for (const Kept& one : kept) {
                const std::optional<std::string> value = values.Text(one.tag);
                if (!value) continue;
                if (one.custom)
                    Field(*m_options.customData, "X-CustomData", *value);
                else
                    Field(out, one.field.c_str(), *value);
            }
        }
    }
    // names is freed only when returned; tags is freed on every path that built it.
    if (names) MAPIFreeBuffer(names);
    MAPIFreeBuffer(tags);
}

HRESULT CMMMessage::SaveHeader(std::string& out)
{
    // The named properties of the header in one look-up.
    static const PropName kNames[] = {
        {&kPsetidConnector, 0, u"Received", PT_MV_STRING8},
        {&PS_PUBLIC_STRINGS, 0, u"Keywords", PT_MV_UNICODE},
        {&PSETID_Common, 0x8530, nullptr, PT_UNICODE},
    };
    ULONG named[std::size(kNames)];
    NamedTags(m_message, kNames, named);
    // The tags come back in the order of kNames: Received, Keywords, then the flag text.
    const ULONG receivedTag = named[0];
    const ULONG keywordsTag = named[1];
    const ULONG flagTag = named[2];

    // The fields' properties in one read.
    const CPropValues props(m_message, {receivedTag,
                                        keywordsTag,
                                        flagTag,
                                        kConversationIndex,
                                        kReplyRecipientEntries,
                                        kHasAttach,
                                        kSenderEmailA,
                                        kSentRepresentingEmailA,
                                        kSenderName,
                                        kSenderAddrTypeA,
                                        kSubjectW,
                                        kClientSubmitTime,
                                        kOrganizationW,
                                        kInternetMessageIdA,
                                        kInReplyToIdA,
                                        kInternetReferencesA,
                                        kConversationTopicW,
                                        kPriority,
                                        kImportance,
                                        kSensitivity,
                                        kExpiryTime,
                                        kReadReceiptRequested,
                                        kSenderEmail,
                                        kSenderAddrType,
                                        kReplyTime,
                                        kFlagCompleteTime,
                                        kMessageClassA,
                                        kMessageFlags});
    // Received and the other kept Internet fields precede every field written here.
    SaveUnknownHeaders(props.TextList(receivedTag), out);
    Field(out, "content-class", ContentClass());
    const auto senderEmail = props.Text(kSenderEmailA);
    const auto representingEmail = props.Text(kSentRepresentingEmailA);
    // Sender appears only when both the sender's and the represented sender's addresses were read,
    // differ ignoring case, and the options allow it; From is built from the represented sender.
    if (!m_options.noSenderField && senderEmail && representingEmail &&
        !EqualsNoCase(*senderEmail, *representingEmail)) {
        const std::string sender = AddressString(props.Text(kSenderName).value_or(""), *senderEmail,
                                                 props.Text(kSenderAddrTypeA).value_or(""));
        if (!sender.empty()) Field(out, "Sender", sender);
    }
    // text passes a nonempty value through EncodeRfc1522 with the message's charset; date formats
    // with the caller's zone bias; verbatim writes identifiers as read. Missing values, and empty
    // ones for text and verbatim, write nothing.
    auto text = [&](const char* name, ULONG tag) {
        if (const auto value = props.Text(tag); value && !value->empty())
            Field(out, name, EncodeRfc1522(*value, m_charset));
    };
    auto date = [&](const char* name, ULONG tag) {
        if (const auto value = props.Time(tag))
            Field(out, name, FormatMimeDate(*value, m_options.zoneBiasMinutes));
    };
    auto verbatim = [&](const char* name, ULONG tag) {
        if (const auto value = props.Text(tag); value && !value->empty()) Field(out, name, *value);
    };
    text("Subject", kSubjectW);
    date("Date", kClientSubmitTime);
    text("Organization", kOrganizationW);
    if (const auto keywords = props.TextList(keywordsTag); !keywords.empty()) {
        std::string joined;
        for (const std::string& keyword : keywords)
            joined += (joined.empty() ? "" : ", ") + keyword;
        Field(out, "Keywords", EncodeRfc1522(joined, m_charset));
        Field(out, "X-Category", EncodeRfc1522(joined, m_charset));
    }
    verbatim("Message-Id", kInternetMessageIdA);
    verbatim("In-Reply-To", kInReplyToIdA);
    verbatim("References", kInternetReferencesA);
    Field(out, "MIME-Version", "1.0");
    text("Thread-Topic", kConversationTopicW);
    // Priority -1, 0 and 1 index the words after adding 1: -1 gives Non-Urgent, 1 gives Urgent;
    // any other value writes nothing.
    if (const auto priority = props.Long(kPriority);
        priority && *priority >= -1 && *priority <= 1) {
        static const char* const words[] = {"Non-Urgent", "Normal", "Urgent"};
        Field(out, "Priority", words[*priority + 1]);
    }
    if (const auto importance = props.Long(kImportance);
        importance && *importance >= 0 && *importance <= 2) {
        static const char* const words[] = {"low", "normal", "high"};
        Field(out, "Importance", words[*importance]);
        Field(out, "X-MSMail-Priority", words[*importance]);
        // X-Priority runs opposite to importance: low 0 gives 5, normal 1 gives 3, high 2 gives 1.
        Field(out, "X-Priority", std::to_string(5 - 2 * *importance));
    }
    if (const auto sensitivity = props.Long(kSensitivity);
        sensitivity && *sensitivity >= 0 && *sensitivity <= 3) {
        static const char* const words[] = {"Normal", "Personal", "Private",
                                            "Company-Confidential"};
        Field(out, "Sensitivity", words[*sensitivity]);
    }
    date("Expiry-Date", kExpiryTime);
    if (const auto index = BinaryOf(m_message, props, kConversationIndex); index && !index->empty())
        Field(out, "Thread-Index", Base64Encode(*index));
    const std::string from = FromAddress();
    if (!from.empty()) Field(out, "From", from);
    static const char* const kinds[] = {"To", "Cc", "Bcc"};
    // Bcc is written only when the options ask for it. Addresses in one field are separated by a
    // comma and a folded line.
    for (LONG kind = 1; kind <= 3; ++kind) {
        if (kind == 3 && !m_options.includeBcc) continue;
        const std::vector<std::string> list = Recipients(kind);
        if (list.empty()) continue;
        std::string joined;
        for (const std::string& address : list)
            joined += (joined.empty() ? "" : ",\r\n\t") + address;
        Field(out, kinds[kind - 1], joined);
    }
    // The list's count sits in its first two bytes, little-endian, and entries start after eight
    // header bytes. Each entry has four bytes whose low three give its size, then the entry padded
    // to a multiple of four: a 37-byte entry moves the position on by 4 + 40 = 44. Parsing stops
    // at the count or at an entry running past the data; entries that do not parse, or whose
    // address cannot be shown, are skipped.
    if (const auto entries = BinaryOf(m_message, props, kReplyRecipientEntries)) {
        std::string joined;
        const std::string& bytes = *entries;
        size_t at = 8;
        const size_t count =
            bytes.size() >= 8 ? static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8
                              : 0;
        for (size_t i = 0; i < count && at + 4 <= bytes.size(); ++i) {
            const size_t size = static_cast<uint8_t>(bytes[at]) |
                                static_cast<uint8_t>(bytes[at + 1]) << 8 |
                                static_cast<size_t>(static_cast<uint8_t>(bytes[at + 2])) << 16;
            if (at + 4 + size > bytes.size()) break;
            host::OneOffEntry entry;
            if (SUCCEEDED(host::ParseOneOffEntryId(bytes.data() + at + 4, size, entry))) {
                const std::string shown = AddressString(entry.name, entry.address, entry.addrType);
                if (!shown.empty()) joined += (joined.empty() ? "" : ",\r\n\t") + shown;
            }
            at += 4 + (size + 3) / 4 * 4;
        }
        if (!joined.empty()) Field(out, "Reply-To", joined);
    }
    if (props.Bool(kReadReceiptRequested).value_or(false)) {
        // The receipt goes to the address read through the sender tags, not the represented
        // sender's.
        const std::string to = AddressString(props.Text(kSenderName).value_or(""),
                                             props.Text(kSenderEmail).value_or(""),
                                             props.Text(kSenderAddrType).value_or(""));
        if (!to.empty()) Field(out, "Disposition-Notification-To", to);
    }
    // A PR_NULL tag means the named flag property has no tag, and the field is left out.
    if (flagTag != PR_NULL)
        if (const auto flag = props.Text(flagTag); flag && !flag->empty())
            Field(out, "X-Message-Flag", EncodeRfc1522(*flag, m_charset));
    date("Reply-By", kReplyTime);
    date("X-Message-Completed", kFlagCompleteTime);
    // The class IPM.Note, compared with case, gets no field.
    if (const auto messageClass = props.Text(kMessageClassA);
        messageClass && !messageClass->empty() && *messageClass != "IPM.Note")
        Field(out, "X-MAPI-Message-Class", *messageClass);
    if (props.Long(kMessageFlags).value_or(0) & kFlagAssociated)
        Field(out, "X-MAPI-Associated", "yes");
    static const std::string mailer =
        "Tessaro Pro MAPI Connector " + ModuleVersionText(false) + "/" + ModuleVersionText(false);
    Field(out, "X-Mailer", mailer);
    // A message that says it has no attachments needs no attachment table.
    if (props.Bool(kHasAttach) == false) m_attachments.emplace();
    return S_OK;
}

namespace {

// The header is what comes before the first group inside the outer one,
// and lies within the first bytes.
constexpr size_t kRtfHeadBytes = 512;

// Only the span of the first 512 bytes from the first '{' to the next brace is searched, so a word
// in a later group does not count. For "{\rtf1\ansi\fromhtml1{\fonttbl" the span is
// "{\rtf1\ansi\fromhtml1", and "fromhtml" is found.
bool RtfHeaderSays(std::string_view rtf, std::string_view word)
{
    const std::string_view text = rtf.substr(0, std::min(rtf.size(), kRtfHeadBytes));
    const size_t open = text.find('{');
    if (open == std::string_view::npos) return false;
    const size_t end = text.find_first_of("{}", open + 1);
    return text.substr(open, end == std::string_view::npos ? end : end - open).find(word) !=
           std::string_view::npos;
}

}  // namespace

BodyType CMMMessage::GetBodyType()
{
    BodyType type = kBodyTypeText;
    // An editor format from 1 to 3 is taken as the body type by its number. Otherwise stored RTF
    // gives RTF, or text or HTML when its header says it was made from one; with no RTF, an HTML
    // property gives HTML; text is the default.
    const LONG editor = ReadLong(m_message, kMsgEditorFormat).value_or(0);
    if (editor >= 1 && editor <= 3) {
        type = static_cast<BodyType>(editor);
    } else if (const Rtf& rtf = DecompressedRtf(); rtf.stored) {
        type = kBodyTypeRtf;
        if (rtf.decompressed) {
            if (RtfHeaderSays(rtf.text, "fromtext"))
                type = kBodyTypeText;
            else if (RtfHeaderSays(rtf.text, "fromhtml"))
                type = kBodyTypeHtml;
        }
    } else if (FPropExists(m_message, CHANGE_PROP_TYPE(kBodyHtml, PT_UNSPECIFIED))) {
        type = kBodyTypeHtml;
    }
    // RTF is then mapped by the options: rtfAsHtml or format option 0 gives HTML, option 1 gives
    // text, any other keeps RTF.
    if (type == kBodyTypeRtf) {
        if (m_options.rtfAsHtml || m_options.rtfFormatOption == 0)
            type = kBodyTypeHtml;
        else if (m_options.rtfFormatOption == 1)
            type = kBodyTypeText;
    }
    return type;
}

const CMMMessage::Rtf& CMMMessage::DecompressedRtf()
{
    // Read and decompressed once; stored is set when the property could be read at all,
    // decompressed only when decompression succeeded.
    if (!m_rtf) {
        m_rtf = Rtf{};
        if (const auto stored = ReadBinary(m_message, kRtfCompressed)) {
            m_rtf->stored = true;
            m_rtf->decompressed = SUCCEEDED(host::DecompressRtf(*stored, m_rtf->text));
        }
    }
    return *m_rtf;
}

const std::string& CMMMessage::RtfHead()
{
    // Built once. RTF already decompressed gives its first 512 bytes; RTF read but not
    // decompressed leaves the head empty; otherwise only the start of the compressed stream is
    // read and the head peeked from it.
    if (m_rtfHead) return *m_rtfHead;
    m_rtfHead.emplace();
    if (m_rtf) {
        if (m_rtf->decompressed) *m_rtfHead = m_rtf->text.substr(0, kRtfHeadBytes);
        return *m_rtfHead;
    }
    ComPtr<IStream> stream;
    if (TSRX_FAILED(m_message->OpenProperty(kRtfCompressed, &IID_IStream, 0, 0,
                                            reinterpret_cast<LPUNKNOWN*>(stream.Out()))))
        return *m_rtfHead;
    // The stored header, then at most a control byte and eight literals
    // for every eight bytes of text.
    char start[16 + kRtfHeadBytes / 8 * 9 + 9];
    size_t filled = 0;
    host::ReadFull(stream.Get(), start, sizeof start, filled);
    // Whatever the read filled is handed to PeekRtf; a failed peek leaves the head empty, so
    // RtfHeaderSays finds nothing.
    if (TSRX_FAILED(host::PeekRtf(std::string_view(start, filled), kRtfHeadBytes, *m_rtfHead)))
        m_rtfHead->clear();
    return *m_rtfHead;
}

MessageBodies CMMMessage::GetBodies()
{
    MessageBodies bodies;
    bodies.type = GetBodyType();
    std::optional<DeEncapsulatedBody> fromRtf;
    // De-encapsulated at most once per call and only when a branch below needs it; without
    // decompressed RTF its content is empty.
    auto rtfBody = [&]() -> const DeEncapsulatedBody& {
        if (!fromRtf) {
            fromRtf.emplace();
            if (const Rtf& rtf = DecompressedRtf(); rtf.decompressed)
                *fromRtf = DeEncapsulateRtf(rtf.text);
            else
                fromRtf->content.clear();
        }
        return *fromRtf;
    };
    // Without a plain text property, text comes from the de-encapsulated RTF unless that RTF is
    // HTML, in which case text stays empty here.
    if (auto text = ReadText(m_message, kBodyW)) bodies.text = std::move(*text);
    // RTF made from HTML holds no text body; its header says so, and
    // reading the whole RTF would only confirm it.
    else if (!RtfHeaderSays(RtfHead(), "\\fromhtml") && rtfBody().kind != RtfBody::Html)
        bodies.text = rtfBody().content;
    // A text body type leaves html empty, so SaveMsgBody writes a single text/plain part.
    // Otherwise HTML comes from the HTML property as text, then as bytes, then HTML held in the
    // RTF, and last the plain text escaped inside <PRE>.
    if (bodies.type != kBodyTypeText) {
        if (auto html = ReadText(m_message, kBodyHtml))
            bodies.html = std::move(*html);
        else if (auto bytes = ReadBinary(m_message, CHANGE_PROP_TYPE(kBodyHtml, PT_BINARY)))
            bodies.html = std::move(*bytes);
        else if (rtfBody().kind == RtfBody::Html)
            bodies.html = rtfBody().content;
        else
            bodies.html = "<PRE>" + EscapeHtml(bodies.text) + "</PRE>";
    }
    // A message with only HTML still gives readers of plain text its words.
    if (bodies.text.empty() && !bodies.html.empty()) {
        bodies.text = HtmlToPlainText(bodies.html);
        bodies.textFromHtml = true;
    }
    // CRLF comes only after the HTML-to-text step, whose output uses LF.
    bodies.text = WithCrLf(std::move(bodies.text));
    bodies.html = WithCrLf(std::move(bodies.html));
    if (!m_options.bodyTrailer.empty()) {
        const std::string trailer = WithCrLf(m_options.bodyTrailer);
        // In the text the trailer starts on a new line; in HTML it goes before the closing body
        // tag.
        if (!bodies.text.empty() && !bodies.text.ends_with("\r\n")) bodies.text += "\r\n";
        bodies.text += trailer;
        if (!bodies.html.empty()) bodies.html = HtmlWithTrailer(std::move(bodies.html), trailer);
    }
    return bodies;
}

void CMMMessage::SaveTextPart(const char* subtype, const std::string& utf8, std::string& out)
{
    // Text the message's charset cannot hold goes out in UTF-8 rather than
    // with question marks in place of its letters.
    std::string charset = m_charset;
    std::string converted;
    std::string_view bytes = utf8;  // converted only where the charset needs it
    // The text is UTF-8 already (the property readers make it so), and
    // ASCII is itself in every charset we name but the stateful ones.
    const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The UTF-8 bytes pass unchanged when the charset is utf-8 and they are valid, or when they
    // are all ASCII and the charset is canonical and not stateful; otherwise they are converted,
    // so ASCII under a stateful charset is still converted. Any result but S_OK, S_FALSE included,
    // sends the original bytes labelled utf-8.
    if (!(EqualsNoCase(charset, "utf-8") && IsValidUtf8(utf8)) &&
        !(ascii && CanonicalCharset(charset) && !IsStatefulCharset(charset))) {
        if (ConvertFromUtf8(utf8, charset, converted) == S_OK)
            bytes = converted;
        else
            charset = "utf-8";
    }
    out += "Content-Type: text/";
    out += subtype;
    out += ";\r\n charset=\"";
    out += charset;
    out += "\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    AppendQuotedPrintableLines(bytes, m_wrap, out);
}

void CMMMessage::OpenMultipart(const char* subtype, const std::string& boundary, std::string& out)
{
    out += "Content-Type: multipart/";
    out += subtype;
    out += ";\r\n boundary=\"";
    out += boundary;
    out += "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n";
}

// The line end before a delimiter belongs to it, so a part's own last line
// end survives.
void CMMMessage::NextPart(const std::string& boundary, std::string& out)
{
    out += "\r\n--";
    out += boundary;
    out += "\r\n";
}

void CMMMessage::CloseMultipart(const std::string& boundary, std::string& out)
{
    out += "\r\n--";
    out += boundary;
    out += "--\r\n\r\n";
}

void CMMMessage::SaveMsgBody(const MessageBodies& bodies, std::string& out)
{
    // Plain comes before HTML, since a multipart/alternative lists its parts from least to most
    // preferred.
    if (bodies.html.empty()) {
        SaveTextPart("plain", bodies.text, out);
        return;
    }
    const std::string boundary = NewBoundary();
    OpenMultipart("alternative", boundary, out);
    NextPart(boundary, out);
    SaveTextPart("plain", bodies.text, out);
    NextPart(boundary, out);
    SaveTextPart("html", bodies.html, out);
    CloseMultipart(boundary, out);
}

const std::vector<CMMMessage::AttachmentRow>& CMMMessage::AttachmentRows()
{
    // Read once and kept like the recipient rows, a failed table included; SaveHeader may already
    // have set an empty list.
    if (m_attachments) return *m_attachments;
    m_attachments.emplace();
    ComPtr<IMAPITable> table;
    if (TSRX_FAILED(m_message->GetAttachmentTable(0, table.Out()))) return *m_attachments;
    const ULONG columns[] = {2, kAttachNum, kAttachmentFlags};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(const_cast<ULONG*>(columns)), 0);
    for (;;) {
        LPSRowSet rows = nullptr;
        if (TSRX_FAILED(table->QueryRows(100, 0, &rows)) || !rows) break;
        const ULONG count = rows->cRows;
        for (ULONG r = 0; r < count; ++r) {
            const SRow& row = rows->aRow[r];
            LPSPropValue flags = PpropFindProp(row.lpProps, row.cValues, kAttachmentFlags);
            LPSPropValue num = PpropFindProp(row.lpProps, row.cValues, kAttachNum);
            // A row without a number keeps an empty one, which SaveAttaches skips; a missing flags
            // column counts as no exception.
            m_attachments->push_back(
                {num ? std::optional<ULONG>(static_cast<ULONG>(num->Value.l)) : std::nullopt,
                 flags && (flags->Value.l & kAttachmentFlagException)});
        }
        FreeProws(rows);
        if (count == 0) break;
    }
    return *m_attachments;
}

// Skips exception rows, rows without a number and the number given as except; the rest are opened
// and written in table order. An attachment that cannot be opened or rendered leaves nothing, its
// delimiter included. S_OK is returned in every case.
HRESULT CMMMessage::SaveAttaches(const std::string& boundary, std::string& out, ULONG except)
{
    std::vector<ULONG> numbers;
    for (const AttachmentRow& row : AttachmentRows())
        // A modified occurrence of a series travels in its calendar.
        if (!row.exception && row.number && *row.number != except) numbers.push_back(*row.number);
    for (ULONG number : numbers) {
        ComPtr<IAttach> attach;
        if (TSRX_FAILED(m_message->OpenAttach(number, nullptr, 0, attach.Out()))) continue;
        // An embedded message draws its boundaries from a seed of this one's
        // generator, so a fixed seed does not repeat the enclosing boundary.
        MapiToMimeOptions nested = m_options;
        // One value is drawn for each opened attachment, embedded or not; OR-ing in 1 keeps the
        // seed nonzero, since zero would make Random seed from std::random_device.
        nested.boundarySeed = static_cast<uint32_t>(Random()()) | 1;
        const size_t start = out.size();
        NextPart(boundary, out);
        if (CMMAttach(attach.Get(), m_charset, m_wrap, nested).Save(out) != S_OK) out.resize(start);
    }
    return S_OK;
}

HRESULT CMMMessage::SaveContent(std::string& out)
{
    // Without attachment rows the body stands alone as the content; otherwise it is the first part
    // of multipart/mixed, the attachments following.
    const MessageBodies bodies = GetBodies();
    if (AttachmentRows().empty()) {
        SaveMsgBody(bodies, out);
        return S_OK;
    }
    const std::string boundary = NewBoundary();
    OpenMultipart("mixed", boundary, out);
    NextPart(boundary, out);
    SaveMsgBody(bodies, out);
    HRESULT hr = SaveAttaches(boundary, out);
    if (TSRX_FAILED(hr)) return hr;
    CloseMultipart(boundary, out);
    return S_OK;
}

}  // namespace tsrx::mmconv
