#pragma once
// Tasks both ways: a VTODO into a MAPI task or task request, and a task
// into a VTODO.
#include <optional>
#include <string>
#include <string_view>

#include "core/HResult.h"
#include "core/VTimeZone.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/AppointmentMsg.h"
#include "mapi/mmconv/Calendar.h"
#include "mapi/mmconv/PropCollection.h"

namespace tsrx::mmconv {

// The task class table, matched as a prefix of the message class.
extern const char* const kTaskClasses[5];
// PidLidTaskStatus by index.
extern const char* const kTaskStatuses[5];

namespace task {
extern const NamedProp kStatus, kPercentComplete, kStartDate, kDueDate, kAccepted, kVersion, kState,
    kLastUpdate, kRecurrence, kComplete, kFRecurring, kMode, kGlobalId;
}  // namespace task

class CTaskMsg : public CCalendar {
public:
    CTaskMsg(IMessage* message, AppointmentOptions options = {});

    HRESULT VCalendar2MAPI(std::string_view text, std::string_view charset);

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
    int ClassIndex() const;
    ULONG Tag(const NamedProp& prop, bool create = true) const;
    std::optional<uint64_t> Time(const NamedProp& prop) const;
    const VTimeZone& Zone() const;
    bool ReadLineTime(const char* name, const CTzParser& zones, uint64_t& fileTime) const;
    void ParseRecipients();

    IMessage* m_message;
    AppointmentOptions m_options;
    PropCollection m_props;
    std::optional<uint64_t> m_start;
    LONG m_status = 0;
    int m_replyClass = -1;
    mutable std::optional<VTimeZone> m_zone;
};

}  // namespace tsrx::mmconv
