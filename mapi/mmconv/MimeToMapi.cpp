/*
 * Converts a MIME message into MAPI properties, recipients and attachments on an IMessage, or,
 * with no message, into a property array built from a header alone. Convert parses the part tree
 * through CMIMEUnit, then a Conversion applies the header rules to the top part's fields,
 * gathering properties in a PropCollection, and derives subject, class, defaults and sender in
 * Fixes. Without a message the collection is copied out. With one, it is written through
 * SetCollected, header recipients are set, a body part is chosen and the tree is walked: each part
 * becomes the body, report fields, a calendar or contact conversion, TNEF content, an embedded
 * message converted by a nested Conversion, or a file attachment. Finish then adds the empty-body
 * placeholder, message flags and the attachment marks.
 */
#include "mapi/mmconv/MimeToMapi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/ErrorText.h"
#include "core/STUTF8.h"
#include "core/Unicode.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/CompressedRtf.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/AppointmentMsg.h"
#include "mapi/mmconv/BodyConverter.h"
#include "mapi/mmconv/ContactMsg.h"
#include "mapi/mmconv/GroupMsg.h"
#include "mapi/mmconv/HeaderRules.h"
#include "mapi/mmconv/MIMEUnit.h"
#include "mapi/mmconv/MMConv.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MailAddress.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/ReportMsg.h"
#include "mapi/mmconv/TaskMsg.h"
#include "mapi/mmconv/TnefMsg.h"
#include "platform/CodePage.h"
#include "platform/Guid.h"

namespace tsrx::mmconv {

namespace {

using host::ComPtr;

// Compared case-insensitively with the class of an embedded message; a match marks that attachment
// as an appointment exception.
constexpr const char* kExceptionClass = "IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}";

// The property set a named tag's LID belongs to.
const GUID& NamedSetOf(ULONG id)
{
    // The high byte of the LID picks the set, e.g. 0x8205 >> 8 = 0x82 gives PSETID_Appointment;
    // any byte not listed falls to the connector set.
    switch (id >> 8) {
    case 0x80: return PSETID_Address;
    case 0x81: return PSETID_Task;
    case 0x82: return PSETID_Appointment;
    case 0x85: return PSETID_Common;
    case 0x8B: return PSETID_Note;
    default: return kPsetidConnector;
    }
}

// Null-safe, so header-only runs with no message report every property as absent.
bool HasProp(IMAPIProp* object, ULONG tag) { return object && FPropExists(object, tag); }

// The text of a body part in UTF-8: its charset, else UTF-8 when the bytes
// are UTF-8, else windows-1252, the usual undeclared 8-bit text.
std::string TextToUtf8(const std::string& bytes, const std::string& charset)
{
    if (!charset.empty()) return ToUtf8(bytes, charset);
    return IsValidUtf8(bytes) ? bytes : ToUtf8(bytes, "windows-1252");
}

// One conversion of one CMIMEUnit into one message; an embedded message gets its own nested
// instance with the same options. Its fields carry state from Parse through Walk to Finish, so an
// instance is used for a single Parse call.
class Conversion {
public:
    Conversion(CMIMEUnit& unit, IMessage* message, const MimeToMapiOptions& options)
        : m_unit(unit), m_message(message), m_options(options)
    {
    }

    // With a null message only the header fields are read and the collected properties are
    // returned through count and props; with a message both out-parameters may be null.
    HRESULT Parse(ULONG* count, LPSPropValue* props)
    {
        // The top part of a structure ParseStructure has already built.
        const MimePartInfo& top = *m_unit.Top();
        std::vector<RecipientRow> recipients;
        // Header rules write properties into m_props and append address rows to recipients; named
        // lookups are only possible with a message.
        HeaderContext context{m_props, recipients, nullptr};
        if (m_message)
            context.resolveNamed = [this](const GUID& set, const std::string& name, ULONG type) {
                return ResolveNamed(set, name, type);
            };
        // First-seen order of the unknown fields, kept apart from the map so the named IDs are
        // requested in header order.
        std::vector<std::string> unknownNames;
        std::map<std::string, std::vector<std::string>> unknown;
        // Fields a rule takes are not stored again; without a message nothing beyond the rules is
        // kept.
        for (const MimeParam& field : top.headerFields) {
            if (ApplyHeaderRules(MessageHeaderRules(), context, field.name, field.value) ||
                !m_message)
                continue;
            // Only Received and X- fields of three or more characters become named headers. Every
            // Received value is kept under one canonical spelling, while an X- field keeps only
            // its first value, e.g. two X-Mailer lines give one property with the first value.
            const bool received = EqualsNoCase(field.name, "Received");
            if (field.name.size() < 3 || (!received && !StartsWithNoCase(field.name, "X-")))
                continue;
            auto& values = unknown[received ? "Received" : field.name];
            if (values.empty()) unknownNames.push_back(received ? "Received" : field.name);
            if (received || values.empty()) values.push_back(field.value);
        }
        if (m_message) AddHeaderNames(unknownNames, unknown);
        // Runs in both modes, so a header-only call gets the derived subject, class and defaults
        // too.
        Fixes(top);
        if (!m_message) return Hand(count, props);

        // Header properties go to the message before recipients and the walk, so the converters
        // called from Walk see the class, subject and any body already set.
        HRESULT hr = SetCollected();
        if (TSRX_FAILED(hr)) return hr;
        if (!recipients.empty()) SetRecipients(recipients);
        // Tells the TNEF reader whether the header already supplied recipients.
        m_headerRecipients = !recipients.empty();
        // Chosen before the walk, which writes only this part as the body.
        m_bodyPart = ChooseBody(top);
        Walk(top);
        return Finish();
    }

private:
    // Resolves a named string property and records its ID, so SetResolved later treats tags
    // carrying it as already final instead of reading their ID as a LID.
    ULONG ResolveNamed(const GUID& set, const std::string& name, ULONG type)
    {
        const ULONG tag = NamedStringTag(m_message, set, name, type, true);
        if (tag) m_namedFromNames.insert(PROP_ID(tag));
        return tag;
    }

