/*
 * Turns a calendar item's lines into the properties, recipients and attachments of a MAPI
 * appointment message, and writes a message's text and class lines back out. CAppointmentMsg
 * extends CCalendar. ParseAllProps rebuilds m_props and m_recipients from the stored lines, and
 * each Parse step leaves state for the later ones: m_start, m_end, the reply tallies and
 * m_classIndex. SetMandatoryProps then adds the derived flags, and SetAll writes everything to the
 * message. VCalendarItem2MAPI parses the master first, then turns each modified occurrence into an
 * embedded message and merges it into the master's stored recurrence blob. Named properties
 * resolve to tags through the m_tags cache in Tag.
 */
#include "mapi/mmconv/AppointmentMsg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/DateTime.h"
#include "core/Hex.h"
#include "core/LocalTimeZone.h"
#include "core/MapiTimeZone.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/AppointmentMsgItems.h"
#include "mapi/mmconv/AppointmentMsgParts.h"
#include "mapi/mmconv/CalendarValues.h"
#include "mapi/mmconv/CustomTags.h"
#include "mapi/mmconv/MMMessage.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/Recurrence.h"
#include "mapi/mmconv/RecurrenceBlob.h"
#include "mapi/mmconv/TextCase.h"
#include "platform/FileTime.h"

namespace tsrx::mmconv {

// Message classes indexed by the CLASS_ values kept in m_classIndex; two neighbouring entries hold
// the same plain response class.
const char* const kAppointmentClasses[8] = {"IPM.Appointment",
                                            "IPM.Schedule.Meeting.Request",
                                            "IPM.Schedule.Meeting.Canceled",
                                            "IPM.Schedule.Meeting.Resp",
                                            "IPM.Schedule.Meeting.Resp",
                                            "IPM.Schedule.Meeting.Resp.Pos",
                                            "IPM.Schedule.Meeting.Resp.Tent",
                                            "IPM.Schedule.Meeting.Resp.Neg"};

namespace appt {
// Each entry pairs a property set, a numeric id and the type the value is read and written with;
// Tag maps it to a tag on the message.
const NamedProp kSequence{&PSETID_Appointment, 0x8201, PT_LONG};
const NamedProp kLastSequence{&PSETID_Appointment, 0x8203, PT_LONG};
const NamedProp kBusyStatus{&PSETID_Appointment, 0x8205, PT_LONG};
const NamedProp kExceptionalBody{&PSETID_Appointment, 0x8206, PT_BOOLEAN};
const NamedProp kLocation{&PSETID_Appointment, 0x8208, PT_UNICODE};
const NamedProp kStartWhole{&PSETID_Appointment, 0x820D, PT_SYSTIME};
const NamedProp kEndWhole{&PSETID_Appointment, 0x820E, PT_SYSTIME};
const NamedProp kEnd8211{&PSETID_Appointment, 0x8211, PT_SYSTIME};
const NamedProp kStart8212{&PSETID_Appointment, 0x8212, PT_SYSTIME};
const NamedProp kDuration{&PSETID_Appointment, 0x8213, PT_LONG};
const NamedProp kColor{&PSETID_Appointment, 0x8214, PT_LONG};
const NamedProp kSubType{&PSETID_Appointment, 0x8215, PT_BOOLEAN};
const NamedProp kRecur{&PSETID_Appointment, 0x8216, PT_BINARY};
const NamedProp kStateFlags{&PSETID_Appointment, 0x8217, PT_LONG};
const NamedProp kResponseStatus{&PSETID_Appointment, 0x8218, PT_LONG};
const NamedProp kApptReplyTime{&PSETID_Appointment, 0x8220, PT_SYSTIME};
const NamedProp kRecurring{&PSETID_Appointment, 0x8223, PT_BOOLEAN};
const NamedProp kIntendedBusyStatus{&PSETID_Appointment, 0x8224, PT_LONG};
const NamedProp kExceptionReplaceTime{&PSETID_Appointment, 0x8228, PT_SYSTIME};
const NamedProp kFInvited{&PSETID_Appointment, 0x8229, PT_BOOLEAN};
const NamedProp kTimeZoneStruct{&PSETID_Appointment, 0x8233, PT_BINARY};
const NamedProp kTimeZoneDescription{&PSETID_Appointment, 0x8234, PT_UNICODE};
const NamedProp kClipStart{&PSETID_Appointment, 0x8235, PT_SYSTIME};
const NamedProp kClipEnd{&PSETID_Appointment, 0x8236, PT_SYSTIME};
const NamedProp kProposedStart{&PSETID_Appointment, 0x8250, PT_SYSTIME};
const NamedProp kProposedEnd{&PSETID_Appointment, 0x8251, PT_SYSTIME};
const NamedProp kCounterProposal{&PSETID_Appointment, 0x8257, PT_BOOLEAN};
const NamedProp kNotAllowPropose{&PSETID_Appointment, 0x825A, PT_BOOLEAN};
const NamedProp kReminderDelta{&PSETID_Common, 0x8501, PT_LONG};
const NamedProp kReminderTime{&PSETID_Common, 0x8502, PT_SYSTIME};
const NamedProp kReminderSet{&PSETID_Common, 0x8503, PT_BOOLEAN};
const NamedProp kPrivate{&PSETID_Common, 0x8506, PT_BOOLEAN};
const NamedProp kApptSideEffects{&PSETID_Common, 0x8510, PT_LONG};
const NamedProp kCommonStart{&PSETID_Common, 0x8516, PT_SYSTIME};
const NamedProp kCommonEnd{&PSETID_Common, 0x8517, PT_SYSTIME};
const NamedProp kReminderSignalTime{&PSETID_Common, 0x8560, PT_SYSTIME};
const NamedProp kGlobalObjectId{&PSETID_Meeting, 0x0003, PT_BINARY};
const NamedProp kIsException{&PSETID_Meeting, 0x000A, PT_BOOLEAN};
const NamedProp kCleanGlobalObjectId{&PSETID_Meeting, 0x0023, PT_BINARY};
}  // namespace appt

using namespace appt;
using namespace appt_parts;

namespace {

using host::ComPtr;

// Written as the side-effects value of every item whose recurrence converts (ParseRRuleProp).
constexpr LONG kSideEffectsAppointment = 369;
// Message class given to the embedded message of each modified occurrence.
constexpr const char* kExceptionMessageClass =
    "IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}";

// Class index by method.
constexpr int kMethodClasses[] = {CLASS_APPOINTMENT, CLASS_REQUEST, CLASS_RESPONSE, CLASS_CANCELED,
                                  CLASS_COUNTER};

// Class bytes at the start of every id that GlobalObjectIdFromUid wraps; the four bytes after them
// receive the occurrence date in ParseUIDProp.
constexpr unsigned char kGoidClass[16] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                          0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
constexpr size_t kGoidHeader = 40;  // class, instance date, creation time, reserved, size
// Marks an id that wraps a plain-text UID instead of holding id bytes.
constexpr const char* kWrappedMarker = "vCal-Uid";

// Index of the first name equal to value, ignoring case, or -1 when none matches.
int IndexIn(std::string_view value, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i)
        if (EqualsNoCase(value, names[i])) return i;
    return -1;
}

uint64_t RTimeToFileTime(uint32_t minutes) { return minutes * kFileTimePerMinute; }

int64_t Seconds(uint64_t fileTime) { return FileTimeToSeconds(fileTime); }

// Returns an empty string when unescaping fails, so a caller cannot tell a failure from an empty
// value.
std::string Unescaped(const CContentLine& line, std::string_view charset)
{
    std::string out;
    if (TSRX_FAILED(UnescapingW(line.value, charset, out))) return {};
    return out;
}

// Comma-separated TEXT values, each unescaped and trimmed.
std::vector<std::string> TextList(std::string_view value, std::string_view charset)
{
    std::vector<std::string> out;
    std::string current;
    // Trims only spaces; a piece that fails to unescape, or holds nothing but spaces, is dropped.
    auto flush = [&] {
        std::string text;
        if (!TSRX_FAILED(UnescapingW(current, charset, text))) {
            const size_t first = text.find_first_not_of(' ');
            const size_t last = text.find_last_not_of(' ');
            if (first != std::string::npos) out.push_back(text.substr(first, last - first + 1));
        }
        current.clear();
    };
    // A backslash is copied together with the character after it, so an escaped comma stays inside
    // its value; for example a\, b, c gives "a, b" and "c".
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            current += value.substr(i, 2);
            ++i;
        } else if (value[i] == ',') {
            flush();
        } else {
            current += value[i];
        }
    }
    flush();
    return out;
}

