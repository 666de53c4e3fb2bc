#pragma once
// The parsed form of one iCalendar object: its content lines dispatched by
// component and depth to the item converters, the zones it describes, and
// the lines kept to be written back; and the frame every calendar item is
// written in.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"
#include "core/MapiTimeZone.h"
#include "core/TzParser.h"
#include "mapi/mmconv/ContentLine.h"

namespace tsrx::mmconv {

enum CalendarComponent : int {
    COMPONENT_VCALENDAR = 0,
    COMPONENT_VEVENT = 1,
    COMPONENT_VALARM = 2,
    COMPONENT_VTIMEZONE = 3,
    COMPONENT_VTODO = 4,
    COMPONENT_VJOURNAL = 5,
    COMPONENT_VFREEBUSY = 6,
};

enum CalendarMethod : int {
    METHOD_PUBLISH = 0,
    METHOD_REQUEST = 1,
    METHOD_REPLY = 2,
    METHOD_CANCEL = 3,
    METHOD_COUNTER = 4,
};

extern const char* const kCalendarMethods[5];

// An unrecognised line kept to be written back, with the component it came
// from.
struct CustomTag {
    int component = 0;
    std::string line;
};

class CCalendar {
public:
    CCalendar();
    virtual ~CCalendar();

    // Reads one object (8-bit text in the charset of its part). Lines that
    // do not parse are skipped; only a failure of the item's own steps is
    // returned.
    HRESULT Parse(std::string_view text, std::string_view charset);

    // The calendar MIME part: its header, the object and a closing line end.
    HRESULT SaveCalendar(std::string& out);
    // The VCALENDAR object, lines ended with CR LF.
    HRESULT SaveCalendarContent(std::string& out);

    // The stored line of a property (the last occurrence), or null.
    const CContentLine* Stored(std::string_view name) const;
    const std::vector<CContentLine>& Attendees() const { return attendees_; }
    // Every EXDATE and every RDATE line, in order: each may list other dates.
    const std::vector<CContentLine>& ExDates() const { return exdates_; }
    const std::vector<CContentLine>& RDates() const { return rdates_; }
    const std::vector<CustomTag>& CustomTags() const { return customTags_; }
    const CTzParser& Zones() const { return zones_; }
    CalendarMethod Method() const { return method_; }
    const std::string& Charset() const { return charset_; }
    // The component names met by the last parse, the seven fixed ones
    // first.
    const std::vector<std::string>& ComponentTable() const { return components_; }

protected:
    // Each returns true when it kept the line.
    virtual bool AddVCalendarProps(const CContentLine& line);
    virtual bool AddComponentProps(const CContentLine& line);
    virtual bool AddVAlarmProps(const CContentLine& line);
    bool StoreLine(const CContentLine& line);

    // Run after every line is read, even when none was kept.
    virtual HRESULT ParseAllProps(const CTzParser& zones);
    virtual HRESULT SetMandatoryProps() { return S_OK; }

    // The writer's hooks.
    virtual HRESULT GetMethod(CalendarMethod& method) const;
    virtual bool IsRecurring() const { return false; }
    virtual HRESULT GetMessageTZ(MapiTimeZone& zone, std::string& name) const;
    virtual HRESULT SaveCalendarComponentContent(std::string& out);
    virtual HRESULT SaveCalendarHeader(std::string& out);
    // The kept extension lines of one component, folded.
    virtual void SaveCustomTags(std::string& out, int component);

    void SetMethodProp();
    void ParseCustomTag(std::string_view text, int component);

    CalendarMethod method_ = METHOD_PUBLISH;

private:
    void Reset();
    int ComponentIndex(std::string_view name) const;
    // False when the line is an END that closes no open component.
    bool ProcessComponent(const CContentLine& line, std::string_view text, size_t lineStart,
                          size_t lineEnd);
    void Dispatch(const CContentLine& line, std::string_view text);

    std::string charset_;
    std::string unfolded_;
    std::vector<std::string> components_;
    std::vector<int> open_;
    size_t timeZoneStart_ = 0;
    std::map<std::string, CContentLine> stored_;
    std::vector<CContentLine> attendees_;
    std::vector<CContentLine> exdates_;
    std::vector<CContentLine> rdates_;
    std::vector<CustomTag> customTags_;
    CTzParser zones_;
};

}  // namespace tsrx::mmconv