    // X- fields by their first value, Received with all of them, as named
    // properties resolved in one call.
    void AddHeaderNames(const std::vector<std::string>& names,
                        const std::map<std::string, std::vector<std::string>>& values)
    {
        // Nothing to resolve, so no GetIDsFromNames call.
        if (names.empty()) return;
        // The wide names must stay put while ids points into them; reserve stops push_back from
        // moving strings whose data() is already stored.
        std::vector<std::u16string> wide;
        std::vector<MAPINAMEID> ids(names.size());
        std::vector<LPMAPINAMEID> pointers;
        // Local copies because MAPINAMEID takes a non-const GUID pointer.
        GUID internet = PS_INTERNET_HEADERS;
        GUID connector = kPsetidConnector;
        wide.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            wide.push_back(Utf8ToUtf16(names[i]));
            // Received goes into the connector set, X- fields into the internet-headers set.
            ids[i].lpguid = names[i] == "Received" ? &connector : &internet;
            ids[i].ulKind = MNID_STRING;
            ids[i].Kind.lpwstrName = wide.back().data();
            pointers.push_back(&ids[i]);
        }
        LPSPropTagArray tags = nullptr;
        // One call creates or finds all names; MAPI_CREATE asks for IDs that do not exist yet.
        const HRESULT hr = m_message->GetIDsFromNames(static_cast<ULONG>(pointers.size()),
                                                      pointers.data(), MAPI_CREATE, &tags);
        // On failure the named headers are dropped and the conversion goes on.
        if (TSRX_FAILED(hr) || !tags) {
            if (tags) MAPIFreeBuffer(tags);
            return;
        }
        // A name whose tag came back as PT_ERROR is skipped; the others keep their index match
        // with names.
        for (size_t i = 0; i < names.size() && i < tags->cValues; ++i) {
            if (PROP_TYPE(tags->aulPropTag[i]) == PT_ERROR) continue;
            m_namedFromNames.insert(PROP_ID(tags->aulPropTag[i]));
            const auto& list = values.at(names[i]);
            // Received keeps every value as a multi-valued string, an X- field only its first.
            if (names[i] == "Received")
                m_props.MultiString8(CHANGE_PROP_TYPE(tags->aulPropTag[i], PT_MV_STRING8), list);
            else
                m_props.String8(CHANGE_PROP_TYPE(tags->aulPropTag[i], PT_STRING8), list.front());
        }
        MAPIFreeBuffer(tags);
    }

    // Empty both when the tag is missing and when its value is empty; callers that must tell the
    // two apart use Find.
    std::string StringOf(ULONG tag)
    {
        const SPropValue* value = m_props.Find(tag);
        return value ? ReadString(*value) : std::string();
    }

    void Fixes(const MimePartInfo& top)
    {
        // 1-3: topic, normalized subject and prefix.
        const bool hasSubject = m_props.Find(kSubjectW) != nullptr;
        // Used by the prefix step below even when the topic came from a header field.
        const std::string subject = StringOf(kSubjectW);
        if (hasSubject && !m_props.Find(kConversationTopicW)) {
            // Strips one short prefix: up to three letters (any character above 0x7F counts as a
            // letter) followed by ": ". For "RE: Hello" the loop stops at ':' with letters = 2,
            // wide[3] is a space, and the first four characters go, leaving "Hello". "Hello" alone
            // reaches the four-letter limit and is kept whole.
            std::u16string wide = Utf8ToUtf16(subject);
            size_t letters = 0;
            while (letters < wide.size() && letters < 4 && wide[letters] != u':' &&
                   ((wide[letters] | 0x20) >= u'a' && (wide[letters] | 0x20) <= u'z'
                        ? true
                        : wide[letters] > 0x7F))
                ++letters;
            if (letters >= 1 && letters <= 3 && wide.size() > letters + 1 &&
                wide[letters] == u':' && wide[letters + 1] == u' ')
                wide.erase(0, letters + 2);
            m_props.Unicode(kConversationTopicW, Utf16ToUtf8(wide));
        }
        // Runs also when a header rule set the topic directly.
        if (m_props.Find(kConversationTopicW)) {
            const std::string topic = StringOf(kConversationTopicW);
            m_props.Unicode(kNormalizedSubjectW, topic);
            // The search starts at 1 so a topic equal to the whole subject gives no prefix. For
            // subject "RE: Hello" and topic "Hello", at = 4 and the prefix is "RE: ".
            const size_t at = topic.empty() ? std::string::npos : subject.find(topic, 1);
            if (at != std::string::npos)
                m_props.Unicode(kSubjectPrefixW, subject.substr(0, at));
            else if (topic.empty() && !subject.empty())
                m_props.Unicode(kSubjectPrefixW, subject);
        }
        // 4: the raw header.
        if (m_message) {
            // The whole header block, from the start of the top part to its body, is read in one
            // call; a short read shrinks the string and a failed one leaves it empty.
            std::string header(static_cast<size_t>(top.bodyStart - top.headerStart), '\0');
            const int64_t got = m_unit.Reader()(top.headerStart, header.data(), header.size());
            header.resize(got > 0 ? static_cast<size_t>(got) : 0);
            m_props.String8(kTransportMessageHeadersA, std::move(header));
        }
        MessageClass(top);
        // 6: sticky notes.
        if (ClassIs(m_class, "IPM.StickyNote")) {
            // Fixed values the code sets for the sticky-note class.
            m_props.Long(kSideEffects, 272);
            m_props.Long(kIconIndex, 768);
        }
        // 7: defaults.
        if (!m_props.Find(kImportance)) m_props.Long(kImportance, 1);
        // Each default is set only when no header gave the property.
        if (!m_props.Find(kPriority)) m_props.Long(kPriority, 0);
        if (!m_props.Find(kSensitivity)) m_props.Long(kSensitivity, 0);
        // 8: a search key of its own.
        if (!HasProp(m_message, kSearchKey)) {
            GUID guid{};
            if (SUCCEEDED(platform::CreateGuid(guid)))
                m_props.Binary(kSearchKey, std::string(reinterpret_cast<char*>(&guid), 16));
        }
        // 9: flag status.
        if (m_props.Find(kFlagCompleteTime))
            m_props.Long(kFlagStatus, 1);
        else if (m_props.Find(kFlagRequestW))
            m_props.Long(kFlagStatus, 2);
        // 10: the sender is the represented one unless told otherwise.
        if (!m_props.Find(kSenderEntryId)) {
            // Each represented-sender property present is copied under the matching sender tag;
            // the sender entry ID being absent is taken to mean no sender field was given.
            const std::pair<ULONG, ULONG> pairs[] = {{kSentRepresentingEntryId, kSenderEntryId},
                                                     {kSentRepresentingSearchKey, kSenderSearchKey},
                                                     {kSentRepresentingEmail, kSenderEmail},
                                                     {kSentRepresentingName, kSenderName},
                                                     {kSentRepresentingAddrType, kSenderAddrType}};
            // Only the tag is changed on the copy; the value itself is shared with the collected
            // one.
            for (const auto& [from, to] : pairs)
                if (const SPropValue* value = m_props.Find(from)) {
                    SPropValue copy = *value;
                    copy.ulPropTag = to;
                    m_props.Add(copy);
                }
        }
        // 11.
        if (!m_message && (top.Is("multipart", "mixed") || top.Is("multipart", "signed")))
            m_props.Bool(kMultipartHeader, true);
        // Last, so the spam markers are rewritten after all other fixes.
        SpamMarks();
    }

