#pragma once
// Appointments and meeting messages both ways: one VEVENT (with the
// VEVENTs of its modified occurrences) into a MAPI message, and a MAPI
// appointment, request, response or cancellation into an iCalendar object.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"
#include "core/VTimeZone.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/AppointmentMsgItems.h"
#include "mapi/mmconv/Calendar.h"
#include "mapi/mmconv/PropCollection.h"

namespace tsrx::mmconv {

// The message-class table, matched as a prefix of the message class.
enum AppointmentClass : int {
    CLASS_NONE = -1,
    CLASS_APPOINTMENT = 0,
    CLASS_REQUEST = 1,
    CLASS_CANCELED = 2,
    CLASS_RESPONSE = 3,
    CLASS_COUNTER = 4,
    CLASS_RESPONSE_POS = 5,
    CLASS_RESPONSE_TENT = 6,
    CLASS_RESPONSE_NEG = 7,
};

extern const char* const kAppointmentClasses[8];

struct AppointmentOptions {
    // The user's own address (the logon's identity); decides which
    // attendee line is the user's.
    std::string ownAddress;
    // Leave the "-" out of the alarm's trigger (the identity's setting for
    // reminders after the start).
    bool triggerAfterStart = false;
    // The converter works on the embedded message of a modified occurrence.
    bool exceptionObject = false;
    // The method of the MIME part, for an object without METHOD.
    std::string method;
    // The mail around the calendar gave the message its body already.
    bool hasBody = false;
    // The class of the task request that holds the task as an embedded
    // message: the task is written with the request's method and read as
    // a plain task.
    std::string parentClass;
};

// One named property of the groupware sets: its set, LID and type.
struct NamedProp {
    const GUID* set;
    LONG lid;
    ULONG type;
};

class CAppointmentMsg : public CCalendar {
public:
    CAppointmentMsg(IMessage* message, AppointmentOptions options = {});
    ~CAppointmentMsg() override;

    // Fills the message from one iCalendar object. Modified occurrences
    // (VEVENTs with RECURRENCE-ID) become hidden embedded messages of the
    // series and are folded into its recurrence blob.
    HRESULT VCalendar2MAPI(std::string_view text, std::string_view charset);
    // One item of a calendar file split by SplitCalendarItems.
    HRESULT VCalendarItem2MAPI(const CalendarItemText& item, std::string_view charset);

    // The class index of the message: searched from index 0 upwards, or
    // from 7 downwards when `downwards`.
    HRESULT GetCalendarIPMMessageClass(bool downwards, int& index) const;
    std::string GetStatus() const;

protected:
    bool AddComponentProps(const CContentLine& line) override;
    HRESULT ParseAllProps(const CTzParser& zones) override;
    HRESULT SetMandatoryProps() override;
    HRESULT GetMethod(CalendarMethod& method) const override;
    bool IsRecurring() const override;
    HRESULT GetMessageTZ(MapiTimeZone& zone, std::string& name) const override;
    HRESULT SaveCalendarComponentContent(std::string& out) override;
    void SaveCustomTags(std::string& out, int component) override;

private:
    // Reading.
    void SetIPMMessageClassProp();
    void ParseDtStartProp(const CTzParser& zones);
    void ParseDtEndProp(const CTzParser& zones);
    void ParseTriggerProp(const CTzParser& zones);
    void ParseUIDProp();
    void ParseTimeZoneProp(const CTzParser& zones);
    HRESULT ParseRRuleProp(const CTzParser& zones);
    void ParseBusyStatusProp();
    void ParseRecipients();
    void ParseRecipient(const CContentLine& line, bool organizer);
    HRESULT ApplyRecipients();
    HRESULT SetAll();
    bool ReadLineTime(const char* name, const CTzParser& zones, uint64_t& fileTime) const;

    // Writing.
    void SaveTimes(std::string& out);
    void SaveCommonContent(std::string& out, int classIndex);
    void SaveUID(std::string& out);
    void SaveMeetingParticipators(std::string& out, int classIndex);
    void SaveCalendarVAlarmContent(std::string& out);
    void SaveExceptions(std::string& out);

    ULONG Tag(const NamedProp& prop, bool create) const;
    ULONG Tag(const NamedProp& prop) const { return Tag(prop, true); }
    std::optional<LONG> Long(const NamedProp& prop) const;
    std::optional<bool> Bool(const NamedProp& prop) const;
    std::optional<uint64_t> Time(const NamedProp& prop) const;
    std::optional<std::string> Binary(const NamedProp& prop) const;
    std::optional<std::string> Text(const NamedProp& prop) const;
    const VTimeZone& ItemZone() const;

    struct Recipient {
        std::string address;
        std::string name;
        LONG flags = 1;
        LONG track = 0;
        LONG type = 1;
    };

    IMessage* m_message;
    AppointmentOptions m_options;
    PropCollection m_props;
    mutable std::map<std::pair<const GUID*, LONG>, ULONG> m_tags;

    int m_classIndex = CLASS_NONE;
    std::optional<uint64_t> m_start;
    std::optional<uint64_t> m_end;
    bool m_allDay = false;
    bool m_cancelled = false;
    int m_replyTally = 0;
    int m_proposalTally = 0;
    int m_ownParticipation = 5;
    std::string m_organizer;
    std::string m_answeredBy;  // the attendee of a reply or counter proposal
    std::string m_answeredByName;
    std::vector<Recipient> m_recipients;
    size_t m_attendeeCount = 0;
    std::optional<uint64_t> m_submitTime;
    // The zone of the item's times (its DTSTART's), once read.
    VTimeZone m_zone;
    bool m_hasZone = false;
    mutable std::optional<VTimeZone> m_writeZone;
};

// The named properties the appointment converter reads and writes.
namespace appt {
extern const NamedProp kSequence, kLastSequence, kBusyStatus, kIntendedBusyStatus, kLocation,
    kStartWhole, kEndWhole, kDuration, kColor, kSubType, kRecur, kStateFlags, kResponseStatus,
    kApptReplyTime, kRecurring, kExceptionReplaceTime, kFInvited, kTimeZoneStruct,
    kTimeZoneDescription, kClipStart, kClipEnd, kProposedStart, kProposedEnd, kCounterProposal,
    kNotAllowPropose, kExceptionalBody, kStart8212, kEnd8211, kReminderDelta, kReminderTime,
    kReminderSet, kPrivate, kApptSideEffects, kCommonStart, kCommonEnd, kReminderSignalTime,
    kGlobalObjectId, kCleanGlobalObjectId, kIsException;
}  // namespace appt

// What every calendar item reads and writes alike: CLASS, PRIORITY,
// SUMMARY, DESCRIPTION (or COMMENT), X-ALT-DESC and CATEGORIES.
// `keepBody`: the message has its body from the mail around the item.
void ParseItemLines(const CCalendar& item, IMessage* message, PropCollection& props, bool keepBody);
void SaveItemTextLines(IMessage* message, std::string& out, bool exception, bool reply);
void SaveItemClassLine(IMessage* message, std::string& out, bool exception);

// The 56-byte-header global object identifier of a UID (the published
// layout; other UIDs wrapped as "vCal-Uid"), and the UID it writes back as.
std::string GlobalObjectIdFromUid(std::string_view uid);
std::string UidFromGlobalObjectId(std::string_view id);

}  // namespace tsrx::mmconv
