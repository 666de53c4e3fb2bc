// tsrx convert ical2mapi, mapi2ical, vcf2mapi, mapi2vcf, todo2mapi, mapi2todo,
// note2mapi and mapi2note, run as the built program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AppointmentSupport.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/mmconv/ContactMsg.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "mapi/mmconv/TaskMsg.h"
#include "support/RunProgram.h"

namespace tsrx::test {
namespace {

// A time zone with a +0100 standard offset and a +0200 daylight offset, each switching on a last
// Sunday. It is passed to Calendar with the events, and the series events name it in their TZID.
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

// The process id in the name keeps test processes that run at the same time from sharing a file.
// Binary mode writes the line ends exactly as given.
std::filesystem::path Write(const std::string& name, const std::string& text)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("tsrx-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Converts through the program in two steps: the file to JSON, then the JSON back to iCalendar.
// The result must match converting each item in-process and writing it with WriteAppointment, so
// the JSON must carry everything the writer uses.
TEST(ConvertCalendarCommand, ItemsThroughTheirJsonWriteAsTheyReadDirectly)
{
    const auto ics = Write("items.ics", kFile);
    const auto toJson =
        RunProgram("tools/tsrx/tsrx", {"convert", "ical2mapi", ics.string(), "--json"});
    ASSERT_EQ(toJson.exitCode, 0) << toJson.output;
    // rfind at position 0 checks only that the output starts with an array whose first object
    // begins with "properties".
    EXPECT_EQ(toJson.output.rfind("[{\"properties\": ", 0), 0u) << toJson.output;
    const auto json = Write("items.json", toJson.output);
    const auto back = RunProgram("tools/tsrx/tsrx", {"convert", "mapi2ical", json.string()});
    ASSERT_EQ(back.exitCode, 0) << back.output;

    std::string expected;
    // Each item from SplitCalendarItems goes into a fresh memory message with charset utf-8, and
    // the written items are appended in order.
    for (const mmconv::CalendarItemText& item : mmconv::SplitCalendarItems(kFile)) {
        host::ComPtr<IMessage> message;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
        ASSERT_EQ(mmconv::CAppointmentMsg(message.Get()).VCalendarItem2MAPI(item, "utf-8"), S_OK);
        expected += WriteAppointment(message.Get(), "");
    }
    EXPECT_EQ(back.output, expected);
    EXPECT_NE(back.output.find("RRULE:FREQ=WEEKLY;COUNT=5"), std::string::npos);
    // 10:00 Berlin time on 11 March 2024 falls before the late-March switch to daylight time. It
    // therefore uses +0100 and is written as 09:00Z.
    EXPECT_NE(back.output.find("RECURRENCE-ID:20240311T090000Z"), std::string::npos);
    std::filesystem::remove(ics);
    std::filesystem::remove(json);
}

TEST(ConvertCalendarCommand, TextShowsEachItem)
{
    const auto ics = Write("text.ics", kFile);
    const auto result = RunProgram("tools/tsrx/tsrx", {"convert", "ical2mapi", ics.string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Items are numbered from 1, and the moved occurrence appears indented as an embedded message:
    // two spaces for its heading, four for its properties.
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
                                  "NOTE:a\\, b\nX-MAPI-USER_FIELD1:one\nBDAY:1950-06-01\n"
                                  "END:VCARD\n");
    const auto vcf = Write("card.vcf", card);
    const auto toJson =
        RunProgram("tools/tsrx/tsrx", {"convert", "vcf2mapi", vcf.string(), "--json"});
    ASSERT_EQ(toJson.exitCode, 0) << toJson.output;
    const auto json = Write("card.json", toJson.output);
    const auto back = RunProgram("tools/tsrx/tsrx", {"convert", "mapi2vcf", json.string()});
    ASSERT_EQ(back.exitCode, 0) << back.output;
    host::ComPtr<IMessage> message;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    // The expected text comes from reading the same card in-process and saving that message with
    // SaveContactContent.
    ASSERT_EQ(mmconv::CContactMsg(message.Get()).VCard2MAPI(card, "utf-8"), S_OK);
    std::string expected;
    ASSERT_EQ(mmconv::CContactMsg(message.Get()).SaveContactContent(expected), S_OK);
    EXPECT_EQ(back.output, expected);
    // On the way out the PREF address comes first, and the TYPE values are written as bare
    // parameters.
    EXPECT_NE(back.output.find("EMAIL;PREF;INTERNET:b@x.org\r\nEMAIL;INTERNET:a@x.org\r\n"),
              std::string::npos);
    // A time before 1970 keeps its date through the JSON.
    EXPECT_NE(back.output.find("\r\nBDAY:1950-06-01\r\n"), std::string::npos) << back.output;
    std::filesystem::remove(vcf);
    std::filesystem::remove(json);
}

TEST(ConvertCalendarCommand, TaskThroughItsJsonWritesAsItReadsDirectly)
{
    const std::string todo =
        Crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//tsrx test//EN\nMETHOD:PUBLISH\n"
             "BEGIN:VTODO\nUID:task-7\nDTSTAMP:20240101T080000Z\nDTSTART:20240305T090000Z\n"
             "DUE:20240306T170000Z\nSUMMARY:Write the report\\, soon\nSTATUS:IN-PROCESS\n"
             "PERCENT-COMPLETE:40\nPRIORITY:1\nCATEGORIES:Work\nEND:VTODO\nEND:VCALENDAR\n");
    const auto ics = Write("task.ics", todo);
    const auto toJson =
        RunProgram("tools/tsrx/tsrx", {"convert", "todo2mapi", ics.string(), "--json"});
    ASSERT_EQ(toJson.exitCode, 0) << toJson.output;
    // PERCENT-COMPLETE 40 is stored in the JSON as the fraction 0.4 under a key ending in 0x8102.
    EXPECT_NE(toJson.output.find(":0x8102\": 0.4,"), std::string::npos) << toJson.output;
    const auto json = Write("task.json", toJson.output);
    const auto back = RunProgram("tools/tsrx/tsrx", {"convert", "mapi2todo", json.string()});
    ASSERT_EQ(back.exitCode, 0) << back.output;
    host::ComPtr<IMessage> message;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    ASSERT_EQ(mmconv::CTaskMsg(message.Get()).VCalendar2MAPI(todo, "utf-8"), S_OK);
    std::string expected;
    ASSERT_EQ(mmconv::CTaskMsg(message.Get()).SaveCalendarContent(expected), S_OK);
    EXPECT_EQ(back.output, expected);
    for (const char* line : {"PERCENT-COMPLETE:40\r\n", "STATUS:IN-PROCESS\r\n", "UID:task-7\r\n",
                             "DUE:20240306T170000Z\r\n"})
        EXPECT_NE(back.output.find(line), std::string::npos) << line << back.output;
    // Without --json the output is a text listing, and it must show the task message class.
    const auto text = RunProgram("tools/tsrx/tsrx", {"convert", "todo2mapi", ics.string()});
    ASSERT_EQ(text.exitCode, 0) << text.output;
    EXPECT_NE(text.output.find("MESSAGE_CLASS: IPM.Task\n"), std::string::npos) << text.output;
    std::filesystem::remove(ics);
    std::filesystem::remove(json);
}

TEST(ConvertCalendarCommand, NoteThroughItsJsonKeepsColourSizeAndText)
{
    OutMessage note;
    note.Text(mmconv::kMessageClassA, "IPM.StickyNote")
        .Text(mmconv::kSubjectW, "Buy milk")
        .Text(mmconv::kBodyW, "Buy milk\r\ntwo litres\r\n");
    // Three long named properties in the note set: 0x8B00 is 3, 0x8B02 is 166 and 0x8B03 is 200.
    for (const auto& [lid, value] : {std::pair{0x8B00, 3}, {0x8B02, 166}, {0x8B03, 200}})
        note.Long(mmconv::NamedIdTag(note.Get(), PSETID_Note, lid, PT_LONG, true), value);
    std::string mime;
    // The in-memory note is written as MIME, which becomes the input for note2mapi.
    ASSERT_EQ(mmconv::MapiToMime(note.Get(), mime), S_OK);
    const auto eml = Write("note.eml", mime);
    const auto toJson =
        RunProgram("tools/tsrx/tsrx", {"convert", "note2mapi", eml.string(), "--json"});
    ASSERT_EQ(toJson.exitCode, 0) << toJson.output;
    const auto json = Write("note.json", toJson.output);
    const auto back = RunProgram("tools/tsrx/tsrx", {"convert", "mapi2note", json.string()});
    ASSERT_EQ(back.exitCode, 0) << back.output;
    // The output headers carry the same numbers: 0x8B00 as colour 3, 0x8B02 as length 166 and
    // 0x8B03 as width 200.
    for (const char* line : {"X-Note-Color: 3\r\n", "X-Note-Length: 166\r\n",
                             "X-Note-Width: 200\r\n", "X-MAPI-Message-Class: IPM.StickyNote\r\n"})
        EXPECT_NE(back.output.find(line), std::string::npos) << line << back.output;
    host::ComPtr<IMessage> again;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, again.Out()), S_OK);
    // The output is parsed again, and each original property must show the same as its reparsed
    // copy.
    ASSERT_EQ(mmconv::MimeToMapi(again.Get(), back.output), S_OK);
    for (ULONG tag : {mmconv::kMessageClassA, mmconv::kSubjectW, mmconv::kBodyW})
        EXPECT_EQ(ShowProp(again.Get(), tag), ShowProp(note.Get(), tag));
    for (LONG lid : {0x8B00, 0x8B02, 0x8B03})
        EXPECT_EQ(ShowProp(again.Get(), mmconv::NamedIdTag(again.Get(), PSETID_Note, lid, PT_LONG)),
                  ShowProp(note.Get(), mmconv::NamedIdTag(note.Get(), PSETID_Note, lid, PT_LONG)))
            << lid;
    std::filesystem::remove(eml);
    std::filesystem::remove(json);
}

TEST(ConvertCalendarCommand, RefusesWhatItCannotRead)
{
    const auto empty = Write("empty.ics", Calendar("PUBLISH", ""));
    const auto notJson = Write("bad.json", "{\"properties\": ");
    // A plain mail with no note class is reported as IPM.Note, which is not a note.
    const auto mail = Write("mail.eml", "Subject: hi\r\n\r\nhello\r\n");
    const auto contact =
        Write("contact.json", "{\"properties\": {\"MESSAGE_CLASS\": \"IPM.Contact\"}}");
    struct Case {
        std::string verb, file, option;
        const char* says;
    } cases[] = {
        {"ical2mapi", empty.string(), "", "no event to convert"},
        {"ical2mapi", "/nonexistent/file.ics", "", "cannot read"},
        {"mapi2ical", notJson.string(), "", "not the JSON that 'convert ical2mapi --json' prints"},
        {"ical2mapi", empty.string(), "--xml", "unexpected --xml"},
        {"vcf2mapi", empty.string(), "", "no BEGIN:VCARD"},
        {"mapi2vcf", notJson.string(), "", "not the JSON that 'convert vcf2mapi --json' prints"},
        {"todo2mapi", empty.string(), "", "no task to convert"},
        {"todo2mapi", empty.string(), "--xml", "unexpected --xml"},
        {"mapi2todo", notJson.string(), "", "not the JSON that 'convert todo2mapi --json' prints"},
        {"note2mapi", mail.string(), "", "not a note but IPM.Note"},
        {"note2mapi", "/nonexistent/note.eml", "", "cannot read"},
        {"mapi2note", contact.string(), "", "not a note"},
    };
    for (const Case& c : cases) {
        // The option is passed only when one is set, so an empty string never becomes an extra
        // argument.
        const auto result =
            c.option.empty() ? RunProgram("tools/tsrx/tsrx", {"convert", c.verb, c.file})
                             : RunProgram("tools/tsrx/tsrx", {"convert", c.verb, c.file, c.option});
        // Every refusal must exit nonzero and name its reason in the output.
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
    std::filesystem::remove(empty);
    std::filesystem::remove(notJson);
    std::filesystem::remove(mail);
    std::filesystem::remove(contact);
}

}  // namespace
}  // namespace tsrx::test