    // Picks the message class: a class given by a temporary property wins, otherwise the header
    // class or IPM.Note, refined by the top part's content type.
    void MessageClass(const MimePartInfo& top)
    {
        // An NDR class is kept only when the top part really is a multipart/report; otherwise it
        // falls back to IPM.Note.
        if (const SPropValue* custom = m_props.Find(kTemporaryClass)) {
            m_class = ReadString(*custom);
            m_props.Neutralise(kMessageClassA);
            m_props.Neutralise(kTemporaryClass);
            if (EqualsNoCase(m_class, "REPORT.IPM.Note.NDR") && !top.Is("multipart", "report"))
                m_class = "IPM.Note";
            m_props.String8(kMessageClassA, m_class);
            return;
        }
        // Any header class is overridden below when the top part is a card, a group, a calendar
        // with a known method, or an S/MIME kind.
        m_class = m_props.Find(kMessageClassA) ? StringOf(kMessageClassA) : "IPM.Note";
        m_props.Neutralise(kMessageClassA);
        if (top.Is("text", "x-vcard")) {
            m_class = "IPM.Contact";
        } else if (top.Is("text", "x-vgroup")) {
            m_class = "IPM.DistList";
        } else if (top.Is("text", "calendar")) {
            // A task class keeps its class when the top part is a calendar.
            if (!ClassIs(m_class, "IPM.Task")) {
                static const std::pair<const char*, const char*> kMethods[] = {
                    {"PUBLISH", "IPM.Appointment"},
                    {"REQUEST", "IPM.Schedule.Meeting.Request"},
                    {"REPLY", "IPM.Schedule.Meeting.Resp"},
                    {"CANCEL", "IPM.Schedule.Meeting.Canceled"},
                    {"COUNTER", "IPM.Schedule.Meeting.Resp"}};
                // Matched case-insensitively, so method=request gives
                // IPM.Schedule.Meeting.Request; a missing or unknown method leaves the class as it
                // was, and COUNTER shares the response class with REPLY.
                const std::string* method = top.TypeParam("method");
                for (const auto& [word, value] : kMethods)
                    if (method && EqualsNoCase(*method, word)) m_class = value;
            }
        } else {
            // Only for types other than card, group and calendar.
            switch (CMIMEUnit::IsSMIMEPart(top)) {
            case kSmimeEnveloped: m_class = "IPM.Note.SMIME"; break;
            case kSmimeMultipartSigned: m_class = "IPM.Note.SMIME.MultipartSigned"; break;
            case kSmimeReceipt: m_class = "IPM.Note.RECEIPT.SMIME"; break;
            default: break;
            }
        }
        m_props.String8(kMessageClassA, m_class);
    }

    // Turns the spam markers the header rules left into one string property. Every alert value is
    // cleared, and the alert counts only if a non-empty one was seen.
    void SpamMarks()
    {
        bool alert = false;
        for (auto& value : m_props.Values())
            if (value.ulPropTag == kSpamAlert) {
                alert = value.Value.lpszA && *value.Value.lpszA;
                value.ulPropTag = PR_NULL;
            }
        // Without a score nothing is written, even when an alert was seen.
        SPropValue* score = m_props.Find(kSpamScore);
        if (!score) return;
        // The score value is compared against a header name, which picks the cloudmark word
        // family; any other value gives mailshell.
        const bool cloudmark = EqualsNoCase(score->Value.lpszA, "X-Cloudmark-Score");
        m_props.Neutralise(kSpamScore);
        // Four words from two choices: no alert with a non-cloudmark score gives
        // "mailshell-report", which then gets the receiving address's text from '@' onward
        // appended.
        std::string word = cloudmark ? (alert ? "cloudmark-false" : "cloudmark-report")
                                     : (alert ? "mailshell-false" : "mailshell-report");
        const size_t at = m_options.receivingAddress.find('@');
        if (at != std::string::npos) word += m_options.receivingAddress.substr(at);
        // A set alert writes the word under the alert tag, otherwise under the score tag.
        m_props.String8(alert ? kSpamAlert : kSpamScore, word);
    }

    // Named tags of the collection become the message's own identifiers.
    HRESULT SetCollected() { return SetResolved(m_props.Live()); }

    // Replaces each named tag, whose ID below the type is the LID, with the tag the message gives
    // that name, then writes all values in one SetProps. Results are cached by full tag, so the
    // same LID with another type is looked up again; a failed lookup is cached as PR_NULL and that
    // value dropped.
    HRESULT SetResolved(std::vector<SPropValue> values)
    {
        for (SPropValue& value : values) {
            const ULONG id = PROP_ID(value.ulPropTag);
            // IDs below 0x8000 are ordinary tags and pass as they are; cached ones are swapped for
            // their cached result.
            if (id < 0x8000 || m_resolved.count(value.ulPropTag)) {
                if (m_resolved.count(value.ulPropTag))
                    value.ulPropTag = m_resolved[value.ulPropTag];
                continue;
            }
            // IDs from GetIDsFromNames are already final.
            if (IsResolvedTag(value.ulPropTag)) continue;
            GUID set = NamedSetOf(id);
            MAPINAMEID name{};
            name.lpguid = &set;
            name.ulKind = MNID_ID;
            name.Kind.lID = static_cast<LONG>(id);
            LPMAPINAMEID names[] = {&name};
            LPSPropTagArray tags = nullptr;
            const HRESULT hr = m_message->GetIDsFromNames(1, names, MAPI_CREATE, &tags);
            ULONG tag = PR_NULL;
            // The message's ID gets the value's own type, e.g. a PT_SYSTIME LID stays PT_SYSTIME.
            if (SUCCEEDED(hr) && tags && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR)
                tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PROP_TYPE(value.ulPropTag));
            if (tags) MAPIFreeBuffer(tags);
            m_resolved[value.ulPropTag] = tag;
            value.ulPropTag = tag;
        }
        // Values whose names could not be resolved are removed so SetProps does not see PR_NULL.
        std::erase_if(values, [](const SPropValue& value) { return value.ulPropTag == PR_NULL; });
        return m_message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
    }

