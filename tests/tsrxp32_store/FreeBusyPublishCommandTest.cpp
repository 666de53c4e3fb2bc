// tsrx freebusy publish taking the user's busy times from the calendar:
// appointments put into alice's calendar by another IMAP session are
// synchronised, expanded and published; bob reads exactly those times, and
// python-icalendar reads the published text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "DemoProfileTest.h"
#include "refserver/RawClient.h"

namespace tsrx::test {
namespace {

// Builds on the demo profile fixture, whose server_ and RunProgram it uses, and adds a second
// profile "b" logged on as bob, so one user publishes and another reads.
class FreeBusyPublishCommandTest : public DemoProfileTest {
protected:
    void SetUp() override
    {
        DemoProfileTest::SetUp();
        // Profile "b" points at the same plain port as the demo server, with bob's password passed
        // for --password-stdin; it is the same password the later LOGIN as bob uses.
        ProgramResult created =
            RunProgram(kTool,
                       {"profile", "create", "b", "--server", "127.0.0.1", "--port",
                        std::to_string(server_->plain), "--account", "bob", "--password-stdin"},
                       "tsrx-demo-bob");
        // A fatal failure in SetUp makes gtest skip the test body, so no bob read runs without the
        // profile.
        ASSERT_EQ(created.exitCode, 0) << created.output;
    }

    // Returns a raw IMAP session that has already sent LOGIN. Failures are only recorded with
    // EXPECT, because ASSERT cannot be used in a function that returns a value, so the caller gets
    // a client even when connecting or logging in failed.
    std::unique_ptr<RawClient> LoggedOn(const std::string& account, const std::string& password)
    {
        auto client = std::make_unique<RawClient>();
        EXPECT_TRUE(client->Connect(server_->plain));
        // Reads the server's greeting and throws it away, so the next reply read is the one to
        // LOGIN.
        client->ReadLine();
        EXPECT_TRUE(
            Completed(client->Command("l", "LOGIN " + account + " " + password), "l", "OK"));
        return client;
    }