std::string AddressOf(std::string_view value)
{
    // Strips a leading MAILTO: in any case; other values pass through unchanged.
    if (StartsWithNoCase(value, "MAILTO:")) value.remove_prefix(7);
    return std::string(value);
}

void PutLe32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// Reads four bytes at `at`, low byte first, without a bounds check, so the caller must keep at + 4
// within the bytes.
uint32_t GetLe32(std::string_view bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

}  // namespace

// A UID of exactly 112 hex digits that decodes is used as the 56 id bytes themselves. Any other
// UID is wrapped as: the class bytes, 20 zero bytes, a 32-bit size, the marker, a 32-bit 1, then
// the UID and a NUL. For the UID "event1" the size is 6 + 1 + 12 = 19, and the id is 40 + 19 = 59
// bytes.
std::string GlobalObjectIdFromUid(std::string_view uid)
{
    std::string bytes;
    if (uid.size() == 112 && HexDecode(uid, bytes)) return bytes;
    std::string id(reinterpret_cast<const char*>(kGoidClass), sizeof kGoidClass);
    id.append(4 + 8 + 8, '\0');
    PutLe32(id, static_cast<uint32_t>(uid.size() + 1 + 12));
    id += kWrappedMarker;
    PutLe32(id, 1);
    id.append(uid);
    id += '\0';
    return id;
}

// Reverses the wrapping. The size at offset 36 must equal the byte count after the 40-byte header,
// and the text starts at 52, past the marker and the 1. For the 59-byte id of "event1" the size is
// 19, so 7 bytes are taken from offset 52 and the trailing NUL is dropped. Any other id comes back
// as hex digits.
std::string UidFromGlobalObjectId(std::string_view id)
{
    if (id.size() > 52) {
        const uint32_t size = GetLe32(id, 36);
        if (size != 16 && size == id.size() - kGoidHeader) {
            std::string text(id.substr(52, size - 12));
            if (!text.empty() && text.back() == '\0') text.pop_back();
            return text;
        }
    }
    return HexEncode(id, true);
}

// The private named tag and the Keywords tag are created on the message when missing. With
// keepBody set, the DESCRIPTION, COMMENT and X-ALT-DESC lines are ignored and the message's own
// body stays.
void ParseItemLines(const CCalendar& item, IMessage* message, PropCollection& props, bool keepBody)
{
    const ULONG privateTag = NamedIdTag(message, *kPrivate.set, kPrivate.lid, kPrivate.type, true);
    // Every CLASS value sets the private flag and kAlternateRecipientAllowed. Only PRIVATE and
    // CONFIDENTIAL set kSensitivity; any other value leaves it unset.
    if (const CContentLine* line = item.Stored("CLASS")) {
        if (line->value == "PRIVATE") {
            props.Long(kSensitivity, 2);
            props.Bool(kAlternateRecipientAllowed, false);
            props.Bool(privateTag, true);
        } else if (line->value == "CONFIDENTIAL") {
            // Not private to the calendar's viewers, but marked confidential.
            props.Long(kSensitivity, 3);
            props.Bool(kAlternateRecipientAllowed, true);
            props.Bool(privateTag, false);
        } else {
            props.Bool(kAlternateRecipientAllowed, true);
            props.Bool(privateTag, false);
        }
    }
    if (const CContentLine* line = item.Stored("PRIORITY")) {
        const long n = std::atol(line->value.c_str());
        // Values 1..4 give 1, values 6..9 give -1, and anything else (5, 0 or text) gives 0.
        // Importance is that value plus one, so PRIORITY:1 gives priority 1 and importance 2.
        const LONG priority = n >= 1 && n <= 4 ? 1 : n >= 6 && n <= 9 ? -1 : 0;
        props.Long(kPriority, priority);
        props.Long(kImportance, priority + 1);
    }
    std::string text;
    if (const CContentLine* line = item.Stored("SUMMARY");
        line && !TSRX_FAILED(UnescapingW(line->value, item.Charset(), text))) {
        props.Unicode(kSubjectW, text);
        props.Unicode(kNormalizedSubjectW, text);
    }
    // DESCRIPTION is preferred; COMMENT, which SaveItemTextLines writes for replies, is the
    // fallback.
    const CContentLine* body = item.Stored("DESCRIPTION");
    if (!body) body = item.Stored("COMMENT");
    if (!keepBody && body && !TSRX_FAILED(UnescapingW(body->value, item.Charset(), text))) {
        props.Unicode(kBodyW, text);
        props.Long(kInternetCpid, 65001);
    }
    const CContentLine* html = item.Stored("X-ALT-DESC");
    const std::string* type = html ? html->Param("FMTTYPE") : nullptr;
    // X-ALT-DESC is taken as the HTML body only when its FMTTYPE is text/html, and it is stored as
    // 8-bit text.
    if (!keepBody && type && EqualsNoCase(*type, "text/html") &&
        !TSRX_FAILED(UnescapingW(html->value, item.Charset(), text)))
        props.String8(kBodyHtml, text);
    if (const CContentLine* line = item.Stored("CATEGORIES")) {
        const std::vector<std::string> words = TextList(line->value, item.Charset());
        const ULONG tag =
            NamedStringTag(message, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE, true);
        // The Keywords tag is created even for an empty list, but it is written only when at least
        // one word survives.
        if (!words.empty() && tag != PR_NULL) props.MultiUnicode(tag, words);
    }
}

