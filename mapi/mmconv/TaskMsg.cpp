/*
 * Converts tasks between iCalendar VTODO text and MAPI task messages in both directions. On
 * reading, the VTODO-specific lines are kept as they arrive, then turned into named task
 * properties, recipients and an optional recurrence blob, and written to the message in one
 * SetProps call. On writing, the message's class decides the calendar method, and its properties
 * are emitted as VTODO lines, followed by attendees and an optional VALARM. The time zone is
 * resolved once per object and cached. The class is also carried over to the reply class through
 * recipient participation.
 */
#include "mapi/mmconv/TaskMsg.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/DateTime.h"
#include "core/Hex.h"
#include "core/LocalTimeZone.h"
#include "core/MapiTimeZone.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/AppointmentMsgParts.h"
#include "mapi/mmconv/CalendarValues.h"
#include "mapi/mmconv/CustomTags.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/Recurrence.h"
#include "mapi/mmconv/RecurrenceBlob.h"
#include "mapi/mmconv/TextCase.h"
#include "platform/FileTime.h"

namespace tsrx::mmconv {

// Index order matters: 0 is the plain task, 1 the request, and 2–4 the replies (accept, decline,
// update). SetMandatoryProps picks a class by index, and GetMethod maps indices back to methods.
const char* const kTaskClasses[5] = {"IPM.Task", "IPM.TaskRequest", "IPM.TaskRequest.Accept",
                                     "IPM.TaskRequest.Decline", "IPM.TaskRequest.Update"};
// The index is the numeric value stored in the task status property, so index 2 (COMPLETED) is
// also what sets the complete flag.
const char* const kTaskStatuses[5] = {"NEEDS-ACTION", "IN-PROCESS", "COMPLETED", "X-MAPI-WFSE",
                                      "X-MAPI-DEFERRED"};

namespace task {
// Each entry is resolved to a concrete tag through Tag(), from its property set and long ID.
const NamedProp kStatus{&PSETID_Task, 0x8101, PT_LONG};
const NamedProp kPercentComplete{&PSETID_Task, 0x8102, PT_DOUBLE};
const NamedProp kStartDate{&PSETID_Task, 0x8104, PT_SYSTIME};
const NamedProp kDueDate{&PSETID_Task, 0x8105, PT_SYSTIME};
const NamedProp kAccepted{&PSETID_Task, 0x8108, PT_BOOLEAN};
const NamedProp kVersion{&PSETID_Task, 0x8112, PT_LONG};
const NamedProp kState{&PSETID_Task, 0x8113, PT_LONG};
const NamedProp kLastUpdate{&PSETID_Task, 0x8115, PT_SYSTIME};
const NamedProp kRecurrence{&PSETID_Task, 0x8116, PT_BINARY};
const NamedProp kComplete{&PSETID_Task, 0x811C, PT_BOOLEAN};
const NamedProp kFRecurring{&PSETID_Task, 0x8126, PT_BOOLEAN};
const NamedProp kMode{&PSETID_Common, 0x8518, PT_LONG};
const NamedProp kGlobalId{&PSETID_Common, 0x8519, PT_BINARY};
}  // namespace task

using namespace task;
using appt_parts::kRecipientFlags;
using appt_parts::kRecipientTrackStatus;
using appt_parts::Now;
using appt_parts::Rows;
using appt_parts::UtcText;

namespace {

using host::ComPtr;

constexpr LONG kTaskIcon = 1280;
constexpr LONG kRecurringTaskIcon = 1281;
// Written only for tasks that got a recurrence on reading.
constexpr LONG kTaskSideEffects = 272;
// The recipients' participation in a task.
constexpr const char* kTaskParticipation[] = {"NEEDS-ACTION", "ACCEPTED", "DECLINED", "COMPLETED",
                                              "IN-PROCESS"};

}  // namespace

// Only stores the message and options; no property is read until parsing or writing.
CTaskMsg::CTaskMsg(IMessage* message, AppointmentOptions options)
    : m_message(message), m_options(std::move(options))
{
}

// Readers pass create=false and treat PR_NULL as "property absent"; the parsing path uses the
// default.
ULONG CTaskMsg::Tag(const NamedProp& prop, bool create) const
{
    return NamedIdTag(m_message, *prop.set, prop.lid, prop.type, create);
}

// Yields nullopt both when the name has no tag on this message and when the value is missing.
std::optional<uint64_t> CTaskMsg::Time(const NamedProp& prop) const
{
    const ULONG tag = Tag(prop, false);
    return tag == PR_NULL ? std::nullopt : ReadTime(m_message, tag);
}

// A null message is refused here, so the parsing steps can use m_message without checking it.
HRESULT CTaskMsg::VCalendar2MAPI(std::string_view text, std::string_view charset)
{
    if (!m_message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no task to fill");
    return Parse(text, charset);
}

// These four names are VTODO-only. They are stored so that ParseAllProps can fetch them later with
// Stored(); every other line goes to the shared calendar handling.
bool CTaskMsg::AddComponentProps(const CContentLine& line)
{
    for (const char* name : {"DUE", "STATUS", "PERCENT-COMPLETE", "X-MAPI-SEQUENCE"})
        if (line.Is(name)) return StoreLine(line);
    return CCalendar::AddComponentProps(line);
}

// False when the line was not stored or its value does not convert; a missing TZID is passed as an
// empty zone name.
bool CTaskMsg::ReadLineTime(const char* name, const CTzParser& zones, uint64_t& fileTime) const
{
    const CContentLine* line = Stored(name);
    if (!line) return false;
    const std::string* tzid = line->Param("TZID");
    return !TSRX_FAILED(Rfc2445Time2FileTime(line->value, zones, tzid ? *tzid : "", fileTime));
}

HRESULT CTaskMsg::ParseAllProps(const CTzParser& zones)
{
    // Starts from an empty collection, so a second parse on the same object does not carry over
    // earlier values.
    m_props.Values().clear();
    CCalendar::ParseAllProps(zones);
    ParseItemLines(*this, m_message, m_props, m_options.hasBody);
    uint64_t when = 0;
    // DTSTART fills both the common start and the task start. It is also kept in m_start, which
    // the RRULE step requires.
    if (ReadLineTime("DTSTART", zones, when)) {
        m_start = when;
        m_props.Time(Tag(appt::kCommonStart), when);
        m_props.Time(Tag(kStartDate), when);
    }
    uint64_t due = 0;
    if (ReadLineTime("DUE", zones, due)) {
        m_props.Time(Tag(appt::kCommonEnd), due);
        m_props.Time(Tag(kDueDate), due);
    }
    if (const CContentLine* line = Stored("PERCENT-COMPLETE")) {
        SPropValue value{};
        value.ulPropTag = Tag(kPercentComplete);
        // atol then a clamp to 0–100, stored as a fraction. For example, "45" gives 0.45, "150"
        // gives 1.0, and non-numeric text gives 0.
        value.Value.dbl = std::clamp(std::atol(line->value.c_str()), 0L, 100L) / 100.0;
        m_props.Add(value);
    }
    // Case-insensitive match against the status table; an unknown value leaves m_status unchanged.
    if (const CContentLine* line = Stored("STATUS"))
        for (int i = 0; i < 5; ++i)
            if (EqualsNoCase(line->value, kTaskStatuses[i])) m_status = i;
    if (const CContentLine* line = Stored("X-MAPI-SEQUENCE"))
        m_props.Long(Tag(kVersion), std::atol(line->value.c_str()));
    // Reuses `when`, which is safe because the DTSTART value was already copied into m_start.
    if (ReadLineTime("DTSTAMP", zones, when)) {
        m_props.Time(Tag(kLastUpdate), when);
        m_props.Time(kClientSubmitTime, when);
    }
    if (const CContentLine* trigger = Stored("TRIGGER")) {
        const std::string* kind = trigger->Param("VALUE");
        uint64_t at = 0;
        // Only absolute DATE-TIME triggers become a reminder; relative (duration) triggers are
        // ignored.
        if (kind && EqualsNoCase(*kind, "DATE-TIME") && ReadLineTime("TRIGGER", zones, at)) {
            m_props.Time(Tag(appt::kReminderTime), at);
            m_props.Bool(Tag(appt::kReminderSet), true);
        }
    }
    if (const CContentLine* uid = Stored("UID"))
        m_props.Binary(Tag(kGlobalId), GlobalObjectIdFromUid(uid->value));
    // A recurrence needs a parsed DTSTART; without one, the RRULE is dropped.
    if (const CContentLine* rule = Stored("RRULE"); rule && m_start) {
        RecurrenceLines lines;
        lines.rrule = rule->value;
        lines.exdates = ExDates();
        const VTimeZone& zone = Zone();
        FirstOccurrence first;
        first.start = first.end = zone.UtcToLocal(FileTimeToSeconds(*m_start));
        std::string blob;
        RecurrenceBlob pattern;
        // The rule is first built as an appointment-style blob, then read back, so its appointment
        // part can be turned off before it is rewritten.
        if (!TSRX_FAILED(ParseRRuleString(lines, first, zones, zone, blob)) && !blob.empty() &&
            !TSRX_FAILED(ReadRecurrenceBlob(blob, pattern))) {
            // A task's recurrence is the pattern alone.
            pattern.hasAppointmentPart = false;
            m_props.Binary(Tag(kRecurrence), WriteRecurrenceBlob(pattern));
            m_props.Long(Tag(appt::kApptSideEffects), kTaskSideEffects);
            m_props.Long(kIconIndex, kRecurringTaskIcon);
            m_props.Bool(Tag(kFRecurring), true);
            MapiTimeZone mapi;
            if (!TSRX_FAILED(MapiFromVTimeZone(zone, mapi))) {
                m_props.Binary(Tag(appt::kTimeZoneStruct), WriteMapiTimeZone(mapi));
                // An unnamed zone is stored under the description "TimeZone".
                m_props.Unicode(Tag(appt::kTimeZoneDescription),
                                zone.tzid.empty() ? std::string("TimeZone") : zone.tzid);
            }
        }
    }
    ParseRecipients();
    return S_OK;
}

// Built once and cached in m_zone, and later calls return the same object. Choice order: the zone
// named by DTSTART's TZID; otherwise, when DTSTART is not a UTC "Z" value, the calendar's first
// zone; otherwise the zone stored on the message. If all of these fail, the zone stays
// default-constructed.
const VTimeZone& CTaskMsg::Zone() const
{
    if (!m_zone) {
        m_zone.emplace();
        const CContentLine* start = Stored("DTSTART");
        const std::string* tzid = start ? start->Param("TZID") : nullptr;
        const VTimeZone* named = tzid ? Zones().Find(*tzid) : nullptr;
        if (!named && start && !start->value.ends_with("Z")) named = Zones().First();
        if (named) {
            *m_zone = *named;
        } else {
            MapiTimeZone mapi;
            std::string name;
            if (!TSRX_FAILED(GetMessageTZ(mapi, name)))
                TSRX_FAILED(VTimeZoneFromMapi(mapi, name, *m_zone));
        }
    }
    return *m_zone;
}

// The organizer comes first, then attendees. Each becomes its own one-entry ADRLIST, so a failure
// while adding one recipient does not stop the rest.
void CTaskMsg::ParseRecipients()
{
    std::vector<const CContentLine*> lines;
    if (const CContentLine* organizer = Stored("ORGANIZER")) lines.push_back(organizer);
    for (const CContentLine& attendee : Attendees())
        lines.push_back(&attendee);
    for (const CContentLine* line : lines) {
        std::string address = line->value;
        // Strips the seven-character "MAILTO:" prefix case-insensitively; entries left with no
        // address are skipped.
        if (StartsWithNoCase(address, "MAILTO:")) address.erase(0, 7);
        if (address.empty()) continue;
        const bool organizer = line == Stored("ORGANIZER");
        const std::string* partstat = line->Param("PARTSTAT");
        LONG participation = 0;
        // An unknown or missing PARTSTAT gives 0 (NEEDS-ACTION).
        for (LONG i = 0; i < 5; ++i)
            if (partstat && EqualsNoCase(*partstat, kTaskParticipation[i])) participation = i;
        // In a reply, an attendee's participation picks the reply class index: declined (2) gives
        // 3, accepted (1) gives 2, and anything else gives 4. With several attendees, the last one
        // decides.
        if (!organizer && method_ == METHOD_REPLY)
            m_replyClass = participation == 2 ? 3 : participation == 1 ? 2 : 4;
        if (!organizer && participation == 1) m_props.Bool(Tag(kAccepted), true);
        const std::string* cn = line->Param("CN");
        const std::string name = cn && !cn->empty() ? *cn : address;
        PropCollection props;
        // Flag value 3 marks the organizer, and the writer checks for the same value when choosing
        // ORGANIZER over ATTENDEE.
        props.Long(kRecipientFlags, organizer ? 3 : 1);
        props.Long(kRecipientTrackStatus, participation);
        props.Unicode(kEmailAddressW, address);
        props.Unicode(kAddrTypeW, "SMTP");
        props.Unicode(kDisplayName, name);
        props.Long(kRecipientType, 1);
        props.Binary(kEntryId, host::MakeOneOffEntryId(name, "SMTP", address, true, false));
        auto values = props.Live();
        LPADRLIST list = nullptr;
        // A failed allocation ends the loop, so the remaining recipients are not added.
        if (TSRX_FAILED(MAPIAllocateBuffer(sizeof(ADRLIST), reinterpret_cast<void**>(&list))))
            return;
        list->cEntries = 0;
        if (SUCCEEDED(ScDupPropset(static_cast<int>(values.size()), values.data(),
                                   MAPIAllocateBuffer, &list->aEntries[0].rgPropVals))) {
            list->cEntries = 1;
            list->aEntries[0].cValues = static_cast<ULONG>(values.size());
            // One recipient that cannot be added leaves the others in.
            TSRX_FAILED(m_message->ModifyRecipients(MODRECIP_ADD, list));
        }
        // Frees the list together with the property values duplicated into it.
        FreePadrlist(list);
    }
}

HRESULT CTaskMsg::SetMandatoryProps()
{
    // Publish uses 0 and request uses 1. A reply uses the class chosen in ParseRecipients, or
    // update (4) when no attendee set one.
    int classIndex = 0;
    if (method_ == METHOD_REQUEST) classIndex = 1;
    if (method_ == METHOD_REPLY) classIndex = m_replyClass >= 0 ? m_replyClass : 4;
    m_props.String8(kMessageClassA,
                    m_options.parentClass.empty() ? kTaskClasses[classIndex] : kTaskClasses[0]);
    m_props.Long(Tag(kStatus), m_status);
    m_props.Bool(Tag(kComplete), m_status == 2);
    // State is 1 for a plain task and 2 for any request or reply class.
    m_props.Long(Tag(kState), classIndex == 0 ? 1 : 2);
    m_props.Long(Tag(kMode), 0);
    // Only sets the plain task icon when the recurrence step has not already set one.
    if (!m_props.Find(kIconIndex)) m_props.Long(kIconIndex, kTaskIcon);
    mmconv::CustomTags tags;
    for (const CustomTag& tag : CustomTags())
        if (!tag.line.ends_with(':')) tags.ParseCustomTag(tag.line, tag.component);
    if (TSRX_FAILED(tags.LoadCustomTags(m_message, m_props)))
        TSRX_LOG(LOG_CONVERTER, "extension lines of the task not kept");
    auto values = m_props.Live();
    // Named properties whose tag could not be resolved come through as PR_NULL and are removed
    // before SetProps.
    std::erase_if(values, [](const SPropValue& value) { return value.ulPropTag == PR_NULL; });
    const HRESULT hr =
        m_message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

// ---------------------------------------------------------------- writing

int CTaskMsg::ClassIndex() const
{
    // With a parent class given, that class is matched instead of the message's own class.
    const std::string messageClass = m_options.parentClass.empty()
                                         ? ReadText(m_message, kMessageClassA).value_or("")
                                         : m_options.parentClass;
    // Scans from the longest names down, because "IPM.Task" is a prefix of all the others. For
    // example, "IPM.TaskRequest.Accept" matches index 2 before index 1 or 0 are tried.
    for (int i = 4; i >= 0; --i)
        if (StartsWithNoCase(messageClass, kTaskClasses[i])) return i;
    return -1;
}

HRESULT CTaskMsg::GetMethod(CalendarMethod& method) const
{
    const int index = ClassIndex();
    if (index < 0) return TSRX_FAIL(E_FAIL, "not a task class");
    // Index 0 maps to publish, 1 to request, and 2–4 to reply; a non-task class fails.
    method = index == 0 ? METHOD_PUBLISH : index == 1 ? METHOD_REQUEST : METHOD_REPLY;
    return S_OK;
}

// False when the flag's name is not on the message or the flag is unset.
bool CTaskMsg::IsRecurring() const
{
    const ULONG tag = Tag(kFRecurring, false);
    return tag != PR_NULL && ReadBool(m_message, tag).value_or(false);
}

HRESULT CTaskMsg::GetMessageTZ(MapiTimeZone& zone, std::string& name) const
{
    const ULONG structTag = Tag(appt::kTimeZoneStruct, false);
    const ULONG nameTag = Tag(appt::kTimeZoneDescription, false);
    const std::optional<std::string> structure =
        structTag == PR_NULL ? std::nullopt : ReadBinary(m_message, structTag);
    // A missing structure is passed as null, and a missing description as empty text.
    return mmconv::GetMessageTZ(structure ? &*structure : nullptr,
                                nameTag == PR_NULL ? "" : ReadText(m_message, nameTag).value_or(""),
                                zone, name);
}

// Each CRLF-terminated line from the stored custom tags is passed through OutputLine.
void CTaskMsg::SaveCustomTags(std::string& out, int component)
{
    std::string lines;
    CustomTags::SaveCustomTags(m_message, component, lines);
    for (size_t pos = 0, end; (end = lines.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        OutputLine(out, std::string_view(lines).substr(pos, end - pos));
}

HRESULT CTaskMsg::SaveCalendarComponentContent(std::string& out)
{
    const int classIndex = ClassIndex();
    MapiTimeZone mapi;
    std::string tzName;
    // Times get a TZID only for a recurring task whose stored time zone has a name; this also
    // decides whether an RRULE is written.
    const bool zoned = IsRecurring() && !TSRX_FAILED(GetMessageTZ(mapi, tzName)) && !tzName.empty();
    VTimeZone zone;
    if (zoned) TSRX_FAILED(VTimeZoneFromMapi(mapi, tzName, zone));
    OutputLine(out, "BEGIN:VTODO");
    const auto time = [&](const char* name, std::optional<uint64_t> value) {
        if (!value) return;
        std::string line = name;
        line += zoned ? ";TZID=\"" + tzName + "\":" : ":";
        // The `!zoned` argument and the TZID prefix built just above both change with the zoned
        // case.
        OutputFileTimeRfc2445(line, *value, true, !zoned, true, zone);
        OutputLine(out, line);
    };
    time("DTSTART", Time(appt::kCommonStart));
    time("DUE", Time(appt::kCommonEnd));
    if (const ULONG tag = Tag(kPercentComplete, false); tag != PR_NULL) {
        LPSPropValue value = nullptr;
        if (SUCCEEDED(HrGetOneProp(m_message, tag, &value)) && value &&
            PROP_TYPE(value->ulPropTag) == PT_DOUBLE)
            OutputLine(out, "PERCENT-COMPLETE:",
                       std::to_string(static_cast<long>(value->Value.dbl * 100 + 1e-9)));
        if (value) MAPIFreeBuffer(value);
    }
    // The last argument is true only for the reply classes (2–4).
    SaveItemTextLines(m_message, out, false, classIndex >= 2);
    if (const ULONG tag = Tag(kVersion, false); tag != PR_NULL)
        if (const auto version = ReadLong(m_message, tag))
            OutputLine(out, "X-MAPI-SEQUENCE:", std::to_string(*version));
    if (zoned)
        if (const ULONG tag = Tag(kRecurrence, false); tag != PR_NULL)
            if (const auto blob = ReadBinary(m_message, tag))
                if (TSRX_FAILED(SaveRRule(out, *blob, zone, tzName)))
                    TSRX_LOG(LOG_CONVERTER, "task recurrence not written");
    SaveItemClassLine(m_message, out, false);
    // STATUS is written only for the plain task and request classes, and only for values 0–4 that
    // index the status table.
    if (const ULONG tag = Tag(kStatus, false); tag != PR_NULL && classIndex >= 0 && classIndex <= 1)
        if (const auto status = ReadLong(m_message, tag); status && *status >= 0 && *status <= 4)
            OutputLine(out, "STATUS:", kTaskStatuses[*status]);
    // DTSTAMP falls back from submit time to last modification time, and then to the current time.
    std::optional<uint64_t> stamp = ReadTime(m_message, kClientSubmitTime);
    if (!stamp) stamp = ReadTime(m_message, kLastModificationTime);
    OutputLine(out, "DTSTAMP:", UtcText(stamp.value_or(Now())));
    const ULONG idTag = Tag(kGlobalId, false);
    const std::optional<std::string> id =
        idTag == PR_NULL ? std::nullopt : ReadBinary(m_message, idTag);
    // The UID comes from the global object ID; if that is empty, the search key is written as hex;
    // with neither, no UID line is written.
    if (id && !id->empty())
        OutputLine(out, "UID:", UidFromGlobalObjectId(*id));
    else if (const auto key = ReadBinary(m_message, kSearchKey); key && !key->empty())
        OutputLine(out, "UID:", HexEncode(*key, true));

    ComPtr<IMAPITable> table;
    if (SUCCEEDED(m_message->GetRecipientTable(MAPI_UNICODE, table.Out()))) {
        // The first element is the column count, as the SPropTagArray layout requires.
        const ULONG columns[] = {
            5, kRecipientFlags, kRecipientTrackStatus, kDisplayName, kEmailAddressW, kAddrTypeW};
        table->SetColumns(reinterpret_cast<LPSPropTagArray>(const_cast<ULONG*>(columns)), 0);
        Rows rows;
        // At most 10000 rows are read, so any recipients beyond that are not written.
        if (SUCCEEDED(table->QueryRows(10000, 0, &rows.rows)) && rows.rows)
            for (ULONG r = 0; r < rows.rows->cRows; ++r) {
                const SRow& row = rows.rows->aRow[r];
                const auto text = [&](ULONG tag) {
                    LPSPropValue value = PpropFindProp(row.lpProps, row.cValues, tag);
                    return value ? ReadString(*value) : std::string();
                };
                LPSPropValue flags = PpropFindProp(row.lpProps, row.cValues, kRecipientFlags);
                LPSPropValue track = PpropFindProp(row.lpProps, row.cValues, kRecipientTrackStatus);
                const std::string address = text(kEmailAddressW);
                // Only SMTP recipients with an address are written.
                if (address.empty() || !EqualsNoCase(text(kAddrTypeW), "SMTP")) continue;
                const bool organizer = flags && flags->Value.l == 3;
                std::string line = organizer ? "ORGANIZER" : "ATTENDEE";
                const LONG participation = track ? track->Value.l : 0;
                if (!organizer)
                    line +=
                        std::string(";PARTSTAT=") +
                        kTaskParticipation[participation >= 0 && participation <= 4 ? participation
                                                                                    : 0] +
                        ";RSVP=TRUE";
                std::string name = text(kDisplayName);
                // Double quotes are removed so the quoted CN parameter stays well-formed.
                std::erase(name, '"');
                if (!name.empty()) line += ";CN=\"" + name + "\"";
                OutputLine(out, line + ":MAILTO:", address);
            }
    }
    const ULONG setTag = Tag(appt::kReminderSet, false);
    const ULONG reminderTag = Tag(appt::kReminderTime, false);
    // A VALARM is written only when both reminder names resolve, the reminder is set, and a
    // reminder time exists.
    if (setTag != PR_NULL && reminderTag != PR_NULL && ReadBool(m_message, setTag).value_or(false))
        if (const auto at = ReadTime(m_message, reminderTag)) {
            OutputLine(out, "BEGIN:VALARM");
            OutputLine(out, "ACTION:DISPLAY");
            OutputLine(out, "DESCRIPTION:REMINDER");
            OutputLine(out, "TRIGGER;VALUE=DATE-TIME:", UtcText(*at));
            SaveCustomTags(out, COMPONENT_VALARM);
            OutputLine(out, "END:VALARM");
        }
    // VTODO extension lines come last, just before END:VTODO.
    SaveCustomTags(out, COMPONENT_VTODO);
    OutputLine(out, "END:VTODO");
    return S_OK;
}

}  // namespace tsrx::mmconv