    // Tags that came from GetIDsFromNames already (X- fields, keywords).
    bool IsResolvedTag(ULONG tag) const { return m_namedFromNames.count(PROP_ID(tag)) != 0; }

    // Builds one SMTP one-off recipient per row and hands them to ModifyRecipients; with flags 0
    // that replaces the message's recipient list.
    void SetRecipients(const std::vector<RecipientRow>& rows)
    {
        // Room for every row even though some may be skipped below.
        const ULONG size =
            static_cast<ULONG>(offsetof(ADRLIST, aEntries) + sizeof(ADRENTRY) * rows.size());
        LPADRLIST list = nullptr;
        if (TSRX_FAILED(MAPIAllocateBuffer(size, reinterpret_cast<void**>(&list)))) return;
        // Zeroing leaves cEntries at 0 and unused entries empty, so FreePadrlist can free a partly
        // filled list.
        std::memset(list, 0, size);
        for (const RecipientRow& row : rows) {
            PropCollection props;
            props.Unicode(kDisplayName, row.name);
            props.Unicode(kAddrTypeW, "SMTP");
            props.Unicode(kEmailAddressW, row.address);
            props.Long(kRecipientType, row.type);
            props.Binary(kEntryId,
                         host::MakeOneOffEntryId(row.name, "SMTP", row.address, true, false));
            props.Binary(kRecipSearchKey, SmtpSearchKey(row.address));
            auto values = props.Live();
            // Entries fill from the front; a row whose copy fails is skipped without leaving a
            // gap.
            ADRENTRY& entry = list->aEntries[list->cEntries];
            if (TSRX_FAILED(ScDupPropset(static_cast<int>(values.size()), values.data(),
                                         MAPIAllocateBuffer, &entry.rgPropVals)))
                continue;
            entry.cValues = static_cast<ULONG>(values.size());
            ++list->cEntries;
        }
        // Failure is only logged; the conversion carries on without these recipients.
        const HRESULT hr = m_message->ModifyRecipients(0, list);
        TSRX_FAILED(hr);
        FreePadrlist(list);
    }

    // Returns the part written as the body, or null. The part itself comes first, then its first
    // child, then each multipart child searched in order, depth first.
    const MimePartInfo* ChooseBody(const MimePartInfo& part)
    {
        if (const MimePartInfo* found = CMIMEUnit::FindBodyPart(&part)) return found;
        if (!part.IsMultipart()) return nullptr;
        if (const MimePartInfo* found = CMIMEUnit::FindBodyPart(part.firstChild.get()))
            return found;
        for (const MimePartInfo* child = part.firstChild.get(); child; child = child->next.get())
            if (child->IsMultipart())
                if (const MimePartInfo* found = ChooseBody(*child)) return found;
        return nullptr;
    }