    // A calendar mail holding one event.
    static std::string Event(const std::string& uid, const std::string& lines)
    {
        // Every property line ends in CRLF, and the caller's lines must do the same, since
        // END:VEVENT follows them directly. The fixed DTSTAMP makes the text the same on each run.
        const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tsrx test//EN\r\n"
                                "BEGIN:VEVENT\r\nUID:" +
                                uid + "\r\nDTSTAMP:20261201T000000Z\r\n" + lines +
                                "END:VEVENT\r\nEND:VCALENDAR\r\n";
        // Wraps the calendar in a single-part text/calendar mail with method PUBLISH, using the
        // uid as the subject.
        return "From: alice@tsrx.test\r\nSubject: " + uid +
               "\r\nMIME-Version: 1.0\r\nContent-Type: text/calendar; charset=utf-8; "
               "method=PUBLISH\r\n\r\n" +
               ics;
    }
};

// python-icalendar's view of a VFREEBUSY: one "FBTYPE start/end" line per
// period; empty with a reason in skip when the peer is missing.
std::string PythonPeriods(const std::string& folder, const std::string& text, std::string& skip)
{
    // Both the interpreter and the icalendar module must be present; otherwise skip gets the
    // reason, and the caller skips the check instead of failing.
    if (!std::filesystem::exists("/usr/bin/python3") ||
        std::system("/usr/bin/python3 -c 'import icalendar' >/dev/null 2>&1") != 0) {
        skip = "python3-icalendar is not installed";
        return "";
    }
    // The text goes to a file in the given folder, which the script reads by path as its first
    // argument.
    const std::string path = folder + "/published.vfb";
    std::ofstream(path, std::ios::binary) << text;
    // FREEBUSY may come back as one property or as a list, and a missing FBTYPE counts as BUSY. A
    // property holding several comma-separated periods prints one line for each period.
    const char* script = "import sys, icalendar\n"
                         "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
                         "for fb in cal.walk('VFREEBUSY'):\n"
                         "    lines = fb.get('FREEBUSY', [])\n"
                         "    for line in (lines if isinstance(lines, list) else [lines]):\n"
                         "        kind = line.params.get('FBTYPE', 'BUSY')\n"
                         "        for period in str(line.to_ical().decode()).split(','):\n"
                         "            print(kind, period)\n";
    // Script and path are both shell-quoted; 2>&1 puts Python's errors into the output, so a
    // failed parse shows up in the compared text.
    const std::string command =
        "/usr/bin/python3 -c " + ShellQuote(script) + " " + ShellQuote(path) + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A failed popen returns this text, which then fails the comparison rather than skipping.
    if (!pipe) return "popen failed";
    char buffer[4096];
    size_t n;
    // Reads until end of file; pclose then waits for the script to exit.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST_F(FreeBusyPublishCommandTest, PublishedCalendarIsWhatTheOtherUserReads)
{
    // Besides the sample's stand-up (Mondays, Wednesdays and Fridays at
    // 09:00 Berlin time, not on Christmas Day) and its dentist appointment,
    // which state no busy status and so block their time as busy.
    auto alice = LoggedOn("alice", "tsrx-demo-password");
    // Within the window of 21 to 28 December, the planning series from Tuesday 15 December falls
    // on the 22nd and the 24th. Only the 22nd stays BUSY, because the out-of-office day covers the
    // 24th. Lunch is tentative, and the transparent reading hour must not appear at all. The
    // stand-up adds 08:00-08:15 UTC on Monday 21 and Wednesday 23 but not on Friday 25.
    const std::string events[] = {
        Event("planning",
              "SUMMARY:Planning\r\nDTSTART:20261215T130000Z\r\nDTEND:20261215T140000Z"
              "\r\nRRULE:FREQ=WEEKLY;BYDAY=TU,TH;COUNT=8\r\nX-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n"),
        Event("lunch", "SUMMARY:Lunch maybe\r\nDTSTART:20261223T113000Z\r\n"
                       "DTEND:20261223T123000Z\r\nX-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\n"),
        // Covers Thursday's planning: away wins.
        Event("away", "SUMMARY:Away\r\nDTSTART:20261224T000000Z\r\nDTEND:20261225T000000Z\r\n"
                      "X-MICROSOFT-CDO-BUSYSTATUS:OOF\r\n"),
        Event("reading", "SUMMARY:Reading\r\nDTSTART:20261222T090000Z\r\n"
                         "DTEND:20261222T100000Z\r\nTRANSP:TRANSPARENT\r\n"),
    };
    // Each mail is appended with an empty flag list through the separate IMAP session, so publish
    // must first synchronise these events into the cache.
    for (const std::string& mail : events)
        ASSERT_TRUE(Completed(
            alice->Command("a", AppendCommand("\"~alice/Calendar\"", "() ", mail)), "a", "OK"));

    // Publishes alice's busy times for the week through the demo profile; a success prints
    // nothing.
    ProgramResult published =
        RunProgram(kTool, {"freebusy", "publish", "demo", "--from", "2026-12-21T00:00Z", "--to",
                           "2026-12-28T00:00Z", "--organizer", "alice@tsrx.test"});
    ASSERT_EQ(published.exitCode, 0) << published.output;
    EXPECT_EQ(published.output, "");

    // Reads back as bob through profile "b"; each line gives start, end and type, in start order.
    ProgramResult read = RunProgram(kTool, {"freebusy", "get", "b", "alice", "--from",
                                            "2026-12-21T00:00Z", "--to", "2026-12-28T00:00Z"});
    ASSERT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(read.output, "2026-12-21T08:00:00Z  2026-12-21T08:15:00Z  BUSY\n"
                           "2026-12-22T13:00:00Z  2026-12-22T14:00:00Z  BUSY\n"
                           "2026-12-23T08:00:00Z  2026-12-23T08:15:00Z  BUSY\n"
                           "2026-12-23T11:30:00Z  2026-12-23T12:30:00Z  BUSY-TENTATIVE\n"
                           "2026-12-24T00:00:00Z  2026-12-25T00:00:00Z  BUSY-UNAVAILABLE\n");

    // The text as stored, read by python-icalendar.
    auto bob = LoggedOn("bob", "tsrx-demo-bob");
    // Fetches the stored file through bob's own session and joins the reply into one string, from
    // which the calendar is cut.
    const std::string answer = Joined(bob->Command("g", "GETWEBFILE \"~alice/freebusy.vfb\""));
    const size_t begin = answer.find("BEGIN:VCALENDAR");
    const size_t end = answer.find("END:VCALENDAR");
    ASSERT_NE(begin, std::string::npos) << answer;
    ASSERT_NE(end, std::string::npos) << answer;
    // The 15 covers the 13 characters of "END:VCALENDAR" plus the CRLF after it.
    const std::string text = answer.substr(begin, end + 15 - begin);
    std::string skip;
    const std::string periods = PythonPeriods(home_.Path(), text, skip);
    // The skip can only come after the tool's own reading has already been compared.
    if (!skip.empty()) GTEST_SKIP() << skip;
    // The same five periods as above, in iCalendar's basic date form.
    EXPECT_EQ(periods, "BUSY 20261221T080000Z/20261221T081500Z\n"
                       "BUSY 20261222T130000Z/20261222T140000Z\n"
                       "BUSY 20261223T080000Z/20261223T081500Z\n"
                       "BUSY-TENTATIVE 20261223T113000Z/20261223T123000Z\n"
                       "BUSY-UNAVAILABLE 20261224T000000Z/20261225T000000Z\n")
        << text;
}

// The second publish covers a Sunday with no events. A read over 14 to 28 December, which includes
// the first publish's day, must then be empty: publishing replaces the earlier text rather than
// merging with it.
TEST_F(FreeBusyPublishCommandTest, PublishingTwiceReplacesAndAnEmptyWindowPublishesNothing)
{
    // The dentist on 16 December 15:00-16:00 UTC.
    ProgramResult first = RunProgram(kTool, {"freebusy", "publish", "demo", "--from",
                                             "2026-12-16T00:00Z", "--to", "2026-12-17T00:00Z"});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    ProgramResult read = RunProgram(kTool, {"freebusy", "get", "b", "alice", "--from",
                                            "2026-12-16T00:00Z", "--to", "2026-12-17T00:00Z"});
    // 16 December is a Wednesday, so the stand-up appears beside the dentist.
    EXPECT_EQ(read.output, "2026-12-16T08:00:00Z  2026-12-16T08:15:00Z  BUSY\n"
                           "2026-12-16T15:00:00Z  2026-12-16T16:00:00Z  BUSY\n");

    // A Sunday: nothing there, and what was published before is gone.
    ProgramResult second = RunProgram(kTool, {"freebusy", "publish", "demo", "--from",
                                              "2026-12-20T00:00Z", "--to", "2026-12-21T00:00Z"});
    ASSERT_EQ(second.exitCode, 0) << second.output;
    // The wider window makes sure nothing of the first publish on the 16th survives.
    read = RunProgram(kTool, {"freebusy", "get", "b", "alice", "--from", "2026-12-14T00:00Z",
                              "--to", "2026-12-28T00:00Z"});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(read.output, "");
}

}  // namespace
}  // namespace tsrx::test
