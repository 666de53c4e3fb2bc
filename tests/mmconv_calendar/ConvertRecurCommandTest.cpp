/*
 * Runs "tsrx convert recur" as the built program on one hex recurrence blob. It checks the text
 * listing of fields, deleted dates, RRULE and occurrences, then the same data as JSON. Finally it
 * checks the exit codes and messages for bad blobs and bad usage.
 */
#include <gtest/gtest.h>

#include "support/RunProgram.h"

using tsrx::test::RunProgram;

namespace {

const char* const kDaily =
    "043004300A2000000000A0050000E010000000000000212000000A0000000000000002000000A0C1DC0C80D2"
    "DC0C00000000207EDC0C0016DD0C0630000009300000E0010000FE01000000000000000000000000";

TEST(ConvertRecurCommand, ShowsEveryFieldTheLinesAndTheOccurrences)
{
    const auto result = RunProgram("tools/tsrx/tsrx", {"convert", "recur", kDaily});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Each field line shows the stored number, then a word or date where there is one. A Period of
    // 4320 matches INTERVAL=3, since 3 × 1440 is 4320.
    for (const char* expected :
         {"PatternType            0            day\n", "Period                 4320\n",
          "EndType                8225         after-date\n",
          "StartDate              215776800    20110407T000000\n", "  deleted  20110422T000000\n",
          "RRULE:FREQ=DAILY;UNTIL=20110504T080000Z;INTERVAL=3;WKST=SU\r\n",
          "  20110416T080000\n  20110425T080000\n"})
        EXPECT_NE(result.output.find(expected), std::string::npos) << expected << result.output;
}

TEST(ConvertRecurCommand, JsonHoldsTheSameFields)
{
    const auto result = RunProgram("tools/tsrx/tsrx", {"convert", "recur", "--json", kDaily});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // rfind at 0 checks that the JSON object starts with ReaderVersion.
    EXPECT_EQ(result.output.rfind("{\"ReaderVersion\":12292,", 0), 0u) << result.output;
    for (const char* expected :
         {"\"Period\":4320,", "\"DeletedInstanceDates\":[\"20110419T000000\",\"20110422T000000\"]",
          "\"Exceptions\":[]", "\"iCalendar\":\"RRULE:FREQ=DAILY;UNTIL=20110504T080000Z;",
          "\"Occurrences\":[\"20110407T080000\","})
        EXPECT_NE(result.output.find(expected), std::string::npos) << expected << result.output;
    // The JSON output ends with a newline.
    EXPECT_EQ(result.output.back(), '\n');
}

TEST(ConvertRecurCommand, RefusesWhatIsNotABlob)
{
    struct Case {
        std::initializer_list<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {{"convert", "recur", "04300430"}, 1, "recurrence blob ends in the pattern head"},
        {{"convert", "recur", "0430ZZ"}, 1, "not an even number of hexadecimal digits"},
        {{"convert", "recur"}, 2, "expected BLOB-HEX"},
        {{"convert", "other", "00"}, 2, "'recur BLOB-HEX'"},
    };
    // A blob that fails to read exits with 1, while a missing blob or an unknown subcommand is a
    // usage error that exits with 2.
    for (const Case& c : cases) {
        const auto result = RunProgram("tools/tsrx/tsrx", c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
    // Help exits with 0 and lists the recur usage line with its optional --json.
    const auto help = RunProgram("tools/tsrx/tsrx", {"convert", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("tsrx convert recur [--json] BLOB-HEX"), std::string::npos);
}

}  // namespace
