// tsrx convert ical2mapi and mapi2ical, run as the built program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AppointmentSupport.h"
#include "mapi/mmconv/ContactMsg.h"
#include "support/RunProgram.h"

namespace tsrx::test {
namespace {

const char* const kBerlin =
    "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\n"
    "BEGIN:STANDARD\nDTSTART:19701025T030000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:19700329T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

// Two items: a series with a moved occurrence, and a meeting request.
const std::string kFile = Calendar(
    "",
    "BEGIN:VEVENT\nUID:series-1\nDTSTAMP:20240101T000000Z\n"
    "DTSTART;TZID=Europe/Berlin:20240304T100000\nDTEND;TZID=Europe/Berlin:20240304T110000\n"
    "SUMMARY:Weekly\nRRULE:FREQ=WEEKLY;COUNT=5\nCATEGORIES:Blue\n"
    "ORGANIZER;CN=Boss:mailto:boss@example.org\nATTENDEE;CN=Ann:mailto:ann@example.org\n"
    "BEGIN:VALARM\nTRIGGER:-PT10M\nEND:VALARM\nEND:VEVENT\n"
    "BEGIN:VEVENT\nUID:series-1\nDTSTAMP:20240101T000000Z\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20240311T100000\n"
    "DTSTART;TZID=Europe/Berlin:20240311T140000\nDTEND;TZID=Europe/Berlin:20240311T150000\n"
    "SUMMARY:Moved\nEND:VEVENT\n"
    "BEGIN:VEVENT\nUID:040000008200E00074C5B7101A82E00800000000A0B1C2D3E4F5A601000000000000"
    "00001000000012345678901234567890123456789012\nDTSTAMP:20240102T000000Z\n"
    "DTSTART:20240401T090000Z\nSUMMARY:Second\nLOCATION:Room\nDESCRIPTION:Text\\, more\n"
    "END:VEVENT\n",
    kBerlin);

std::filesystem::path Write(const std::string& name, const std::string& text)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("tsrx-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(ConvertCalendarCommand, ItemsThroughTheirJsonWriteAsTheyReadDirectly)
{
    const auto ics = Write("items.ics", kFile);
    const auto toJson =
        RunProgram("tools/tsrx/tsrx", {"convert", "ical2mapi", ics.string(), "--json"});
    ASSERT_EQ(toJson.exitCode, 0) << toJson.output;
    EXPECT_EQ(toJson.output.rfind("[{\"properties\": ", 0), 0u) << toJson.output;
    const auto json = Write("items.json", toJson.output);
    const auto back = RunProgram("tools/tsrx/tsrx", {"convert", "mapi2ical", json.string()});
    ASSERT_EQ(back.exitCode, 0) << back.output;

    std::string expected;
    for (const mmconv::CalendarItemText& item : mmconv::SplitCalendarItems(kFile)) {
        host::ComPtr<IMessage> message;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
        ASSERT_EQ(mmconv::CAppointmentMsg(message.Get()).VCalendarItem2MAPI(item, "utf-8"), S_OK);
        expected += WriteAppointment(message.Get(), "");
    }
    EXPECT_EQ(back.output, expected);
    EXPECT_NE(back.output.find("RRULE:FREQ=WEEKLY;COUNT=5"), std::string::npos);
    EXPECT_NE(back.output.find("RECURRENCE-ID:20240311T090000Z"), std::string::npos);
    std::filesystem::remove(ics);
    std::filesystem::remove(json);
}

TEST(ConvertCalendarCommand, TextShowsEachItem)
{
    const auto ics = Write("text.ics", kFile);
    const auto result = RunProgram("tools/tsrx/tsrx", {"convert", "ical2mapi", ics.string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const char* expected : {"item 1:\n", "SUBJECT: Weekly\n", "item 2:\n", "SUBJECT: Second\n",
                                 "  embedded message:\n", "    SUBJECT: Moved\n"})
        EXPECT_NE(result.output.find(expected), std::string::npos) << expected << result.output;
    std::filesystem::remove(ics);
}

TEST(ConvertCalendarCommand, ContactThroughItsJsonWritesAsItReadsDirectly)
{
    const std::string card = Crlf("BEGIN:VCARD\nVERSION:3.0\nN:Doe;Jane;;;\nFN:Jane Doe\n"
                                  "EMAIL;TYPE=INTERNET:a@x.org\nEMAIL;TYPE=INTERNET,PREF:b@x.org\n"
                                  "TEL;TYPE=WORK:123\nADR;TYPE=HOME:;;1 St;Town;;99;\n"
                                  "NOTE:a\\, b\nX-MAPI-USER_FIELD1:one\nEND:VCARD\n");
    const auto vcf = Write("card.vcf", card);
    const auto toJson =
        RunProgram("tools/tsrx/tsrx", {"convert", "vcf2mapi", vcf.string(), "--json"});
    ASSERT_EQ(toJson.exitCode, 0) << toJson.output;
    const auto json = Write("card.json", toJson.output);
    const auto back = RunProgram("tools/tsrx/tsrx", {"convert", "mapi2vcf", json.string()});
    ASSERT_EQ(back.exitCode, 0) << back.output;
    host::ComPtr<IMessage> message;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    ASSERT_EQ(mmconv::CContactMsg(message.Get()).VCard2MAPI(card, "utf-8"), S_OK);
    std::string expected;
    ASSERT_EQ(mmconv::CContactMsg(message.Get()).SaveContactContent(expected), S_OK);
    EXPECT_EQ(back.output, expected);
    EXPECT_NE(back.output.find("EMAIL;PREF;INTERNET:b@x.org\r\nEMAIL;INTERNET:a@x.org\r\n"),
              std::string::npos);
    std::filesystem::remove(vcf);
    std::filesystem::remove(json);
}

TEST(ConvertCalendarCommand, RefusesWhatItCannotRead)
{
    const auto empty = Write("empty.ics", Calendar("PUBLISH", ""));
    const auto notJson = Write("bad.json", "{\"properties\": ");
    struct Case {
        std::string verb, file, option;
        const char* says;
    } cases[] = {
        {"ical2mapi", empty.string(), "", "no event to convert"},
        {"ical2mapi", "/nonexistent/file.ics", "", "cannot read"},
        {"mapi2ical", notJson.string(), "", "not the JSON of a message"},
        {"ical2mapi", empty.string(), "--xml", "unexpected --xml"},
        {"vcf2mapi", empty.string(), "", "no BEGIN:VCARD"},
        {"mapi2vcf", notJson.string(), "", "not the JSON of a message"},
    };
    for (const Case& c : cases) {
        const auto result =
            c.option.empty() ? RunProgram("tools/tsrx/tsrx", {"convert", c.verb, c.file})
                             : RunProgram("tools/tsrx/tsrx", {"convert", c.verb, c.file, c.option});
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
    std::filesystem::remove(empty);
    std::filesystem::remove(notJson);
}

}  // namespace
}  // namespace tsrx::test