    // Visits parts depth first and settles each in the order of the checks below; a part taken by
    // a check stops there.
    void Walk(const MimePartInfo& part)
    {
        // The chosen body is written once; when a calendar or contact converter set a body first,
        // the part goes on through the checks below instead.
        if (&part == m_bodyPart && !m_hasBody) {
            if (TSRX_FAILED(WriteBody(part))) TSRX_LOG(LOG_CONVERTER, "body not converted");
            return;
        }
        // An embedded message is converted whole and its children are not walked here.
        if (part.IsMessageRfc822()) {
            Embedded(part);
            return;
        }
        const MimePartInfo* parent = part.parent;
        if (parent && parent->Is("multipart", "appledouble") &&
            EqualsNoCase(part.subtype, "applefile"))
            return;
        // Other renderings of the body are left out; a calendar or card in
        // an alternative is content of its own until its converter takes it.
        if (parent && parent->Is("multipart", "alternative") &&
            (part.Is("text", "plain") || part.Is("text", "html") || part.Is("text", "enriched")))
            return;
        // The fields part of the report already read is not also stored as an attachment.
        if (m_report && parent == m_report && IsReportFieldsPart(part)) return;
        // Only the first report part is read; m_report stays null when reading fails, so a later
        // report part is tried.
        if (!m_report && m_unit.IsReportPart(part, true)) ReadReport(part);
        if (part.Is("text", "calendar") && Calendar(part)) return;
        if ((part.Is("text", "x-vcard") || part.Is("text", "x-vgroup")) && Contact(part)) return;
        // Multiparts are descended into, except an enveloped S/MIME one, which stays one opaque
        // attachment.
        if (part.IsMultipart() && CMIMEUnit::IsSMIMEPart(part) != kSmimeEnveloped) {
            for (const MimePartInfo* child = part.firstChild.get(); child;
                 child = child->next.get())
                Walk(*child);
            return;
        }
        // A TNEF stream that does not read stays an attachment, so nothing is lost.
        if (IsTnefPart(part) && !(parent && parent->Is("multipart", "report")) &&
            SUCCEEDED(ReadTnefPart(m_unit, part, m_message, m_headerRecipients)))
            return;
        // The part is stored whole and every uuencoded file in it becomes an attachment as well.
        Attachment(part, nullptr);
        for (const UuencodedBlock& block : part.uuencodedBlocks)
            Attachment(part, &block);
        const SmimeKind smime = CMIMEUnit::IsSMIMEPart(part);
        if (smime == kSmimeEnveloped || smime == kSmimeReceipt) {
            // The whole S/MIME body is the attachment; its type, parameters
            // included, is what reading it back needs.
            PropCollection props;
            // Skipped when the named tag cannot be resolved; a failed SetProps is only logged.
            if (const ULONG tag = ResolveNamed(PS_INTERNET_HEADERS, "Content-Type", PT_STRING8)) {
                props.String8(tag, CMIMEUnit::GetContentTypeStr(part, nullptr, true));
                auto values = props.Live();
                TSRX_FAILED(
                    m_message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr));
            }
        }
    }

    // The report's fields become properties, and the recipients it reports
    // on replace those of the header.
    void ReadReport(const MimePartInfo& part)
    {
        PropCollection props;
        std::vector<RecipientRow> recipients;
        // Anything but S_OK leaves m_report unset and writes nothing.
        if (ReadReportPart(m_unit, part, props, recipients) != S_OK) return;
        m_report = &part;
        // The report's named fields go through the same LID resolution as the header's.
        TSRX_FAILED(SetResolved(props.Live()));
        if (!recipients.empty()) SetRecipients(recipients);
    }

    // Calendar content goes to the item's converter; false leaves the part
    // to become an attachment.
    bool Calendar(const MimePartInfo& part)
    {
        // A calendar the sender marked as attachment stays a file.
        if (EqualsNoCase(part.disposition, "attachment")) return false;
        // When the message already has this named appointment time, the part is left as an
        // attachment.
        const ULONG start = NamedIdTag(m_message, PSETID_Appointment, 0x820D, PT_SYSTIME);
        if (start != PR_NULL && HasProp(m_message, start)) return false;
        std::string bytes;
        if (TSRX_FAILED(m_unit.DecodeTextData(part, bytes))) return false;
        // A task request holds its task; tasks have a converter of their own.
        if (StartsWithNoCase(m_class, "IPM.TaskRequest")) return EmbeddedTask(part, bytes);
        if (ClassIs(m_class, "IPM.Task")) {
            AppointmentOptions options;
            options.hasBody = HasProp(m_message, kBodyW);
            // A part with no charset is read as UTF-8.
            if (TSRX_FAILED(
                    CTaskMsg(m_message, options)
                        .VCalendar2MAPI(bytes, part.charset.empty() ? "utf-8" : part.charset)))
                return false;
            // The converter may have written a body; recording it keeps the chosen body part from
            // overwriting it.
            m_hasBody = m_hasBody || HasProp(m_message, kBodyW);
            return true;
        }
        AppointmentOptions options;
        options.ownAddress = m_options.receivingAddress;
        // Lets the converter treat the message as one exception of a series.
        options.exceptionObject = EqualsNoCase(m_class, kExceptionClass);
        if (const std::string* method = part.TypeParam("method")) options.method = *method;
        options.hasBody = HasProp(m_message, kBodyW);
        const HRESULT hr =
            CAppointmentMsg(m_message, options)
                .VCalendar2MAPI(bytes, part.charset.empty() ? "utf-8" : part.charset);
        if (TSRX_FAILED(hr)) return false;
        m_hasBody = m_hasBody || HasProp(m_message, kBodyW);
        return true;
    }

    // The task of a task request as its embedded message; false leaves the
    // part to become a file.
    bool EmbeddedTask(const MimePartInfo& part, const std::string& bytes)
    {
        // A converted task appears as an embedded message attachment named like the part's
        // default, i.e. the subject plus .ics.
        ComPtr<IAttach> attach;
        ULONG flags = 0;
        if (TSRX_FAILED(NewAttachment(part, DefaultName(part), true, attach, flags))) return false;
        ComPtr<IMessage> task;
        HRESULT hr =
            attach->OpenProperty(kAttachDataObj, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                 reinterpret_cast<LPUNKNOWN*>(task.Out()));
        AppointmentOptions options;
        options.parentClass = m_class;
        if (SUCCEEDED(hr))
            hr = CTaskMsg(task.Get(), options)
                     .VCalendar2MAPI(bytes, part.charset.empty() ? "utf-8" : part.charset);
        std::string subject;
        if (SUCCEEDED(hr)) {
            // Read before the task is released, to name the attachment after the task's subject.
            subject = ReadText(task.Get(), kSubjectW).value_or("");
            hr = task->SaveChanges(KEEP_OPEN_READWRITE);
        }
        // The inner message is released before the attachment is saved.
        task.Reset();
        if (SUCCEEDED(hr) && !subject.empty()) {
            PropCollection props;
            props.Unicode(kDisplayNameW, subject);
            auto values = props.Live();
            hr = attach->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
        }
        // An attachment that is not saved is not added.
        if (SUCCEEDED(hr)) hr = attach->SaveChanges(0);
        if (TSRX_FAILED(hr)) return false;
        // Counted as special, which feeds the mark Finish uses.
        Counted(flags, true);
        return true;
    }

    // A vCard is the contact itself when the message is a contact; false
    // leaves the part to become an attachment.
    bool Contact(const MimePartInfo& part)
    {
        const bool group = part.Is("text", "x-vgroup");
        // Only the first card or group is converted; a plain card only for a contact class, a
        // group whatever the class.
        if (m_contactDone || (!group && !ClassIs(m_class, "IPM.Contact"))) return false;
        std::string bytes;
        if (TSRX_FAILED(m_unit.DecodeTextData(part, bytes))) return false;
        const std::string charset = part.charset.empty() ? "utf-8" : part.charset;
        const HRESULT hr = group ? CGroupMsg(m_message).VCard2MAPI(bytes, charset)
                                 : CContactMsg(m_message).VCard2MAPI(bytes, charset);
        if (TSRX_FAILED(hr)) return false;
        m_contactDone = true;
        // Kept true once set, so a body written earlier is not forgotten.
        m_hasBody = m_hasBody || HasProp(m_message, kBodyW);
        return true;
    }

    // Writes the part's decoded text as the HTML or plain body, with an RTF rendering when a body
    // converter is available, then stores each uuencoded file in the part as an attachment.
    HRESULT WriteBody(const MimePartInfo& part)
    {
        std::string bytes;
        HRESULT hr = m_unit.DecodeTextData(part, bytes);
        if (TSRX_FAILED(hr)) return hr;
        // Text after a uuencoded file belongs to the body too.
        for (size_t i = 0; i < part.uuencodedBlocks.size(); ++i) {
            // The gap after block i runs to the next block or the part's end: blocks at [100,200)
            // and [300,400) in a part ending at 500 add bytes 200–300 and 400–500.
            const uint64_t from = part.uuencodedBlocks[i].end;
            const uint64_t to =
                i + 1 < part.uuencodedBlocks.size() ? part.uuencodedBlocks[i + 1].start : part.end;
            // Adjacent or overlapping blocks add nothing.
            if (to <= from) continue;
            std::string tail(static_cast<size_t>(to - from), '\0');
            const int64_t got = m_unit.Reader()(from, tail.data(), tail.size());
            tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
            bytes += tail;
        }
        // With no declared charset, invalid UTF-8 is read as windows-1252.
        const std::string text = TextToUtf8(bytes, part.charset);
        const bool html = EqualsNoCase(part.subtype, "html");
        PropCollection props;
        // Editor format 2 for HTML, 1 for plain text.
        props.Long(kMsgEditorFormat, html ? 2 : 1);
        if (html) {
            props.Long(kInternetCpid, 65001);
            props.String8(kBodyHtml, text);
            m_htmlBody = true;
        } else {
            props.Unicode(kBodyW, text);
            // The code page the text came in, for replies in the same one.
            uint32_t codePage = 0;
            if (SUCCEEDED(platform::MMFromCharset2Codepage(
                    part.charset.empty() ? "us-ascii" : part.charset, codePage)))
                props.Long(kInternetCpid, static_cast<LONG>(codePage));
        }
        auto values = props.Live();
        hr = m_message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
        // Only a successful write counts as a body; the RTF is tried only then.
        if (SUCCEEDED(hr)) m_hasBody = true;
        if (SUCCEEDED(hr) && CMMBodyConverter::IsAvailable())
            WriteRtf(html ? CMMBodyConverter::HtmlToRtf(text) : CMMBodyConverter::TextToRtf(text));
        for (const UuencodedBlock& block : part.uuencodedBlocks)
            Attachment(part, &block);
        return hr;
    }

    // The RTF body, uncompressed when the store asks for it.
    void WriteRtf(const std::string& rtf)
    {
        // Compressed by default; uncompressed only when the store's support mask has that bit.
        ULONG flags = MAPI_MODIFY;
        LPSPropValue mask = nullptr;
        if (SUCCEEDED(HrGetOneProp(m_message, kStoreSupportMask, &mask)) && mask &&
            (mask->Value.l & STORE_UNCOMPRESSED_RTF))
            flags |= STORE_UNCOMPRESSED_RTF;
        if (mask) MAPIFreeBuffer(mask);
        ComPtr<IStream> stored;
        HRESULT hr =
            m_message->OpenProperty(kRtfCompressed, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<LPUNKNOWN*>(stored.Out()));
        ComPtr<IStream> writer;
        // Each step runs only after the one before succeeds; failures are only logged, so a
        // missing RTF body does not fail the conversion.
        if (SUCCEEDED(hr)) hr = WrapCompressedRTFStream(stored.Get(), flags, writer.Out());
        if (SUCCEEDED(hr)) hr = host::WriteAll(writer.Get(), rtf.data(), rtf.size());
        if (SUCCEEDED(hr)) hr = writer->Commit(0);
        TSRX_FAILED(hr);
    }

    // A file name for a part without one. Cards and calendars use the subject plus .vcf or .ics;
    // others a five-digit counter, e.g. with two attachments stored so far the next text part is
    // "att00003.txt", wrapping after 9999.
    std::string DefaultName(const MimePartInfo& part)
    {
        char name[32];
        const int number = (m_attachments + 1) % 10000;
        if (part.Is("text", "calendar") || part.Is("text", "x-vcard")) {
            std::string subject;
            if (const SPropValue* value = m_props.Find(kSubjectW)) subject = ReadString(*value);
            return (subject.empty() ? std::string("attach") : subject) +
                   (part.Is("text", "calendar") ? ".ics" : ".vcf");
        }
        if (part.Is("text", "html"))
            std::snprintf(name, sizeof name, "att%.5d.htm", number);
        else if (part.IsType("text"))
            std::snprintf(name, sizeof name, "att%.5d.txt", number);
        else
            std::snprintf(name, sizeof name, "att%.5d.dat", number);
        return name;
    }

    // Creates an attachment and sets the properties every kind shares; the caller saves it, and an
    // unsaved attachment is not added.
    HRESULT NewAttachment(const MimePartInfo& part, const std::string& name, bool embedded,
                          ComPtr<IAttach>& attach, ULONG& flags)
    {
        ULONG number = 0;
        HRESULT hr = m_message->CreateAttach(nullptr, 0, &number, attach.Out());
        if (TSRX_FAILED(hr)) return hr;
        PropCollection props;
        // Method 5 for an embedded message, 1 for file data.
        props.Long(kAttachMethod, embedded ? 5 : 1);
        props.String8(kAttachMimeTagA, part.type + "/" + part.subtype);
        // The count before this attachment, so the sequence runs 0, 1, 2 in stored order.
        props.Long(kAttachMimeSequence, static_cast<LONG>(m_attachments));
        props.Unicode(kAttachLongFilenameW, name);
        // The short name is the name cut by Utf8PrefixLength at 260.
        props.String8(kAttachFilenameA, name.substr(0, Utf8PrefixLength(name, 260)));
        props.Unicode(kDisplayNameW, name);
        props.Long(kRenderingPosition, -1);
        if (!part.location.empty()) props.String8(kAttachContentLocationA, part.location);
        if (!part.contentId.empty()) props.String8(kAttachContentIdA, part.contentId);
        // Inline means a content location, or a content ID on a part of multipart/related once an
        // HTML body was written; a related part walked before the HTML body therefore gets flag 0.
        flags = !part.location.empty() || (!part.contentId.empty() && m_htmlBody && part.parent &&
                                           part.parent->Is("multipart", "related"))
                    ? 1
                    : 0;
        if (flags) props.Long(kAttachFlags, static_cast<LONG>(flags));
        props.Long(kObjectType, 7);
        auto values = props.Live();
        hr = attach->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
        if (TSRX_FAILED(hr)) return hr;
        return S_OK;
    }

    // Only the first stored attachment sets m_mark: 2 when special, 1 for a file without inline
    // flags, 0 for an inline one. Finish reads it.
    void Counted(ULONG flags, bool special)
    {
        if (m_attachments == 0) m_mark = !flags && !special ? 1 : (special ? 2 : 0);
        ++m_attachments;
    }

    std::string NameOf(const MimePartInfo& part, const UuencodedBlock* block)
    {
        // A uuencoded block uses its own file name, the part its MIME name; an empty one falls
        // back to a default.
        std::string name = block ? block->fileName : MimeAttachName(part);
        if (name.empty()) name = DefaultName(part);
        return name.empty() ? "attach.dat" : name;
    }

    // Stores the part, or one uuencoded block in it when block is set, as file data. Any failed
    // step leaves the attachment unsaved and uncounted.
    void Attachment(const MimePartInfo& part, const UuencodedBlock* block)
    {
        const std::string name = NameOf(part, block);
        ComPtr<IAttach> attach;
        ULONG flags = 0;
        if (TSRX_FAILED(NewAttachment(part, name, false, attach, flags))) return;
        ComPtr<IStream> data;
        HRESULT hr =
            attach->OpenProperty(kAttachDataBin, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                 reinterpret_cast<LPUNKNOWN*>(data.Out()));
        uint64_t size = 0;
        if (SUCCEEDED(hr))
            hr = block ? m_unit.DecodeData2Stream(*block, data.Get(), &size)
                       : m_unit.DecodeData2Stream(part, data.Get(), &size);
        if (SUCCEEDED(hr)) hr = data->Commit(0);
        // The stream is released before the size is set and the attachment saved.
        data.Reset();
        if (SUCCEEDED(hr)) {
            SPropValue value{};
            value.ulPropTag = kAttachSize;
            // The byte count is capped at the largest LONG, e.g. a 3 GiB file records 0x7FFFFFFF.
            value.Value.l = static_cast<LONG>(std::min<uint64_t>(size, 0x7FFFFFFF));
            hr = attach->SetProps(1, &value, nullptr);
        }
        if (SUCCEEDED(hr)) hr = attach->SaveChanges(0);
        if (TSRX_FAILED(hr)) return;
        Counted(flags, false);
    }

    // Converts a message/rfc822 part into an embedded message by running a nested conversion on
    // its bytes.
    void Embedded(const MimePartInfo& part)
    {
        ComPtr<IAttach> attach;
        ULONG flags = 0;
        if (TSRX_FAILED(NewAttachment(part, NameOf(part, nullptr), true, attach, flags))) return;
        ComPtr<IMessage> inner;
        HRESULT hr =
            attach->OpenProperty(kAttachDataObj, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                 reinterpret_cast<LPUNKNOWN*>(inner.Out()));
        if (TSRX_FAILED(hr)) return;
        // The inner message is the part's body, from bodyStart to end of the outer stream.
        const uint64_t start = part.bodyStart;
        const uint64_t end = part.end;
        const MimeReader& outer = m_unit.Reader();
        // Offsets are relative to the inner message and reads stop at its end: with start 1000 and
        // end 1500, a read of 200 at offset 400 returns 100 bytes. The outer reader is held by
        // reference, so the inner unit must not outlive this call.
        MimeReader reader = [&outer, start, end](uint64_t offset, char* buffer,
                                                 size_t size) -> int64_t {
            if (start + offset >= end) return 0;
            return outer(start + offset, buffer,
                         static_cast<size_t>(std::min<uint64_t>(size, end - start - offset)));
        };
        CMIMEUnit unit(std::move(reader), inner.Get(), m_options.reportsEnabled);
        hr = unit.ParseStructure(m_options.eol);
        std::string subject;
        bool exception = false;
        uint64_t exceptionTimes[2] = {0, 0};
        if (SUCCEEDED(hr)) {
            Conversion nested(unit, inner.Get(), m_options);
            // No out-parameters, since a message is given; embedded messages inside are walked the
            // same way, nesting one Conversion per level.
            hr = nested.Parse(nullptr, nullptr);
            subject = nested.StringOf(kSubjectW);
            // The nested class decides whether this attachment is an appointment exception.
            exception = EqualsNoCase(nested.m_class, kExceptionClass);
            if (exception) {
                // Read while the inner message is still open; a time that is absent stays 0.
                exceptionTimes[0] = NamedTime(inner.Get(), kAppointmentStart);
                exceptionTimes[1] = NamedTime(inner.Get(), kAppointmentEnd);
            }
        }
        // Saved with KEEP_OPEN_READWRITE before release; an inner failure drops the attachment.
        if (SUCCEEDED(hr)) hr = inner->SaveChanges(KEEP_OPEN_READWRITE);
        inner.Reset();
        if (TSRX_FAILED(hr)) return;
        PropCollection props;
        props.Unicode(kDisplayNameW, subject);
        if (exception) {
            // An appointment exception is part of its series, not a file to show.
            props.Bool(kAttachmentHidden, true);
            props.Long(kAttachmentFlags, kAttachmentFlagException);
            // Each exception time is copied only when non-zero.
            for (const auto& [from, to] : {std::pair{kAppointmentStart, kExceptionStart},
                                           std::pair{kAppointmentEnd, kExceptionEnd}})
                if (const uint64_t time = exceptionTimes[from == kAppointmentStart ? 0 : 1])
                    props.Time(to, time);
        }
        auto values = props.Live();
        hr = attach->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
        if (SUCCEEDED(hr)) hr = attach->SaveChanges(0);
        if (TSRX_FAILED(hr)) return;
        Counted(flags, true);
    }

    // A named time of the message (a tag whose identifier is the LID), 0 when absent.
    static uint64_t NamedTime(IMessage* message, ULONG lidTag)
    {
        // The tag's ID is the LID, and its set is picked as in SetResolved.
        GUID set = NamedSetOf(PROP_ID(lidTag));
        MAPINAMEID name{};
        name.lpguid = &set;
        name.ulKind = MNID_ID;
        name.Kind.lID = static_cast<LONG>(PROP_ID(lidTag));
        LPMAPINAMEID names[] = {&name};
        LPSPropTagArray tags = nullptr;
        uint64_t time = 0;
        // Flag 0 only looks the name up without creating it, so an unknown name comes back as
        // PT_ERROR and the result stays 0.
        if (SUCCEEDED(message->GetIDsFromNames(1, names, 0, &tags)) && tags &&
            PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR) {
            LPSPropValue value = nullptr;
            if (SUCCEEDED(HrGetOneProp(message, CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_SYSTIME),
                                       &value)) &&
                value)
                time = static_cast<uint64_t>(value->Value.ft.dwHighDateTime) << 32 |
                       value->Value.ft.dwLowDateTime;
            if (value) MAPIFreeBuffer(value);
        }
        if (tags) MAPIFreeBuffer(tags);
        return time;
    }

    // Writes the final flags. An empty 8-bit body goes in only when the message has no body of any
    // type and none was written here.
    HRESULT Finish()
    {
        PropCollection props;
        if (!HasProp(m_message, CHANGE_PROP_TYPE(kBodyA, PT_UNSPECIFIED)) && !m_hasBody)
            props.String8(kBodyA, "");
        // The named mark is set when the first attachment was special, or when there is an HTML
        // body and the first attachment was inline.
        if (m_attachments > 0 && (m_mark == 2 || (m_htmlBody && m_mark == 0))) {
            SPropValue value{};
            value.ulPropTag = kSmartNoAttach;
            value.Value.b = 1;
            TSRX_FAILED(SetResolved({value}));
        }
        LPSPropValue flags = nullptr;
        LONG current = 0;
        // Read-modify-write: existing flags are kept, bit 1 is always added and bit 16 when there
        // are attachments.
        if (SUCCEEDED(HrGetOneProp(m_message, kMessageFlags, &flags)) && flags)
            current = flags->Value.l;
        if (flags) MAPIFreeBuffer(flags);
        props.Long(kMessageFlags, current | 1 | (m_attachments ? 16 : 0));
        props.Bool(kHasAttach, m_attachments > 0);
        auto values = props.Live();
        const HRESULT hr =
            m_message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
        if (TSRX_FAILED(hr)) return hr;
        return S_OK;
    }

    // Header-only output: all values copied into one MAPI buffer owned by the caller, freed with
    // MAPIFreeBuffer.
    HRESULT Hand(ULONG* count, LPSPropValue* props)
    {
        if (!count || !props)
            return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no place for the properties");
        auto values = m_props.Live();
        ULONG size = 0;
        // Sizing first so one allocation holds the values and the data they point to.
        SCODE sc = ScCountProps(static_cast<int>(values.size()), values.data(), &size);
        LPSPropValue out = nullptr;
        if (SUCCEEDED(sc)) sc = MAPIAllocateBuffer(size, reinterpret_cast<void**>(&out));
        if (SUCCEEDED(sc))
            sc = ScCopyProps(static_cast<int>(values.size()), values.data(), out, nullptr);
        // On failure nothing is handed out and the out-parameters are not touched.
        if (TSRX_FAILED(sc)) {
            if (out) MAPIFreeBuffer(out);
            TSRX_FAILED(sc);
            return sc;
        }
        *count = static_cast<ULONG>(values.size());
        *props = out;
        return S_OK;
    }

    CMIMEUnit& m_unit;
    IMessage* m_message;
    const MimeToMapiOptions& m_options;
    PropCollection m_props;
    std::map<ULONG, ULONG> m_resolved;
    std::set<ULONG> m_namedFromNames;
    std::string m_class;
    const MimePartInfo* m_bodyPart = nullptr;
    bool m_hasBody = false;
    bool m_contactDone = false;
    bool m_htmlBody = false;
    bool m_headerRecipients = false;
    const MimePartInfo* m_report = nullptr;  // the report whose fields were read
    ULONG m_attachments = 0;
    int m_mark = 0;
};

