/*
 * Builds iCalendar text for tests, converts it into an in-memory MAPI message and back through
 * CAppointmentMsg, and renders message properties and recipient rows as strings to compare.
 * Calendar and Event assemble the text with LF line ends, and Crlf turns them into CRLF ends.
 * ReadAppointment and WriteAppointment run the converter in each direction with the same
 * own-address default. FileTimeOf gives the expected numeric form of a UTC time, and Show and
 * RecipientRows read values back out of a message.
 */
#pragma once
// Appointments read into messages in memory, and their properties and
// recipients as the tests compare them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/AppointmentMsg.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/PropCollection.h"
#include "mmconv_out/OutMessage.h"

namespace tsrx::test {

// Puts a carriage return before every line feed, so "A\nB" becomes "A\r\nB"; input that already
// has CRLF ends would gain a second carriage return.
inline std::string Crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A VCALENDAR with the method (none when empty) around VEVENT lines given
// with LF ends.
inline std::string Calendar(const std::string& method, const std::string& events,
                            const std::string& zones = "")
{
    return Crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//tsrx test//EN\n" +
                (method.empty() ? "" : "METHOD:" + method + "\n") + zones + events +
                "END:VCALENDAR\n");
}

// The fixed UID and DTSTAMP come first, so callers pass only the lines under test, each ending in
// "\n".
inline std::string Event(const std::string& lines)
{
    return "BEGIN:VEVENT\nUID:test-1\nDTSTAMP:20240101T080000Z\n" + lines + "END:VEVENT\n";
}

inline host::ComPtr<IMessage> ReadAppointment(const std::string& text,
                                              const std::string& own = "me@example.org")
{
    host::ComPtr<IMessage> message;
    // EXPECT rather than ASSERT is used, so on a failed create or conversion the test records a
    // failure and still gets the message back.
    EXPECT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    mmconv::AppointmentOptions options;
    options.ownAddress = own;
    mmconv::CAppointmentMsg converter(message.Get(), options);
    EXPECT_EQ(converter.VCalendar2MAPI(text, "utf-8"), S_OK);
    return message;
}

inline std::string WriteAppointment(IMessage* message, const std::string& own = "me@example.org")
{
    mmconv::AppointmentOptions options;
    options.ownAddress = own;
    mmconv::CAppointmentMsg converter(message, options);
    std::string out;
    EXPECT_EQ(converter.SaveCalendarContent(out), S_OK);
    return out;
}

inline std::string Show(IMessage* message, const mmconv::NamedProp& prop)
{
    const ULONG tag = mmconv::NamedIdTag(message, *prop.set, prop.lid, prop.type);
    // A PR_NULL tag means the named property could not be resolved on the message, and it is shown
    // as "(missing)".
    return tag == PR_NULL ? "(missing)" : ShowProp(message, tag);
}

// The FILETIME of a UTC date-time "YYYYMMDDTHHMMSS".
inline std::string FileTimeOf(const char* text)
{
    int y, mo, d, h, mi, s;
    // The fixed field widths read "20240305T090000" as 2024, 3, 5, 9, 0, 0.
    std::sscanf(text, "%4d%2d%2dT%2d%2d%2d", &y, &mo, &d, &h, &mi, &s);
    const int64_t days = DaysFromCivil(y, mo, d);
    // The seconds of the day are added to the whole days, shifted by a fixed offset in seconds,
    // and scaled by 10000000 to 100-nanosecond ticks, returned as a decimal string.
    return std::to_string((days * 86400 + h * 3600 + mi * 60 + s + 11644473600LL) * 10000000ULL);
}

// "flags track type name <address>" per recipient, in table order.
inline std::vector<std::string> RecipientRows(IMessage* message)
{
    std::vector<std::string> out;
    host::ComPtr<IMAPITable> table;
    if (FAILED(message->GetRecipientTable(MAPI_UNICODE, table.Out()))) return out;
    // The leading 5 is the count in the SPropTagArray layout; the five tags after it set the
    // column order of each row.
    const ULONG columns[] = {5,
                             0x5FFD0003,
                             0x5FFF0003,
                             mmconv::kRecipientType,
                             mmconv::kDisplayName,
                             mmconv::kEmailAddressW};
    table->SetColumns(reinterpret_cast<LPSPropTagArray>(const_cast<ULONG*>(columns)), 0);
    LPSRowSet rows = nullptr;
    // At most 100 rows are read in one call; a failed query or a null row set yields an empty
    // list.
    if (FAILED(table->QueryRows(100, 0, &rows)) || !rows) return out;
    for (ULONG r = 0; r < rows->cRows; ++r) {
        const SRow& row = rows->aRow[r];
        std::string line;
        for (ULONG c = 0; c < row.cValues; ++c) {
            const SPropValue& value = row.lpProps[c];
            if (!line.empty()) line += " ";
            // Any column that is neither a long nor a Unicode string prints as "-", so the later
            // fields keep their positions.
            if (PROP_TYPE(value.ulPropTag) == PT_LONG)
                line += std::to_string(value.Value.l);
            else if (PROP_TYPE(value.ulPropTag) == PT_UNICODE)
                line += mmconv::ReadString(value);
            else
                line += "-";
        }
        out.push_back(line);
    }
    FreeProws(rows);
    return out;
}

}  // namespace tsrx::test
