// The writing half of the appointment converter: a MAPI appointment or
// meeting message as a VEVENT.
#include <algorithm>
#include <cstdio>

#include "core/Hex.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/AppointmentMsg.h"
#include "mapi/mmconv/AppointmentMsgParts.h"
#include "mapi/mmconv/CalendarValues.h"
#include "mapi/mmconv/CustomTags.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/Recurrence.h"
#include "mapi/mmconv/TextCase.h"

namespace tsrx::mmconv {

using namespace appt;
using namespace appt_parts;
using host::ComPtr;

// Finds which entry of kAppointmentClasses the message class starts with, compared without case.
// An upward search (downwards false) returns the lowest matching index and a downward one the
// highest, which differs when one class name is a prefix of another. A message with no matching
// class still counts as CLASS_APPOINTMENT when it is being written as an exception; otherwise
// index is set to CLASS_NONE and the call fails.
HRESULT CAppointmentMsg::GetCalendarIPMMessageClass(bool downwards, int& index) const
{
    const std::string messageClass = ReadText(m_message, kMessageClassA).value_or("");
    for (int step = 0; step < 8; ++step) {
        const int i = downwards ? 7 - step : step;
        if (StartsWithNoCase(messageClass, kAppointmentClasses[i])) {
            index = i;
            return S_OK;
        }
    }
    if (m_options.exceptionObject) {
        index = CLASS_APPOINTMENT;
        return S_OK;
    }
    index = CLASS_NONE;
    return TSRX_FAIL(E_FAIL, "not a calendar message class: " + messageClass);
}

// Maps the class to a method through kClassMethods; a response flagged as a counter proposal is
// first treated as CLASS_COUNTER.
HRESULT CAppointmentMsg::GetMethod(CalendarMethod& method) const
{
    int index = CLASS_NONE;
    if (const HRESULT hr = GetCalendarIPMMessageClass(false, index); TSRX_FAILED(hr)) return hr;
    if (index == CLASS_RESPONSE && Bool(kCounterProposal).value_or(false)) index = CLASS_COUNTER;
    // Indexes above 4 read the entry at 4, so kClassMethods is never read past it.
    method = kClassMethods[std::min(index, 4)];
    return S_OK;
}

// Returns the STATUS value, or an empty string when the class is unknown or has no status, in
// which case no STATUS line is written.
std::string CAppointmentMsg::GetStatus() const
{
    int index = CLASS_NONE;
    if (TSRX_FAILED(GetCalendarIPMMessageClass(false, index))) return {};
    // An appointment with state flags 7 and response status 5 is reported cancelled even though
    // its class is a plain appointment.
    if (index == CLASS_APPOINTMENT && Long(kStateFlags).value_or(0) == 7 &&
        Long(kResponseStatus).value_or(0) == 5)
        return "CANCELLED";
    switch (index) {
    case CLASS_APPOINTMENT:
    case CLASS_REQUEST: return "CONFIRMED";
    case CLASS_CANCELED: return "CANCELLED";
    case CLASS_RESPONSE: return "TENTATIVE";
    default: return {};
    }
}

bool CAppointmentMsg::IsRecurring() const { return Bool(kRecurring).value_or(false); }

// Passes the binary time-zone structure when present (null otherwise) and the description text to
// the free mmconv::GetMessageTZ, which fills zone and name.
HRESULT CAppointmentMsg::GetMessageTZ(MapiTimeZone& zone, std::string& name) const
{
    const std::optional<std::string> structure = Binary(kTimeZoneStruct);
    return mmconv::GetMessageTZ(structure ? &*structure : nullptr,
                                Text(kTimeZoneDescription).value_or(""), zone, name);
}

// Custom tag lines come back joined by CRLF and each goes through OutputLine separately; any text
// after the last CRLF is not written.
void CAppointmentMsg::SaveCustomTags(std::string& out, int component)
{
    std::string lines;
    CustomTags::SaveCustomTags(m_message, component, lines);
    for (size_t pos = 0, end; (end = lines.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        OutputLine(out, std::string_view(lines).substr(pos, end - pos));
}

// Writes DTSTART and DTEND. Times carry a TZID only for a recurring, not all-day item whose zone
// is read with a non-empty name; all-day items are written as dates and everything else without a
// parameter. A counter proposal writes the proposed times instead, with no fallback.
void CAppointmentMsg::SaveTimes(std::string& out)
{
    const bool counter = Bool(kCounterProposal).value_or(false);
    const bool allDay = Bool(kSubType).value_or(false);
    MapiTimeZone mapi;
    std::string tzName;
    const bool zoned =
        !allDay && IsRecurring() && !TSRX_FAILED(GetMessageTZ(mapi, tzName)) && !tzName.empty();
    const VTimeZone& zone = ItemZone();
    // An absent value writes nothing, so a missing end gives an event with DTSTART only.
    const auto write = [&](const char* name, std::optional<uint64_t> value) {
        if (!value) return;
        std::string line = name;
        if (zoned)
            line += ";TZID=\"" + tzName + "\":";
        else if (allDay)
            line += ";VALUE=DATE:";
        else
            line += ":";
        // The two flags follow from the chosen form: both false for dates, only the last true for
        // zoned times, both true otherwise.
        OutputFileTimeRfc2445(line, *value, true, !zoned && !allDay, !allDay, zone);
        OutputLine(out, line);
    };
    // Returns the first value that is present; with none, an empty optional, so write skips the
    // property.
    const auto first = [&](std::initializer_list<std::optional<uint64_t>> values) {
        for (const auto& value : values)
            if (value) return value;
        return std::optional<uint64_t>();
    };
    const auto startWhole = Time(kStartWhole);
    const auto endWhole = Time(kEndWhole);
    write("DTSTART",
          counter ? Time(kProposedStart)
                  : first({startWhole, mmconv::ReadTime(m_message, kStartDate), Time(kStart8212)}));
    write("DTEND", counter
                       ? Time(kProposedEnd)
                       : first({endWhole, mmconv::ReadTime(m_message, kEndDate), Time(kEnd8211)}));
}

// Writes one VEVENT for this message; after its END line, a recurring master also writes each
// exception as a VEVENT of its own. The class lookup result is not checked, and on failure
// classIndex is CLASS_NONE.
HRESULT CAppointmentMsg::SaveCalendarComponentContent(std::string& out)
{
    const bool exception = m_options.exceptionObject;
    int classIndex = CLASS_NONE;
    GetCalendarIPMMessageClass(false, classIndex);
    OutputLine(out, "BEGIN:VEVENT");
    SaveTimes(out);
    if (const auto location = Text(kLocation); location && !location->empty())
        OutputLine(out, "LOCATION:", *location, true);
    // Any busy value writes TRANSP, 0 as TRANSPARENT and every other value as OPAQUE; only 0 to 3
    // also name a status from kBusyNames.
    if (const auto busy = Long(kBusyStatus)) {
        if (*busy >= 0 && *busy <= 3)
            OutputLine(out, "X-MICROSOFT-CDO-BUSYSTATUS:", kBusyNames[*busy]);
        OutputLine(out, "TRANSP:", *busy == 0 ? "TRANSPARENT" : "OPAQUE");
    }
    // The intended status is written only for meeting requests and only for values 0 to 3.
    if (classIndex == CLASS_REQUEST)
        if (const auto intended = Long(kIntendedBusyStatus);
            intended && *intended >= 0 && *intended <= 3)
            OutputLine(out, "X-MICROSOFT-CDO-INTENDEDSTATUS:", kBusyNames[*intended]);
    const std::optional<bool> allDay = Bool(kSubType);
    // A master always writes the all-day flag, FALSE when absent; an exception writes it only when
    // its own property is present.
    if (!exception || allDay)
        OutputLine(out, "X-MICROSOFT-CDO-ALLDAYEVENT:", allDay.value_or(false) ? "TRUE" : "FALSE");
    // For a counter proposal DTSTART and DTEND hold the proposed times, so the original times are
    // kept in these lines.
    if (Bool(kCounterProposal).value_or(false)) {
        if (const auto start = Time(kStartWhole))
            OutputLine(out, "X-MS-OLK-ORIGINALSTART:", UtcText(*start));
        if (const auto end = Time(kEndWhole))
            OutputLine(out, "X-MS-OLK-ORIGINALEND:", UtcText(*end));
    }
    // Labels below 1 are not written.
    if (const auto color = Long(kColor); color && *color >= 1)
        OutputLine(out, "X-MAPI-LABEL:", std::to_string(*color));
    SaveCommonContent(out, classIndex);
    SaveCustomTags(out, COMPONENT_VEVENT);
    OutputLine(out, "END:VEVENT");
    // Exceptions come only from a master and are converted with exceptionObject set, so this goes
    // one level deep.
    if (!exception && IsRecurring()) SaveExceptions(out);
    return S_OK;
}

// Writes what masters and exceptions share, in this order: text lines, SEQUENCE, RRULE, class
// line, STATUS, DTSTAMP, UID or RECURRENCE-ID, people, then the alarm.
void CAppointmentMsg::SaveCommonContent(std::string& out, int classIndex)
{
    const bool exception = m_options.exceptionObject;
    CalendarMethod method = METHOD_PUBLISH;
    // A failed method lookup counts as not a reply.
    const bool reply = !TSRX_FAILED(GetMethod(method)) && method == METHOD_REPLY;
    SaveItemTextLines(m_message, out, exception, reply);
    std::optional<LONG> sequence = Long(kSequence);
    // Falls back to the last sequence number; with neither, no SEQUENCE line is written.
    if (!sequence) sequence = Long(kLastSequence);
    if (sequence) OutputLine(out, "SEQUENCE:", std::to_string(*sequence));

    if (IsRecurring()) {
        if (const auto blob = Binary(kRecur)) {
            MapiTimeZone mapi;
            std::string name;
            // Its result is not checked; the name is passed however the lookup left it.
            GetMessageTZ(mapi, name);
            // A rule that fails is logged and left out; the rest of the VEVENT is still written.
            if (TSRX_FAILED(SaveRRule(out, *blob, ItemZone(), name)))
                TSRX_LOG(LOG_CONVERTER, "recurrence not written");
        }
    }

    SaveItemClassLine(m_message, out, exception);

    if (const std::string status = GetStatus(); !status.empty()) OutputLine(out, "STATUS:", status);
    // Every VEVENT needs one; an item never sent stamps its last change.
    std::optional<uint64_t> stamp = mmconv::ReadTime(m_message, kClientSubmitTime);
    if (!stamp) stamp = mmconv::ReadTime(m_message, kLastModificationTime);
    OutputLine(out, "DTSTAMP:", UtcText(stamp.value_or(Now())));
    SaveUID(out);
    SaveMeetingParticipators(out, classIndex);
    SaveCalendarVAlarmContent(out);
}

// Writes UID from the clean global object id, else the full one. Without a non-empty id, a master
// gets a UID made of a fixed prefix and the hex of its search key, and an exception gets none. An
// exception then writes RECURRENCE-ID from its replace time and stops.
void CAppointmentMsg::SaveUID(std::string& out)
{
    const bool exception = m_options.exceptionObject;
    const std::optional<std::string> clean = Binary(kCleanGlobalObjectId);
    const std::optional<std::string> full = Binary(kGlobalObjectId);
    const std::optional<std::string>& id = clean ? clean : full;
    if (id && !id->empty()) {
        OutputLine(out, "UID:", UidFromGlobalObjectId(*id));
    } else if (!exception) {
        const std::string key = ReadBinary(m_message, kSearchKey).value_or("");
        OutputLine(out, "UID:", "040000008200E00074C5B7101A82E00800000000" + HexEncode(key, true));
    }
    if (exception) {
        if (const auto replaced = Time(kExceptionReplaceTime))
            OutputLine(out, "RECURRENCE-ID:", UtcText(*replaced));
        return;
    }
    // When both ids have at least 20 bytes, bytes 16 to 19 of the full id differ from the clean
    // id's, and are not all zero, those bytes give a date-form RECURRENCE-ID.
    if (clean && full && clean->size() >= 20 && full->size() >= 20 &&
        clean->compare(16, 4, *full, 16, 4) != 0 &&
        full->compare(16, 4, std::string(4, '\0')) != 0) {
        char text[32];
        const auto byte = [&](int i) { return static_cast<unsigned char>((*full)[i]); };
        // Bytes 16 and 17 form a big-endian number printed with four digits, bytes 18 and 19 two
        // digits each: bytes 0x01 0x02 0x03 0x04 print "02580304".
        std::snprintf(text, sizeof text, "%04d%02d%02d", byte(16) << 8 | byte(17), byte(18),
                      byte(19));
        OutputLine(out, "RECURRENCE-ID:", text);
    }
}

// Writes ORGANIZER and ATTENDEE lines from the SMTP recipients. For responses (classIndex at or
// above CLASS_RESPONSE) every recipient becomes an ORGANIZER and the sender the one ATTENDEE;
// otherwise recipients with flags 3 are organizers and the rest attendees.
void CAppointmentMsg::SaveMeetingParticipators(std::string& out, int classIndex)
{
    struct Row {
        std::string address, name;
        LONG flags = 0, track = 0, type = 1;
    };
    std::vector<Row> rows;
    ComPtr<IMAPITable> table;
    if (SUCCEEDED(m_message->GetRecipientTable(MAPI_UNICODE, table.Out()))) {
        // The first element is the count of the tags that follow, as an SPropTagArray lays it out,
        // so it must stay equal to the number of tags listed.
        const ULONG columns[] = {6,
                                 kRecipientFlags,
                                 kRecipientTrackStatus,
                                 kRecipientType,
                                 kDisplayName,
                                 kEmailAddressW,
                                 kAddrTypeW};
        table->SetColumns(reinterpret_cast<LPSPropTagArray>(const_cast<ULONG*>(columns)), 0);
        Rows result;
        // At most 10000 rows are read, in a single call.
        if (SUCCEEDED(table->QueryRows(10000, 0, &result.rows)) && result.rows)
            for (ULONG r = 0; r < result.rows->cRows; ++r) {
                const SRow& row = result.rows->aRow[r];
                const auto text = [&](ULONG tag) {
                    LPSPropValue value = PpropFindProp(row.lpProps, row.cValues, tag);
                    return value ? ReadString(*value) : std::string();
                };
                const auto number = [&](ULONG tag, LONG fallback) {
                    LPSPropValue value = PpropFindProp(row.lpProps, row.cValues, tag);
                    return value ? value->Value.l : fallback;
                };
                // Only SMTP recipients with an address are kept; the others appear nowhere in the
                // output.
                if (!EqualsNoCase(text(kAddrTypeW), "SMTP") || text(kEmailAddressW).empty())
                    continue;
                // Missing columns read as flags 1, track status 0 and type 1.
                rows.push_back({text(kEmailAddressW), text(kDisplayName),
                                number(kRecipientFlags, 1), number(kRecipientTrackStatus, 0),
                                number(kRecipientType, 1)});
            }
    }
    // The sent-representing address wins over the sender's; with neither, sender is empty and no
    // sender line is written.
    const std::string sender = ReadText(m_message, kSentRepresentingEmailA)
                                   .value_or(ReadText(m_message, kSenderEmailA).value_or(""));
    if (classIndex >= CLASS_RESPONSE) {
        for (const Row& row : rows)
            OutputLine(out, "ORGANIZER:MAILTO:", row.address);
        // The answer needs the longest matching class, which only the
        // downward search finds.
        int answer = CLASS_NONE;
        GetCalendarIPMMessageClass(true, answer);
        static const char* const kAnswers[] = {"ACCEPTED", "TENTATIVE", "DECLINED"};
        // The sender's PARTSTAT comes from kAnswers, indexed by the class's distance from
        // CLASS_RESPONSE_POS.
        if (answer >= CLASS_RESPONSE_POS && !sender.empty())
            OutputLine(out,
                       std::string("ATTENDEE;PARTSTAT=") + kAnswers[answer - CLASS_RESPONSE_POS] +
                           ":MAILTO:",
                       sender);
        return;
    }
    // RSVP follows the response-requested flag, else the reply-requested one, else false.
    const bool reply = ReadBool(m_message, kResponseRequested)
                           .value_or(ReadBool(m_message, kReplyRequested).value_or(false));
    const bool noPropose = Bool(kNotAllowPropose).value_or(false);
    std::string own;
    // Only a plain appointment with state flags 3 looks up the user's own address, from the
    // options first and then the received-by address.
    if (classIndex == CLASS_APPOINTMENT && Long(kStateFlags).value_or(0) == 3) {
        own = m_options.ownAddress;
        if (own.empty()) own = ReadText(m_message, kReceivedByEmailA).value_or("");
    }
    const LONG response = Long(kResponseStatus).value_or(0);
    bool organizer = false;
    for (const Row& row : rows) {
        if (row.flags == 3) {
            OutputLine(out, "ORGANIZER;CN=\"" + row.name + "\":MAILTO:", row.address);
            organizer = true;
            continue;
        }
        std::string line = "ATTENDEE;";
        if (row.type == 3) line += "CUTYPE=RESOURCE;";
        // Types outside 1 to 3 are clamped, so kRoles is read only at indexes 1 to 3.
        line += std::string("ROLE=") + kRoles[std::clamp<LONG>(row.type, 1, 3)] + ";";
        // PARTSTAT is written only for plain appointments. The user's own row takes it from the
        // response status, 2 as TENTATIVE and 3 as ACCEPTED; other rows map track status 0 and 2
        // to 6 through kParticipation, and any other value stays NEEDS-ACTION.
        if (classIndex == CLASS_APPOINTMENT) {
            const char* partstat = "NEEDS-ACTION";
            if (!own.empty() && EqualsNoCase(own, row.address)) {
                partstat = response == 2   ? "TENTATIVE"
                           : response == 3 ? "ACCEPTED"
                                           : "NEEDS-ACTION";
            } else if (row.track >= 0 && row.track <= 6 && row.track != 1) {
                partstat = kParticipation[row.track];
            }
            line += std::string("PARTSTAT=") + partstat + ";";
        }
        line += reply ? (noPropose ? "RSVP=TRUE;X-MAPI-DTP=TRUE" : "RSVP=TRUE") : "RSVP=FALSE";
        // column carries the folding position across the pieces, so parameters and address fold as
        // one line; the CRLF is added by hand at the end.
        int column = 0;
        FoldedOutput(out, line, column, false);
        if (!row.name.empty()) {
            // A quoted parameter value cannot hold a quote; it is dropped.
            std::string name = row.name;
            std::erase(name, '"');
            FoldedOutput(out, ";CN=\"" + name + "\"", column, false);
        }
        FoldedOutput(out, ":MAILTO:" + row.address, column, false);
        out += "\r\n";
    }
    // With no organizer among the recipients, a master falls back to the sender, provided its
    // address type is SMTP or not stated.
    if (!organizer && !m_options.exceptionObject && !sender.empty() &&
        EqualsNoCase(ReadText(m_message, kSentRepresentingAddrTypeA).value_or("SMTP"), "SMTP"))
        // Marked, so that reading it back does not add the sender as a
        // recipient the item never had.
        OutputLine(out, "ORGANIZER;X-MAPI-SENDER=TRUE:MAILTO:", sender);
}

// Writes a VALARM only when a reminder is set. The delta in minutes becomes a duration, with a
// leading minus unless triggerAfterStart: 1530 gives -P1DT1H30M, 2880 gives -P2D, 60 gives -PT1H
// and 0 gives -PT0M.
void CAppointmentMsg::SaveCalendarVAlarmContent(std::string& out)
{
    if (!Bool(kReminderSet).value_or(false)) return;
    LONG minutes = Long(kReminderDelta).value_or(15);
    // Negative deltas and those of 20161 minutes (14 days and a minute) or more fall back to the
    // 15-minute default.
    if (minutes < 0 || minutes >= 20161) minutes = 15;
    std::string trigger = "TRIGGER:";
    if (!m_options.triggerAfterStart) trigger += "-";
    trigger += "P";
    if (minutes >= 1440) trigger += std::to_string(minutes / 1440) + "D";
    const LONG rest = minutes % 1440;
    if (rest || minutes == 0) {
        trigger += "T";
        if (rest / 60) trigger += std::to_string(rest / 60) + "H";
        if (rest % 60 || rest == 0) trigger += std::to_string(rest % 60) + "M";
    }
    // An exception marks its alarm just before the VALARM begins.
    if (m_options.exceptionObject) OutputLine(out, "X-MAPI-EXCEP-ALARM:yes");
    OutputLine(out, "BEGIN:VALARM");
    OutputLine(out, "ACTION:DISPLAY");
    OutputLine(out, "DESCRIPTION:REMINDER");
    OutputLine(out, trigger);
    if (const auto when = Time(kReminderSignalTime))
        OutputLine(out, "X-MAPI-WHEN:", UtcText(*when));
    SaveCustomTags(out, COMPONENT_VALARM);
    OutputLine(out, "END:VALARM");
}

// Writes each exception attachment of the master as its own VEVENT. Attachment numbers are
// collected from the table first, then each is opened as an embedded message; one that cannot be
// opened is skipped, and conversion failures are ignored.
void CAppointmentMsg::SaveExceptions(std::string& out)
{
    ComPtr<IMAPITable> table;
    if (TSRX_FAILED(m_message->GetAttachmentTable(0, table.Out()))) return;
    const ULONG columns[] = {2, kAttachNum, kAttachmentFlags};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(const_cast<ULONG*>(columns)), 0);
    std::vector<ULONG> numbers;
    Rows rows;
    if (SUCCEEDED(table->QueryRows(10000, 0, &rows.rows)) && rows.rows)
        for (ULONG r = 0; r < rows.rows->cRows; ++r) {
            const SRow& row = rows.rows->aRow[r];
            LPSPropValue num = PpropFindProp(row.lpProps, row.cValues, kAttachNum);
            LPSPropValue flags = PpropFindProp(row.lpProps, row.cValues, kAttachmentFlags);
            // Only attachments with the exception bit in their flags count; rows missing either
            // column are skipped.
            if (num && flags && (flags->Value.l & kAttachmentFlagException))
                numbers.push_back(static_cast<ULONG>(num->Value.l));
        }
    for (ULONG number : numbers) {
        ComPtr<IAttach> attach;
        ComPtr<IMessage> embedded;
        if (TSRX_FAILED(m_message->OpenAttach(number, nullptr, 0, attach.Out())) ||
            TSRX_FAILED(attach->OpenProperty(kAttachDataObj, &IID_IMessage, 0, 0,
                                             reinterpret_cast<LPUNKNOWN*>(embedded.Out()))))
            continue;
        // A copy of the options with exceptionObject set, so the embedded item writes
        // RECURRENCE-ID and looks for no exceptions of its own.
        AppointmentOptions options = m_options;
        options.exceptionObject = true;
        CAppointmentMsg exception(embedded.Get(), options);
        TSRX_FAILED(exception.SaveCalendarComponentContent(out));
    }
}

}  // namespace tsrx::mmconv
