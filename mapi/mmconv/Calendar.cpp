/*
 * Reads one iCalendar object into state sorted by component, and writes the VCALENDAR frame of a
 * calendar item. Parse unfolds the text and walks its CR LF lines. BEGIN and END lines push and
 * pop component indexes on a stack. Every other line goes to a virtual Add*Props hook chosen by
 * the top component and the stack depth, and unkept extension lines are saved as custom tags. A
 * VTIMEZONE's lines go to the zone parser when its END is met; after the walk ParseAllProps and
 * SetMandatoryProps run, and the save methods call virtual hooks that derived converters fill in.
 */
#include "mapi/mmconv/Calendar.h"

#include <array>

#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/Version.h"
#include "mapi/mmconv/CalendarValues.h"

namespace tsrx::mmconv {

// Listed in CalendarMethod order, so an index into this table is the enum value, both when
// SetMethodProp reads METHOD and when the writers print it.
const char* const kCalendarMethods[5] = {"PUBLISH", "REQUEST", "REPLY", "CANCEL", "COUNTER"};

namespace {

// Kept in CalendarComponent order, so after Reset the index ComponentIndex returns for these seven
// names equals the enum value, and names met later are appended from index 7.
constexpr std::array<const char*, 7> kBaseComponents = {
    "VCALENDAR", "VEVENT", "VALARM", "VTIMEZONE", "VTODO", "VJOURNAL", "VFREEBUSY"};

constexpr uint32_t kProductNameId = 7;

// Changes ASCII letters only; stored_ is keyed by this form, so property lookups ignore case.
std::string Upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// Folds the text from column 0 and ends it with CR LF.
void Line(std::string& out, std::string_view text)
{
    int column = 0;
    FoldedOutput(out, text, column, false);
    out += "\r\n";
}

}  // namespace

CCalendar::CCalendar() = default;
CCalendar::~CCalendar() = default;

// Restores the seven fixed components and empties the stack, the stored lines, the lists and the
// zones, so each Parse starts from the same component table.
void CCalendar::Reset()
{
    components_.assign(kBaseComponents.begin(), kBaseComponents.end());
    open_.clear();
    stored_.clear();
    attendees_.clear();
    exdates_.clear();
    rdates_.clear();
    customTags_.clear();
    zones_.Clear();
    timeZoneStart_ = 0;
}

// A linear, case-insensitive search; -1 when the name is not in the table.
int CCalendar::ComponentIndex(std::string_view name) const
{
    for (size_t i = 0; i < components_.size(); ++i)
        if (EqualsNoCase(components_[i], name)) return static_cast<int>(i);
    return -1;
}

const CContentLine* CCalendar::Stored(std::string_view name) const
{
    // The pointer refers into stored_ and stays usable until the next Parse resets it.
    auto it = stored_.find(Upper(name));
    return it == stored_.end() ? nullptr : &it->second;
}

bool CCalendar::StoreLine(const CContentLine& line)
{
    // insert_or_assign replaces an earlier line of the same name, so the last occurrence wins; the
    // result is always true, so a hook that stores a line reports it as kept.
    stored_.insert_or_assign(Upper(line.name), line);
    return true;
}

HRESULT CCalendar::Parse(std::string_view object, std::string_view charset)
{
    Reset();
    charset_.assign(charset);
    unfolded_.assign(object);
    // Unfolding works in place on the copy; every offset below, timeZoneStart_ included, refers
    // into unfolded_.
    Unfolding(unfolded_);
    const std::string_view all = unfolded_;

    size_t pos = 0;
    // Skips leading lines that start with '*' or are empty (start with CR), with any whitespace or
    // control bytes after each. Example: "\r\n  BEGIN:VCALENDAR" leaves pos on the B.
    while (pos < all.size() && (all[pos] == '*' || all[pos] == '\r')) {
        const size_t lf = all.find('\n', pos);
        pos = lf == std::string_view::npos ? all.size() : lf + 1;
        while (pos < all.size() && static_cast<unsigned char>(all[pos]) <= 32)
            ++pos;
    }

    bool first = true;
    // Only lines ended by CR LF are read; text after the last CR LF is never parsed.
    for (size_t end; (end = all.find("\r\n", pos)) != std::string_view::npos; pos = end + 2) {
        const std::string_view text = all.substr(pos, end - pos);
        CContentLine line;
        if (!ParseContentLine(text, charset_, line)) {
            TSRX_LOG(LOG_CONVERTER, "calendar line skipped: %.80s", std::string(text).c_str());
            // A first line that does not parse ends the parse; later bad lines are only skipped.
            if (first) break;
            continue;
        }
        // The object must open with BEGIN; any other first line means nothing is read.
        if (first && !line.Is("BEGIN")) break;
        first = false;
        if (line.Is("BEGIN") || line.Is("END")) {
            if (!ProcessComponent(line, all, pos, end))
                TSRX_LOG(LOG_CONVERTER, "calendar END:%.60s closes no open component",
                         line.value.c_str());
            // The stack empties only at the outermost END, so anything after the object is
            // ignored.
            if (open_.empty()) break;
            continue;
        }
        Dispatch(line, text);
    }

    // Runs even when no line was kept; the base version reads only METHOD.
    ParseAllProps(zones_);
    // The mandatory step's failure is the only error Parse returns.
    if (const HRESULT hr = SetMandatoryProps(); TSRX_FAILED(hr)) return hr;
    return S_OK;
}

bool CCalendar::ProcessComponent(const CContentLine& line, std::string_view text, size_t lineStart,
                                 size_t lineEnd)
{
    // Unknown names get an index on BEGIN, so the matching END finds the same index.
    int index = ComponentIndex(line.value);
    if (line.Is("BEGIN")) {
        if (index < 0) {
            components_.push_back(line.value);
            index = static_cast<int>(components_.size() - 1);
        }
        open_.push_back(index);
        // Remembers where the BEGIN:VTIMEZONE line starts in unfolded_, for the END branch below.
        if (index == COMPONENT_VTIMEZONE) timeZoneStart_ = lineStart;
        return true;
    }
    // END must close the innermost open component: with VCALENDAR and VEVENT open, END:VCALENDAR
    // returns false and leaves the stack as it was.
    if (index < 0 || open_.empty() || open_.back() != index) return false;
    open_.pop_back();
    if (index == COMPONENT_VTIMEZONE) {
        // The zone parser takes the lines after BEGIN up to this END.
        const size_t begin = text.find('\n', timeZoneStart_) + 1;
        // Example: a BEGIN line whose LF is at 116 gives begin 117; with this END line's CR at
        // 300, the 185 bytes from 117 through the END line's CR LF are decoded.
        const std::string zone = DecodeStringW(text.substr(begin, lineEnd + 2 - begin), charset_);
        // A zone that fails to parse is logged and left out; the calendar parse goes on.
        if (const HRESULT hr = zones_.Parse(zone); TSRX_FAILED(hr))
            TSRX_LOG(LOG_CONVERTER, "calendar time zone skipped");
    }
    return true;
}

void CCalendar::Dispatch(const CContentLine& line, std::string_view text)
{
    if (open_.empty()) return;
    const int component = open_.back();
    const size_t depth = open_.size();
    bool kept = false;
    // Only three places take properties: VCALENDAR itself (depth 1), a VEVENT or VTODO inside it
    // (depth 2) and a VALARM inside one of those (depth 3). Lines anywhere else, VTIMEZONE bodies
    // included, are dropped without becoming custom tags.
    if (component == COMPONENT_VCALENDAR && depth == 1)
        kept = AddVCalendarProps(line);
    else if ((component == COMPONENT_VEVENT || component == COMPONENT_VTODO) && depth == 2)
        kept = AddComponentProps(line);
    else if (component == COMPONENT_VALARM && depth == 3)
        kept = AddVAlarmProps(line);
    else
        return;
    // The raw line text is passed, so a kept tag is written back as it was read.
    if (!kept) ParseCustomTag(text, component);
}

bool CCalendar::AddVCalendarProps(const CContentLine& line)
{
    if (line.Is("METHOD") || line.Is("PRODID")) return StoreLine(line);
    return false;
}

bool CCalendar::AddComponentProps(const CContentLine& line)
{
    static constexpr const char* kKept[] = {
        "DTSTART",   "DURATION", "SUMMARY", "DESCRIPTION",   "COMMENT",       "X-ALT-DESC",
        "ORGANIZER", "SEQUENCE", "RRULE",   "UID",           "PRIORITY",      "CLASS",
        "DTSTAMP",   "EXDATE",   "RDATE",   "X-MAPI-EXDATA", "X-MAPI-EXMASK", "CATEGORIES"};
    // Attendees are collected in order and not stored, since an object can hold many.
    if (line.Is("ATTENDEE")) {
        attendees_.push_back(line);
        return true;
    }
    // EXDATE and RDATE go to their lists and, through kKept below, to stored_ as well, where only
    // the last one stays.
    if (line.Is("EXDATE")) exdates_.push_back(line);
    if (line.Is("RDATE")) rdates_.push_back(line);
    // Written by other clients and carried by the sensitivity and
    // importance properties already.
    if (line.Is("X-MICROSOFT-CDO-IMPORTANCE")) return true;
    for (const char* name : kKept)
        if (line.Is(name)) return StoreLine(line);
    return false;
}

bool CCalendar::AddVAlarmProps(const CContentLine& line)
{
    if (line.Is("TRIGGER") || line.Is("X-MAPI-WHEN")) return StoreLine(line);
    return false;
}

void CCalendar::ParseCustomTag(std::string_view text, int component)
{
    // Keeps lines of at least four characters that start with "X-", and LAST-TRIGGERED inside a
    // VALARM; other unknown lines are dropped.
    const bool extension = text.size() >= 4 && StartsWithNoCase(text, "X-");
    const bool alarm = component == COMPONENT_VALARM && StartsWithNoCase(text, "LAST-TRIGGERED");
    if (extension || alarm) customTags_.push_back(CustomTag{component, std::string(text)});
}

HRESULT CCalendar::ParseAllProps(const CTzParser&)
{
    SetMethodProp();
    return S_OK;
}

void CCalendar::SetMethodProp()
{
    const CContentLine* line = Stored("METHOD");
    if (!line) return;
    // An exact, case-sensitive match; an unknown value leaves method_ as it was, METHOD_PUBLISH by
    // default.
    for (int i = 0; i < 5; ++i)
        if (line->value == kCalendarMethods[i]) method_ = static_cast<CalendarMethod>(i);
}

HRESULT CCalendar::GetMethod(CalendarMethod& method) const
{
    method = method_;
    return S_OK;
}

HRESULT CCalendar::GetMessageTZ(MapiTimeZone& zone, std::string& name) const
{
    // With no structure and no description this gives the machine's zone for the current year,
    // named "TimeZone".
    return mmconv::GetMessageTZ(nullptr, "", zone, name);
}

HRESULT CCalendar::SaveCalendarComponentContent(std::string&) { return S_OK; }

void CCalendar::SaveCustomTags(std::string& out, int component)
{
    // Tags come out in the order they were read.
    for (const CustomTag& tag : customTags_)
        if (tag.component == component) Line(out, tag.line);
}

HRESULT CCalendar::SaveCalendar(std::string& out)
{
    if (const HRESULT hr = SaveCalendarHeader(out); TSRX_FAILED(hr)) return hr;
    // The content is written and the closing CR LF appended even when content fails; its result is
    // returned afterwards.
    const HRESULT hr = SaveCalendarContent(out);
    out += "\r\n";
    return hr;
}

HRESULT CCalendar::SaveCalendarHeader(std::string& out)
{
    // Each parameter starts a continuation line that begins with a space, e.g. ";" CR LF "
    // charset=\"utf-8\"".
    const auto param = [&](const char* name, const char* value) {
        out += std::string(";\r\n ") + name + "=\"" + value + "\"";
    };
    out += "Content-Type: text/calendar";
    CalendarMethod method;
    if (!TSRX_FAILED(GetMethod(method))) param("method", kCalendarMethods[method]);
    param("charset", "utf-8");
    param("name", "meeting.ics");
    out += "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    return S_OK;
}

HRESULT CCalendar::SaveCalendarContent(std::string& out)
{
    Line(out, "BEGIN:VCALENDAR");
    CalendarMethod method;
    if (!TSRX_FAILED(GetMethod(method)))
        Line(out, std::string("METHOD:") + kCalendarMethods[method]);
    // The text loaded for kProductNameId, then the module version.
    Line(out, "PRODID:" + LoadText(kProductNameId) + " " + ModuleVersionText(false));
    Line(out, "VERSION:2.0");
    // A VTIMEZONE is written only for recurring items (never in the base class) and only when a
    // zone is found.
    if (IsRecurring()) {
        MapiTimeZone zone;
        std::string name;
        if (const HRESULT hr = GetMessageTZ(zone, name); !TSRX_FAILED(hr))
            SaveTimeZone(out, name, zone);
    }
    // The item's components come before the VCALENDAR-level custom tags; END:VCALENDAR is written
    // even when they fail, and that failure is returned.
    const HRESULT component = SaveCalendarComponentContent(out);
    SaveCustomTags(out, COMPONENT_VCALENDAR);
    Line(out, "END:VCALENDAR");
    if (TSRX_FAILED(component)) return component;
    return S_OK;
}

}  // namespace tsrx::mmconv
