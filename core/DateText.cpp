/*
 * Parses and formats IMAP, RFC 822 and ISO 8601 date texts over 32-bit UTC seconds, using the
 * field arithmetic of DateTime. Each parser walks the text with a private Cursor, fills a
 * DateFields and hands it to ToUtc, which validates, subtracts the zone offset and saturates. The
 * formatters go the other way: ShiftedFields adds the zone back, so the printed wall time matches
 * the printed offset.
 */
#include "core/DateText.h"

#include <cstdio>
#include <strings.h>

namespace tsrx {

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

// 2038-01-01 00:00:00 UTC: everything from that year on saturates.
constexpr int64_t kFirstSaturated = 2145916800;

// Reading position over a string_view. peek past the end yields '\0', so every scanning loop stops
// at the end without a separate bounds check.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    char peek(size_t ahead = 0) const
    {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool atEnd() const { return pos_ >= text_.size(); }
    void skip(size_t n = 1) { pos_ += n; }
    void skipBlanks()
    {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')
            ++pos_;
    }
    bool take(char c)
    {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Reads at most maxDigits digits, so "123456" with maxDigits 4 leaves value 1234 and the
    // cursor on '5'; callers that need an exact width check digits.
    bool number(int& value, int& digits, int maxDigits)
    {
        value = 0;
        digits = 0;
        while (digits < maxDigits && peek() >= '0' && peek() <= '9') {
            value = value * 10 + (text_[pos_++] - '0');
            ++digits;
        }
        return digits > 0;
    }
    bool number(int& value, int maxDigits)
    {
        int digits = 0;
        return number(value, digits, maxDigits);
    }
    std::string_view letters()
    {
        const size_t start = pos_;
        while ((peek() >= 'a' && peek() <= 'z') || (peek() >= 'A' && peek() <= 'Z'))
            ++pos_;
        return text_.substr(start, pos_ - start);
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// Only the first three letters are compared, so "January" or "Thursday" match as well; a name
// shorter than three letters never matches.
int NameIndex(std::string_view name, const char* const* names, int count)
{
    if (name.size() < 3) return -1;
    for (int i = 0; i < count; ++i)
        if (strncasecmp(name.data(), names[i], 3) == 0) return i;
    return -1;
}

// "+hhmm" / "-hhmm".
bool ReadNumericZone(Cursor& c, int& zoneSeconds)
{
    const char sign = c.peek();
    if (sign != '+' && sign != '-') return false;
    c.skip();
    int value = 0, digits = 0;
    if (!c.number(value, digits, 4) || digits != 4) return false;
    // Reads hhmm as hours and minutes: +0530 gives 5*60+30 = 330 minutes, or 19800 seconds, and
    // -0530 gives -19800.
    const int minutes = value / 100 * 60 + value % 100;
    zoneSeconds = (sign == '-' ? -minutes : minutes) * 60;
    return true;
}

uint32_t ToUtc(const DateFields& f, int zoneSeconds)
{
    // Both parsers end here. Fields that give 0 seconds with zone +0100 give -3600, which
    // ClampDate turns into 0.
    if (!FieldsValid(f) || f.year < 1970) return 0;
    if (f.year >= 2038) return kDateMax;
    return ClampDate(SecondsFromFields(f) - zoneSeconds);
}

DateFields ShiftedFields(uint32_t utc, bool hasZone, int zoneSeconds)
{
    // The zone is added, not subtracted, to turn UTC back into the wall time that is written next
    // to the offset.
    return FieldsFromSeconds(static_cast<int64_t>(utc) + (hasZone ? zoneSeconds : 0));
}

}  // namespace

uint32_t ClampDate(int64_t seconds)
{
    if (seconds < 0) return 0;
    if (seconds >= kFirstSaturated) return kDateMax;
    return static_cast<uint32_t>(seconds);
}

std::string FormatZoneOffset(int zoneSeconds)
{
    const int minutes = (zoneSeconds < 0 ? -zoneSeconds : zoneSeconds) / 60;
    char text[8];
    // Hours are taken mod 100 so the output fits the 8-byte buffer: sign, four digits and NUL.
    // -19800 prints as "-0530".
    std::snprintf(text, sizeof text, "%c%02d%02d", zoneSeconds < 0 ? '-' : '+', minutes / 60 % 100,
                  minutes % 60);
    return text;
}

uint32_t ParseImapDate(std::string_view text)
{
    Cursor c(text);
    c.skipBlanks();
    // The opening quote and the blanks around it are optional, and nothing after the zone is
    // examined.
    c.take('"');
    c.skipBlanks();
    DateFields f;
    int yearDigits = 0;
    if (!c.number(f.day, 2) || !c.take('-')) return 0;
    if (c.peek() >= '0' && c.peek() <= '9') {
        if (!c.number(f.month, 2)) return 0;
    } else {
        const int month = NameIndex(c.letters(), kMonthNames, 12);
        if (month < 0) return 0;
        f.month = month + 1;
    }
    if (!c.take('-') || !c.number(f.year, yearDigits, 4)) return 0;
    // With pivot 70, a two-digit 69 becomes 2069 and 70 becomes 1970; three- and four-digit years
    // pass unchanged.
    f.year = ExpandYear(f.year, yearDigits, 70);
    int zoneSeconds = 0;
    c.skipBlanks();
    // The time is optional and a zone is read only after a time, so a bare date reads as midnight
    // UTC.
    if (c.peek() >= '0' && c.peek() <= '9') {
        if (!c.number(f.hour, 2) || !c.take(':') || !c.number(f.minute, 2) || !c.take(':') ||
            !c.number(f.second, 2))
            return 0;
        c.skipBlanks();
        if (c.peek() == '+' || c.peek() == '-')
            if (!ReadNumericZone(c, zoneSeconds)) return 0;
    }
    return ToUtc(f, zoneSeconds);
}

std::string FormatImapDate(uint32_t utc, bool hasZone, int zoneSeconds)
{
    const DateFields f = ShiftedFields(utc, hasZone, zoneSeconds);
    char text[48];
    std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d ", f.day,
                  kMonthNames[f.month - 1], f.year, f.hour, f.minute, f.second);
    return text + (hasZone ? FormatZoneOffset(zoneSeconds) : std::string("GMT"));
}

namespace {

struct NamedZone {
    const char* name;
    int hours;
};

constexpr NamedZone kZones[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"MET", 1},  {"MSK", 3},
                                {"MDK", 4},  {"EST", -5}, {"CST", -6}, {"MST", -7}, {"PST", -8},
                                {"EDT", -4}, {"CDT", -5}, {"MDT", -6}, {"PDT", -7}};

bool NamedZoneOffset(std::string_view name, int& zoneSeconds)
{
    for (const NamedZone& z : kZones) {
        if (name.size() == std::char_traits<char>::length(z.name) &&
            strncasecmp(name.data(), z.name, name.size()) == 0) {
            zoneSeconds = z.hours * 3600;
            return true;
        }
    }
    return false;
}

// Lets day, month and year be separated by blanks, tabs or hyphens in any mix.
void SkipDateSeparators(Cursor& c)
{
    while (c.peek() == ' ' || c.peek() == '\t' || c.peek() == '-')
        c.skip();
}

}  // namespace

uint32_t ParseRfc822Date(std::string_view text, int defaultZoneSeconds)
{
    Cursor c(text);
    c.skipBlanks();
    const std::string_view weekday = c.letters();
    // A leading word is optional, but when present it must be a weekday name; otherwise the text
    // does not read.
    if (!weekday.empty() && NameIndex(weekday, kWeekdayNames, 7) < 0) return 0;
    c.skipBlanks();
    c.take(',');
    c.skipBlanks();
    DateFields f;
    int yearDigits = 0;
    if (!c.number(f.day, 2)) return 0;
    SkipDateSeparators(c);
    const int month = NameIndex(c.letters(), kMonthNames, 12);
    if (month < 0) return 0;
    f.month = month + 1;
    SkipDateSeparators(c);
    if (!c.number(f.year, yearDigits, 4)) return 0;
    // A three-digit year counts from 1900, so 100 gives 2000. Two-digit years use pivot 50, so 49
    // gives 2049 and 50 gives 1950.
    if (yearDigits == 3)
        f.year += 1900;
    else
        f.year = ExpandYear(f.year, yearDigits, 50);
    c.skipBlanks();
    // Once a time starts, hours and minutes are required. Seconds follow only an optional second
    // colon, and blanks may sit after each colon.
    if (c.peek() >= '0' && c.peek() <= '9') {
        if (!c.number(f.hour, 2) || !c.take(':')) return 0;
        c.skipBlanks();
        if (!c.number(f.minute, 2)) return 0;
        if (c.take(':')) {
            c.skipBlanks();
            if (!c.number(f.second, 2)) return 0;
        }
    }
    c.skipBlanks();
    int zoneSeconds = defaultZoneSeconds;
    // A malformed numeric zone, or a missing or unknown zone name, falls back to
    // defaultZoneSeconds instead of failing the date.
    if (c.peek() == '+' || c.peek() == '-') {
        if (!ReadNumericZone(c, zoneSeconds)) zoneSeconds = defaultZoneSeconds;
    } else if (!NamedZoneOffset(c.letters(), zoneSeconds)) {
        zoneSeconds = defaultZoneSeconds;
    }
    return ToUtc(f, zoneSeconds);
}

std::string FormatRfc822Date(uint32_t utc, bool hasZone, int zoneSeconds)
{
    const DateFields f = ShiftedFields(utc, hasZone, zoneSeconds);
    char text[48];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d ", kWeekdayNames[f.weekday],
                  f.day, kMonthNames[f.month - 1], f.year, f.hour, f.minute, f.second);
    return text + (hasZone ? FormatZoneOffset(zoneSeconds) : std::string("GMT"));
}