// The body goes out as COMMENT for a reply and as DESCRIPTION otherwise; the exception flag has no
// effect here.
void SaveItemTextLines(IMessage* message, std::string& out, bool exception, bool reply)
{
    if (const auto priority = ReadLong(message, kPriority)) {
        // Priority above 0 writes 1, 0 writes 5 and below 0 writes 9. The importance line is 1 for
        // priority 0, 2 for priority 1 and 3 for any other value.
        OutputLine(out, "PRIORITY:", *priority > 0 ? "1" : *priority == 0 ? "5" : "9");
        OutputLine(out, "X-MICROSOFT-CDO-IMPORTANCE:",
                   *priority == 0   ? "1"
                   : *priority == 1 ? "2"
                                    : "3");
    }
    std::optional<std::string> subject = ReadText(message, kSubjectW);
    if (!subject) subject = ReadText(message, kNormalizedSubjectW);
    if (subject) OutputLine(out, "SUMMARY:", *subject, true);
    MapiToMimeOptions mimeOptions;
    CMMMessage mail(message, mimeOptions);
    MessageBodies bodies = mail.GetBodies();
    // Text made from the HTML is for mail readers; as the item's description
    // it would come back as a body the item never had.
    if (bodies.textFromHtml) bodies = MessageBodies{};
    // Trailing CRLFs are cut from a copy only; the untrimmed bodies.text still decides below
    // whether the HTML goes out.
    std::string text = bodies.text;
    while (text.ends_with("\r\n"))
        text.resize(text.size() - 2);
    // An empty TEXT value is not a value to the other readers.
    if (!text.empty()) OutputLine(out, reply ? "COMMENT:" : "DESCRIPTION:", text, true);
    (void)exception;
    // The HTML body is written only alongside a non-empty plain body, and only when the message
    // itself holds kBodyHtml.
    if (!bodies.text.empty() && ReadText(message, kBodyHtml))
        OutputLine(out, "X-ALT-DESC;FMTTYPE=text/html:", bodies.html, true);
    const std::vector<std::string> keywords = ReadTextList(
        message, NamedStringTag(message, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE));
    if (!keywords.empty()) {
        // column carries the line position across the FoldedOutput calls, so one long list folds
        // as a single line, which is ended with one CRLF.
        int column = 0;
        FoldedOutput(out, "CATEGORIES:", column, false);
        for (size_t i = 0; i < keywords.size(); ++i) {
            if (i) FoldedOutput(out, ",", column, false);
            FoldedOutput(out, keywords[i], column, true);
        }
        out += "\r\n";
    }
}

// The private flag is looked up without creating its tag. A true flag gives PRIVATE. Sensitivity 2
// gives PRIVATE only on a master whose flag is absent, and sensitivity 3 gives CONFIDENTIAL.
// Otherwise PUBLIC is written when either value exists, so a false flag with sensitivity 2 gives
// PUBLIC. With neither value, no line is written.
void SaveItemClassLine(IMessage* message, std::string& out, bool exception)
{
    const ULONG privateTag = NamedIdTag(message, *kPrivate.set, kPrivate.lid, kPrivate.type);
    const std::optional<bool> isPrivate =
        privateTag == PR_NULL ? std::nullopt : ReadBool(message, privateTag);
    const std::optional<LONG> sensitivity = ReadLong(message, kSensitivity);
    if (isPrivate.value_or(false) || (!exception && !isPrivate && sensitivity == 2))
        OutputLine(out, "CLASS:PRIVATE");
    else if (sensitivity == 3)
        OutputLine(out, "CLASS:CONFIDENTIAL");
    else if (isPrivate || sensitivity)
        OutputLine(out, "CLASS:PUBLIC");
}

CAppointmentMsg::CAppointmentMsg(IMessage* message, AppointmentOptions options)
    : m_message(message), m_options(std::move(options))
{
}

CAppointmentMsg::~CAppointmentMsg() = default;

// The cache is keyed by set and id, and a cached tag is retyped to prop.type, so one entry serves
// every type asked for. A PR_NULL result is cached only when create was requested, so a lookup
// that may not create never blocks a later one that may.
ULONG CAppointmentMsg::Tag(const NamedProp& prop, bool create) const
{
    const auto key = std::make_pair(prop.set, prop.lid);
    if (const auto found = m_tags.find(key); found != m_tags.end())
        return found->second == PR_NULL ? PR_NULL : CHANGE_PROP_TYPE(found->second, prop.type);
    const ULONG tag = NamedIdTag(m_message, *prop.set, prop.lid, prop.type, create);
    if (tag != PR_NULL || create) m_tags[key] = tag;
    return tag;
}

// Each typed reader returns nullopt when the name has no tag on the message, and never creates the
// tag.
std::optional<LONG> CAppointmentMsg::Long(const NamedProp& prop) const
{
    const ULONG tag = Tag(prop, false);
    return tag == PR_NULL ? std::nullopt : ReadLong(m_message, tag);
}

std::optional<bool> CAppointmentMsg::Bool(const NamedProp& prop) const
{
    const ULONG tag = Tag(prop, false);
    return tag == PR_NULL ? std::nullopt : ReadBool(m_message, tag);
}

std::optional<uint64_t> CAppointmentMsg::Time(const NamedProp& prop) const
{
    const ULONG tag = Tag(prop, false);
    return tag == PR_NULL ? std::nullopt : mmconv::ReadTime(m_message, tag);
}

std::optional<std::string> CAppointmentMsg::Binary(const NamedProp& prop) const
{
    const ULONG tag = Tag(prop, false);
    return tag == PR_NULL ? std::nullopt : ReadBinary(m_message, tag);
}

std::optional<std::string> CAppointmentMsg::Text(const NamedProp& prop) const
{
    const ULONG tag = Tag(prop, false);
    return tag == PR_NULL ? std::nullopt : ReadText(m_message, tag);
}

// ---------------------------------------------------------------- reading

