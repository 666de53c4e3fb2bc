// Any text reads as a calendar or is skipped line by line without harm; what
// is kept writes out in lines no longer than 75 octets and reads back the
// same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/mmconv/Calendar.h"

namespace {

using namespace tsrx::mmconv;

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CCalendar calendar;
    calendar.Parse(text, size % 2 ? "utf-8" : "iso-8859-1");
    for (const CustomTag& tag : calendar.CustomTags()) {
        CContentLine line;
        Check(ParseContentLine(tag.line, "utf-8", line));
        std::string value;
        (void)UnescapingW(line.value, "utf-8", value);
    }

    std::string out;
    Check(calendar.SaveCalendarContent(out) == S_OK);
    size_t start = 0;
    for (size_t end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2)
        Check(end - start <= 75);
    Check(start == out.size());

    CCalendar again;
    Check(again.Parse(out, "utf-8") == S_OK);
    size_t kept = 0;
    for (const CustomTag& tag : calendar.CustomTags())
        kept += tag.component == 0;
    Check(again.CustomTags().size() == kept);
    Check(again.Method() == calendar.Method());

    int column = 0;
    std::string folded;
    FoldedOutput(folded, text, column, size % 3 == 0);
    for (size_t i = 0; i + 2 < folded.size(); ++i)
        if (folded[i] == '\r' && folded[i + 1] == '\n' && folded[i + 2] != ' ')
            Check(size % 3 != 0);  // escaped text has no line ends of its own
    return 0;
}