bool ParseIsoDate(std::string_view text, IsoDate& date)
{
    Cursor c(text);
    c.skipBlanks();
    DateFields f;
    int digits = 0;
    // Separators are optional, so both basic "YYYYMMDD" and extended "YYYY-MM-DD" read; every
    // field must have its full width.
    if (!c.number(f.year, digits, 4) || digits != 4) return false;
    c.take('-');
    if (!c.number(f.month, digits, 2) || digits != 2) return false;
    c.take('-');
    if (!c.number(f.day, digits, 2) || digits != 2) return false;
    // date is reset only after the date part has read, so an early failure leaves it untouched,
    // while a failure in the time part leaves it reset.
    date = IsoDate{};
    if (c.take('T') || c.take('t')) {
        if (!c.number(f.hour, digits, 2) || digits != 2) return false;
        c.take(':');
        if (!c.number(f.minute, digits, 2) || digits != 2) return false;
        c.take(':');
        if (!c.number(f.second, digits, 2) || digits != 2) return false;
        date.hasTime = true;
        date.utc = c.take('Z') || c.take('z');
    }
    // A year before 1970 is stored as 1971. Since 1971 is not a leap year, a 29 February from an
    // earlier leap year then fails validation.
    if (f.year < 1970) f.year = 1971;
    if (!FieldsValid(f)) return false;
    // The weekday is derived by a round trip through seconds, since the text carries none.
    f.weekday = FieldsFromSeconds(SecondsFromFields(f)).weekday;
    date.fields = f;
    return true;
}

uint32_t ParseIsoDateSeconds(std::string_view text)
{
    IsoDate date;
    if (!ParseIsoDate(text, date)) return 0;
    return ToUtc(date.fields, 0);
}

std::string FormatIsoDate(int64_t seconds, bool utc, bool dateOnly)
{
    // seconds is printed as given: utc only appends "Z", and no zone shift is applied.
    const DateFields f = FieldsFromSeconds(seconds);
    char text[40];
    if (dateOnly)
        std::snprintf(text, sizeof text, "%04d%02d%02d", f.year, f.month, f.day);
    else
        std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%s", f.year, f.month, f.day,
                      f.hour, f.minute, f.second, utc ? "Z" : "");
    return text;
}

}  // namespace tsrx