HRESULT CAppointmentMsg::VCalendar2MAPI(std::string_view text, std::string_view charset)
{
    if (!m_message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no message to fill");
    // Only the first item is converted; any further items in text are ignored.
    std::vector<CalendarItemText> items = SplitCalendarItems(text);
    // Without a VEVENT the object is still read, for its calendar lines.
    if (items.empty()) items.push_back({std::string(text), {}});
    return VCalendarItem2MAPI(items.front(), charset);
}

// The master is parsed first. Its stored recurrence blob is what the exceptions merge into, so the
// exceptions of an item without one are dropped. Once a blob is read, it is written back at the
// end even if every exception was skipped.
HRESULT CAppointmentMsg::VCalendarItem2MAPI(const CalendarItemText& item, std::string_view charset)
{
    if (!m_message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no message to fill");
    if (const HRESULT hr = Parse(item.master, charset); TSRX_FAILED(hr)) return hr;
    if (item.exceptions.empty()) return S_OK;

    const std::optional<std::string> stored = Binary(kRecur);
    RecurrenceBlob blob;
    if (!stored || TSRX_FAILED(ReadRecurrenceBlob(*stored, blob))) {
        TSRX_LOG(LOG_CONVERTER, "modified occurrences of an item that does not recur are left out");
        return S_OK;
    }
    // Converts a UTC FILETIME to whole minutes of local time in the item zone, the unit the blob's
    // times use.
    const auto local = [&](uint64_t fileTime) {
        return static_cast<uint32_t>(LocalSecondsToRTime(ItemZone().UtcToLocal(Seconds(fileTime))));
    };
    for (const std::string& exceptionText : item.exceptions) {
        ComPtr<IAttach> attach;
        ULONG number = 0;
        // Each exception gets its own attachment holding an embedded message opened for creation;
        // a failure here skips that exception.
        HRESULT hr = m_message->CreateAttach(nullptr, 0, &number, attach.Out());
        ComPtr<IMessage> embedded;
        if (SUCCEEDED(hr))
            hr = attach->OpenProperty(kAttachDataObj, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                      reinterpret_cast<LPUNKNOWN*>(embedded.Out()));
        if (TSRX_FAILED(hr)) continue;
        PropCollection classProp;
        classProp.String8(kMessageClassA, kExceptionMessageClass);
        auto live = classProp.Live();
        TSRX_FAILED(embedded->SetProps(static_cast<ULONG>(live.size()), live.data(), nullptr));
        // The exception parses with a copy of the options marked exceptionObject, which Parse
        // steps and SetMandatoryProps check to treat it as an occurrence.
        AppointmentOptions options = m_options;
        options.exceptionObject = true;
        CAppointmentMsg exception(embedded.Get(), options);
        if (TSRX_FAILED(exception.Parse(exceptionText, charset))) continue;
        const std::optional<uint64_t> replaced = exception.Time(kExceptionReplaceTime);
        // An exception needs a replaced time (from RECURRENCE-ID) and a start; a missing end is
        // taken as the start.
        if (!replaced || !exception.m_start) continue;
        const uint64_t start = *exception.m_start;
        const uint64_t end = exception.m_end.value_or(start);
        // The embedded message is saved before the attachment's own properties are set and saved.
        TSRX_FAILED(embedded->SaveChanges(KEEP_OPEN_READWRITE));

        RecurrenceException e;
        e.startDateTime = local(start);
        e.endDateTime = local(end);
        e.originalStartDate = local(*replaced);
        // An occurrence already in the blob with the same original start leaves the blob as it is;
        // only the attachment is added for it.
        const auto same = std::find_if(blob.exceptions.begin(), blob.exceptions.end(),
                                       [&](const RecurrenceException& x) {
                                           return x.originalStartDate == e.originalStartDate;
                                       });
        if (same == blob.exceptions.end()) {
            // New exceptions are kept sorted by start. When the blob's writer version has extended
            // entries, an extended entry goes in at the same index, clamped to that list's size.
            const auto at = std::upper_bound(
                blob.exceptions.begin(), blob.exceptions.end(), e,
                [](const auto& a, const auto& b) { return a.startDateTime < b.startDateTime; });
            const size_t index = static_cast<size_t>(at - blob.exceptions.begin());
            blob.exceptions.insert(at, e);
            if (blob.writerVersion2 >= kRecurWriterVersion2) {
                ExtendedException extended;
                extended.changeHighlight.assign(4, '\0');
                blob.extendedExceptions.insert(
                    blob.extendedExceptions.begin() +
                        static_cast<ptrdiff_t>(std::min(index, blob.extendedExceptions.size())),
                    extended);
            }
            // Both dates are floored to the start of their day by integer division by
            // kMinutesPerDay. The replaced day is added to the deleted dates once, the new day is
            // added to the modified dates, and both lists are re-sorted.
            const uint32_t deleted = e.originalStartDate / kMinutesPerDay * kMinutesPerDay;
            if (std::find(blob.deletedInstanceDates.begin(), blob.deletedInstanceDates.end(),
                          deleted) == blob.deletedInstanceDates.end())
                blob.deletedInstanceDates.push_back(deleted);
            blob.modifiedInstanceDates.push_back(e.startDateTime / kMinutesPerDay * kMinutesPerDay);
            std::sort(blob.deletedInstanceDates.begin(), blob.deletedInstanceDates.end());
            std::sort(blob.modifiedInstanceDates.begin(), blob.modifiedInstanceDates.end());
        }

        PropCollection props;
        props.Long(kAttachMethod, ATTACH_EMBEDDED_MSG);
        props.Bool(kAttachmentHidden, true);
        // The attachment's exception start and end are the local-minute times scaled to FILETIME
        // units, not UTC times.
        props.Long(kAttachmentFlags, kAttachmentFlagException);
        props.Long(kRenderingPosition, -1);
        props.Time(kExceptionStart, RTimeToFileTime(e.startDateTime));
        props.Time(kExceptionEnd, RTimeToFileTime(e.endDateTime));
        if (const auto subject = ReadText(embedded.Get(), kSubjectW))
            props.Unicode(kDisplayNameW, *subject);
        live = props.Live();
        hr = attach->SetProps(static_cast<ULONG>(live.size()), live.data(), nullptr);
        if (SUCCEEDED(hr)) hr = attach->SaveChanges(KEEP_OPEN_READWRITE);
        TSRX_FAILED(hr);
    }
    PropCollection props;
    props.Binary(Tag(kRecur), WriteRecurrenceBlob(blob));
    auto live = props.Live();
    const HRESULT hr = m_message->SetProps(static_cast<ULONG>(live.size()), live.data(), nullptr);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

// Listed lines and X-MICROSOFT-CDO-INTENDEDSTATUS are stored for this class's Parse steps; any
// other line goes to CCalendar's handling.
bool CAppointmentMsg::AddComponentProps(const CContentLine& line)
{
    static constexpr const char* kKept[] = {"DTEND",
                                            "LOCATION",
                                            "TRANSP",
                                            "X-MICROSOFT-CDO-BUSYSTATUS",
                                            "X-MICROSOFT-CDO-ALLDAYEVENT",
                                            "STATUS",
                                            "X-MAPI-LABEL",
                                            "RECURRENCE-ID",
                                            "X-MAPI-EXCEP-ALARM",
                                            "X-MS-OLK-ORIGINALSTART",
                                            "X-MS-OLK-ORIGINALEND"};
    for (const char* name : kKept)
        if (line.Is(name)) return StoreLine(line);
    // What a request's organizer meant, written with every request.
    if (line.Is("X-MICROSOFT-CDO-INTENDEDSTATUS")) return StoreLine(line);
    return CCalendar::AddComponentProps(line);
}

// Returns false when the line is missing or its value does not convert; a line without TZID
// converts with an empty zone id.
bool CAppointmentMsg::ReadLineTime(const char* name, const CTzParser& zones,
                                   uint64_t& fileTime) const
{
    const CContentLine* line = Stored(name);
    if (!line) return false;
    const std::string* tzid = line->Param("TZID");
    return !TSRX_FAILED(Rfc2445Time2FileTime(line->value, zones, tzid ? *tzid : "", fileTime));
}

HRESULT CAppointmentMsg::ParseAllProps(const CTzParser& zones)
{
    // Clearing first lets a message be parsed again without keeping values from the earlier pass.
    m_props.Values().clear();
    m_recipients.clear();
    CCalendar::ParseAllProps(zones);
    // An object without METHOD takes the one its MIME part names.
    if (!Stored("METHOD"))
        for (int i = 0; i < 5; ++i)
            if (EqualsNoCase(m_options.method, kCalendarMethods[i]))
                method_ = static_cast<CalendarMethod>(i);
    // Set once the method is known; ParseRecipient may later replace it for replies and counters.
    SetIPMMessageClassProp();
    ParseItemLines(*this, m_message, m_props, m_options.hasBody);
    if (const CContentLine* line = Stored("SEQUENCE"))
        m_props.Long(Tag(kSequence), std::atol(line->value.c_str()));
    uint64_t stamp = 0;
    if (ReadLineTime("DTSTAMP", zones, stamp)) {
        m_submitTime = stamp;
        m_props.Time(kClientSubmitTime, stamp);
    }
    // Order matters. ParseDtStartProp sets m_start, which ParseTriggerProp, ParseDtEndProp and
    // ParseRRuleProp read. ParseDtEndProp sets m_end before ParseRRuleProp uses it.
    ParseTimeZoneProp(zones);
    ParseDtStartProp(zones);
    ParseTriggerProp(zones);
    ParseUIDProp();
    uint64_t when = 0;
    // Comes after ParseTriggerProp, which derives a signal time only when X-MAPI-WHEN is absent.
    if (ReadLineTime("X-MAPI-WHEN", zones, when)) m_props.Time(Tag(kReminderSignalTime), when);
    ParseRecipients();
    ParseDtEndProp(zones);
    // A recurrence that fails to convert is only logged; the rest of the item stands.
    if (const HRESULT hr = ParseRRuleProp(zones); TSRX_FAILED(hr))
        TSRX_LOG(LOG_CONVERTER, "recurrence not converted");
    if (const CContentLine* line = Stored("LOCATION"))
        m_props.Unicode(Tag(kLocation), Unescaped(*line, Charset()));
    ParseBusyStatusProp();
    if (const CContentLine* line = Stored("STATUS"); line && EqualsNoCase(line->value, "CANCELLED"))
        m_cancelled = true;
    if (const CContentLine* line = Stored("X-MAPI-LABEL")) {
        const long label = std::atol(line->value.c_str());
        // Labels outside 0..10 are ignored.
        if (label >= 0 && label <= 10) m_props.Long(Tag(kColor), label);
    }
    return S_OK;
}

// kMethodClasses is indexed directly by method_, which must be one of its five values.
void CAppointmentMsg::SetIPMMessageClassProp() { m_classIndex = kMethodClasses[method_]; }

void CAppointmentMsg::ParseTimeZoneProp(const CTzParser& zones)
{
    const CContentLine* line = Stored("DTSTART");
    const std::string* tzid = line ? line->Param("TZID") : nullptr;
    const VTimeZone* zone = tzid ? zones.Find(*tzid) : nullptr;
    // The zone is DTSTART's TZID zone, else the first VTIMEZONE when DTSTART does not end in Z,
    // else the machine's zone for the current year.
    if (!zone && line && !line->value.ends_with("Z")) zone = zones.First();
    m_hasZone = false;
    if (zone) {
        m_zone = *zone;
        m_hasZone = true;
    } else {
        const int64_t now = Seconds(Now());
        if (!TSRX_FAILED(MachineTimeZone(FieldsFromSeconds(now).year, m_zone))) m_hasZone = true;
        // A zone the object does not name is stored only with a recurrence.
        if (!Stored("RRULE")) return;
    }
    MapiTimeZone mapi;
    if (!m_hasZone || TSRX_FAILED(MapiFromVTimeZone(m_zone, mapi))) return;
    m_props.Binary(Tag(kTimeZoneStruct), WriteMapiTimeZone(mapi));
    // The description is the named zone's TZID, or "TimeZone" when the zone is unnamed or is the
    // machine's.
    m_props.Unicode(Tag(kTimeZoneDescription),
                    zone && !zone->tzid.empty() ? zone->tzid : std::string("TimeZone"));
}

// Without an item zone, one is built once from GetMessageTZ and kept in m_writeZone; if that
// fails, the default-constructed zone is returned from then on.
const VTimeZone& CAppointmentMsg::ItemZone() const
{
    if (m_hasZone) return m_zone;
    if (!m_writeZone) {
        m_writeZone.emplace();
        MapiTimeZone mapi;
        std::string name;
        if (!TSRX_FAILED(GetMessageTZ(mapi, name)))
            TSRX_FAILED(VTimeZoneFromMapi(mapi, name, *m_writeZone));
    }
    return *m_writeZone;
}

// A DTSTART that does not convert is taken as the current time. VALUE=DATE, or an ALLDAYEVENT of
// exactly TRUE, makes the item all-day.
void CAppointmentMsg::ParseDtStartProp(const CTzParser& zones)
{
    const CContentLine* line = Stored("DTSTART");
    if (!line) return;
    uint64_t start = 0;
    if (!ReadLineTime("DTSTART", zones, start)) start = Now();
    const std::string* kind = line->Param("VALUE");
    const CContentLine* allDay = Stored("X-MICROSOFT-CDO-ALLDAYEVENT");
    m_allDay = (kind && EqualsNoCase(*kind, "DATE")) || (allDay && allDay->value == "TRUE");
    m_start = start;
}

void CAppointmentMsg::ParseDtEndProp(const CTzParser& zones)
{
    uint64_t end = 0;
    int minutes = 0;
    // The end is DTEND, else the start plus DURATION, else the start plus 30 minutes. With neither
    // DTEND nor a start, nothing is set.
    if (ReadLineTime("DTEND", zones, end)) {
    } else if (const CContentLine* duration = Stored("DURATION");
               m_start && duration && !TSRX_FAILED(DurationStr2Minutes(duration->value, minutes))) {
        end = *m_start + uint64_t(minutes) * kFileTimePerMinute;
    } else if (m_start) {
        end = *m_start + 30 * kFileTimePerMinute;
    } else {
        return;
    }
    m_end = end;
    // A counter proposal with X-MS-OLK-ORIGINALSTART stores its own times as the proposal. Its
    // original times, where they convert, then become m_start, m_end and the regular start and end
    // properties.
    const bool counter = method_ == METHOD_COUNTER && Stored("X-MS-OLK-ORIGINALSTART");
    uint64_t start = m_start.value_or(end);
    if (counter) {
        m_props.Time(Tag(kProposedStart), start);
        m_props.Time(Tag(kProposedEnd), end);
        m_props.Bool(Tag(kCounterProposal), true);
        uint64_t original = 0;
        if (ReadLineTime("X-MS-OLK-ORIGINALSTART", zones, original)) start = original;
        if (ReadLineTime("X-MS-OLK-ORIGINALEND", zones, original)) end = original;
        m_start = start;
        m_end = end;
    }
    if (m_start) {
        m_props.Time(Tag(kStartWhole), start);
        m_props.Time(kStartDate, start);
        m_props.Time(Tag(kCommonStart), start);
        m_props.Time(Tag(kStart8212), start);
    }
    m_props.Time(Tag(kEndWhole), end);
    m_props.Time(kEndDate, end);
    m_props.Time(Tag(kCommonEnd), end);
    m_props.Time(Tag(kEnd8211), end);
    // Signed minutes, so an end before the start gives a negative value; a start with no DTEND and
    // no DURATION gives 30.
    if (m_start)
        m_props.Long(Tag(kDuration),
                     static_cast<LONG>((static_cast<int64_t>(end) - static_cast<int64_t>(start)) /
                                       static_cast<int64_t>(kFileTimePerMinute)));
}

// Only a TRIGGER without VALUE, or with VALUE=DURATION, counts. kReminderSet is written even when
// false, and kReminderTime is always the start.
void CAppointmentMsg::ParseTriggerProp(const CTzParser&)
{
    const CContentLine* trigger = Stored("TRIGGER");
    const std::string* kind = trigger ? trigger->Param("VALUE") : nullptr;
    if (kind && !EqualsNoCase(*kind, "DURATION")) return;
    bool set = false;
    int minutes = 0;
    if (trigger && !TSRX_FAILED(DurationStr2Minutes(trigger->value, minutes))) {
        m_props.Long(Tag(kReminderDelta), minutes);
        // For a recurring or published item without X-MAPI-WHEN, the signal time is the start
        // minus the trigger's minute count.
        if ((Stored("RRULE") || method_ == METHOD_PUBLISH) && !Stored("X-MAPI-WHEN") && m_start)
            m_props.Time(Tag(kReminderSignalTime),
                         *m_start - uint64_t(minutes) * kFileTimePerMinute);
        set = true;
    }
    // An exception object with X-MAPI-EXCEP-ALARM set to yes keeps its reminder on even without a
    // trigger.
    if (const CContentLine* alarm = Stored("X-MAPI-EXCEP-ALARM");
        m_options.exceptionObject && alarm && EqualsNoCase(alarm->value, "yes"))
        set = true;
    m_props.Bool(Tag(kReminderSet), set);
    if (m_start) m_props.Time(Tag(kReminderTime), *m_start);
}

void CAppointmentMsg::ParseUIDProp()
{
    const CContentLine* uid = Stored("UID");
    const CContentLine* recurrenceId = Stored("RECURRENCE-ID");
    // RECURRENCE-ID is converted with the calendar's own zones (Zones()). It sets the replaced
    // time and, on an object not parsed as an exception, the exception flag.
    if (recurrenceId) {
        uint64_t replaced = 0;
        const std::string* tzid = recurrenceId->Param("TZID");
        if (!TSRX_FAILED(
                Rfc2445Time2FileTime(recurrenceId->value, Zones(), tzid ? *tzid : "", replaced)))
            m_props.Time(Tag(kExceptionReplaceTime), replaced);
        if (!m_options.exceptionObject) m_props.Bool(Tag(kIsException), true);
    }
    if (!uid) return;
    const std::string clean = GlobalObjectIdFromUid(uid->value);
    std::string full = clean;
    int year = 0, month = 0, day = 0;
    // The full id gets the occurrence date in bytes 16..19, right after the class bytes: year high
    // byte, year low byte, month, day. These come from RECURRENCE-ID's first eight digits, so a
    // year of 0x07D0 gives 0x07, 0xD0. The clean id keeps those bytes as built.
    if (recurrenceId && full.size() >= 20 &&
        std::sscanf(recurrenceId->value.substr(0, 8).c_str(), "%04d%02d%02d", &year, &month,
                    &day) == 3) {
        full[16] = static_cast<char>(year >> 8 & 0xFF);
        full[17] = static_cast<char>(year & 0xFF);
        full[18] = static_cast<char>(month);
        full[19] = static_cast<char>(day);
    }
    m_props.Binary(Tag(kCleanGlobalObjectId), clean);
    m_props.Binary(Tag(kGlobalObjectId), full);
}

HRESULT CAppointmentMsg::ParseRRuleProp(const CTzParser& zones)
{
    const CContentLine* rule = Stored("RRULE");
    // Without RRULE or a start, nothing is done.
    if (!rule || !m_start) return S_OK;
    RecurrenceLines lines;
    lines.rrule = rule->value;
    lines.exdates = ExDates();
    lines.rdates = RDates();
    if (const CContentLine* line = Stored("X-MAPI-EXDATA")) lines.exdata = line->value;
    if (const CContentLine* line = Stored("X-MAPI-EXMASK")) lines.exmask = line->value;
    const VTimeZone& zone = ItemZone();
    FirstOccurrence first;
    // The first occurrence is handed over in the item zone's local time.
    first.start = zone.UtcToLocal(Seconds(*m_start));
    first.end = zone.UtcToLocal(Seconds(m_end.value_or(*m_start)));
    std::string blob;
    if (const HRESULT hr = ParseRRuleString(lines, first, zones, zone, blob); TSRX_FAILED(hr))
        return hr;
    RecurrenceBlob fields;
    // An empty blob, or one that does not read back, sets nothing and is not an error.
    if (blob.empty() || TSRX_FAILED(ReadRecurrenceBlob(blob, fields))) return S_OK;
    m_props.Binary(Tag(kRecur), blob);
    m_props.Long(Tag(kApptSideEffects), kSideEffectsAppointment);
    // The clip range is the blob's start and end dates, scaled from minutes to FILETIME units.
    m_props.Time(Tag(kClipStart), RTimeToFileTime(fields.startDate));
    m_props.Time(Tag(kClipEnd), RTimeToFileTime(fields.endDate));
    m_props.Bool(Tag(kRecurring), true);
    return S_OK;
}

void CAppointmentMsg::ParseBusyStatusProp()
{
    // An event that does not say otherwise is OPAQUE, and an OPAQUE event
    // blocks its time: busy, not tentative.
    LONG busy = 2;
    // A BUSYSTATUS value among the four known names wins; otherwise TRANSP TRANSPARENT gives 0 and
    // any other TRANSP value gives 2.
    if (const CContentLine* line = Stored("X-MICROSOFT-CDO-BUSYSTATUS");
        line && IndexIn(line->value, kBusyNames, 4) >= 0)
        busy = IndexIn(line->value, kBusyNames, 4);
    else if (const CContentLine* transp = Stored("TRANSP"))
        busy = EqualsNoCase(transp->value, "TRANSPARENT") ? 0 : 2;
    if (method_ == METHOD_REQUEST) {
        // The request's own status is what the organizer meant, unless the
        // request names that apart.
        if (const CContentLine* intended = Stored("X-MICROSOFT-CDO-INTENDEDSTATUS");
            intended && IndexIn(intended->value, kBusyNames, 4) >= 0)
            busy = IndexIn(intended->value, kBusyNames, 4);
        // In a request the computed value becomes the intended status, and the busy status itself
        // is set to 1.
        m_props.Long(Tag(kIntendedBusyStatus), busy);
        busy = 1;
    }
    m_props.Long(Tag(kBusyStatus), busy);
}

void CAppointmentMsg::ParseRecipients()
{
    m_organizer.clear();
    m_answeredBy.clear();
    m_attendeeCount = 0;
    // The organizer is read first, so an attendee line carrying the organizer's address is
    // skipped.
    if (const CContentLine* organizer = Stored("ORGANIZER")) ParseRecipient(*organizer, true);
    for (const CContentLine& attendee : Attendees())
        ParseRecipient(attendee, false);
}

void CAppointmentMsg::ParseRecipient(const CContentLine& line, bool organizer)
{
    const std::string address = AddressOf(line.value);
    if (address.empty()) return;
    if (organizer)
        m_organizer = address;
    else if (!m_organizer.empty() && EqualsNoCase(address, m_organizer))
        return;
    // The own address is the one in the options, else the message's received-by address; without
    // either, no line counts as own.
    std::string own = m_options.ownAddress;
    if (own.empty()) own = ReadText(m_message, kReceivedByEmailA).value_or("");
    const bool isOwn = !own.empty() && EqualsNoCase(own, address);

    const std::string* partstat = line.Param("PARTSTAT");
    // A missing, empty or unknown PARTSTAT counts as 0.
    int participation = partstat ? IndexIn(*partstat, kParticipation, 7) : 0;
    if (participation < 0 || (partstat && partstat->empty())) participation = 0;
    if (!organizer) {
        ++m_attendeeCount;
        const std::string* rsvpParam = line.Param("RSVP");
        const std::string* dtpParam = line.Param("X-MAPI-DTP");
        const bool rsvp = rsvpParam && EqualsNoCase(*rsvpParam, "TRUE");
        const bool dtp = dtpParam && EqualsNoCase(*dtpParam, "TRUE");
        // These tallies feed SetMandatoryProps. The own attendee fixes them at 1, or at 2 for RSVP
        // or X-MAPI-DTP TRUE. Until then, while a tally is not positive, each other attendee
        // without RSVP lowers the reply tally by one and each one with DTP lowers the proposal
        // tally by one.
        if (isOwn) {
            m_replyTally = rsvp ? 2 : 1;
            m_proposalTally = dtp ? 2 : 1;
        } else {
            if (m_replyTally <= 0 && !rsvp) --m_replyTally;
            if (m_proposalTally <= 0 && dtp) --m_proposalTally;
        }
        // In a reply or counter, a PARTSTAT of 2..4 picks the response class and is stored as the
        // response status; a later attendee overrides an earlier one.
        if ((method_ == METHOD_REPLY || method_ == METHOD_COUNTER)) {
            static constexpr int kResponseClass[] = {-1, -1, CLASS_RESPONSE_TENT,
                                                     CLASS_RESPONSE_POS, CLASS_RESPONSE_NEG};
            if (participation >= 2 && participation <= 4) {
                m_classIndex = kResponseClass[participation];
                m_props.Long(Tag(kResponseStatus), participation);
            }
        }
    }
    // Own participation is 1 for the organizer, 2 or 3 as given, and 5 for PARTSTAT 0; any other
    // value leaves it unchanged.
    if (isOwn) {
        if (organizer)
            m_ownParticipation = 1;
        else if (participation == 2 || participation == 3)
            m_ownParticipation = participation;
        else if (participation == 0)
            m_ownParticipation = 5;
    }
    if (!organizer && (method_ == METHOD_REPLY || method_ == METHOD_COUNTER)) {
        // The answering attendee is who sent the answer, not a recipient.
        if (m_answeredBy.empty()) {
            m_answeredBy = address;
            const std::string* cn = line.Param("CN");
            m_answeredByName = cn && !cn->empty() ? *cn : address;
        }
        return;
    }
    Recipient row;
    row.address = address;
    const std::string* name = line.Param("CN");
    row.name = name && !name->empty() ? *name : address;
    // Organizer rows get flags 3 and attendee rows flags 1.
    row.flags = organizer ? 3 : 1;
    row.track = participation;
    const std::string* role = line.Param("ROLE");
    // ROLE maps through kRoles. A missing role, an unknown one or index 0 gives type 1, and CUTYPE
    // RESOURCE overrides the result with 3.
    const int roleIndex = role ? IndexIn(*role, kRoles, 4) : 1;
    row.type = roleIndex > 0 ? roleIndex : 1;
    if (const std::string* cutype = line.Param("CUTYPE");
        cutype && EqualsNoCase(*cutype, "RESOURCE"))
        row.type = 3;
    const std::string* fromSender = line.Param("X-MAPI-SENDER");
    // An organizer marked X-MAPI-SENDER TRUE is kept as m_organizer but gets no row.
    if (organizer && fromSender && EqualsNoCase(*fromSender, "TRUE")) return;
    m_recipients.push_back(std::move(row));
}

HRESULT CAppointmentMsg::ApplyRecipients()
{
    if (m_recipients.empty()) return S_OK;
    // Recipients the message has already (from the mail header) are
    // modified, not added twice.
    std::vector<std::pair<std::string, LONG>> existing;
    ComPtr<IMAPITable> table;
    if (SUCCEEDED(m_message->GetRecipientTable(MAPI_UNICODE, table.Out()))) {
        // Laid out as an SPropTagArray: a count of 2, then the two tags.
        const ULONG columns[] = {2, kRowId, kEmailAddressW};
        table->SetColumns(reinterpret_cast<LPSPropTagArray>(const_cast<ULONG*>(columns)), 0);
        Rows rows;
        // Up to 10000 rows are read; a row without a row id or an address is ignored.
        if (SUCCEEDED(table->QueryRows(10000, 0, &rows.rows)) && rows.rows)
            for (ULONG r = 0; r < rows.rows->cRows; ++r) {
                const SRow& row = rows.rows->aRow[r];
                LPSPropValue id = PpropFindProp(row.lpProps, row.cValues, kRowId);
                LPSPropValue email = PpropFindProp(row.lpProps, row.cValues, kEmailAddressW);
                if (id && email) existing.emplace_back(ReadString(*email), id->Value.l);
            }
    }
    HRESULT result = S_OK;
    for (const Recipient& recipient : m_recipients) {
        PropCollection props;
        props.Long(kRecipientFlags, recipient.flags);
        props.Long(kRecipientTrackStatus, recipient.track);
        props.Unicode(kEmailAddressW, recipient.address);
        props.Unicode(kAddrTypeW, "SMTP");
        props.Unicode(kDisplayName, recipient.name);
        props.Long(kRecipientType, recipient.type);
        props.Binary(kEntryId, host::MakeOneOffEntryId(recipient.name, "SMTP", recipient.address,
                                                       true, false));
        // A recipient whose address matches an existing row, ignoring case, modifies that row;
        // with several matches, the last row's id is used.
        ULONG flags = MODRECIP_ADD;
        for (const auto& [address, id] : existing)
            if (EqualsNoCase(address, recipient.address)) {
                props.Long(kRowId, id);
                flags = MODRECIP_MODIFY;
            }
        auto values = props.Live();
        // The ADRLIST is sized for one entry. ScDupPropset copies the values into their own
        // allocation, and FreePadrlist releases both.
        const ULONG size = static_cast<ULONG>(offsetof(ADRLIST, aEntries) + sizeof(ADRENTRY));
        LPADRLIST list = nullptr;
        if (TSRX_FAILED(MAPIAllocateBuffer(size, reinterpret_cast<void**>(&list))))
            return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "no memory for a recipient");
        std::memset(list, 0, size);
        HRESULT hr = ScDupPropset(static_cast<int>(values.size()), values.data(),
                                  MAPIAllocateBuffer, &list->aEntries[0].rgPropVals);
        if (SUCCEEDED(hr)) {
            list->cEntries = 1;
            list->aEntries[0].cValues = static_cast<ULONG>(values.size());
            hr = m_message->ModifyRecipients(flags, list);
        }
        FreePadrlist(list);
        // One recipient that cannot be added leaves the others in.
        if (TSRX_FAILED(hr)) result = hr;
    }
    // The last failure is returned. A failed list allocation returns at once, leaving the
    // remaining recipients unapplied.
    return result;
}

// Adds the values that follow from the item as a whole: the all-day flag, reply flags and message
// class of a master, the invited flag, and state and response values per method. SetAll then
// writes everything.
HRESULT CAppointmentMsg::SetMandatoryProps()
{
    const bool exception = m_options.exceptionObject;
    // An exception carries the subtype only when it is all-day.
    if (!exception || m_allDay) m_props.Bool(Tag(kSubType), m_allDay);
    if (!exception) {
        // nobody means every attendee was counted down as not asked to reply. A reply is requested
        // unless the own attendee lacked RSVP (tally 1) or nobody holds. For example, three
        // attendees, none own and none with RSVP, take a tally that started at 0 down to -3, which
        // matches the count, so no reply is requested.
        const bool nobody = m_replyTally < 0 && size_t(-m_replyTally) == m_attendeeCount;
        const bool reply = !(m_replyTally == 1 || nobody);
        m_props.Bool(kReplyRequested, reply);
        m_props.Bool(kResponseRequested, reply);
        // Proposals are disallowed only when a reply is requested and either the own attendee or
        // every attendee has X-MAPI-DTP TRUE.
        if (reply && (m_proposalTally == 2 ||
                      (m_proposalTally < 0 && size_t(-m_proposalTally) == m_attendeeCount)))
            m_props.Bool(Tag(kNotAllowPropose), true);
        if (m_classIndex != CLASS_NONE)
            m_props.String8(kMessageClassA, kAppointmentClasses[m_classIndex]);
    }
    if (method_ == METHOD_PUBLISH && m_attendeeCount > 0) m_props.Bool(Tag(kFInvited), true);

    std::optional<LONG> state, response;
    switch (method_) {
    case METHOD_REQUEST: state = 3, response = 5; break;
    case METHOD_CANCEL: state = 7, response = 5; break;
    case METHOD_REPLY:
    case METHOD_COUNTER: state = 3; break;
    case METHOD_PUBLISH:
        // PUBLISH tells apart a cancelled item, one with no attendees and no rows, one the own
        // address organizes, and one it attends. For the last, PARTSTAT 2 or 3 is kept and
        // anything else gives 5.
        if (m_cancelled)
            state = 7, response = 5;
        else if (m_attendeeCount == 0 && m_recipients.empty())
            state = 0, response = 0;
        else if (m_ownParticipation == 1)
            state = 1, response = 1;
        else
            state = 3,
            response = m_ownParticipation == 2 || m_ownParticipation == 3 ? m_ownParticipation : 5;
        if (m_submitTime) m_props.Time(Tag(kApptReplyTime), *m_submitTime);
        break;
    }
    // Values already in m_props, such as a reply's response status, are not overwritten;
    // exceptions get neither value.
    if (!exception) {
        if (state && !m_props.Find(Tag(kStateFlags))) m_props.Long(Tag(kStateFlags), *state);
        if (response && !m_props.Find(Tag(kResponseStatus)))
            m_props.Long(Tag(kResponseStatus), *response);
    }
    if (exception) m_props.Bool(Tag(kExceptionalBody), true);
    return SetAll();
}

HRESULT CAppointmentMsg::SetAll()
{
    // Extension lines are loaded into m_props first, so they reach the message in the same
    // SetProps call as the rest.
    mmconv::CustomTags tags;
    // A line with an empty value would be written back as one no other
    // reader takes.
    for (const CustomTag& tag : CustomTags())
        if (!tag.line.ends_with(':')) tags.ParseCustomTag(tag.line, tag.component);
    if (const HRESULT hr = tags.LoadCustomTags(m_message, m_props); TSRX_FAILED(hr))
        TSRX_LOG(LOG_CONVERTER, "extension lines of the item not kept");
    // The answering attendee becomes the sent-representing address only when the message has none
    // yet.
    if (!m_answeredBy.empty() && !ReadText(m_message, kSentRepresentingEmailA)) {
        m_props.String8(kSentRepresentingEmailA, m_answeredBy);
        m_props.String8(kSentRepresentingAddrTypeA, "SMTP");
        m_props.Unicode(kSentRepresentingName, m_answeredByName);
    }
    auto values = m_props.Live();
    // Entries whose named tag could not be mapped carry PR_NULL and are dropped before SetProps.
    std::erase_if(values, [](const SPropValue& value) { return value.ulPropTag == PR_NULL; });
    HRESULT hr = m_message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
    if (TSRX_FAILED(hr)) return hr;
    // Recipient failures are only logged; by then the properties are written and the call
    // succeeds.
    if (TSRX_FAILED(ApplyRecipients())) TSRX_LOG(LOG_CONVERTER, "a recipient was left out");
    return S_OK;
}

}  // namespace tsrx::mmconv
