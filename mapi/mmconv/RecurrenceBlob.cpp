/*
 * Reads and writes the recurrence blob as little-endian fields. The blob holds a pattern head, a
 * pattern-specific part sized by the pattern type, the range, the deleted and modified date lists,
 * and an optional appointment part with its exceptions. Reader walks a string_view and refuses any
 * read past its end, while Writer appends to a string. ReadRecurrenceBlob and WriteRecurrenceBlob
 * mirror each other field for field, so a change to one needs the same change in the other. Both
 * share ReadExceptions and WriteExceptions with the exception-part pair, and keep bytes after the
 * known fields in blob.trailing.
 */
#include "mapi/mmconv/RecurrenceBlob.h"

#include "mapi/Log.h"

namespace tsrx::mmconv {

namespace {

// Counts above this cannot be honest: a blob holds at most a few thousand
// entries, and a larger count would only make the reader allocate.
constexpr uint32_t kMaxEntries = 0x10000;

// Every read checks the remaining length first, and pos_ moves only when the read succeeds, so a
// failed read leaves the position where it was.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool u16(uint16_t& v)
    {
        if (!Have(2)) return false;
        // Fields are little-endian: the bytes 01 02 give 0x0201.
        v = static_cast<uint16_t>(Byte(0) | Byte(1) << 8);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (!Have(4)) return false;
        v = Byte(0) | Byte(1) << 8 | Byte(2) << 16 | uint32_t(Byte(3)) << 24;
        pos_ += 4;
        return true;
    }
    bool bytes(size_t n, std::string& out)
    {
        if (!Have(n)) return false;
        out.assign(bytes_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    bool sized(std::string& out)
    {
        uint32_t n = 0;
        // A length larger than the remaining bytes fails in Have before any copy, so a bad length
        // cannot force a large allocation.
        return u32(n) && bytes(n, out);
    }
    bool list(std::vector<uint32_t>& out)
    {
        uint32_t n = 0;
        // The count is checked against the remaining bytes before the resize. For example, n = 3
        // needs 12 bytes left. After that check the u32 calls in the loop cannot fail, so their
        // results are not tested.
        if (!u32(n) || n > kMaxEntries || !Have(size_t(n) * 4)) return false;
        out.resize(n);
        for (uint32_t& v : out)
            u32(v);
        return true;
    }
    bool atEnd() const { return pos_ == bytes_.size(); }
    std::string_view rest() const { return bytes_.substr(pos_); }

private:
    // pos_ never passes bytes_.size(), so this subtraction cannot wrap.
    bool Have(size_t n) const { return bytes_.size() - pos_ >= n; }
    uint32_t Byte(size_t i) const { return static_cast<unsigned char>(bytes_[pos_ + i]); }
    std::string_view bytes_;
    size_t pos_ = 0;
};

class Writer {
public:
    // Only the low 16 bits of v are written; any higher bits are dropped.
    void u16(uint32_t v)
    {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8 & 0xFF));
    }
    void u32(uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void sized(std::string_view bytes)
    {
        u32(static_cast<uint32_t>(bytes.size()));
        out.append(bytes);
    }
    void list(const std::vector<uint32_t>& values)
    {
        u32(static_cast<uint32_t>(values.size()));
        for (uint32_t v : values)
            u32(v);
    }
    std::string out;
};

// Builds the E_FAIL result, naming the field at which the bytes ran out.
HRESULT Short(const char* field)
{
    return TSRX_FAIL(E_FAIL, std::string("recurrence blob ends in ") + field);
}

// Reads the fixed fields, then each optional field whose ARO_ flag is set, in flag order. That
// order must stay the same as in WriteException. For a subject or location, two 16-bit lengths are
// read, and only the second one sizes the bytes taken.
bool ReadException(Reader& in, RecurrenceException& e)
{
    if (!in.u32(e.startDateTime) || !in.u32(e.endDateTime) || !in.u32(e.originalStartDate) ||
        !in.u16(e.overrideFlags))
        return false;
    if (e.overrideFlags & ARO_SUBJECT) {
        uint16_t length2 = 0;
        if (!in.u16(e.subjectLength) || !in.u16(length2) || !in.bytes(length2, e.subject))
            return false;
    }
    if ((e.overrideFlags & ARO_MEETINGTYPE) && !in.u32(e.meetingType)) return false;
    if ((e.overrideFlags & ARO_REMINDERDELTA) && !in.u32(e.reminderDelta)) return false;
    if ((e.overrideFlags & ARO_REMINDER) && !in.u32(e.reminderSet)) return false;
    if (e.overrideFlags & ARO_LOCATION) {
        uint16_t length2 = 0;
        if (!in.u16(e.locationLength) || !in.u16(length2) || !in.bytes(length2, e.location))
            return false;
    }
    if ((e.overrideFlags & ARO_BUSYSTATUS) && !in.u32(e.busyStatus)) return false;
    if ((e.overrideFlags & ARO_ATTACHMENT) && !in.u32(e.attachment)) return false;
    if ((e.overrideFlags & ARO_SUBTYPE) && !in.u32(e.subType)) return false;
    if ((e.overrideFlags & ARO_APPTCOLOR) && !in.u32(e.appointmentColor)) return false;
    return true;
}

// The first length is written back as stored; the second comes from the string's size, so the two
// can differ after a round trip if they differed in the input.
void WriteException(Writer& out, const RecurrenceException& e)
{
    out.u32(e.startDateTime);
    out.u32(e.endDateTime);
    out.u32(e.originalStartDate);
    out.u16(e.overrideFlags);
    if (e.overrideFlags & ARO_SUBJECT) {
        out.u16(e.subjectLength);
        out.u16(static_cast<uint32_t>(e.subject.size()));
        out.out += e.subject;
    }
    if (e.overrideFlags & ARO_MEETINGTYPE) out.u32(e.meetingType);
    if (e.overrideFlags & ARO_REMINDERDELTA) out.u32(e.reminderDelta);
    if (e.overrideFlags & ARO_REMINDER) out.u32(e.reminderSet);
    if (e.overrideFlags & ARO_LOCATION) {
        out.u16(e.locationLength);
        out.u16(static_cast<uint32_t>(e.location.size()));
        out.out += e.location;
    }
    if (e.overrideFlags & ARO_BUSYSTATUS) out.u32(e.busyStatus);
    if (e.overrideFlags & ARO_ATTACHMENT) out.u32(e.attachment);
    if (e.overrideFlags & ARO_SUBTYPE) out.u32(e.subType);
    if (e.overrideFlags & ARO_APPTCOLOR) out.u32(e.appointmentColor);
}

// The count is in 2-byte characters, so 5 characters read 10 bytes. These bytes are kept raw, not
// converted.
bool ReadWide(Reader& in, std::string& out)
{
    uint16_t characters = 0;
    return in.u16(characters) && in.bytes(size_t(characters) * 2, out);
}

// flags are the overrideFlags of the matching exception. The dates, wide strings and reservedEE2
// are present only when the subject or the location is overridden.
bool ReadExtended(Reader& in, uint16_t flags, ExtendedException& e)
{
    if (!in.sized(e.changeHighlight) || !in.sized(e.reservedEE1)) return false;
    if (flags & (ARO_SUBJECT | ARO_LOCATION)) {
        if (!in.u32(e.startDateTime) || !in.u32(e.endDateTime) || !in.u32(e.originalStartDate))
            return false;
        if ((flags & ARO_SUBJECT) && !ReadWide(in, e.wideSubject)) return false;
        if ((flags & ARO_LOCATION) && !ReadWide(in, e.wideLocation)) return false;
        if (!in.sized(e.reservedEE2)) return false;
    }
    return true;
}

void WriteExtended(Writer& out, uint16_t flags, const ExtendedException& e)
{
    out.sized(e.changeHighlight);
    out.sized(e.reservedEE1);
    if (flags & (ARO_SUBJECT | ARO_LOCATION)) {
        out.u32(e.startDateTime);
        out.u32(e.endDateTime);
        out.u32(e.originalStartDate);
        if (flags & ARO_SUBJECT) {
            // Halving the byte size gives the character count ReadWide expects.
            out.u16(static_cast<uint32_t>(e.wideSubject.size() / 2));
            out.out += e.wideSubject;
        }
        if (flags & ARO_LOCATION) {
            out.u16(static_cast<uint32_t>(e.wideLocation.size() / 2));
            out.out += e.wideLocation;
        }
        out.sized(e.reservedEE2);
    }
}

// The extended section exists only from writer version kRecurWriterVersion2 on. It holds one entry
// per exception, in the same order, each read with that exception's flags.
HRESULT ReadExceptions(Reader& in, RecurrenceBlob& blob)
{
    uint16_t count = 0;
    if (!in.u16(count)) return Short("ExceptionCount");
    // The count is a u16, so at most 65535 entries are allocated here.
    blob.exceptions.assign(count, RecurrenceException());
    for (RecurrenceException& e : blob.exceptions)
        if (!ReadException(in, e)) return Short("ExceptionInfo");
    if (!in.sized(blob.reservedBlock1)) return Short("ReservedBlock1");
    // ReadExceptionPart does not reset the blob, so this clear keeps an older version's read from
    // leaving stale extended entries behind.
    blob.extendedExceptions.clear();
    if (blob.writerVersion2 >= kRecurWriterVersion2) {
        blob.extendedExceptions.assign(count, ExtendedException());
        for (uint16_t i = 0; i < count; ++i)
            if (!ReadExtended(in, blob.exceptions[i].overrideFlags, blob.extendedExceptions[i]))
                return Short("ExtendedException");
    }
    if (!in.sized(blob.reservedBlock2)) return Short("ReservedBlock2");
    // Whatever follows ReservedBlock2 is kept as is, so the write can reproduce it.
    blob.trailing.assign(in.rest());
    return S_OK;
}

void WriteExceptions(Writer& out, const RecurrenceBlob& blob)
{
    out.u16(static_cast<uint32_t>(blob.exceptions.size()));
    for (const RecurrenceException& e : blob.exceptions)
        WriteException(out, e);
    out.sized(blob.reservedBlock1);
    // When there are fewer extended entries than exceptions, an empty ExtendedException fills each
    // gap. This keeps one entry per exception, which the reader requires.
    if (blob.writerVersion2 >= kRecurWriterVersion2)
        for (size_t i = 0; i < blob.exceptions.size(); ++i)
            WriteExtended(out, blob.exceptions[i].overrideFlags,
                          i < blob.extendedExceptions.size() ? blob.extendedExceptions[i]
                                                             : ExtendedException());
    out.sized(blob.reservedBlock2);
    // Trailing bytes go last, as the reader found them.
    out.out += blob.trailing;
}

}  // namespace

// Gives the size in bytes of the pattern-specific part, or -1 for a type this code does not know.
// A week pattern stores dayMask, a month or month-end pattern stores dayOfMonth, and an nth-month
// pattern stores dayMask then nth.
int PatternSpecificSize(uint16_t patternType)
{
    switch (patternType) {
    case PATTERN_DAY: return 0;
    case PATTERN_WEEK:
    case PATTERN_MONTH:
    case PATTERN_MONTH_END: return 4;
    case PATTERN_MONTH_NTH: return 8;
    default: return -1;
    }
}

HRESULT ReadRecurrenceBlob(std::string_view bytes, RecurrenceBlob& blob)
{
    // Resetting the blob first means fields absent from the bytes keep their defaults.
    blob = RecurrenceBlob();
    Reader in(bytes);
    if (!in.u16(blob.readerVersion) || !in.u16(blob.writerVersion) ||
        !in.u16(blob.recurFrequency) || !in.u16(blob.patternType) || !in.u16(blob.calendarType) ||
        !in.u32(blob.firstDateTime) || !in.u32(blob.period) || !in.u32(blob.slidingFlag))
        return Short("the pattern head");
    switch (PatternSpecificSize(blob.patternType)) {
    case 0: break;
    case 4:
        if (!in.u32(blob.patternType == PATTERN_WEEK ? blob.dayMask : blob.dayOfMonth))
            return Short("PatternTypeSpecific");
        break;
    case 8:
        if (!in.u32(blob.dayMask) || !in.u32(blob.nth)) return Short("PatternTypeSpecific");
        break;
    default: return TSRX_FAIL(E_FAIL, "recurrence blob of an unknown pattern type");
    }
    if (!in.u32(blob.endType) || !in.u32(blob.occurrenceCount) || !in.u32(blob.firstDOW))
        return Short("the range");
    if (!in.list(blob.deletedInstanceDates)) return Short("DeletedInstanceDates");
    if (!in.list(blob.modifiedInstanceDates)) return Short("ModifiedInstanceDates");
    if (!in.u32(blob.startDate) || !in.u32(blob.endDate)) return Short("StartDate and EndDate");
    // A blob that ends exactly after EndDate has no appointment part. The write then stops at the
    // same point, so such a blob round-trips unchanged.
    if (in.atEnd()) {
        blob.hasAppointmentPart = false;
        return S_OK;
    }
    if (!in.u32(blob.readerVersion2) || !in.u32(blob.writerVersion2) ||
        !in.u32(blob.startTimeOffset) || !in.u32(blob.endTimeOffset))
        return Short("the appointment head");
    return ReadExceptions(in, blob);
}

std::string WriteRecurrenceBlob(const RecurrenceBlob& blob)
{
    Writer out;
    out.u16(blob.readerVersion);
    out.u16(blob.writerVersion);
    out.u16(blob.recurFrequency);
    out.u16(blob.patternType);
    out.u16(blob.calendarType);
    out.u32(blob.firstDateTime);
    out.u32(blob.period);
    out.u32(blob.slidingFlag);
    // For an unknown type the writer adds no pattern-specific bytes, where the reader would refuse
    // the blob.
    switch (PatternSpecificSize(blob.patternType)) {
    case 4: out.u32(blob.patternType == PATTERN_WEEK ? blob.dayMask : blob.dayOfMonth); break;
    case 8:
        out.u32(blob.dayMask);
        out.u32(blob.nth);
        break;
    default: break;
    }
    out.u32(blob.endType);
    out.u32(blob.occurrenceCount);
    out.u32(blob.firstDOW);
    out.list(blob.deletedInstanceDates);
    out.list(blob.modifiedInstanceDates);
    out.u32(blob.startDate);
    out.u32(blob.endDate);
    if (!blob.hasAppointmentPart) return out.out;
    out.u32(blob.readerVersion2);
    out.u32(blob.writerVersion2);
    out.u32(blob.startTimeOffset);
    out.u32(blob.endTimeOffset);
    WriteExceptions(out, blob);
    return out.out;
}

// Writes writerVersion2 and the exception section, without the pattern head or the appointment
// offsets.
std::string WriteExceptionPart(const RecurrenceBlob& blob)
{
    Writer out;
    out.u32(blob.writerVersion2);
    WriteExceptions(out, blob);
    return out.out;
}

// Only writerVersion2 and the exception section are replaced; the pattern fields already in blob
// stay as they are.
HRESULT ReadExceptionPart(std::string_view bytes, RecurrenceBlob& blob)
{
    Reader in(bytes);
    if (!in.u32(blob.writerVersion2)) return Short("the exception data");
    return ReadExceptions(in, blob);
}

}  // namespace tsrx::mmconv
