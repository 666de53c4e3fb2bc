/*
 * Converts between free/busy blocks in RTime minutes and VFREEBUSY text. SaveFreeBusyData writes
 * one published VCALENDAR from blocks already sorted by start, skipping free, empty and
 * overlapping ones. SaveFreeBusyInfo decodes the 12-byte records of a schedule blob into blocks,
 * sorts them and hands them to that writer over their overall span. GetFreeBusyData goes the other
 * way: it normalizes line ends and unfolds the text. It then reads the range, organizer and
 * FREEBUSY periods from every VFREEBUSY component and returns the periods sorted by start.
 */
#include "mapi/mmconv/FreeBusyText.h"

#include <algorithm>
#include <climits>

#include "core/TzParser.h"
#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/Version.h"
#include "mapi/mmconv/CalendarValues.h"
#include "mapi/mmconv/ContentLine.h"

namespace tsrx::mmconv {

namespace {

constexpr uint32_t kProductNameId = 7;
// The index of each name is its FBStatus value, which both StatusOf and FBTypeName depend on.
constexpr const char* kFBTypes[] = {"FREE", "BUSY-TENTATIVE", "BUSY", "BUSY-UNAVAILABLE"};

void Line(std::string& out, std::string_view text)
{
    // Folding starts at column zero for every line, and each line is ended with CR LF here.
    int column = 0;
    FoldedOutput(out, text, column, false);
    out += "\r\n";
}

std::string UtcText(uint64_t fileTime)
{
    std::string text;
    // The time is written as UTC text with an empty zone, so no local offset enters.
    OutputFileTimeRfc2445(text, fileTime, true, true, true, VTimeZone{});
    return text;
}

// An unknown type counts as busy, as does a line without one: a reader
// must not offer time the owner may not have.
FBStatus StatusOf(const CContentLine& line)
{
    const std::string* type = line.Param("FBTYPE");
    // The type is compared against the four names without regard to case, and the matching index
    // is the status.
    if (!type) return fbBusy;
    for (LONG s = 0; s < 4; ++s)
        if (EqualsNoCase(*type, kFBTypes[s])) return static_cast<FBStatus>(s);
    return fbBusy;
}

bool ReadTime(std::string_view text, const CContentLine& line, LONG& rtime)
{
    // One parser without zone definitions is shared by every call, and the line's TZID, when
    // present, is passed on as it stands. A time that reads but lies beyond an RTime's reach also
    // gives false.
    static const CTzParser noZones;
    const std::string* tzid = line.Param("TZID");
    uint64_t fileTime = 0;
    if (TSRX_FAILED(
            Rfc2445Time2FileTime(text, noZones, tzid ? *tzid : std::string_view(), fileTime)))
        return false;
    return FileTimeToRTime(fileTime, rtime);
}

// "+P1H", "PT30M": a positive duration in minutes.
bool ReadDuration(std::string_view text, LONG& minutes)
{
    // Only a leading plus is dropped. A leading minus fails the 'P' check, so negative durations
    // never read, and zero ones are refused below.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    int value = 0;
    if (text.empty() || text[0] != 'P' || TSRX_FAILED(DurationStr2Minutes(text, value)) ||
        value <= 0)
        return false;
    minutes = value;
    return true;
}

// One period: "start/end" or "start/duration"; false for one that does not
// read or is empty.
bool ReadPeriod(std::string_view text, const CContentLine& line, LONG& start, LONG& end)
{
    const size_t slash = text.find('/');
    // Both forms share the start before the slash, and a text without a slash is no period.
    if (slash == std::string_view::npos || !ReadTime(text.substr(0, slash), line, start))
        return false;
    std::string_view second = text.substr(slash + 1);
    LONG minutes = 0;
    if (!second.empty() && (second[0] == 'P' || second[0] == '+')) {
        // start is never negative, since FileTimeToRTime gives no negative value, so INT32_MAX -
        // start cannot overflow. Example: start 1000 with "PT30M" gives end 1030, while a sum past
        // INT32_MAX fails instead of wrapping.
        if (!ReadDuration(second, minutes) || minutes > INT32_MAX - start) return false;
        end = start + minutes;
    } else if (!ReadTime(second, line, end)) {
        return false;
    }
    // An end equal to the start, or before it, makes no period.
    return end > start;
}

}  // namespace

bool FileTimeToRTime(uint64_t fileTime, LONG& rtime)
{
    // Integer division drops the part below a minute, so 900000000 (90 seconds) gives RTime 1. The
    // value is unsigned, so only the upper bound needs a check.
    const uint64_t minutes = fileTime / kFileTimePerMinute;
    if (minutes > static_cast<uint64_t>(INT32_MAX)) return false;
    rtime = static_cast<LONG>(minutes);
    return true;
}

const char* FBTypeName(LONG status)
{
    return status >= 0 && status < 4 ? kFBTypes[status] : nullptr;
}

HRESULT SaveFreeBusyData(std::string_view organizer, uint64_t start, uint64_t end,
                         const FBBlock_1* blocks, ULONG count, uint64_t now, std::string& out)
{
    // Equal ends are allowed, and the range is then a single instant.
    if (end < start) return TSRX_FAIL(E_FAIL, "the free/busy range ends before it starts");
    if (count > 0 && !blocks) return TSRX_FAIL(E_FAIL, "free/busy blocks are missing");
    out.clear();
    Line(out, "BEGIN:VCALENDAR");
    Line(out, "PRODID:" + LoadText(kProductNameId) + " " + ModuleVersionText(false));
    Line(out, "VERSION:2.0");
    Line(out, "METHOD:PUBLISH");
    Line(out, "BEGIN:VFREEBUSY");
    if (!organizer.empty()) Line(out, "ORGANIZER:" + std::string(organizer));
    Line(out, "DTSTAMP:" + UtcText(now));
    Line(out, "DTSTART:" + UtcText(start));
    Line(out, "DTEND:" + UtcText(end));
    bool any = false;
    LONG lastEnd = 0;
    // The overlap test compares each block only with the last one written, so blocks are expected
    // in order of start. Example: [10, 20) then [15, 30) keeps only the first, while [20, 30)
    // after [10, 20) is kept because it only touches. Statuses outside 0..3 have no name and are
    // skipped like free ones.
    for (ULONG i = 0; i < count; ++i) {
        const FBBlock_1& block = blocks[i];
        const char* type = FBTypeName(block.m_fbstatus);
        if (block.m_fbstatus == fbFree || !type) continue;
        // A period must not be empty; an overlapping one would double-book.
        if (block.m_tmEnd <= block.m_tmStart || (any && block.m_tmStart < lastEnd)) continue;
        Line(out, std::string("FREEBUSY;FBTYPE=") + type + ":" +
                      UtcText(RTimeToFileTime(block.m_tmStart)) + "/" +
                      UtcText(RTimeToFileTime(block.m_tmEnd)));
        lastEnd = block.m_tmEnd;
        any = true;
    }
    Line(out, "END:VFREEBUSY");
    Line(out, "END:VCALENDAR");
    return S_OK;
}

HRESULT SaveFreeBusyInfo(std::string_view organizer, std::string_view blob, uint64_t now,
                         std::string& out)
{
    constexpr size_t kRecord = 12;
    // Example: 24 bytes are two records, while 20 bytes fail.
    if (blob.empty() || blob.size() % kRecord != 0)
        return TSRX_FAIL(E_FAIL, "the free/busy blob is not a whole number of blocks");
    auto field = [&](size_t at) {
        uint32_t v = 0;
        // Bytes are gathered from the highest address down, which reads a little-endian value:
        // bytes 01 02 00 00 give 513. The status field is cast straight to FBStatus, and one
        // outside 0..3 is later skipped by the writer.
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(blob[at + i]);
        return static_cast<LONG>(v);
    };
    std::vector<FBBlock_1> blocks;
    LONG first = INT32_MAX, last = INT32_MIN;
    for (size_t at = 0; at < blob.size(); at += kRecord) {
        const FBBlock_1 block{field(at), field(at + 4), static_cast<FBStatus>(field(at + 8))};
        // A time before 1601 has no UTC text; such a block is not a time.
        if (block.m_tmStart < 0 || block.m_tmEnd < 0) continue;
        // first and last track the earliest start and the latest end among the kept blocks only.
        first = std::min(first, block.m_tmStart);
        last = std::max(last, block.m_tmEnd);
        blocks.push_back(block);
    }
    if (blocks.empty()) return TSRX_FAIL(E_FAIL, "the free/busy blob holds no times");
    // The writer keeps the first of overlapping blocks: they go in by start.
    std::stable_sort(blocks.begin(), blocks.end(), [](const FBBlock_1& a, const FBBlock_1& b) {
        return a.m_tmStart < b.m_tmStart;
    });
    // std::max keeps the range end from falling before its start, which SaveFreeBusyData would
    // reject, when every kept block ends before it starts. Example: a single block [50, 40) gives
    // the range [50, 50], and the writer then leaves that empty block out.
    return SaveFreeBusyData(organizer, RTimeToFileTime(first),
                            RTimeToFileTime(std::max(first, last)), blocks.data(),
                            static_cast<ULONG>(blocks.size()), now, out);
}

HRESULT GetFreeBusyData(std::string_view input, FreeBusyText& result)
{
    result = FreeBusyText();
    // Unfolding works on CR LF; a text written with bare LF gets them.
    std::string text;
    // The test is all or nothing: a text with even one CR LF is kept as it is, bare LFs included.
    // The reserve allows room for about one added CR per 16 characters.
    if (input.find("\r\n") != std::string_view::npos) {
        text.assign(input);
    } else {
        text.reserve(input.size() + input.size() / 16);
        for (char c : input) {
            if (c == '\n') text += '\r';
            text += c;
        }
    }
    Unfolding(text);
    bool found = false, inside = false, haveStart = false, haveEnd = false;
    LONG duration = -1, end = 0;
    size_t pos = 0;
    // Lines end at CR LF or at the end of the text, and a pos past the end stops the loop. Lines
    // that are empty or do not parse are skipped.
    while (pos < text.size()) {
        size_t eol = text.find("\r\n", pos);
        if (eol == std::string::npos) eol = text.size();
        std::string_view raw(text.data() + pos, eol - pos);
        pos = eol + 2;
        CContentLine line;
        if (raw.empty() || !ParseContentLine(raw, "utf-8", line)) continue;
        // found stays true once any VFREEBUSY begins, while inside goes on and off with BEGIN and
        // END. Properties outside a component are therefore ignored, and later components add
        // their periods to the same result.
        if (line.Is("BEGIN") && EqualsNoCase(line.value, "VFREEBUSY")) {
            inside = found = true;
            continue;
        }
        if (!inside) continue;
        if (line.Is("END") && EqualsNoCase(line.value, "VFREEBUSY")) {
            inside = false;
        } else if (line.Is("DTSTART") && !haveStart) {
            // Only the first DTSTART that reads counts; one that fails leaves haveStart false, so
            // a later one is still tried. DTEND, DURATION and ORGANIZER likewise keep their first
            // usable value.
            haveStart = ReadTime(line.value, line, result.rangeStart);
        } else if (line.Is("DTEND") && !haveEnd) {
            haveEnd = ReadTime(line.value, line, end);
        } else if (line.Is("DURATION") && duration < 0) {
            ReadDuration(line.value, duration);
        } else if (line.Is("ORGANIZER") && result.organizer.empty()) {
            result.organizer = line.value;
        } else if (line.Is("FREEBUSY")) {
            const FBStatus status = StatusOf(line);
            std::string_view values = line.value;
            while (!values.empty()) {
                // Periods are separated by commas and each is read on its own. One that fails is
                // logged with at most 64 characters of its text and skipped, and the rest still
                // count.
                const size_t comma = std::min(values.find(','), values.size());
                FBBlock_1 block{0, 0, status};
                if (ReadPeriod(values.substr(0, comma), line, block.m_tmStart, block.m_tmEnd))
                    result.blocks.push_back(block);
                else
                    TSRX_LOG(LOG_CONVERTER, "free/busy period \"%.*s\" left out",
                             static_cast<int>(std::min<size_t>(comma, 64)), values.data());
                // After the last period, comma equals the text's size, so this empties values and
                // ends the loop.
                values.remove_prefix(std::min(comma + 1, values.size()));
            }
        }
    }
    // DURATION only stands in for a missing DTEND, and the check keeps the sum inside a LONG.
    if (haveStart && !haveEnd && duration > 0 && duration <= INT32_MAX - result.rangeStart) {
        end = result.rangeStart + duration;
        haveEnd = true;
    }
    // A range that ends before it starts says nothing.
    result.hasRange = haveStart && haveEnd && end >= result.rangeStart;
    // Without a usable range, rangeStart goes back to 0, so the result never holds half a range.
    if (result.hasRange)
        result.rangeEnd = end;
    else
        result.rangeStart = 0;
    if (!found) return TSRX_FAIL(E_FAIL, "the text holds no VFREEBUSY");
    // The stable sort keeps periods with the same start in the order of the text.
    std::stable_sort(
        result.blocks.begin(), result.blocks.end(),
        [](const FBBlock_1& a, const FBBlock_1& b) { return a.m_tmStart < b.m_tmStart; });
    return S_OK;
}

}  // namespace tsrx::mmconv