// The structure must be parsed before a Conversion reads Top().
HRESULT Convert(CMIMEUnit& unit, IMessage* message, const MimeToMapiOptions& options, ULONG* count,
                LPSPropValue* props)
{
    HRESULT hr = unit.ParseStructure(options.eol);
    // Any parse error is reported as E_FAIL.
    if (TSRX_FAILED(hr)) return TSRX_FAIL(E_FAIL, "the message's structure could not be read");
    Conversion conversion(unit, message, options);
    hr = conversion.Parse(count, props);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

}  // namespace

HRESULT MMConvInit()
{
    const HRESULT hr = MMConvInitialize();
    // Called with its result ignored, so what it prepares on first use happens at initialisation
    // rather than inside a conversion.
    MessageHeaderRules();
    return hr;
}

void MMConvFree() { MMConvUninitialize(); }

HRESULT MimeToMapi(IMessage* message, IStream* mime, const MimeToMapiOptions& options)
{
    if (!message || !mime)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no message or no MIME stream");
    // The stream variant; no properties are handed back since the message receives them.
    CMIMEUnit unit(mime, message, options.reportsEnabled);
    return Convert(unit, message, options, nullptr, nullptr);
}

HRESULT MimeToMapi(IMessage* message, std::string_view mime, const MimeToMapiOptions& options)
{
    if (!message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no message to fill");
    // Reads from the view, which refers to the caller's bytes; they need to stay valid only until
    // this call returns.
    MimeReader reader = [mime](uint64_t offset, char* buffer, size_t size) -> int64_t {
        if (offset >= mime.size()) return 0;
        const size_t n = std::min<size_t>(size, mime.size() - offset);
        std::memcpy(buffer, mime.data() + offset, n);
        return static_cast<int64_t>(n);
    };
    CMIMEUnit unit(std::move(reader), message, options.reportsEnabled);
    return Convert(unit, message, options, nullptr, nullptr);
}

HRESULT GetHeaderProps(std::string_view header, ULONG* count, LPSPropValue* props,
                       const MimeToMapiOptions& options)
{
    if (!count || !props) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no place for the properties");
    // Same reader over the header bytes; with a null message Parse stops after Fixes and hands the
    // properties through count and props.
    MimeReader reader = [header](uint64_t offset, char* buffer, size_t size) -> int64_t {
        if (offset >= header.size()) return 0;
        const size_t n = std::min<size_t>(size, header.size() - offset);
        std::memcpy(buffer, header.data() + offset, n);
        return static_cast<int64_t>(n);
    };
    CMIMEUnit unit(std::move(reader), nullptr, options.reportsEnabled);
    return Convert(unit, nullptr, options, count, props);
}

}  // namespace tsrx::mmconv
